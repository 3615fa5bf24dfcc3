// Share modes: the POSIX layer must refuse the opens Windows refuses, above all
// the Create that would truncate a file someone holds open.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::Bytes;
using kestrun::testing::ReadBytes;
using kestrun::testing::TempDirTest;
using kestrun::testing::WriteText;

// Closes on scope exit so that a failed assertion leaks nothing.
struct Open {
  // Holds kInvalidHandle after a refused open; ok() and the destructor both go by that value, so a
  // refused open is not closed.
  Handle h;
  Open(const std::string& path, OpenMode mode) : h(OpenFile(path.c_str(), mode)) {}
  ~Open() {
    if (h != kInvalidHandle) Close(h);
  }
  bool ok() const { return h != kInvalidHandle; }
};

const char* ModeName(OpenMode m) {
  switch (m) {
    case OpenMode::Read: return "Read";
    case OpenMode::Update: return "Update";
    case OpenMode::Create: return "Create";
  }
  // Reached only by a value outside the three modes. With no default label, a compiler that warns
  // about unhandled enumerators can point here when a mode is added.
  return "?";
}

class ShareModes : public TempDirTest {};

// The whole matrix, as Windows decides it from access and sharing: only two
// readers coexist. A refused open reports SharingViolation and leaves the
// file's bytes alone (a refused Create must not truncate).
TEST_F(ShareModes, SecondOpenOfTheSameFileFollowsTheWindowsMatrix) {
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
  const std::string path = Path("archive.lzh");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ModeName(c.first)) + " then " + ModeName(c.second));
    // Written afresh for each pair, because a first open with Create leaves only "new" in the file
    // for the next turn.
    WriteText(path, "precious bytes");
    Open first(path, c.first);
    ASSERT_TRUE(first.ok());
    // Create has just emptied the file. Without these three bytes the file would be empty before
    // and after, and the comparison below could not notice a second Create truncating it.
    if (c.first == OpenMode::Create) {
      std::uint32_t put = 0;
      ASSERT_TRUE(WriteFile(first.h, "new", 3, &put));
    }
    // Taken after the first open, so that the truncation a first Create is entitled to does not
    // count as a change.
    const Bytes before = ReadBytes(path);
    {
      Open second(path, c.second);
      EXPECT_EQ(second.ok(), c.allowed);
      if (!c.allowed) {
        EXPECT_EQ(LastError(), Error::SharingViolation);
      }
    }
    EXPECT_EQ(ReadBytes(path), before) << "a refused open changed the file";
  }
}

// The same inode under another name (a hard link) is the same file.
TEST_F(ShareModes, HardLinkIsTheSameFile) {
  const std::string path = Path("a.dat"), link_path = Path("b.dat");
  WriteText(path, "content");
  ASSERT_EQ(link(path.c_str(), link_path.c_str()), 0);
  Open holder(path, OpenMode::Update);
  ASSERT_TRUE(holder.ok());
  // The path differs from the one held, so a check that compared path strings would let this
  // Create through and truncate the content.
  Open create(link_path, OpenMode::Create);
  EXPECT_FALSE(create.ok());
  EXPECT_EQ(LastError(), Error::SharingViolation);
  EXPECT_EQ(ReadBytes(path), Bytes({'c', 'o', 'n', 't', 'e', 'n', 't'}));
}

TEST_F(ShareModes, ClosingReleasesTheFile) {
  const std::string path = Path("x");
  WriteText(path, "abc");
  {
    Open a(path, OpenMode::Update);
    ASSERT_TRUE(a.ok());
  }
  // The block above has closed its handle by now. If Close left the file marked as held, this
  // Create would be refused like Update then Create in the matrix.
  Open b(path, OpenMode::Create);
  EXPECT_TRUE(b.ok());
  EXPECT_TRUE(ReadBytes(path).empty()) << "Create of a free file truncates it";
}

