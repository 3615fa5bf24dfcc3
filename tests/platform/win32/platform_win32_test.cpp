// The Windows platform layer against the real kernel32 (run under wine).
//
// A plain program with its own small harness: the Windows build has no
// GoogleTest. Usage: platform_win32_test [work-directory]. Prints
// "N passed, N failed" and exits non-zero when anything failed.
#include <windows.h>
// <windows.h> maps ReplaceFile to ReplaceFileA; the platform layer keeps its name.
#undef ReplaceFile

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/platform.h"

using namespace kestrun::platform;

namespace {

// Exercises the platform layer on real files in one work directory and tallies the results. main
// sets g_dir before the tests run, and P joins names to it. The tests prepare and inspect files
// largely with Write, Read and Remove, which call Win32 directly, so that a mistake in the layer
// cannot hide itself. Check adds to the two totals, which decide the exit code, and prints
// g_context, which loops fill with the current row and clear when done. Started with --hold, the
// same program is instead a child that keeps a file open for TestWritersRefused.
int g_passed = 0;
int g_failed = 0;
// Tells which table row a failure belongs to. It has to be cleared after a loop, or later failures
// would carry the label of the last row.
std::string g_context;

// A failure is counted and printed but does not end the test, so the statements after it still run
// and clean-up is still reached.
void Check(bool ok, const char* what, int line) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::printf("FAIL line %d: %s%s%s\n", line, what, g_context.empty() ? "" : "  [", g_context.c_str());
    if (!g_context.empty()) std::printf("]\n");
  }
}

// A macro, so that #cond yields the text of the condition and __LINE__ the caller's line. The
// condition is evaluated once, so calls with side effects may stand inside it.
#define CHECK(cond) Check((cond), #cond, __LINE__)

std::string g_dir;

std::string P(const std::string& name) { return g_dir + "\\" + name; }

// CREATE_ALWAYS drops earlier contents. The share mode of 0 means the open fails while another
// handle to the file exists, and then nothing is written and nothing is reported.
void Write(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD n = 0;
  if (h != INVALID_HANDLE_VALUE) {
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(h);
  }
}

// Returns at most the first 4096 bytes. A file that exists but cannot be opened, for instance
// because a holder does not share it, also gives "<missing>", so comparing with the expected text
// catches both cases.
std::string Read(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  char buf[4096];
  DWORD n = 0;
  ::ReadFile(h, buf, sizeof buf, &n, nullptr);
  CloseHandle(h);
  return std::string(buf, n);
}

// The attributes are reset first because DeleteFileA refuses a read-only file. Neither result is
// looked at, so removing a file that is already gone is fine.
void Remove(const std::string& path) {
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(path.c_str());
}

const char* ModeName(OpenMode m) {
  return m == OpenMode::Read ? "Read" : m == OpenMode::Update ? "Update" : "Create";
}

// Tries each ordered pair of modes on one file. Two readers may share it; a pair with Update or
// Create on either side is refused, whichever came first.
void TestShareModes() {
  struct Case {
    OpenMode first, second;
    bool allowed;
  };
  const Case cases[] = {
      {OpenMode::Read, OpenMode::Read, true},       {OpenMode::Read, OpenMode::Update, false},
      {OpenMode::Read, OpenMode::Create, false},    {OpenMode::Update, OpenMode::Read, false},
      {OpenMode::Update, OpenMode::Update, false},  {OpenMode::Update, OpenMode::Create, false},
      {OpenMode::Create, OpenMode::Read, false},    {OpenMode::Create, OpenMode::Update, false},
      {OpenMode::Create, OpenMode::Create, false},
  };
  const std::string path = P("share.lzh");
  for (const Case& c : cases) {
    g_context = std::string(ModeName(c.first)) + " then " + ModeName(c.second);
    // Written again for each row, because a first open in Create mode empties the file.
    Write(path, "precious");
    const Handle a = OpenFile(path.c_str(), c.first);
    CHECK(a != kInvalidHandle);
    const Handle b = OpenFile(path.c_str(), c.second);
    CHECK((b != kInvalidHandle) == c.allowed);
    if (!c.allowed) CHECK(LastError() == Error::SharingViolation);
    if (b != kInvalidHandle) Close(b);
    if (a != kInvalidHandle) Close(a);
    // After a first open in Create mode the old text is gone anyway. In the other rows it must
    // survive, which shows that a refused Create does not empty the file before it fails.
    if (c.first != OpenMode::Create) CHECK(Read(path) == "precious");
  }
  g_context.clear();

  // Deleting or replacing an open file is refused by the kernel.
  Write(path, "held");
  Write(P("other"), "other");
  const Handle h = OpenFile(path.c_str(), OpenMode::Read);
  CHECK(!DeletePath(path.c_str()));
  CHECK(LastError() == Error::SharingViolation);
  CHECK(!ReplaceFile(P("other").c_str(), path.c_str()));
  CHECK(LastError() == Error::SharingViolation);
  Close(h);
  CHECK(Read(path) == "held");
  // With the handle closed the same call succeeds. The source is moved, not copied, so its own
  // name is gone afterwards.
  CHECK(ReplaceFile(P("other").c_str(), path.c_str()));
  CHECK(Read(path) == "other");
  CHECK(!PathExists(P("other").c_str()));
  Remove(path);
}

// Pins the Error for each kind of failed open: a missing last component is FileNotFound, a missing
// directory on the way is PathNotFound, and a directory opened as a file is AccessDenied. The last
// row has 303 characters, more than the 260 of Win32's MAX_PATH, and is Invalid.
void TestOpenErrors() {
  CreateDirectoryA(P("dir").c_str(), nullptr);
  struct Case {
    std::string path;
    OpenMode mode;
    Error error;
  };
  const Case cases[] = {
      {P("missing"), OpenMode::Read, Error::FileNotFound},
      {P("missing"), OpenMode::Update, Error::FileNotFound},
      {P("nodir\\missing"), OpenMode::Update, Error::PathNotFound},
      {P("nodir\\new"), OpenMode::Create, Error::PathNotFound},
      {P("dir"), OpenMode::Read, Error::AccessDenied},
      {"C:\\" + std::string(300, 'x'), OpenMode::Read, Error::Invalid},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters so that the overlong path does not flood the output.
    g_context = c.path.substr(0, 60) + " " + ModeName(c.mode);
    const Handle h = OpenFile(c.path.c_str(), c.mode);
    CHECK(h == kInvalidHandle);
    CHECK(LastError() == c.error);
    if (h != kInvalidHandle) Close(h);
  }
  g_context.clear();

  Write(P("exists"), "keep");
  // A taken name must be refused without touching the file, while a free name gives a handle.
  const Handle x = CreateExclusive(P("exists").c_str());
  CHECK(x == kInvalidHandle);
  CHECK(LastError() == Error::AlreadyExists);
  CHECK(Read(P("exists")) == "keep");
  const Handle y = CreateExclusive(P("fresh").c_str());
  CHECK(y != kInvalidHandle);
  Close(y);
  Remove(P("exists"));
  Remove(P("fresh"));
}

