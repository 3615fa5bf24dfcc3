// The Windows platform layer against the real kernel32 (run under wine).
//
// A plain program with its own small harness: the Windows build has no
// GoogleTest. Usage: platform_win32_test [work-directory]. Prints
// "N passed, N failed" and exits non-zero when anything failed.
#include <windows.h>
// <windows.h> maps ReplaceFile to ReplaceFileA; the platform layer keeps its name.
#undef ReplaceFile

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/platform.h"

using namespace kestrun::platform;

namespace {

int g_passed = 0;
int g_failed = 0;
std::string g_context;

void Check(bool ok, const char* what, int line) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::printf("FAIL line %d: %s%s%s\n", line, what, g_context.empty() ? "" : "  [", g_context.c_str());
    if (!g_context.empty()) std::printf("]\n");
  }
}

#define CHECK(cond) Check((cond), #cond, __LINE__)

std::string g_dir;

std::string P(const std::string& name) { return g_dir + "\\" + name; }

void Write(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD n = 0;
  if (h != INVALID_HANDLE_VALUE) {
    ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(h);
  }
}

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

void Remove(const std::string& path) {
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(path.c_str());
}

const char* ModeName(OpenMode m) {
  return m == OpenMode::Read ? "Read" : m == OpenMode::Update ? "Update" : "Create";
}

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
    Write(path, "precious");
    const Handle a = OpenFile(path.c_str(), c.first);
    CHECK(a != kInvalidHandle);
    const Handle b = OpenFile(path.c_str(), c.second);
    CHECK((b != kInvalidHandle) == c.allowed);
    if (!c.allowed) CHECK(LastError() == Error::SharingViolation);
    if (b != kInvalidHandle) Close(b);
    if (a != kInvalidHandle) Close(a);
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
  Close(h);
  CHECK(Read(path) == "held");
  CHECK(ReplaceFile(P("other").c_str(), path.c_str()));
  CHECK(Read(path) == "other");
  CHECK(!PathExists(P("other").c_str()));
  Remove(path);
}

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
    g_context = c.path.substr(0, 60) + " " + ModeName(c.mode);
    const Handle h = OpenFile(c.path.c_str(), c.mode);
    CHECK(h == kInvalidHandle);
    CHECK(LastError() == c.error);
    if (h != kInvalidHandle) Close(h);
  }
  g_context.clear();

  Write(P("exists"), "keep");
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
    if (c.expected < 0) CHECK(Seek(h, 0, Origin::Current) == 7);
  }
  g_context.clear();
  CHECK(Seek(h, 40, Origin::Begin) == 40);
  CHECK(Truncate(h));
  std::uint64_t size = 0;
  CHECK(GetFileSize(h, &size) && size == 40);
  CHECK(Seek(h, 0, Origin::Begin) == 0);
  char buf[64];
  std::uint32_t got = 0;
  CHECK(ReadFile(h, buf, 64, &got) && got == 40);
  CHECK(ReadFile(h, buf, 64, &got) && got == 0);
  CHECK(Flush(h));
  CHECK(Close(h));
  Remove(path);
}

void TestTimesAndAttributes() {
  const std::string path = P("stamp.txt");
  Write(path, "x");
  const std::uint16_t date = ((2024 - 1980) << 9) | (2 << 5) | 29;
  const std::uint16_t time = (12 << 11) | (34 << 5) | (56 / 2);
  Handle h = OpenFile(path.c_str(), OpenMode::Update);
  CHECK(SetLastWriteDos(h, date, time));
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
  CHECK(n > 0 && std::string(out, n).size() >= 3 && std::string(out + n - 3) == "A.B");
  n = GetShortPath(P("long file name.text").c_str(), out, sizeof out);
  CHECK(n > 0);
  if (n > 0) {
    char name[256], ext[256];
    SplitPath(out, nullptr, nullptr, name, ext);
    CHECK(std::strlen(name) <= 8 && std::strlen(ext) <= 4);
    CHECK(std::strchr(name, ' ') == nullptr);
  }
  CHECK(GetShortPath(P("missing.txt").c_str(), out, sizeof out) == 0);
  CHECK(GetShortPath(P("A.B").c_str(), out, 3) == 0);

  std::vector<std::string> names;
  FindData data;
  FindHandle f = FindFirst(P("*").c_str(), &data);
  CHECK(f != nullptr);
  if (f) {
    do {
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
  CHECK(!dots);
  CHECK(sub && notes);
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
  CHECK(StrICmp("_", "a") < 0);
  char s[] = "abc.Txt";
  StrUpr(s);
  CHECK(std::strcmp(s, "ABC.TXT") == 0);
}

void TestFaultSeam() {
  const std::string path = P("fault.bin");
  Write(path, std::string(100, 'f'));
  const int before = fault::OpenHandles();
  const Handle h = OpenFile(path.c_str(), OpenMode::Read);
  CHECK(fault::OpenHandles() == before + 1);
  fault::Arm(fault::kRead, 2);
  char buf[10];
  std::uint32_t got = 0;
  CHECK(ReadFile(h, buf, 10, &got) && got == 10);
  CHECK(!ReadFile(h, buf, 10, &got));
  CHECK(fault::Fired());
  fault::Arm(fault::kRead, 1, fault::Effect::Short);
  CHECK(ReadFile(h, buf, 10, &got) && got == 5);
  fault::Arm(fault::kOpen, 1);
  CHECK(OpenFile(path.c_str(), OpenMode::Read) == kInvalidHandle);
  fault::Disarm();
  Close(h);
  CHECK(fault::OpenHandles() == before);
  Remove(path);
}

}  // namespace

int main(int argc, char** argv) {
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

  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