// Windows deletes or replaces neither a file that is open nor a read-only one.
TEST_F(ShareModes, OpenFileCannotBeDeletedOrReplaced) {
  const std::string path = Path("held"), other = Path("other");
  WriteText(path, "held");
  WriteText(other, "other");
  Open h(path, OpenMode::Read);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(DeletePath(path.c_str()));
  EXPECT_EQ(LastError(), Error::SharingViolation);
  // The held file is passed once as the second argument and once as the first, so being open
  // blocks the call in either role.
  EXPECT_FALSE(ReplaceFile(other.c_str(), path.c_str()));
  EXPECT_EQ(LastError(), Error::SharingViolation);
  EXPECT_FALSE(ReplaceFile(path.c_str(), other.c_str()));
  EXPECT_EQ(ReadBytes(path), Bytes({'h', 'e', 'l', 'd'}));
  EXPECT_EQ(ReadBytes(other), Bytes({'o', 't', 'h', 'e', 'r'}));
}

class CreateMode : public TempDirTest {};

TEST_F(CreateMode, ReplacesASymlinkInsteadOfWritingThroughIt) {
  const std::string target = Path("target.txt"), link_path = Path("link.txt");
  WriteText(target, "must stay");
  ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0);
  {
    Open h(link_path, OpenMode::Create);
    ASSERT_TRUE(h.ok());
    std::uint32_t put = 0;
    ASSERT_TRUE(WriteFile(h.h, "fresh", 5, &put));
  }
  struct stat st;
  // lstat looks at the link itself. stat would follow a surviving link and report the regular file
  // behind it, hiding the failure.
  ASSERT_EQ(lstat(link_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was not replaced by a file";
  EXPECT_EQ(ReadBytes(link_path), Bytes({'f', 'r', 'e', 's', 'h'}));
  EXPECT_EQ(ReadBytes(target), Bytes({'m', 'u', 's', 't', ' ', 's', 't', 'a', 'y'}));
}

TEST_F(CreateMode, DanglingSymlinkDoesNotCreateItsTarget) {
  const std::string target = Path("nowhere"), link_path = Path("dangling");
  ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0);
  // An ordinary creating open follows a dangling link and makes the file it names. Here the open
  // must succeed while the target stays absent.
  Open h(link_path, OpenMode::Create);
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(PathExists(target.c_str()));
}

TEST_F(CreateMode, ExclusiveRefusesAnythingAtThePath) {
  const std::string file = Path("f"), link_path = Path("l"), dir = Path("d");
  WriteText(file, "keep");
  ASSERT_EQ(symlink(Path("missing").c_str(), link_path.c_str()), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // The link points to a missing file, so an existence test that follows links would take its path
  // for free. CreateExclusive must count the link itself as something in the way.
  for (const std::string& p : {file, link_path, dir}) {
    SCOPED_TRACE(p);
    const Handle h = CreateExclusive(p.c_str());
    EXPECT_EQ(h, kInvalidHandle);
    if (h != kInvalidHandle) Close(h);
    EXPECT_EQ(LastError(), Error::AlreadyExists);
  }
  EXPECT_FALSE(PathExists(Path("missing").c_str()));
  EXPECT_EQ(ReadBytes(file), Bytes({'k', 'e', 'e', 'p'}));

  const std::string fresh = Path("fresh");
  const Handle h = CreateExclusive(fresh.c_str());
  ASSERT_NE(h, kInvalidHandle);
  // h is still open here, so even a reader must be turned away.
  Open again(fresh, OpenMode::Read);
  EXPECT_FALSE(again.ok()) << "an exclusive file shares like Create";
  EXPECT_TRUE(Close(h));
}

class OpenErrors : public TempDirTest {};

TEST_F(OpenErrors, ReportWhyTheOpenFailed) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  WriteText(Path("ro"), "read only");
  ASSERT_EQ(chmod(Path("ro").c_str(), 0444), 0);
  struct Case {
    std::string path;
    OpenMode mode;
    Error error;
  };
  // A missing name is FileNotFound when its directory exists and PathNotFound when it does not.
  // The empty path and the one of 301 characters are Invalid instead.
  const Case cases[] = {
      {Path("missing"), OpenMode::Read, Error::FileNotFound},
      {Path("missing"), OpenMode::Update, Error::FileNotFound},
      {Path("nodir/missing"), OpenMode::Read, Error::PathNotFound},
      {Path("nodir/new"), OpenMode::Create, Error::PathNotFound},
      {Path("dir"), OpenMode::Read, Error::AccessDenied},
      {Path("dir"), OpenMode::Update, Error::AccessDenied},
      {Path("dir"), OpenMode::Create, Error::AccessDenied},
      // Read-only holds even for a superuser, as on Windows.
      {Path("ro"), OpenMode::Update, Error::AccessDenied},
      {Path("ro"), OpenMode::Create, Error::AccessDenied},
      {"/" + std::string(300, 'x'), OpenMode::Read, Error::Invalid},
      {"", OpenMode::Read, Error::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + ModeName(c.mode));
    Open h(c.path, c.mode);
    EXPECT_FALSE(h.ok());
    EXPECT_EQ(LastError(), c.error);
  }
  // "read only" is nine bytes, so the size shows that the refused Create did not truncate. The
  // reader after it shows that only opens for writing are refused.
  EXPECT_EQ(ReadBytes(Path("ro")).size(), 9u);
  Open reader(Path("ro"), OpenMode::Read);
  EXPECT_TRUE(reader.ok());
}