void TestReadWriteSeek() {
  const std::string path = P("rw.bin");
  const Handle h = OpenFile(path.c_str(), OpenMode::Create);
  CHECK(h != kInvalidHandle);
  std::vector<char> block(100, 'x');
  std::uint32_t put = 0;
  CHECK(WriteFile(h, block.data(), 100, &put) && put == 100);
  struct Case {
    std::int64_t distance;
    Origin origin;
    std::int64_t expected;
  };
  // Each row starts at position 7 of a 100-byte file. A distance of -7 from there reaches 0, and
  // -8 would reach -1, which is refused. Positions past the end are allowed up to 0x7FFFFFFF. The
  // last row asks for 100 + 0x7FFFFFFF - 99 = 0x80000000, one beyond that limit.
  const Case cases[] = {
      {10, Origin::Begin, 10},       {0, Origin::Current, 7},
      {5, Origin::Current, 12},      {-7, Origin::Current, 0},
      {-8, Origin::Current, -1},     {-1, Origin::Begin, -1},
      {0, Origin::End, 100},         {-101, Origin::End, -1},
      {0x7FFFFFFF, Origin::Begin, 0x7FFFFFFF}, {0x80000000LL, Origin::Begin, -1},
      {0x7FFFFFFF - 99, Origin::End, -1},
  };
  for (const Case& c : cases) {
    g_context = "seek " + std::to_string(c.distance);
    CHECK(Seek(h, 7, Origin::Begin) == 7);
    CHECK(Seek(h, c.distance, c.origin) == c.expected);
    // A refused seek must leave the position where it was.
    if (c.expected < 0) CHECK(Seek(h, 0, Origin::Current) == 7);
  }
  g_context.clear();
  // Truncate cuts at the current position, so this seek decides the new size: 40 of the 100 bytes
  // remain.
  CHECK(Seek(h, 40, Origin::Begin) == 40);
  CHECK(Truncate(h));
  std::uint64_t size = 0;
  CHECK(GetFileSize(h, &size) && size == 40);
  CHECK(Seek(h, 0, Origin::Begin) == 0);
  char buf[64];
  std::uint32_t got = 0;
  CHECK(ReadFile(h, buf, 64, &got) && got == 40);
  // Reading at the end of the file is a success with 0 bytes, not an error. Callers have to look
  // at the count to notice the end.
  CHECK(ReadFile(h, buf, 64, &got) && got == 0);
  CHECK(Flush(h));
  CHECK(Close(h));
  Remove(path);
}

void TestTimesAndAttributes() {
  const std::string path = P("stamp.txt");
  Write(path, "x");
  // A DOS date holds the years since 1980 from bit 9, the month from bit 5 and the day below. For
  // 29 February 2024 that is 44 * 512 + 2 * 32 + 29 = 22621.
  const std::uint16_t date = ((2024 - 1980) << 9) | (2 << 5) | 29;
  // A DOS time holds hours from bit 11, minutes from bit 5 and seconds in steps of two. 12:34:56
  // is 12 * 2048 + 34 * 32 + 28 = 25692; the even number of seconds comes back exactly.
  const std::uint16_t time = (12 << 11) | (34 << 5) | (56 / 2);
  Handle h = OpenFile(path.c_str(), OpenMode::Update);
  CHECK(SetLastWriteDos(h, date, time));
  // 2023 was no leap year, so its 29 February must be refused. The checks on info below also show
  // that the refused call left the first stamp in place.
  CHECK(!SetLastWriteDos(h, ((2023 - 1980) << 9) | (2 << 5) | 29, 0));
  CHECK(LastError() == Error::Invalid);
  Close(h);
  h = OpenFile(path.c_str(), OpenMode::Read);
  FileInfo info{};
  CHECK(GetFileInfo(h, &info));
  CHECK(info.dos_date == date);
  CHECK(info.dos_time == time);
  CHECK(info.size == 1);
  CHECK((info.attributes & ATTR_DIRECTORY) == 0);
  Close(h);

  CHECK(SetAttributes(path.c_str(), ATTR_READONLY | ATTR_ARCHIVE));
  CHECK((GetAttributes(path.c_str()) & ATTR_READONLY) != 0);
  // (Whether Update then fails is the kernel's call: Windows refuses it, wine
  // running as root lets it through, so it is not checked here.)
  // Bits a plain file cannot take are dropped rather than failing the call.
  CHECK(SetAttributes(path.c_str(), ATTR_ARCHIVE | ATTR_DIRECTORY | 0x100));
  // ATTR_READONLY was set by the call before and is gone now: SetAttributes replaces the
  // attributes and does not add to them.
  CHECK((GetAttributes(path.c_str()) & (ATTR_READONLY | ATTR_DIRECTORY | 0x100)) == 0);
  CHECK(GetAttributes(P("missing").c_str()) == kInvalidAttributes);
  CHECK(DeletePath(path.c_str()));
  CHECK(!DeletePath(path.c_str()));
  CHECK(LastError() == Error::FileNotFound);
}

