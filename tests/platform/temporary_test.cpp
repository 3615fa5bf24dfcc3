// Temporary names say who made them, and only the temporaries of a maker
// that is certainly gone are ever removed: a live process's, this process's,
// another machine's and every other kind of file are left alone.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::Bytes;
using kestrun::testing::Exists;
using kestrun::testing::ListDir;
using kestrun::testing::ReadBytes;
using kestrun::testing::WriteText;

// A pid that certainly belongs to no process: a child that has been reaped.
pid_t GonePid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// This machine's name form with another pid (and random part) put in.
std::string NameWithPid(unsigned long pid, const char* random = "ABC123") {
  char own[kMaxPath];
  EXPECT_TRUE(TemporaryName(kMaxPath - 1, own));
  std::string s = own;  // ~kestrun.MAKER.PID.RANDOM.tmp
  const std::size_t tail = s.rfind('.', s.size() - 5);
  const std::size_t pid_at = s.rfind('.', tail - 1);
  return s.substr(0, pid_at + 1) + std::to_string(pid) + "." + random + ".tmp";
}

class TemporaryTest : public kestrun::testing::TempDirTest {};

TEST_F(TemporaryTest, NamesSayWhoMadeThemAndFitTheRoom) {
  char name[kMaxPath];
  ASSERT_TRUE(TemporaryName(kMaxPath - 1, name));
  const std::string s = name;
  EXPECT_EQ(s.substr(0, 9), "~kestrun.");
  EXPECT_EQ(s.substr(s.size() - 4), ".tmp");
  EXPECT_NE(s.find("." + std::to_string(getpid()) + "."), std::string::npos) << s;
  EXPECT_TRUE(IsSafeFileName(name));
  char again[kMaxPath];
  ASSERT_TRUE(TemporaryName(kMaxPath - 1, again));
  EXPECT_STRNE(name, again);
  // Too little room for the form: a random name that fills exactly the room.
  for (std::size_t room : {1u, 2u, 7u, 20u}) {
    ASSERT_TRUE(TemporaryName(room, name));
    EXPECT_EQ(std::strlen(name), room);
    EXPECT_TRUE(room < 2 || name[0] == '~') << name;
  }
  EXPECT_FALSE(TemporaryName(0, name));
}

TEST_F(TemporaryTest, OnlyTemporariesOfAGoneMakerAreRemoved) {
  const pid_t gone = GonePid();
  WriteText(Path("outside.txt"), "not a temporary");
  struct Item {
    std::string name;
    enum Kind { File, ReadOnlyFile, Directory, LinkOutside } kind;
    bool removed;
  };
  const std::string stale = NameWithPid(static_cast<unsigned long>(gone));
  std::string other_host = stale;
  other_host.replace(9, 0, "x");  // ~kestrun.xMAKER...: another machine's
  const Item items[] = {
      {stale, Item::File, true},
      {NameWithPid(static_cast<unsigned long>(gone), "ZZZ999"), Item::ReadOnlyFile, true},
      {NameWithPid(static_cast<unsigned long>(gone), "LNK000"), Item::LinkOutside, true},
      {NameWithPid(static_cast<unsigned long>(gone), "DIR000"), Item::Directory, false},
      {NameWithPid(static_cast<unsigned long>(getpid())), Item::File, false},   // this process
      {NameWithPid(static_cast<unsigned long>(getppid())), Item::File, false},  // a live one
      {NameWithPid(1), Item::File, false},                                      // init lives
      {other_host, Item::File, false},
      {stale.substr(0, stale.size() - 4) + ".TMP", Item::File, false},  // another form
      {stale + ".x", Item::File, false},
      {NameWithPid(static_cast<unsigned long>(gone), "AB12"), Item::File, false},  // short random
      {"~KS00000.TMP", Item::File, false},
      {"~kestrun..123.ABC123.tmp", Item::File, false},  // no maker
  };
  for (const Item& item : items) {
    const std::string p = Path(item.name);
    switch (item.kind) {
      case Item::File:
        WriteText(p, "x");
        break;
      case Item::ReadOnlyFile:
        WriteText(p, "x");
        ASSERT_EQ(chmod(p.c_str(), 0444), 0);
        break;
      case Item::Directory:
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
        break;
      case Item::LinkOutside:
        ASSERT_EQ(symlink(Path("outside.txt").c_str(), p.c_str()), 0);
        break;
    }
  }
  Dir d = OpenDir(dir().c_str());
  ASSERT_NE(d, nullptr);
  // The same reading names everything that stays, to a caller who asks.
  std::vector<std::string> seen;
  auto note = [](void* context, const char* name) {
    static_cast<std::vector<std::string>*>(context)->push_back(name);
  };
  EXPECT_EQ(RemoveStaleTemporaries(d, note, &seen), 3);
  std::vector<std::string> staying = {"outside.txt"};
  for (const Item& item : items) {
    if (!item.removed) staying.push_back(item.name);
  }
  std::sort(seen.begin(), seen.end());
  std::sort(staying.begin(), staying.end());
  EXPECT_EQ(seen, staying);
  EXPECT_EQ(RemoveStaleTemporaries(d), 0);
  CloseDir(d);
  for (const Item& item : items) {
    struct stat st;
    EXPECT_EQ(lstat(Path(item.name).c_str(), &st) != 0, item.removed) << item.name;
  }
  EXPECT_EQ(ReadBytes(Path("outside.txt")), (Bytes{'n', 'o', 't', ' ', 'a', ' ', 't', 'e', 'm', 'p', 'o', 'r',
                                                    'a', 'r', 'y'}));
}