TEST_F(OpenErrors, FifoIsRefusedWithoutBlocking) {
  const std::string fifo = Path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A plain open of a FIFO for reading waits until a writer appears, so a layer that did that
  // would hang this test instead of failing it.
  for (OpenMode m : {OpenMode::Read, OpenMode::Update, OpenMode::Create}) {
    Open h(fifo, m);
    EXPECT_FALSE(h.ok()) << ModeName(m);
    EXPECT_EQ(LastError(), Error::AccessDenied);
  }
}

TEST_F(OpenErrors, CloseRefusesHandlesItDidNotOpen) {
  EXPECT_FALSE(Close(kInvalidHandle));
  // The descriptor is open, but not through this layer, so being a valid number is not enough for
  // Close to accept it.
  EXPECT_FALSE(Close(static_cast<Handle>(STDERR_FILENO)));
  EXPECT_NE(write(STDERR_FILENO, "", 0), -1) << "stderr was closed";
}

}  // namespace
}  // namespace kestrun::platform

namespace kestrun::platform {
namespace {

// The share table is one for the process: of many threads racing to create
// the same file, exactly one may hold it at a time, and nobody else's Create
// may have truncated what the holder wrote.
TEST_F(ShareModes, RacingCreatesNeverShareTheFile) {
  const std::string path = Path("race.bin");
  kestrun::testing::WriteText(path, "");
  // Baseline for the last check: an equal count after the threads end shows that no open in the
  // race, granted or refused, left a handle behind.
  const int handles_before = fault::OpenHandles();
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> successes{0};
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value so that each thread keeps its own number. The rest is captured by
    // reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const Handle h = OpenFile(path.c_str(), OpenMode::Create);
        if (h == kInvalidHandle) {
          // Losing the race is expected and is reported as SharingViolation; a different error
          // counts as damage.
          if (LastError() != Error::SharingViolation) damaged++;
          continue;
        }
        // fetch_add returns the count from before the addition: 0 means this thread is alone,
        // while 1 means another thread still holds the file.
        if (holders.fetch_add(1) != 0) overlaps++;
        successes++;
        // One letter per thread, 'a' to 'd', so a byte written by another thread can be told from
        // this one's.
        const char mark = static_cast<char>('a' + t);
        std::uint32_t n = 0;
        WriteFile(h, &mark, 1, &n);
        char back = 0;
        // The write left the position at 1, the end of the file. Without going back to 0 the read
        // would get nothing and count as damage.
        Seek(h, 0, Origin::Begin);
        std::uint32_t got = 0;
        ReadFile(h, &back, 1, &got);
        if (got != 1 || back != mark) damaged++;
        // The count drops before Close. The other way round, a thread could open the freed file at
        // once, still see 1 and report an overlap that never happened.
        holders.fetch_sub(1);
        Close(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(damaged.load(), 0);
  // Guards against an empty pass: if every open were refused, the overlap count would be 0 as
  // well.
  EXPECT_GT(successes.load(), 0);
  EXPECT_EQ(fault::OpenHandles(), handles_before);
}

}  // namespace
}  // namespace kestrun::platform