void TestShortPathAndFind() {
  Write(P("A.B"), "1");
  Write(P("long file name.text"), "2");
  Write(P("notes.txt"), "3");
  CreateDirectoryA(P("sub.txt").c_str(), nullptr);
  char out[kMaxPath];
  std::uint32_t n = GetShortPath(P("A.B").c_str(), out, sizeof out);
  // n is the length without the terminator, so out + n - 3 points at the last three characters;
  // the size test before it keeps that inside the buffer. A.B already fits the 8.3 form and keeps
  // its name.
  CHECK(n > 0 && std::string(out, n).size() >= 3 && std::string(out + n - 3) == "A.B");
  n = GetShortPath(P("long file name.text").c_str(), out, sizeof out);
  CHECK(n > 0);
  if (n > 0) {
    char name[256], ext[256];
    SplitPath(out, nullptr, nullptr, name, ext);
    // A short name has up to 8 characters, a dot and up to 3 more. SplitPath leaves the dot with
    // the extension, hence 4. The long name breaks the limits in its name, its extension and its
    // spaces.
    CHECK(std::strlen(name) <= 8 && std::strlen(ext) <= 4);
    CHECK(std::strchr(name, ' ') == nullptr);
  }
  CHECK(GetShortPath(P("missing.txt").c_str(), out, sizeof out) == 0);
  // Three bytes cannot hold the path. The result is 0, the same as for a missing file.
  CHECK(GetShortPath(P("A.B").c_str(), out, 3) == 0);

  std::vector<std::string> names;
  FindData data;
  FindHandle f = FindFirst(P("*").c_str(), &data);
  CHECK(f != nullptr);
  if (f) {
    // FindFirst has already filled data with the first match, so it is used before FindNext is
    // called.
    do {
      // The added slash tells a directory from a file, so sub.txt must be found as a directory
      // despite its extension.
      names.push_back(std::string(data.name) + ((data.attributes & ATTR_DIRECTORY) ? "/" : ""));
    } while (FindNext(f, &data));
    FindClose(f);
  }
  bool dots = false, sub = false, notes = false;
  for (const std::string& s : names) {
    if (s == "./" || s == "../") dots = true;
    if (s == "sub.txt/") sub = true;
    if (s == "notes.txt") notes = true;
  }
  // Win32 itself lists "." and ".." for the pattern *, so the platform layer has to leave them
  // out.
  CHECK(!dots);
  CHECK(sub && notes);
  // No match and a missing directory both give null, so there is no handle to close.
  CHECK(FindFirst(P("*.zzz").c_str(), &data) == nullptr);
  CHECK(FindFirst(P("nodir\\*").c_str(), &data) == nullptr);
  Remove(P("A.B"));
  Remove(P("long file name.text"));
  Remove(P("notes.txt"));
  RemoveDirectoryA(P("sub.txt").c_str());
}

void TestStrings() {
  struct Case {
    const char* path;
    const char *drive, *dir, *name, *ext;
  };
  // Both separators count here, and the directory part keeps them as written, even mixed. A path
  // starting with two backslashes has no drive, so server and share belong to the directory.
  // C:file has a drive and no directory.
  const Case cases[] = {
      {"C:\\dir\\file.txt", "C:", "\\dir\\", "file", ".txt"},
      {"c:/a/b.tar.gz", "c:", "/a/", "b.tar", ".gz"},
      {"C:file", "C:", "", "file", ""},
      {"dir.d/sub\\noext", "", "dir.d/sub\\", "noext", ""},
      {"\\\\server\\share\\x.y", "", "\\\\server\\share\\", "x", ".y"},
      {"1:\\x", "", "1:\\", "x", ""},  // only a letter makes a drive
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    g_context = c.path;
    char drive[256], dir[256], name[256], ext[256];
    SplitPath(c.path, drive, dir, name, ext);
    CHECK(std::strcmp(drive, c.drive) == 0);
    CHECK(std::strcmp(dir, c.dir) == 0);
    CHECK(std::strcmp(name, c.name) == 0);
    CHECK(std::strcmp(ext, c.ext) == 0);
  }
  g_context.clear();
  CHECK(IsSeparator('\\') && IsSeparator('/') && !IsSeparator(':'));
  CHECK(StrICmp("C:\\Dir\\ARCHIVE.lzh", "c:\\dir\\archive.LZH") == 0);
  // Holds only when letters are compared in lower case: '_' is 0x5F and 'a' is 0x61. Folding to
  // upper case would compare it with 'A', 0x41, and turn the sign round.
  CHECK(StrICmp("_", "a") < 0);
  char s[] = "abc.Txt";
  StrUpr(s);
  CHECK(std::strcmp(s, "ABC.TXT") == 0);
}

void TestFaultSeam() {
  const std::string path = P("fault.bin");
  Write(path, std::string(100, 'f'));
  // Counts are compared with this starting value, so handles that were open before the test do not
  // matter.
  const int before = fault::OpenHandles();
  const Handle h = OpenFile(path.c_str(), OpenMode::Read);
  CHECK(fault::OpenHandles() == before + 1);
  // The 2 lets one read pass and fails the next, which the two ReadFile checks below follow.
  fault::Arm(fault::kRead, 2);
  char buf[10];
  std::uint32_t got = 0;
  CHECK(ReadFile(h, buf, 10, &got) && got == 10);
  CHECK(!ReadFile(h, buf, 10, &got));
  CHECK(fault::Fired());
  // Effect::Short does not fail the call: ReadFile returns true but delivers 5 of the 10 bytes. It
  // stands for the case where a caller must trust got and not the size it asked for.
  fault::Arm(fault::kRead, 1, fault::Effect::Short);
  CHECK(ReadFile(h, buf, 10, &got) && got == 5);
  fault::Arm(fault::kOpen, 1);
  CHECK(OpenFile(path.c_str(), OpenMode::Read) == kInvalidHandle);
  // Disarmed before the clean-up, so that the armed fault cannot reach the tests that follow.
  fault::Disarm();
  Close(h);
  CHECK(fault::OpenHandles() == before);
  Remove(path);
}

// ---------------------------------------------------------------------------
// Directories held open

// Reads a whole file through OpenFileAt.
std::string ReadAt(Dir d, const char* name) {
  const Handle h = OpenFileAt(d, name, OpenMode::Read);
  if (h == kInvalidHandle) return "<missing>";
  char buf[4096];
  std::uint32_t got = 0;
  ReadFile(h, buf, sizeof buf, &got);
  Close(h);
  return std::string(buf, got);
}

// Writes at the current position, so two calls on one handle put their texts one after the other.
// A write that stores fewer bytes than asked counts as a failure too.
void PutAt(Handle h, const std::string& text) {
  std::uint32_t put = 0;
  CHECK(WriteFile(h, text.data(), static_cast<std::uint32_t>(text.size()), &put) && put == text.size());
}

// The absolute form of a directory's path ("" for the current one), ending
// in a separator: what a Dir names its files under when no link, short name
// or case of its own is on the way.
std::string FullPrefix(const std::string& path) {
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.empty() ? "." : path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return "<no full path>";
  std::string s(full, n);
  if (s.back() != '\\') s += '\\';
  return s;
}

