// Directories held open, renames that keep or replace, and the writers' lock
// across processes: what a call working in one directory can rely on while
// other processes rename, link and create around it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/fault.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::Bytes;
using kestrun::testing::Exists;
using kestrun::testing::ListDir;
using kestrun::testing::ReadBytes;
using kestrun::testing::TempDirTest;
using kestrun::testing::WriteText;

std::string Text(const std::string& path) {
  const Bytes b = ReadBytes(path);
  return std::string(b.begin(), b.end());
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool WriteAllTo(Handle h, const std::string& text) {
  std::uint32_t put = 0;
  return WriteFile(h, text.data(), static_cast<std::uint32_t>(text.size()), &put) && put == text.size();
}

std::string ReadAllFrom(Handle h) {
  char buf[256];
  std::uint32_t got = 0;
  if (Seek(h, 0, Origin::Begin) != 0 || !ReadFile(h, buf, sizeof buf, &got)) return "";
  return std::string(buf, got);
}

// Closes on scope exit so that a failed assertion leaks nothing.
struct HeldDir {
  Dir d;
  explicit HeldDir(Dir dir) : d(dir) {}
  ~HeldDir() { CloseDir(d); }
};

class DirHandles : public TempDirTest {
 protected:
  void TearDown() override {
    fault::SetWriterWait(0);
    EXPECT_EQ(fault::OpenHandles(), 0);
    TempDirTest::TearDown();
  }
};

// Once open, a Dir is the directory itself: renaming it away and putting a
// symbolic link to another directory at its path changes nothing for the
// names the call uses afterwards.
TEST_F(DirHandles, ASwappedDirectoryRedirectsNothing) {
  ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("victim").c_str(), 0755), 0);
  WriteText(Path("victim/a.txt"), "victim's own");
  HeldDir out(OpenDir(Path("out").c_str()));
  ASSERT_NE(out.d, nullptr);
  EXPECT_EQ(std::string(DirPrefix(out.d)), Path("out") + "/");

  ASSERT_EQ(::rename(Path("out").c_str(), Path("moved").c_str()), 0);
  ASSERT_EQ(::symlink(Path("victim").c_str(), Path("out").c_str()), 0);

  const Handle h = CreateExclusiveAt(out.d, "new.tmp", NewFileAccess::Default);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_TRUE(WriteAllTo(h, "extracted"));
  EXPECT_TRUE(Close(h));
  EXPECT_TRUE(RenameAt(out.d, "new.tmp", "a.txt", Placement::Replace));
  EXPECT_TRUE(ExistsAt(out.d, "a.txt"));
  EXPECT_TRUE(DeleteAt(out.d, "a.txt"));

  EXPECT_EQ(ListDir(Path("victim")), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Text(Path("victim/a.txt")), "victim's own");
  EXPECT_TRUE(ListDir(Path("moved")).empty());
}

TEST_F(DirHandles, OpenDirRefusesWhatIsNoDirectory) {
  WriteText(Path("file"), "x");
  EXPECT_EQ(OpenDir(Path("missing").c_str()), nullptr);
  EXPECT_EQ(LastError(), Error::PathNotFound);
  EXPECT_EQ(OpenDir(Path("file").c_str()), nullptr);
  EXPECT_EQ(LastError(), Error::PathNotFound);
  HeldDir cwd(OpenDir(""));
  ASSERT_NE(cwd.d, nullptr);
  EXPECT_EQ(std::string(DirPrefix(cwd.d)), "");
}

// Names are single components: nothing given to an *At call can reach
// outside its directory.
TEST_F(DirHandles, NamesWithSeparatorsOrDotsAreRefused) {
  HeldDir d(OpenDir(dir().c_str()));
  ASSERT_NE(d.d, nullptr);
  for (const char* name : {"", ".", "..", "../x", "a/b", "/etc/passwd"}) {
    EXPECT_EQ(CreateExclusiveAt(d.d, name, NewFileAccess::Default), kInvalidHandle) << name;
    EXPECT_EQ(LastError(), Error::Invalid) << name;
    EXPECT_EQ(OpenFileAt(d.d, name, OpenMode::Read), kInvalidHandle) << name;
    EXPECT_FALSE(RenameAt(d.d, name, "x", Placement::Replace)) << name;
    EXPECT_FALSE(DeleteAt(d.d, name)) << name;
  }
}

