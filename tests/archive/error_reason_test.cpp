// ErrorInfo::system_error: a failure that a system call caused keeps that
// call's errno (or kNotPlainFile for a device), and a failure of the
// format's own, or one with no system reason, keeps 0, also when an earlier
// failure on the same thread left a code behind.
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "memory_io.h"
#include "platform/fault.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::testing {
namespace {

// Puts one real archive and a set of awkward neighbours on disk, then provokes failures against
// them and compares what the context's error holds with a table. Each case runs through a callable
// that takes a new context, so the failure kind, system code, path and entry read afterwards
// belong to that case alone. The two tables split on the code: the first expects the one the
// system call gave, the second expects 0 although the thread has just seen another failure.
class ErrorReasonTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    WriteText(Path("plain.txt"), "a file where a directory is expected\n");
    WriteText(Path("words.txt"), "some words to archive\n");
    // The text is 65 characters and the dots add 100, so the file has 165 bytes and cannot be
    // refused merely for ending inside the 128-byte prefix.
    WriteText(Path("other.txt"), "not an archive, and longer than the 128 bytes of a header prefix " +
                                     std::string(100, '.'));
    ASSERT_EQ(::mkdir(Path("folder").c_str(), 0755), 0);
    const std::string words = Path("words.txt");
    const char* paths[] = {words.c_str()};
    auto ctx = NewContext();
    ASSERT_EQ(AddFiles(*ctx, Path("good.kst").c_str(), paths, 1, AddOptions{}), 0);
    ASSERT_EQ(AddFiles(*ctx, Path("ro.kst").c_str(), paths, 1, AddOptions{}), 0);
    // The mode changes only after AddFiles has written the archive, so that later calls can still
    // read it but not open it for writing.
    ASSERT_EQ(::chmod(Path("ro.kst").c_str(), 0444), 0);
    ASSERT_EQ(::mkdir(Path("out").c_str(), 0755), 0);
    // A directory holds the name that the entry words.txt needs, so extraction into out runs into
    // it.
    ASSERT_EQ(::mkdir(Path("out/words.txt").c_str(), 0755), 0);
  }

  // The callback never stops the listing, so a nonzero result comes from the call itself.
  std::int32_t List(Context& ctx, const std::string& archive) {
    return ListEntries(ctx, archive.c_str(), [](const EntryInfo&) { return true; });
  }

  std::int32_t Add(Context& ctx, const std::string& archive, const std::string& file) {
    const char* paths[] = {file.c_str()};
    return AddFiles(ctx, archive.c_str(), paths, 1, AddOptions{});
  }
};