void TestOpenDir() {
  CreateDirectoryA(P("od").c_str(), nullptr);
  Write(P("od\\f.txt"), "f");
  const bool drive_d = GetDriveTypeA("D:\\") != DRIVE_NO_ROOT_DIR;
  struct Case {
    std::string path;
    Error error;  // None: the prefix is the directory's absolute path
  };
  const std::string od = P("od");
  const Case cases[] = {
      {"", Error::None},
      {od, Error::None},
      {od + "\\", Error::None},
      {od + "/", Error::None},
      {P("od\\f.txt"), Error::PathNotFound},
      {P("od\\missing"), Error::PathNotFound},
      {P("nodir\\deeper"), Error::PathNotFound},
      {"C:\\" + std::string(300, 'x'), Error::Invalid},
  };
  for (const Case& c : cases) {
    g_context = "OpenDir " + c.path.substr(0, 60);
    const Dir d = OpenDir(c.path.c_str());
    CHECK((d != nullptr) == (c.error == Error::None));
    if (!d) CHECK(LastError() == c.error);
    if (d) {
      CHECK(DirPrefix(d) == FullPrefix(c.path));
      CloseDir(d);
    }
  }
  // A drive's current directory, named by the drive alone, is resolved to
  // its full path, as the current directory is.
  if (drive_d) {
    g_context = "OpenDir D:";
    const Dir d = OpenDir("D:");
    CHECK(d != nullptr && DirPrefix(d) == FullPrefix("D:"));
    CloseDir(d);
  }
  const Dir cwd = OpenDir(nullptr);  // the current directory, as ""
  CHECK(cwd != nullptr && DirPrefix(cwd) == FullPrefix(""));
  CloseDir(cwd);
  g_context.clear();

  // OpenParentDir: the Dir of the directory part and the last component.
  struct ParentCase {
    std::string path;
    std::size_t name_size;
    const char* prefix;  // the directory part (null: g_dir), whose absolute path is expected; "fail": must fail
    const char* name;
    Error error;
  };
  const ParentCase parents[] = {
      {P("od\\f.txt"), kMaxPath, "od", "f.txt", Error::None},
      {P("a.lzh"), kMaxPath, nullptr, "a.lzh", Error::None},
      {"a.lzh", kMaxPath, "", "a.lzh", Error::None},
      {"C:a.lzh", kMaxPath, "C:", "a.lzh", Error::None},
      {P("od") + "/f.txt", kMaxPath, "od", "f.txt", Error::None},
      {P("od\\"), kMaxPath, "fail", "", Error::Invalid},
      {P("od\\.."), kMaxPath, "fail", "", Error::Invalid},
      {P("od\\f.txt"), 5, "fail", "", Error::Invalid},  // "f.txt" needs 6 bytes
      {P("nodir\\a.lzh"), kMaxPath, "fail", "", Error::PathNotFound},
      {"", kMaxPath, "fail", "", Error::Invalid},
  };
  for (const ParentCase& c : parents) {
    g_context = "OpenParentDir " + c.path;
    char name[kMaxPath] = "untouched";
    const Dir d = OpenParentDir(c.path.c_str(), false, name, c.name_size);
    const bool fail = c.prefix && std::string(c.prefix) == "fail";
    CHECK((d == nullptr) == fail);
    if (!d) {
      CHECK(LastError() == c.error);
      continue;
    }
    const std::string want = FullPrefix(!c.prefix ? g_dir : std::string(c.prefix) == "od" ? od : c.prefix);
    CHECK(DirPrefix(d) == want);
    CHECK(std::string(name) == c.name);
    CloseDir(d);
  }
  g_context.clear();

  // A Dir is an open handle to the fault seam, and its opening a kOpen call.
  const int before = fault::OpenHandles();
  Dir d = OpenDir(od.c_str());
  CHECK(fault::OpenHandles() == before + 1);
  CloseDir(d);
  CHECK(fault::OpenHandles() == before);
  char name[kMaxPath];
  fault::Arm(fault::kOpen, 1);
  CHECK(OpenDir(od.c_str()) == nullptr && fault::Fired());
  fault::Arm(fault::kOpen, 1);
  CHECK(OpenParentDir(P("od\\f.txt").c_str(), false, name, sizeof name) == nullptr && fault::Fired());
  fault::Disarm();
  CHECK(fault::OpenHandles() == before);

  // Names given to the *At calls are single components.
  d = OpenDir(od.c_str());
  const std::string too_long(kMaxPath - od.size() - 1, 'n');
  const char* const bad[] = {"a\\b", "a/b", "f.txt:stream", "C:f.txt", ".", "..", "", too_long.c_str()};
  for (const char* name : bad) {
    g_context = std::string("bad name ") + std::string(name).substr(0, 20);
    CHECK(OpenFileAt(d, name, OpenMode::Read) == kInvalidHandle && LastError() == Error::Invalid);
    CHECK(OpenFileAt(d, name, OpenMode::Create) == kInvalidHandle && LastError() == Error::Invalid);
    CHECK(CreateExclusiveAt(d, name, NewFileAccess::Private) == kInvalidHandle && LastError() == Error::Invalid);
    CHECK(!RenameAt(d, "f.txt", name, Placement::Replace) && LastError() == Error::Invalid);
    CHECK(!DeleteAt(d, name) && LastError() == Error::Invalid);
    CHECK(!ExistsAt(d, name));
  }
  g_context.clear();
  CHECK(Read(P("od\\f.txt")) == "f");
  CHECK(ReadAt(d, "f.txt") == "f");
  CHECK(ExistsAt(d, "f.txt") && !ExistsAt(d, "missing"));
  CloseDir(d);
  CloseDir(nullptr);
  Remove(P("od\\f.txt"));
  RemoveDirectoryA(od.c_str());
}