// What each placement does with what is already at the destination. A link
// is replaced as itself, never written through, and NoReplace keeps anything.
TEST_F(DirHandles, PlacementKeepsOrReplacesWhatIsThere) {
  struct Case {
    const char* what;  // at the destination before the rename
    Placement placement;
    bool placed;
  };
  const Case cases[] = {
      {"nothing", Placement::NoReplace, true},   {"nothing", Placement::Replace, true},
      {"file", Placement::NoReplace, false},     {"file", Placement::Replace, true},
      {"read-only", Placement::NoReplace, false}, {"read-only", Placement::Replace, true},
      {"link", Placement::NoReplace, false},     {"link", Placement::Replace, true},
      {"dangling", Placement::NoReplace, false}, {"dangling", Placement::Replace, true},
  };
  WriteText(Path("outside"), "outside");
  HeldDir d(OpenDir(dir().c_str()));
  ASSERT_NE(d.d, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.placement == Placement::Replace ? " Replace" : " NoReplace"));
    const std::string dest = Path("dest");
    const std::string what = c.what;
    if (what == "file" || what == "read-only") WriteText(dest, "old");
    if (what == "read-only") ::chmod(dest.c_str(), 0444);
    if (what == "link") ::symlink(Path("outside").c_str(), dest.c_str());
    if (what == "dangling") ::symlink(Path("nowhere").c_str(), dest.c_str());
    WriteText(Path("new"), "new");

    const bool ok = RenameAt(d.d, "new", "dest", c.placement);
    EXPECT_EQ(ok, c.placed);
    if (c.placed) {
      EXPECT_FALSE(IsLink(dest));
      EXPECT_EQ(Text(dest), "new");
      EXPECT_FALSE(Exists(Path("new")));
    } else {
      EXPECT_EQ(LastError(), Error::AlreadyExists);
      EXPECT_EQ(Text(Path("new")), "new");
      if (what == "file" || what == "read-only") {
        EXPECT_EQ(Text(dest), "old");
      }
      if (what == "link" || what == "dangling") {
        EXPECT_TRUE(IsLink(dest));
      }
    }
    EXPECT_EQ(Text(Path("outside")), "outside");
    EXPECT_FALSE(Exists(Path("nowhere")));
    ::chmod(dest.c_str(), 0644);
    ::unlink(dest.c_str());
    ::unlink(Path("new").c_str());
  }
}

// A file open through this layer is neither moved nor replaced, as Windows
// refuses it; a directory at either end is refused too.
TEST_F(DirHandles, RenameRefusesOpenFilesAndDirectories) {
  HeldDir d(OpenDir(dir().c_str()));
  ASSERT_NE(d.d, nullptr);
  WriteText(Path("a"), "a");
  WriteText(Path("b"), "b");
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  const Handle open = OpenFileAt(d.d, "b", OpenMode::Read);
  ASSERT_NE(open, kInvalidHandle);
  EXPECT_FALSE(RenameAt(d.d, "a", "b", Placement::Replace));
  EXPECT_EQ(LastError(), Error::SharingViolation);
  EXPECT_FALSE(RenameAt(d.d, "b", "c", Placement::Replace));
  EXPECT_EQ(LastError(), Error::SharingViolation);
  EXPECT_TRUE(Close(open));
  EXPECT_FALSE(RenameAt(d.d, "a", "sub", Placement::Replace));
  EXPECT_EQ(LastError(), Error::AccessDenied);
  EXPECT_FALSE(RenameAt(d.d, "sub", "c", Placement::Replace));
  EXPECT_EQ(LastError(), Error::AccessDenied);
  EXPECT_EQ(Text(Path("a")), "a");
  EXPECT_EQ(Text(Path("b")), "b");
}

// Writing opens never follow a link at the name; reading does.
TEST_F(DirHandles, WritingOpensRefuseALinkAtTheName) {
  WriteText(Path("outside"), "outside");
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("link").c_str()), 0);
  HeldDir d(OpenDir(dir().c_str()));
  ASSERT_NE(d.d, nullptr);
  EXPECT_EQ(OpenFileAt(d.d, "link", OpenMode::Update), kInvalidHandle);
  EXPECT_EQ(LastError(), Error::AccessDenied);
  const Handle r = OpenFileAt(d.d, "link", OpenMode::Read);
  ASSERT_NE(r, kInvalidHandle);
  EXPECT_EQ(ReadAllFrom(r), "outside");
  EXPECT_TRUE(Close(r));
  // Create replaces the link itself with a new file.
  const Handle c = OpenFileAt(d.d, "link", OpenMode::Create);
  ASSERT_NE(c, kInvalidHandle);
  EXPECT_TRUE(WriteAllTo(c, "created"));
  EXPECT_TRUE(Close(c));
  EXPECT_FALSE(IsLink(Path("link")));
  EXPECT_EQ(Text(Path("outside")), "outside");
}

