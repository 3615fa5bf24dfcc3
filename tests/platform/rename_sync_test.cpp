// Renames whose directory sync is left to one SyncDir at the end behave like
// renames synced at once, and a rename that must not replace names what it
// found in the way, also now that it looks only once the rename is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::Exists;
using kestrun::testing::ReadBytes;
using kestrun::testing::TempDirTest;
using kestrun::testing::WriteText;

// Checks that RenameAt gives the same result whether the directory is synced at once or later by
// SyncDir. The fixture opens a Dir on the temporary directory, and RenameAt and OpenFileAt take
// names relative to it. The table test runs each case under both durabilities, building what
// stands at the destination, renaming onto it and clearing up again. Text reads files back, to
// show that a refused rename left both sides as they were.
std::string Text(const std::string& path) {
  const auto b = ReadBytes(path);
  return std::string(b.begin(), b.end());
}

class RenameSync : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    d_ = OpenDir(dir().c_str());
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    CloseDir(d_);
    TempDirTest::TearDown();
  }
  Dir d_ = nullptr;
};

TEST_F(RenameSync, DeferredRenamesPlaceAndRefuseAsSyncedOnes) {
  struct Case {
    const char* at_dest;  // "nothing", "file", "directory" or "open file"
    Placement placement;
    bool placed;
    Error error;  // when not placed
  };
  // An open file gives SharingViolation even under NoReplace, so that error wins over
  // AlreadyExists. A directory gives AccessDenied under both placements, so Replace does not
  // extend to directories.
  const Case cases[] = {
      {"nothing", Placement::NoReplace, true, Error::None},
      {"nothing", Placement::Replace, true, Error::None},
      {"file", Placement::NoReplace, false, Error::AlreadyExists},
      {"file", Placement::Replace, true, Error::None},
      {"directory", Placement::NoReplace, false, Error::AccessDenied},
      {"directory", Placement::Replace, false, Error::AccessDenied},
      {"open file", Placement::NoReplace, false, Error::SharingViolation},
      {"open file", Placement::Replace, false, Error::SharingViolation},
  };
  for (const Durability durability : {Durability::Now, Durability::Deferred}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.at_dest) + (c.placement == Placement::Replace ? ", Replace" : ", NoReplace") +
                   (durability == Durability::Now ? ", now" : ", deferred"));
      const std::string what = c.at_dest;
      const std::string dest = Path("dest");
      Handle open = kInvalidHandle;
      if (what == "file" || what == "open file") WriteText(dest, "old");
      if (what == "directory") {
        ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
      }
      if (what == "open file") {
        // The handle stays open across the rename, which is what sets this case apart from the
        // plain file.
        open = OpenFileAt(d_, "dest", OpenMode::Read);
        ASSERT_NE(open, kInvalidHandle);
      }
      WriteText(Path("new"), "new");

      const bool ok = RenameAt(d_, "new", "dest", c.placement, durability);
      EXPECT_EQ(ok, c.placed);
      if (ok) {
        EXPECT_EQ(Text(dest), "new");
        EXPECT_FALSE(Exists(Path("new")));
      } else {
        EXPECT_EQ(LastError(), c.error);
        EXPECT_EQ(Text(Path("new")), "new");
        // A directory has no text to read back, so only the source is checked in that case.
        if (what != "directory") {
          EXPECT_EQ(Text(dest), "old");
        }
      }
      // Close comes before the clean-up so that the next case finds the file free. Of the removals
      // that follow, those that do not fit what is there simply fail, and their results are
      // ignored.
      if (open != kInvalidHandle) {
        EXPECT_TRUE(Close(open));
      }
      ::rmdir(dest.c_str());
      ::unlink(dest.c_str());
      ::unlink(Path("new").c_str());
    }
  }
  EXPECT_TRUE(SyncDir(d_));
}

TEST_F(RenameSync, SyncDirNeedsADirectory) {
  EXPECT_FALSE(SyncDir(nullptr));
  EXPECT_EQ(LastError(), Error::Invalid);
  WriteText(Path("a"), "a");
  ASSERT_TRUE(RenameAt(d_, "a", "b", Placement::NoReplace, Durability::Deferred));
  EXPECT_TRUE(SyncDir(d_));
  EXPECT_EQ(Text(Path("b")), "a");
}

}  // namespace
}  // namespace kestrun::platform