// Windows has no calls relative to a directory handle: a Dir joins names to
// the directory's final path. The handle it holds keeps the directory from
// being renamed where the kernel keeps directory share modes (Windows and
// wine do); where it does not, the path follows the name, and a Dir whose
// directory was renamed reads whatever directory is at that name now (what
// it puts in place there is refused: TestParentRenamed).
void TestDirRenamed() {
  const std::string held = P("held"), moved = P("moved");
  CreateDirectoryA(held.c_str(), nullptr);
  Write(held + "\\x", "old");
  const Dir d = OpenDir(held.c_str());
  CHECK(d != nullptr);
  // Both outcomes are accepted, since the kernel decides. Each branch then checks what the Dir
  // reaches in its case.
  if (MoveFileA(held.c_str(), moved.c_str())) {
    std::printf("     (the kernel let a held directory be renamed: the Dir follows its name)\n");
    const Handle h = OpenFileAt(d, "x", OpenMode::Read);
    CHECK(h == kInvalidHandle);
    // PathNotFound and not FileNotFound, because the directory itself is missing from the old
    // name.
    CHECK(LastError() == Error::PathNotFound);
    CHECK(!ExistsAt(d, "x"));
    CreateDirectoryA(held.c_str(), nullptr);
    Write(held + "\\x", "new");
    CHECK(ReadAt(d, "x") == "new");
    CHECK(Read(moved + "\\x") == "old");
    Remove(held + "\\x");
    RemoveDirectoryA(held.c_str());
    // Puts the first directory back under its old name, so that the steps after the branches find
    // the same state either way.
    MoveFileA(moved.c_str(), held.c_str());
  } else {
    CHECK(ReadAt(d, "x") == "old");
    CHECK(!PathExists(moved.c_str()));
  }
  CloseDir(d);
  // Closed, the directory may go.
  CHECK(MoveFileA(held.c_str(), moved.c_str()));
  Remove(moved + "\\x");
  CHECK(RemoveDirectoryA(moved.c_str()));
}

// A directory above a held one can be renamed where the kernel allows it
// (wine does; NTFS refuses while anything below is open), and another put at
// its name: the Dir's final path then names a directory that is not the one
// it holds. A file made there is put in place by no placement (PathNotFound),
// nor by the last step of a rewrite, and the caller's clean-up through the
// same name removes it.
void TestParentRenamed() {
  const std::string top = P("top"), moved = P("top2"), held = top + "\\held";
  CreateDirectoryA(top.c_str(), nullptr);
  CreateDirectoryA(held.c_str(), nullptr);
  const Dir d = OpenDir(held.c_str());
  CHECK(d != nullptr);
  if (d && !MoveFileA(top.c_str(), moved.c_str())) {
    std::printf("     (the kernel kept a held directory's parent from being renamed)\n");
    CloseDir(d);
    RemoveDirectoryA(held.c_str());
    RemoveDirectoryA(top.c_str());
    return;
  }
  if (!d) return;
  CreateDirectoryA(top.c_str(), nullptr);
  CreateDirectoryA(held.c_str(), nullptr);
  const struct {
    Placement placement;
    const char* name;
  } cases[] = {{Placement::Replace, "Replace"},
               {Placement::NoReplace, "NoReplace"},
               {Placement::ReplaceWritable, "ReplaceWritable"}};
  for (const auto& c : cases) {
    g_context = c.name;
    const Handle t = CreateExclusiveAt(d, "t", NewFileAccess::Default);
    CHECK(t != kInvalidHandle);
    if (t != kInvalidHandle) Close(t);
    CHECK(!RenameAt(d, "t", "f", c.placement));
    CHECK(LastError() == Error::PathNotFound);
    CHECK(!PathExists((held + "\\f").c_str()) && !PathExists((moved + "\\held\\f").c_str()));
    CHECK(RemoveTemporaryAt(d, "t") && !PathExists((held + "\\t").c_str()));
  }
  g_context = "ReplaceHeldAt";
  Write(held + "\\arc", "old archive");
  Write(held + "\\tmp", "new archive");
  const Handle arc = OpenFileAt(d, "arc", OpenMode::Update);
  CHECK(arc != kInvalidHandle);
  CHECK(!ReplaceHeldAt(d, "tmp", "arc", arc));
  CHECK(LastError() == Error::PathNotFound);
  CHECK(Read(held + "\\arc") == "old archive" && Read(held + "\\tmp") == "new archive");
  g_context.clear();
  Remove(held + "\\arc");
  Remove(held + "\\tmp");
  RemoveDirectoryA(held.c_str());
  RemoveDirectoryA(top.c_str());
  CloseDir(d);
  RemoveDirectoryA((moved + "\\held").c_str());
  CHECK(RemoveDirectoryA(moved.c_str()));
}

void TestRenameAt() {
  const std::string dir = P("ren");
  CreateDirectoryA(dir.c_str(), nullptr);
  const Dir d = OpenDir(dir.c_str());
  const std::string a = dir + "\\a", b = dir + "\\b", c = dir + "\\c";

  // NoReplace refuses anything at the destination and leaves both names.
  Write(a, "AAA");
  Write(b, "BBB");
  CHECK(!RenameAt(d, "a", "b", Placement::NoReplace));
  CHECK(LastError() == Error::AlreadyExists);
  CHECK(Read(a) == "AAA" && Read(b) == "BBB");
  CreateDirectoryA(c.c_str(), nullptr);
  CHECK(!RenameAt(d, "a", "c", Placement::NoReplace));
  CHECK(LastError() == Error::AlreadyExists);
  CHECK(!RenameAt(d, "a", "c", Placement::Replace));
  CHECK(LastError() == Error::AccessDenied);
  CHECK(!RenameAt(d, "c", "z", Placement::NoReplace));  // a directory is not moved
  CHECK(LastError() == Error::AccessDenied);
  CHECK(Read(a) == "AAA" && !PathExists((dir + "\\z").c_str()));
  RemoveDirectoryA(c.c_str());

  // NoReplace to a free name, and Replace over a file.
  CHECK(RenameAt(d, "a", "c", Placement::NoReplace));
  CHECK(!PathExists(a.c_str()) && Read(c) == "AAA");
  CHECK(RenameAt(d, "c", "b", Placement::Replace));
  CHECK(!PathExists(c.c_str()) && Read(b) == "AAA");
  CHECK(!RenameAt(d, "missing", "b", Placement::Replace));
  CHECK(LastError() == Error::FileNotFound);
  CHECK(Read(b) == "AAA");

  // An open source or destination is refused, both names kept.
  Write(a, "new");
  for (const std::string& open : {a, b}) {
    g_context = "open " + open;
    const Handle h = OpenFile(open.c_str(), OpenMode::Read);
    CHECK(!RenameAt(d, "a", "b", Placement::Replace));
    CHECK(LastError() == Error::SharingViolation);
    Close(h);
    CHECK(Read(a) == "new" && Read(b) == "AAA");
  }
  g_context.clear();

  // Replace over a read-only file replaces it; a failed try leaves it
  // read-only.
  CHECK(SetAttributes(b.c_str(), ATTR_READONLY));
  CHECK(!RenameAt(d, "missing", "b", Placement::Replace));
  CHECK((GetAttributes(b.c_str()) & ATTR_READONLY) != 0);
  CHECK(RenameAt(d, "a", "b", Placement::Replace));
  CHECK(!PathExists(a.c_str()) && Read(b) == "new");
  CHECK((GetAttributes(b.c_str()) & ATTR_READONLY) == 0);

  // ReplaceWritable keeps a read-only file, bytes and attribute, as Create
  // mode does (also where the system would let this user replace it), and
  // replaces a writable one.
  Write(a, "newer");
  CHECK(SetAttributes(b.c_str(), ATTR_READONLY));
  CHECK(!RenameAt(d, "a", "b", Placement::ReplaceWritable));
  CHECK(LastError() == Error::AccessDenied);
  CHECK(Read(a) == "newer" && Read(b) == "new" && (GetAttributes(b.c_str()) & ATTR_READONLY) != 0);
  CHECK(OpenFileAt(d, "b", OpenMode::Create) == kInvalidHandle && LastError() == Error::AccessDenied);
  CHECK(OpenFileAt(d, "b", OpenMode::Update) == kInvalidHandle && LastError() == Error::AccessDenied);
  CHECK(Read(b) == "new" && (GetAttributes(b.c_str()) & ATTR_READONLY) != 0);
  CHECK(SetAttributes(b.c_str(), ATTR_ARCHIVE));
  CHECK(RenameAt(d, "a", "b", Placement::ReplaceWritable));
  CHECK(!PathExists(a.c_str()) && Read(b) == "newer");
  Write(a, "new");
  CHECK(RenameAt(d, "a", "b", Placement::Replace));

  // The fault seam counts a rename as kRename and a delete as kDelete.
  Write(a, "A2");
  fault::Arm(fault::kRename, 1);
  CHECK(!RenameAt(d, "a", "b", Placement::Replace));
  CHECK(fault::Fired() && Read(a) == "A2" && Read(b) == "new");
  fault::Arm(fault::kDelete, 1);
  CHECK(!DeleteAt(d, "a"));
  CHECK(fault::Fired() && PathExists(a.c_str()));
  fault::Disarm();
  CHECK(DeleteAt(d, "a") && !ExistsAt(d, "a"));
  CHECK(!DeleteAt(d, "a") && LastError() == Error::FileNotFound);
  CHECK(DeleteAt(d, "b"));
  CloseDir(d);
  RemoveDirectoryA(dir.c_str());
}

