"""kestrun: archives of the KESTRUN format from Python, through ctypes over
the installed libkestrun.so (its C API, kestrun/capi.h); no compiler needed.

    import kestrun
    with kestrun.open("work.kst") as archive:
        for entry in archive:
            print(entry.name, entry.size, entry.packed_size, entry.mtime)
        data = archive.read("notes.txt")
        archive.extract("notes.txt", "out")
    with kestrun.create("new.kst") as writer:
        writer.add("hello.txt", b"hello\\n", mtime=1262347200)
        writer.add_file("report.doc")

Failures raise kestrun.Error, whose .code is the C API's kestrun_result and
.text its words; str(error) is the library's detail (entry, path, system
reason). The library is found through KESTRUN_LIBRARY (a path), then beside
the install (the path recorded at install time), then ctypes.util.
"""
import ctypes
import ctypes.util
import os
import time as _time

__all__ = ["open", "open_bytes", "create", "Archive", "Writer", "Entry", "Error"]

# Where cmake --install put the library (filled in at install time).
_INSTALLED_LIBRARY = "@KESTRUN_INSTALLED_LIBRARY@"

_OPT_OVERWRITE = 1
_OPT_COMPRESS = 2
_DETAIL_TEXT = 0
_FIELDS = ("size", "packed_size", "method", "dos_time", "mtime", "attributes", "crc", "offset")
_END = 1


def _load():
    candidates = []
    if os.environ.get("KESTRUN_LIBRARY"):
        candidates.append(os.environ["KESTRUN_LIBRARY"])
    if not _INSTALLED_LIBRARY.startswith("@"):
        candidates.append(_INSTALLED_LIBRARY)
    found = ctypes.util.find_library("kestrun")
    if found:
        candidates.append(found)
    candidates.append("libkestrun.so.0")
    last = None
    for candidate in candidates:
        try:
            return ctypes.CDLL(candidate)
        except OSError as e:
            last = e
    raise ImportError("kestrun: libkestrun.so not found (set KESTRUN_LIBRARY): %s" % last)


_lib = _load()
_p = ctypes.c_void_p
_i64 = ctypes.c_int64
_sz = ctypes.c_size_t
_WRITE_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
for _name, _res, _args in [
    ("kestrun_result_text", ctypes.c_char_p, [ctypes.c_int]),
    ("kestrun_reader_open_path", ctypes.c_int, [ctypes.POINTER(_p), ctypes.c_char_p]),
    ("kestrun_reader_open_memory", ctypes.c_int, [ctypes.POINTER(_p), ctypes.c_char_p, _sz]),
    ("kestrun_reader_close", None, [_p]),
    ("kestrun_reader_set", ctypes.c_int, [_p, ctypes.c_int, _i64]),
    ("kestrun_reader_count", _sz, [_p]),
    ("kestrun_reader_next", ctypes.c_int, [_p]),
    ("kestrun_reader_rewind", None, [_p]),
    ("kestrun_reader_find", ctypes.c_int, [_p, ctypes.c_char_p]),
    ("kestrun_reader_entry_name", ctypes.c_char_p, [_p]),
    ("kestrun_reader_entry_field", _i64, [_p, ctypes.c_int]),
    ("kestrun_reader_read", ctypes.c_int, [_p, ctypes.c_void_p, _sz, ctypes.POINTER(_sz)]),
    ("kestrun_reader_extract", ctypes.c_int, [_p, ctypes.c_char_p]),
    ("kestrun_reader_test", ctypes.c_int, [_p]),
    ("kestrun_reader_delete", ctypes.c_int, [_p, ctypes.c_char_p]),
    ("kestrun_reader_detail", ctypes.c_char_p, [_p, ctypes.c_int]),
    ("kestrun_reader_errno", ctypes.c_int, [_p]),
    ("kestrun_writer_open_path", ctypes.c_int, [ctypes.POINTER(_p), ctypes.c_char_p]),
    ("kestrun_writer_set", ctypes.c_int, [_p, ctypes.c_int, _i64]),
    ("kestrun_writer_add_path", ctypes.c_int, [_p, ctypes.c_char_p]),
    ("kestrun_writer_add_memory", ctypes.c_int, [_p, ctypes.c_char_p, ctypes.c_char_p, _sz, _i64, ctypes.c_uint32]),
    ("kestrun_writer_finish", ctypes.c_int, [_p]),
    ("kestrun_writer_close", None, [_p]),
    ("kestrun_writer_detail", ctypes.c_char_p, [_p, ctypes.c_int]),
    ("kestrun_writer_errno", ctypes.c_int, [_p]),
    ("kestrun_version", ctypes.c_char_p, []),
]:
    _f = getattr(_lib, _name)
    _f.restype = _res
    _f.argtypes = _args

__version__ = _lib.kestrun_version().decode()


def _bytes(text):
    return os.fsencode(text) if not isinstance(text, bytes) else text


class Error(Exception):
    """A failed call: .code (a negative kestrun_result), .text (its words),
    .errno (the system's reason, or 0) and the detail as the message."""

    def __init__(self, code, detail, errno=0):
        self.code = code
        self.text = _lib.kestrun_result_text(code).decode()
        self.errno = errno
        super().__init__(detail or self.text)