TEST_F(ErrorReasonTest, SystemFailuresKeepTheirCode) {
  struct Case {
    const char* label;
    std::function<std::int32_t(Context&)> run;
    Failure failure;
    int system_error;
    // The file the failing operation was about, which need not be the archive: a source for two of
    // the Add cases, the output file for the extraction.
    std::string path;   // ErrorInfo::path
    // Set only where the failure belongs to one entry; when opening an archive or a source fails
    // it stays empty.
    std::string entry;  // ErrorInfo::entry
  };
  const std::string under_file = Path("plain.txt/a.kst");
  const std::vector<Case> cases = {
      {"archive under a file", [&](Context& c) { return List(c, under_file); }, Failure::NotFound, ENOTDIR,
       under_file, ""},
      {"archive in a missing directory", [&](Context& c) { return List(c, Path("nowhere/a.kst")); },
       Failure::NotFound, ENOENT, Path("nowhere/a.kst"), ""},
      {"archive that is a directory", [&](Context& c) { return List(c, Path("folder")); }, Failure::Io, EISDIR,
       Path("folder"), ""},
      {"archive that is a device", [&](Context& c) { return List(c, "/dev/null"); }, Failure::Io,
       platform::kNotPlainFile, "/dev/null", ""},
      {"new archive under a file", [&](Context& c) { return Add(c, under_file, Path("words.txt")); },
       Failure::NotFound, ENOTDIR, under_file, ""},
      {"source under a file", [&](Context& c) { return Add(c, Path("good.kst"), Path("plain.txt/x")); },
       Failure::NotFound, ENOTDIR, Path("plain.txt/x"), ""},
      {"source that is a directory", [&](Context& c) { return Add(c, Path("good.kst"), Path("folder")); },
       Failure::Io, EISDIR, Path("folder"), ""},
      {"append to a read-only archive", [&](Context& c) { return Add(c, Path("ro.kst"), Path("other.txt")); },
       Failure::Io, EACCES, Path("ro.kst"), ""},
      {"delete from a read-only archive",
       [&](Context& c) {
         const char* all[] = {"*.*"};
         return DeleteEntries(c, Path("ro.kst").c_str(), all, 1);
       },
       Failure::Io, EACCES, Path("ro.kst"), ""},
      {"extract over a directory",
       [&](Context& c) {
         ReadOptions options;
         // A named string, because out_dir keeps only a pointer and the text has to last until
         // ReadEntries returns.
         const std::string out = Path("out") + "/";
         options.out_dir = out.c_str();
         // With Overwrite::Never the existing name would be skipped, and the directory would never
         // cause EISDIR.
         options.overwrite = Overwrite::Always;
         return ReadEntries(c, Path("good.kst").c_str(), options);
       },
       Failure::Io, EISDIR, Path("out/words.txt"), "words.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto ctx = NewContext();
    EXPECT_NE(c.run(*ctx), 0);
    EXPECT_EQ(ctx->error.failure, c.failure);
    EXPECT_EQ(ctx->error.system_error, c.system_error);
    EXPECT_EQ(std::string(ctx->error.path), c.path);
    EXPECT_EQ(std::string(ctx->error.entry), c.entry);
  }
}

TEST_F(ErrorReasonTest, OtherFailuresKeepNoCode) {
  struct Case {
    const char* label;
    std::function<std::int32_t(Context&)> run;
    Failure failure;
  };
  const std::vector<Case> cases = {
      {"not an archive", [&](Context& c) { return List(c, Path("other.txt")); }, Failure::NotArchive},
      {"a chain cut short",
       [&](Context& c) {
         Bytes cut = ReadBytes(Path("good.kst"));
         // Leaves the archive header whole plus 10 bytes of the first 32-byte entry header, so
         // every system call succeeds and only the format's own check can fail.
         cut.resize(kArchiveHeaderSize + 10);
         WriteBytes(Path("cut.kst"), cut);
         return List(c, Path("cut.kst"));
       },
       Failure::Damaged},
      {"a read that fails with no system reason",
       [&](Context& c) {
         // Fails the first read after a successful open. The seam supplies no errno, hence the
         // expected 0.
         platform::fault::Arm(platform::fault::kRead, 1);
         const std::int32_t r = List(c, Path("good.kst"));
         // Disarmed before the result is returned, so the fault cannot reach later reads.
         platform::fault::Disarm();
         return r;
       },
       Failure::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A failure just before, on this thread, leaves ENOTDIR behind.
    EXPECT_EQ(platform::OpenFile(Path("plain.txt/x").c_str(), platform::OpenMode::Read), platform::kInvalidHandle);
    // Without a code really left behind, the 0 expected below would prove nothing.
    ASSERT_EQ(platform::LastSystemError(), ENOTDIR);
    auto ctx = NewContext();
    EXPECT_NE(c.run(*ctx), 0);
    EXPECT_EQ(ctx->error.failure, c.failure);
    EXPECT_EQ(ctx->error.system_error, 0);
  }
}

// A reason kept across the clean-up after a failure, and put back, keeps its
// code with it.
TEST(PlatformReason, KeptAndPutBackWithItsCode) {
  EXPECT_EQ(platform::OpenFile("/dev/null", platform::OpenMode::Read), platform::kInvalidHandle);
  EXPECT_EQ(platform::LastError(), platform::Error::AccessDenied);
  EXPECT_EQ(platform::LastSystemError(), platform::kNotPlainFile);
  // A copy held by value, so the SetLastError that follows cannot change it.
  const platform::Reason kept = platform::LastReason();
  // Setting an error alone clears the code, so a new error never carries the previous one's.
  platform::SetLastError(platform::Error::AlreadyExists);
  EXPECT_EQ(platform::LastSystemError(), 0);
  // Restores error and code together; SetLastError with AccessDenied would bring back only the
  // first.
  platform::SetLastReason(kept);
  EXPECT_EQ(platform::LastError(), platform::Error::AccessDenied);
  EXPECT_EQ(platform::LastSystemError(), platform::kNotPlainFile);
}

}  // namespace
}  // namespace kestrun::testing