// Windows refuses to replace a file that is held open, so ReplaceHeldAt is handed the open handle
// and closes it as part of the work. It takes over the handle on success and on failure alike, so
// a caller must not use or close held afterwards.
void TestReplaceHeldAt() {
  const std::string dir = P("rh");
  CreateDirectoryA(dir.c_str(), nullptr);
  const Dir d = OpenDir(dir.c_str());
  // Taken after OpenDir, so the open Dir is part of the starting value and only held can make a
  // difference.
  const int before = fault::OpenHandles();
  struct Case {
    const char* held;   // the file held open in Update mode
    bool fault;         // the rename is made to fail
    bool replaced;
    Error error;
  };
  const Case cases[] = {
      {"arc", false, true, Error::None},
      {"other", false, false, Error::Invalid},  // `to` is not the held file
      {"arc", true, false, Error::Other},
  };
  for (const Case& c : cases) {
    g_context = std::string("held ") + c.held + (c.fault ? " with a fault" : "");
    // All three files are written again for each row, because a successful replace uses up tmp and
    // changes arc.
    Write(dir + "\\arc", "old archive");
    Write(dir + "\\other", "other");
    Write(dir + "\\tmp", "new archive");
    const Handle held = OpenFileAt(d, c.held, OpenMode::Update);
    CHECK(held != kInvalidHandle);
    CHECK(IsSameFileAt(d, c.held, held));
    if (c.fault) fault::Arm(fault::kRename, 1);
    const bool ok = ReplaceHeldAt(d, "tmp", "arc", held);
    fault::Disarm();
    CHECK(ok == c.replaced);
    // LastError is read after Disarm, so Disarm must leave the error code alone.
    if (!ok) CHECK(LastError() == c.error);
    CHECK(Read(dir + "\\arc") == (c.replaced ? "new archive" : "old archive"));
    // A success moves tmp to arc, so the name is gone; after a failure the new data must still be
    // there for another try.
    CHECK(ExistsAt(d, "tmp") == !c.replaced);
    CHECK(Read(dir + "\\other") == "other");
    CHECK(fault::OpenHandles() == before);  // held is closed in every case
    // ... and really closed: the archive opens for writing at once.
    const Handle again = OpenFileAt(d, "arc", OpenMode::Update);
    CHECK(again != kInvalidHandle);
    Close(again);
    Remove(dir + "\\tmp");
  }
  g_context.clear();
  Remove(dir + "\\arc");
  Remove(dir + "\\other");
  CloseDir(d);
  RemoveDirectoryA(dir.c_str());
}

