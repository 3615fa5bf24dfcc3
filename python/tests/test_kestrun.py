"""The Python module over the built library (KESTRUN_LIBRARY), on the C
test's fixture: the same three entries (compressed text, stored bytes, an
empty file), the same times and attributes."""
import os

import pytest

import kestrun

MTIME = 1262347200  # 2010-01-01 12:00:00; the test runs with TZ=UTC
TEXT = bytes(("kestrun reads entries from C\n" * 200)[:3000], "ascii")
ENTRIES = [  # name, data, compress, attributes
    ("notes.txt", TEXT, True, 0x20),
    ("raw.bin", b"stored bytes", False, 0x21),
    ("empty", b"", True, 0x20),
]


@pytest.fixture
def fixture(tmp_path):
    path = tmp_path / "fixture.kst"
    with kestrun.create(path) as w:
        for name, data, compress, attributes in ENTRIES:
            w.add(name, data, mtime=MTIME, attributes=attributes, compress=compress)
    return path


def test_entries_carry_every_field_and_read_back(fixture):
    with kestrun.open(fixture) as a:
        assert len(a) == 3
        entries = list(a)
        for entry, (name, data, compress, attributes) in zip(entries, ENTRIES):
            assert entry.name == name
            assert entry.size == len(data)
            assert entry.method == (1 if compress and data else 0)
            assert entry.mtime == MTIME
            assert entry.attributes == attributes
            assert entry.packed_size <= len(data)
            assert entry.offset >= 480
            assert 0 <= entry.crc < 65536
            assert a.read(name) == data
        assert a.read("NOTES.TXT") == TEXT  # names ignore ASCII case
        a.test()
    assert [e.name for e in kestrun.open_bytes(fixture.read_bytes())] == [n for n, *_ in ENTRIES]


@pytest.mark.parametrize(
    "call, code",
    [
        (lambda a, d: a.read("missing.txt"), -1),
        (lambda a, d: a.extract("raw.bin", d / "nowhere"), -1),
        (lambda a, d: (a.extract("raw.bin", d), a.extract("raw.bin", d)), -11),
        (lambda a, d: a.delete("nothing"), -1),
    ],
)
def test_failures_raise_with_code_and_text(fixture, tmp_path, call, code):
    with kestrun.open(fixture) as a:
        with pytest.raises(kestrun.Error) as e:
            call(a, tmp_path)
    assert e.value.code == code
    assert e.value.text == {-1: "not found", -11: "exists, kept"}[code]


def test_open_failures(tmp_path):
    with pytest.raises(kestrun.Error) as e:
        kestrun.open(tmp_path / "missing.kst")
    assert e.value.code == -1 and e.value.errno == 2 and "missing.kst" in str(e.value)
    with pytest.raises(kestrun.Error) as e:
        kestrun.open_bytes(b"not an archive")
    assert e.value.code == -2


def test_extract_writes_the_file_with_its_time(fixture, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    with kestrun.open(fixture) as a:
        a.extract("notes.txt", out)
        a.extract("notes.txt", out, overwrite=True)
    assert (out / "notes.txt").read_bytes() == TEXT
    assert int(os.stat(out / "notes.txt").st_mtime) == MTIME


def test_unsafe_names_are_refused(fixture, tmp_path):
    data = bytearray(fixture.read_bytes())
    second = int.from_bytes(data[480 + 19 : 480 + 23], "little")
    data[second + 32 + 12 : second + 32 + 17] = b"../x\0"  # raw.bin's long name
    with kestrun.open_bytes(bytes(data)) as a:
        with pytest.raises(kestrun.Error) as e:
            a.extract("../x", tmp_path)
    assert e.value.code == -4
    assert not (tmp_path.parent / "x").exists()
    with kestrun.create(tmp_path / "w.kst") as w:
        with pytest.raises(kestrun.Error) as e:
            w.add("a/b", b"x")
        assert e.value.code == -4


def test_truncated_archives_never_pass_for_sound(fixture):
    good = fixture.read_bytes()
    for cut in range(len(good)):
        try:
            with kestrun.open_bytes(good[:cut]) as a:
                for entry in a:
                    try:
                        data = a.read(entry.name)
                    except kestrun.Error:
                        continue
                    assert data == dict((n, d) for n, d, *_ in ENTRIES)[entry.name]
        except kestrun.Error as e:
            assert e.code in (-2, -3)


def test_add_file_and_delete(fixture, tmp_path):
    path = tmp_path / "new.kst"
    with kestrun.create(path) as w:
        w.add_file(fixture)
        w.add("second.txt", b"two")
    with kestrun.open(path) as a:
        assert [e.name for e in a] == ["fixture.kst", "second.txt"]
        assert a.read("fixture.kst") == fixture.read_bytes()
        a.delete("fixture.kst")
        assert [e.name for e in a] == ["second.txt"]


def test_reading_inside_a_loop_over_entries_of_one_name(tmp_path):
    path = tmp_path / "twice.kst"
    with kestrun.create(path) as w:
        w.add("same.txt", b"first")
        w.add("same.txt", b"second")
    with kestrun.open(path) as a:
        seen = [(e.name, a.read(e.name)) for e in a]
    # read() names the first entry of a name; the loop still sees both once.
    assert seen == [("same.txt", b"first"), ("same.txt", b"first")]


def test_an_unfinished_writer_leaves_nothing(tmp_path):
    path = tmp_path / "never.kst"
    with pytest.raises(RuntimeError):
        with kestrun.create(path) as w:
            w.add("a.txt", b"a")
            raise RuntimeError("stop")
    assert not path.exists()
    assert os.listdir(tmp_path) == []