class Entry:
    """One entry of the listing: name, size, packed_size, method (0 stored,
    1 compressed), mtime (seconds since 1970), dos_time, attributes, crc,
    offset."""

    __slots__ = ("name",) + _FIELDS

    def __init__(self, **fields):
        for k, v in fields.items():
            setattr(self, k, v)

    def __repr__(self):
        return "Entry(%r, size=%d, packed_size=%d, method=%d)" % (self.name, self.size, self.packed_size, self.method)


class Archive:
    """An archive open for reading (kestrun.open, kestrun.open_bytes)."""

    def __init__(self, handle, keep=None):
        self._h = handle
        self._keep = keep  # the bytes a memory reader borrows

    def _check(self, result):
        if result < 0:
            detail = _lib.kestrun_reader_detail(self._h, _DETAIL_TEXT).decode(errors="replace")
            raise Error(result, detail, _lib.kestrun_reader_errno(self._h))
        return result

    def _current(self):
        fields = {f: _lib.kestrun_reader_entry_field(self._h, i) for i, f in enumerate(_FIELDS)}
        return Entry(name=os.fsdecode(_lib.kestrun_reader_entry_name(self._h)), **fields)

    def __len__(self):
        return _lib.kestrun_reader_count(self._h)

    def entries(self):
        """Every entry, in the archive's order."""
        _lib.kestrun_reader_rewind(self._h)
        found = []
        while self._check(_lib.kestrun_reader_next(self._h)) != _END:
            found.append(self._current())
        return found

    def __iter__(self):
        # Taken whole first: read() and extract() move the library's cursor
        # to the entry they name, which must not move a loop over the entries.
        return iter(self.entries())

    def _find(self, name):
        self._check(_lib.kestrun_reader_find(self._h, _bytes(name)))

    def info(self, name):
        self._find(name)
        return self._current()

    def read(self, name):
        """The bytes of the first entry named `name` (ASCII case ignored)."""
        self._find(name)
        size = _lib.kestrun_reader_entry_field(self._h, 0)
        buffer = ctypes.create_string_buffer(max(size, 1))
        got = _sz(0)
        self._check(_lib.kestrun_reader_read(self._h, buffer, size, ctypes.byref(got)))
        return buffer.raw[: got.value]

    def extract(self, name, directory=".", overwrite=False):
        """Writes the entry into `directory` under its own name, with its time
        stamp and attributes; an existing file is kept (Error, code -11)
        unless overwrite."""
        self._check(_lib.kestrun_reader_set(self._h, _OPT_OVERWRITE, 1 if overwrite else 0))
        self._find(name)
        self._check(_lib.kestrun_reader_extract(self._h, _bytes(directory)))

    def test(self):
        """Checks every entry's data and CRC; raises Error at the first bad one."""
        self._check(_lib.kestrun_reader_test(self._h))

    def delete(self, name):
        """Removes every entry named `name` from the archive (opened by path)."""
        self._check(_lib.kestrun_reader_delete(self._h, _bytes(name)))

    def close(self):
        if self._h:
            _lib.kestrun_reader_close(self._h)
            self._h = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


def _opened(handle, result, keep=None):
    archive = Archive(handle, keep)
    if result < 0:
        try:
            archive._check(result)
        finally:
            archive.close()
    return archive


def open(path):
    """Opens the archive at `path` for reading (use it with `with`)."""
    h = _p()
    return _opened(h, _lib.kestrun_reader_open_path(ctypes.byref(h), _bytes(path)))


def open_bytes(data):
    """Opens an archive held in `data` (bytes)."""
    data = bytes(data)
    h = _p()
    return _opened(h, _lib.kestrun_reader_open_memory(ctypes.byref(h), data, len(data)), keep=data)


class Writer:
    """A new archive being written (kestrun.create): it takes its path at
    finish(), which leaving the `with` block without an exception calls."""

    def __init__(self, handle):
        self._h = handle

    def _check(self, result):
        if result < 0:
            detail = _lib.kestrun_writer_detail(self._h, _DETAIL_TEXT).decode(errors="replace")
            raise Error(result, detail, _lib.kestrun_writer_errno(self._h))

    def add(self, name, data, mtime=None, attributes=0x20, compress=True):
        """Adds `data` (bytes) as the entry `name`, stamped `mtime` (seconds
        since 1970; now when None)."""
        data = bytes(data)
        self._check(_lib.kestrun_writer_set(self._h, _OPT_COMPRESS, 1 if compress else 0))
        when = int(_time.time()) if mtime is None else int(mtime)
        self._check(_lib.kestrun_writer_add_memory(self._h, _bytes(name), data, len(data), when, attributes))

    def add_file(self, path, compress=True):
        """Adds the file at `path` under its own name, time and attributes."""
        self._check(_lib.kestrun_writer_set(self._h, _OPT_COMPRESS, 1 if compress else 0))
        self._check(_lib.kestrun_writer_add_path(self._h, _bytes(path)))

    def finish(self):
        self._check(_lib.kestrun_writer_finish(self._h))

    def close(self):
        """Closes; an unfinished archive leaves nothing behind."""
        if self._h:
            _lib.kestrun_writer_close(self._h)
            self._h = None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        try:
            if kind is None:
                self.finish()
        finally:
            self.close()

    def __del__(self):
        self.close()


def create(path):
    """Starts a new archive for `path`, replacing any file there on finish."""
    h = _p()
    result = _lib.kestrun_writer_open_path(ctypes.byref(h), _bytes(path))
    writer = Writer(h)
    if result < 0:
        try:
            writer._check(result)
        finally:
            writer.close()
    return writer