void TestFilesAt() {
  const std::string dir = P("fa");
  CreateDirectoryA(dir.c_str(), nullptr);
  CreateDirectoryA((dir + "\\sub").c_str(), nullptr);
  const Dir d = OpenDir(dir.c_str());

  // CreateExclusiveAt never replaces; OpenFileAt Create empties an existing
  // file, Update keeps it.
  Write(dir + "\\keep", "keep me");
  for (NewFileAccess access : {NewFileAccess::Default, NewFileAccess::Private}) {
    CHECK(CreateExclusiveAt(d, "keep", access) == kInvalidHandle);
    CHECK(LastError() == Error::AlreadyExists);
    // A directory takes a name just as a file does.
    CHECK(CreateExclusiveAt(d, "sub", access) == kInvalidHandle);
    CHECK(LastError() == Error::AlreadyExists);
  }
  CHECK(Read(dir + "\\keep") == "keep me");
  Handle h = OpenFileAt(d, "keep", OpenMode::Update);
  // Seeking to the end returns the size: the 7 bytes of "keep me" are still there. After the open
  // in Create mode below, the same seek gives 0.
  CHECK(h != kInvalidHandle && Seek(h, 0, Origin::End) == 7);
  Close(h);
  h = OpenFileAt(d, "keep", OpenMode::Create);
  CHECK(h != kInvalidHandle && Seek(h, 0, Origin::End) == 0);
  Close(h);
  CHECK(Read(dir + "\\keep").empty());
  h = OpenFileAt(d, "brand-new", OpenMode::Create);
  CHECK(h != kInvalidHandle);
  Close(h);
  CHECK(PathExists((dir + "\\brand-new").c_str()));
  CHECK(OpenFileAt(d, "missing", OpenMode::Update) == kInvalidHandle && LastError() == Error::FileNotFound);
  CHECK(OpenFileAt(d, "sub", OpenMode::Update) == kInvalidHandle && LastError() == Error::AccessDenied);

  // SetAttributesOpen: the bits go on through the handle, which keeps its
  // write access; none at all means a normal file.
  h = CreateExclusiveAt(d, "ro", NewFileAccess::Private);
  CHECK(h != kInvalidHandle);
  PutAt(h, "first ");
  // ATTR_DIRECTORY is dropped, as the check two lines further down shows, and does not fail the
  // call.
  CHECK(SetAttributesOpen(h, ATTR_READONLY | ATTR_ARCHIVE | ATTR_DIRECTORY));
  PutAt(h, "second");
  CHECK((GetAttributes((dir + "\\ro").c_str()) & (ATTR_READONLY | ATTR_DIRECTORY)) == ATTR_READONLY);
  // kInvalidAttributes is what GetAttributes returns on failure. Refusing it means that such a
  // result, passed on unchecked, does not set attributes.
  CHECK(!SetAttributesOpen(h, kInvalidAttributes) && LastError() == Error::Invalid);
  fault::Arm(fault::kAttr, 1);
  CHECK(!SetAttributesOpen(h, 0));
  CHECK(fault::Fired());
  fault::Disarm();
  // An argument of 0 would have cleared the read-only bit, so finding it still set shows that the
  // faulted call changed nothing.
  CHECK((GetAttributes((dir + "\\ro").c_str()) & ATTR_READONLY) != 0);
  Close(h);
  CHECK(Read(dir + "\\ro") == "first second");

  // GetInfoAt: the facts of what is at a name, without opening it.
  const std::uint16_t date = ((2001 - 1980) << 9) | (9 << 5) | 9;
  const std::uint16_t time = (21 << 11) | (7 << 5) | (30 / 2);
  h = OpenFileAt(d, "brand-new", OpenMode::Update);
  PutAt(h, "12345");
  // Set after the data is written, since a write renews the last-write time.
  CHECK(SetLastWriteDos(h, date, time));
  CHECK(SetAttributesOpen(h, 0));
  Close(h);
  FileInfo info{};
  CHECK(GetInfoAt(d, "brand-new", &info));
  CHECK(info.size == 5 && info.dos_date == date && info.dos_time == time);
  CHECK((info.attributes & (ATTR_READONLY | ATTR_DIRECTORY)) == 0);
  CHECK(GetInfoAt(d, "ro", &info) && info.size == 12 && (info.attributes & ATTR_READONLY) != 0);
  CHECK(GetInfoAt(d, "sub", &info) && (info.attributes & ATTR_DIRECTORY) != 0);
  CHECK(!GetInfoAt(d, "missing", &info) && LastError() == Error::FileNotFound);
  fault::Arm(fault::kAttr, 1);
  CHECK(!GetInfoAt(d, "ro", &info) && fault::Fired());
  fault::Disarm();

  // IsSameFileAt tells files apart by identity, not by name.
  h = OpenFileAt(d, "keep", OpenMode::Read);
  CHECK(IsSameFileAt(d, "keep", h));
  CHECK(!IsSameFileAt(d, "brand-new", h));
  // A missing name and a directory are simply not the same file; both answer false.
  CHECK(!IsSameFileAt(d, "missing", h));
  CHECK(!IsSameFileAt(d, "sub", h));
  Close(h);

  Remove(dir + "\\keep");
  Remove(dir + "\\brand-new");
  Remove(dir + "\\ro");
  RemoveDirectoryA((dir + "\\sub").c_str());
  CloseDir(d);
  RemoveDirectoryA(dir.c_str());
}

// A symbolic link at a name: Update and Create refuse it and leave its
// target alone; OpenParentDir with follow_link names the target. Skipped
// where links cannot be made (no privilege, or a kernel without them).
void TestLinks() {
  const std::string dir = P("ln");
  CreateDirectoryA(dir.c_str(), nullptr);
  CreateDirectoryA((dir + "\\real").c_str(), nullptr);
  Write(dir + "\\real\\target.lzh", "target");
  const std::string link = dir + "\\link.lzh";
  // (wine 8 reports success without making the link.)
  const bool made = CreateSymbolicLinkA(link.c_str(), (dir + "\\real\\target.lzh").c_str(), 0) != 0;
  // GetFileAttributesA describes the link itself and does not follow it, so the reparse-point bit
  // shows whether a link was really made.
  const DWORD attributes = GetFileAttributesA(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    std::printf("     (symbolic links not tried: this system does not make them)\n");
  } else {
    const Dir d = OpenDir(dir.c_str());
    // The target is read after each refusal because an open in Create mode that followed the link
    // would have emptied it.
    for (OpenMode mode : {OpenMode::Update, OpenMode::Create}) {
      g_context = ModeName(mode);
      CHECK(OpenFileAt(d, "link.lzh", mode) == kInvalidHandle);
      CHECK(LastError() == Error::AccessDenied);
      CHECK(Read(dir + "\\real\\target.lzh") == "target");
    }
    g_context.clear();
    // Reading, unlike writing, goes through the link.
    CHECK(ReadAt(d, "link.lzh") == "target");
    CloseDir(d);
    char name[kMaxPath];
    const Dir p = OpenParentDir(link.c_str(), true, name, sizeof name);
    CHECK(p != nullptr);
    if (p) {
      CHECK(std::string(name) == "target.lzh");
      // Compared without regard to case, as the resolved path need not be spelled like the one
      // given.
      CHECK(StrICmp(DirPrefix(p), (dir + "\\real\\").c_str()) == 0);
      CloseDir(p);
    }
    const Dir q = OpenParentDir(link.c_str(), false, name, sizeof name);
    CHECK(q != nullptr && std::string(name) == "link.lzh");
    CloseDir(q);
    // Deletes the link only; the target has to be removed on its own below.
    DeleteFileA(link.c_str());
  }
  Remove(dir + "\\real\\target.lzh");
  RemoveDirectoryA((dir + "\\real").c_str());
  RemoveDirectoryA(dir.c_str());
}

// ---------------------------------------------------------------------------
// Writers across programs