TEST_F(TemporaryTest, CreateNeverTouchesAFileThereAndRemoveTakesReadOnlyOnes) {
  Dir d = OpenDir(dir().c_str());
  ASSERT_NE(d, nullptr);
  char name[kMaxPath];
  const Handle h = CreateTemporaryAt(d, kMaxPath - 1, nullptr, NewFileAccess::Private, name);
  ASSERT_NE(h, kInvalidHandle);
  struct stat st;
  ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Close(h);
  ASSERT_EQ(chmod(Path(name).c_str(), 0444), 0);
  EXPECT_TRUE(RemoveTemporaryAt(d, name));
  EXPECT_TRUE(ListDir(dir()).empty());

  // An unnamed file is nowhere until it is linked, and then only if the
  // name is free.
  const Handle u = CreateUnnamedAt(d, NewFileAccess::Default);
  if (u != kInvalidHandle) {
    std::uint32_t put = 0;
    ASSERT_TRUE(WriteFile(u, "data", 4, &put));
    // Attributes set on it before and after it has a name, and after its
    // mode was changed by name, are what the file shows.
    auto mode = [u] {
      struct stat st;
      return fstat(static_cast<int>(u), &st) == 0 ? st.st_mode & 0777 : 07777u;
    };
    const unsigned created = mode();
    ASSERT_TRUE(SetAttributesOpen(u, ATTR_READONLY));
    EXPECT_EQ(mode(), created & ~0222u);
    ASSERT_TRUE(SetAttributesOpen(u, ATTR_ARCHIVE));
    EXPECT_EQ(mode(), (created & ~0222u) | 0200u);
    EXPECT_TRUE(ListDir(dir()).empty());
    WriteText(Path("taken"), "mine");
    EXPECT_FALSE(LinkUnnamedAt(d, u, "taken"));
    EXPECT_EQ(LastError(), Error::AlreadyExists);
    EXPECT_TRUE(LinkUnnamedAt(d, u, "free"));
    ASSERT_EQ(chmod(Path("free").c_str(), 0400), 0);
    ASSERT_TRUE(SetAttributesOpen(u, ATTR_ARCHIVE));
    EXPECT_EQ(mode(), 0600u);
    Close(u);
    EXPECT_EQ(ReadBytes(Path("free")), (Bytes{'d', 'a', 't', 'a'}));
    EXPECT_EQ(ReadBytes(Path("taken")), (Bytes{'m', 'i', 'n', 'e'}));
  }
  CloseDir(d);
}

}  // namespace
}  // namespace kestrun::platform