TEST_F(DirHandles, FactsAndAttributesWithoutFollowingLinks) {
  WriteText(Path("outside"), "0123456789");
  ASSERT_EQ(::chmod(Path("outside").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(Path("outside").c_str(), Path("link").c_str()), 0);
  HeldDir d(OpenDir(dir().c_str()));
  ASSERT_NE(d.d, nullptr);
  FileInfo info{};
  ASSERT_TRUE(GetInfoAt(d.d, "link", &info));
  EXPECT_NE(info.size, 10u);  // the link's own size, not its target's
  EXPECT_FALSE(GetInfoAt(d.d, "missing", &info));
  EXPECT_EQ(LastError(), Error::FileNotFound);
  EXPECT_TRUE(ExistsAt(d.d, "link"));
  EXPECT_FALSE(ExistsAt(d.d, "missing"));

  // Attributes go on the open file, and read-only is kept while it is open.
  const Handle h = CreateExclusiveAt(d.d, "ro", NewFileAccess::Default);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_TRUE(SetAttributesOpen(h, ATTR_READONLY | ATTR_ARCHIVE));
  EXPECT_TRUE(WriteAllTo(h, "still writable through the handle"));
  EXPECT_TRUE(IsSameFileAt(d.d, "ro", h));
  EXPECT_FALSE(IsSameFileAt(d.d, "outside", h));
  EXPECT_TRUE(Close(h));
  EXPECT_EQ(ModeOf(Path("ro")) & 0222, 0u);
  EXPECT_EQ(ModeOf(Path("outside")), 0600u);
}

// A private file is the owner's alone from its first byte; CopyPermissions
// then gives it exactly the archive's access, and as root its owner.
TEST_F(DirHandles, PrivateFilesTakeTheArchivesAccessAndOwner) {
  HeldDir d(OpenDir(dir().c_str()));
  ASSERT_NE(d.d, nullptr);
  WriteText(Path("archive"), "a");
  ASSERT_EQ(::chmod(Path("archive").c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(Path("archive").c_str(), 65534, 65534), 0);
  }

  const Handle t = CreateExclusiveAt(d.d, "temp", NewFileAccess::Private);
  ASSERT_NE(t, kInvalidHandle);
  EXPECT_EQ(ModeOf(Path("temp")), 0600u);
  const Handle a = OpenFileAt(d.d, "archive", OpenMode::Read);
  ASSERT_NE(a, kInvalidHandle);
  EXPECT_TRUE(CopyPermissions(a, t));
  EXPECT_TRUE(Close(a));
  EXPECT_TRUE(Close(t));
  EXPECT_EQ(ModeOf(Path("temp")), 0640u);
  if (root) {
    struct stat st;
    ASSERT_EQ(::stat(Path("temp").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

// A symbolic link at the last component is resolved to the file it names,
// through relative links and chains, so the file is rewritten where it lies.
TEST_F(DirHandles, ParentDirOfALinkIsTheTargetsDirectory) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  WriteText(Path("real/arc.kst"), "archive");
  ASSERT_EQ(::symlink("real/arc.kst", Path("hop").c_str()), 0);
  ASSERT_EQ(::symlink(Path("hop").c_str(), Path("link.kst").c_str()), 0);
  char name[kMaxPath];
  {
    HeldDir d(OpenParentDir(Path("link.kst").c_str(), true, name, sizeof name));
    ASSERT_NE(d.d, nullptr);
    EXPECT_STREQ(name, "arc.kst");
    EXPECT_EQ(std::string(DirPrefix(d.d)), Path("real") + "/");
  }
  {
    HeldDir d(OpenParentDir(Path("link.kst").c_str(), false, name, sizeof name));
    ASSERT_NE(d.d, nullptr);
    EXPECT_STREQ(name, "link.kst");
  }
  EXPECT_EQ(OpenParentDir(Path("real/").c_str(), false, name, sizeof name), nullptr);
  EXPECT_EQ(LastError(), Error::Invalid);
}

// The rewrite's last step: the copy goes over the archive its handle holds,
// and the handle is closed; a name that no longer holds that file is refused.
TEST_F(DirHandles, ReplaceHeldPutsTheCopyOverTheHeldFile) {
  HeldDir d(OpenDir(dir().c_str()));
  ASSERT_NE(d.d, nullptr);
  WriteText(Path("arc"), "old");
  WriteText(Path("arc.BAK"), "new");
  Handle held = OpenFileAt(d.d, "arc", OpenMode::Update);
  ASSERT_NE(held, kInvalidHandle);
  EXPECT_TRUE(ReplaceHeldAt(d.d, "arc.BAK", "arc", held));
  EXPECT_EQ(Text(Path("arc")), "new");
  EXPECT_FALSE(Exists(Path("arc.BAK")));
  EXPECT_EQ(fault::OpenHandles(), 1);  // the directory alone

  WriteText(Path("arc.BAK"), "newer");
  held = OpenFileAt(d.d, "arc", OpenMode::Update);
  ASSERT_NE(held, kInvalidHandle);
  ASSERT_EQ(::rename(Path("arc").c_str(), Path("elsewhere").c_str()), 0);
  WriteText(Path("arc"), "someone else's");
  EXPECT_FALSE(ReplaceHeldAt(d.d, "arc.BAK", "arc", held));
  EXPECT_EQ(LastError(), Error::Invalid);
  EXPECT_EQ(Text(Path("arc")), "someone else's");
  EXPECT_EQ(Text(Path("arc.BAK")), "newer");
  EXPECT_EQ(fault::OpenHandles(), 1);
}

TEST_F(DirHandles, RandomBytesDiffer) {
  std::uint8_t a[16] = {};
  std::uint8_t b[16] = {};
  ASSERT_TRUE(RandomBytes(a, sizeof a));
  ASSERT_TRUE(RandomBytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// ---------------------------------------------------------------------------
// The writers' lock, between real processes

// A child process that holds `path` open for writing until told to go on,
// then does `then` and exits. The parent learns over a pipe that the lock is
// held.
class Holder {
 public:
  template <typename Then>
  // hold_ms < 0: holds until Release().
  Holder(const std::string& path, int hold_ms, Then then) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      char name[kMaxPath];
      Dir d = OpenParentDir(path.c_str(), false, name, sizeof name);
      const Handle h = d != nullptr ? OpenFileAt(d, name, OpenMode::Update) : kInvalidHandle;
      const char byte = h != kInvalidHandle ? 'y' : 'n';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
      if (hold_ms >= 0) {
        ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
      } else {
        char go = 0;
        if (::read(release_[0], &go, 1) < 0) ::_exit(3);  // a byte, or the test's end
      }
      const bool ok = h != kInvalidHandle && then(d, name, h);
      ::_exit(ok ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    release_[0] = -1;
    char byte = 0;
    held_ = ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
  }
  ~Holder() { Wait(); }
  bool held() const { return held_; }
  void Release() {
    if (release_[1] >= 0) {
      ::close(release_[1]);
      release_[1] = -1;
    }
  }
  int Wait() {
    Release();
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool held_ = false;
};

class WritersLock : public DirHandles {};

// A second writer in another process waits for the first, then goes on.
TEST_F(WritersLock, ASecondWriterWaitsForTheFirst) {
  WriteText(Path("arc"), "start");
  Holder first(Path("arc"), 300, [](Dir d, const char*, Handle h) {
    const bool ok = Seek(h, 0, Origin::End) >= 0 && WriteAllTo(h, "+first");
    Close(h);
    CloseDir(d);
    return ok;
  });
  ASSERT_TRUE(first.held());
  // What the first wrote is there: the open waited for it to close.
  const Handle h = OpenFile(Path("arc").c_str(), OpenMode::Update);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(ReadAllFrom(h), "start+first");
  EXPECT_TRUE(Close(h));
  EXPECT_EQ(first.Wait(), 0);
}

// The wait is bounded: then the open fails as a sharing violation, and a
// Create that gave up has not emptied the file.
TEST_F(WritersLock, TheWaitEndsWithASharingViolation) {
  fault::SetWriterWait(200);
  WriteText(Path("arc"), "kept whole");
  Holder first(Path("arc"), -1, [](Dir d, const char*, Handle h) {
    Close(h);
    CloseDir(d);
    return true;
  });
  ASSERT_TRUE(first.held());
  // The holder keeps the lock until released, so each open can only end by
  // giving up.
  for (OpenMode mode : {OpenMode::Update, OpenMode::Create}) {
    EXPECT_EQ(OpenFile(Path("arc").c_str(), mode), kInvalidHandle);
    EXPECT_EQ(LastError(), Error::SharingViolation);
  }
  // A reader takes no lock.
  const Handle r = OpenFile(Path("arc").c_str(), OpenMode::Read);
  ASSERT_NE(r, kInvalidHandle);
  EXPECT_TRUE(Close(r));
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(Text(Path("arc")), "kept whole");
}

// A writer that waited while a rewrite put a new archive at the path opens
// the new one: appending to the old, unlinked file would be lost.
TEST_F(WritersLock, AWaitingWriterOpensTheFileARewritePutInPlace) {
  WriteText(Path("arc"), "old archive");
  Holder rewriter(Path("arc"), 300, [](Dir d, const char* name, Handle h) {
    const Handle t = CreateExclusiveAt(d, "arc.BAK", NewFileAccess::Private);
    const bool ok = t != kInvalidHandle && WriteAllTo(t, "new archive") && Close(t) &&
                    ReplaceHeldAt(d, "arc.BAK", name, h);
    CloseDir(d);
    return ok;
  });
  ASSERT_TRUE(rewriter.held());
  const Handle h = OpenFile(Path("arc").c_str(), OpenMode::Update);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(ReadAllFrom(h), "new archive");
  EXPECT_TRUE(Close(h));
  EXPECT_EQ(rewriter.Wait(), 0);
}

}  // namespace
}  // namespace kestrun::platform