// The child side: opens path in the given mode, tells the parent through the
// event, keeps the file for hold_ms and exits.
int HoldChild(const char* path, const char* mode, const char* event_name, DWORD hold_ms) {
  // Only the first letter counts: U means Update, and other modes are taken as Read.
  const OpenMode m = mode[0] == 'U' ? OpenMode::Update : OpenMode::Read;
  const Handle h = OpenFile(path, m);
  HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, event_name);
  // The event is set even when the open failed, so that the parent does not sit out its whole
  // timeout. The failure shows in the exit code 2.
  if (ev) {
    SetEvent(ev);
    CloseHandle(ev);
  }
  if (h == kInvalidHandle) return 2;
  Sleep(hold_ms);
  Close(h);
  return 0;
}

// Starts this program as a child that holds path open; returns once it does.
HANDLE StartHolder(const std::string& path, const char* mode, DWORD hold_ms) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  // The process id keeps two runs at the same time from waking each other's parent.
  const std::string event_name = "kestrun-platform-test-" + std::to_string(GetCurrentProcessId());
  // Created before the child starts, so that the child can open it by name. A signal sent before
  // the parent begins to wait is kept.
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, event_name.c_str());
  // The quotes keep paths with spaces in one piece. With the program name this makes six
  // arguments, the number main looks for.
  std::string cmd = std::string("\"") + self + "\" --hold \"" + path + "\" " + mode + " " + event_name + " " +
                    std::to_string(hold_ms);
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  // CreateProcessA takes a non-const command line, so the text is copied into a writable buffer
  // with its own terminator.
  std::vector<char> line(cmd.begin(), cmd.end());
  line.push_back('\0');
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(ev);
    return nullptr;
  }
  CloseHandle(pi.hThread);
  // Without this wait the parent could open the file before the child does and succeed where a
  // refusal is expected.
  WaitForSingleObject(ev, 20000);
  CloseHandle(ev);
  // The caller owns the process handle: it waits on it and closes it.
  return pi.hProcess;
}

void TestWritersRefused() {
  const std::string path = P("busy.lzh");
  Write(path, "busy");

  // Another program's writer: the share modes refuse a second writer at
  // once, and its file is left whole.
  HANDLE child = StartHolder(path, "Update", 1500);
  CHECK(child != nullptr);
  // The child holds the file for 1500 ms. An open that waited for it would take longer than the
  // 1000 ms allowed below, so the timing tells a refusal at once from a wait.
  DWORD start = GetTickCount();
  Handle h = OpenFile(path.c_str(), OpenMode::Update);
  // Unsigned subtraction stays right when the tick count wraps round: 5 - 0xFFFFFFFB is 10.
  DWORD waited = GetTickCount() - start;
  CHECK(h == kInvalidHandle && LastError() == Error::SharingViolation);
  CHECK(OpenFile(path.c_str(), OpenMode::Create) == kInvalidHandle && LastError() == Error::SharingViolation);
  CHECK(waited < 1000);
  if (h != kInvalidHandle) Close(h);
  if (child) {
    // The child has to be gone before Read below, since a file held in Update mode cannot be
    // opened for reading.
    WaitForSingleObject(child, 20000);
    CloseHandle(child);
  }
  CHECK(Read(path) == "busy");

  // Another program's reader: a writer fails at once too.
  child = StartHolder(path, "Read", 3000);
  CHECK(child != nullptr);
  start = GetTickCount();
  h = OpenFile(path.c_str(), OpenMode::Update);
  waited = GetTickCount() - start;
  CHECK(h == kInvalidHandle && LastError() == Error::SharingViolation);
  CHECK(waited < 1000);
  if (h != kInvalidHandle) Close(h);
  if (child) {
    // The child would hold the file for 3000 ms, and the checks are done, so it is ended early.
    // The wait after it is needed because TerminateProcess may return before the process and its
    // handles are gone, and the next part opens the same file for Update.
    TerminateProcess(child, 0);
    WaitForSingleObject(child, 20000);
    CloseHandle(child);
  }

  // A writer of this process: failing at once, as waiting cannot help.
  const Handle mine = OpenFile(path.c_str(), OpenMode::Update);
  start = GetTickCount();
  CHECK(OpenFile(path.c_str(), OpenMode::Create) == kInvalidHandle && LastError() == Error::SharingViolation);
  CHECK(OpenFile(path.c_str(), OpenMode::Read) == kInvalidHandle && LastError() == Error::SharingViolation);
  CHECK(GetTickCount() - start < 1000);
  Close(mine);
  CHECK(Read(path) == "busy");
  Remove(path);
}

void TestRandomBytes() {
  unsigned char a[37], b[37];
  // Both buffers start as zeros, so bytes that RandomBytes leaves out can be recognised.
  std::memset(a, 0, sizeof a);
  std::memset(b, 0, sizeof b);
  CHECK(RandomBytes(a, sizeof a));
  CHECK(RandomBytes(b, sizeof b));
  // Two draws of 37 random bytes are equal with a chance of 1 in 2^296, so equality means that the
  // bytes are not random.
  CHECK(std::memcmp(a, b, sizeof a) != 0);
  // Every byte is written, the odd last ones too.
  int zero_tail = 0;
  // Zero is an ordinary random value, so a position counts only when it is 0 in both buffers, by
  // chance 1 time in 65536. All four positions from 33 to 36 have to be so before the check fails.
  for (int i = 33; i < 37; ++i) zero_tail += (a[i] == 0 && b[i] == 0) ? 1 : 0;
  CHECK(zero_tail < 4);
  // A length of 0 succeeds even with a null pointer.
  CHECK(RandomBytes(nullptr, 0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--hold") == 0) {
    return HoldChild(argv[2], argv[3], argv[4], static_cast<DWORD>(std::strtoul(argv[5], nullptr, 10)));
  }
  g_dir = argc > 1 ? argv[1] : "platform-win32-run";
  CreateDirectoryA(g_dir.c_str(), nullptr);
  char full[MAX_PATH];
  if (GetFullPathNameA(g_dir.c_str(), MAX_PATH, full, nullptr) != 0) g_dir = full;

  TestShareModes();
  TestOpenErrors();
  TestReadWriteSeek();
  TestTimesAndAttributes();
  TestShortPathAndFind();
  TestStrings();
  TestFaultSeam();
  TestOpenDir();
  TestDirRenamed();
  TestParentRenamed();
  TestRenameAt();
  TestReplaceHeldAt();
  TestFilesAt();
  TestLinks();
  TestWritersRefused();
  TestRandomBytes();

  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
