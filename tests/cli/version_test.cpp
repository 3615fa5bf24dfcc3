// The one version: project(VERSION ...) in CMake, the macros of the generated
// kestrun_version.h, the library's kestrun_version() and `kestrun --version`
// all say the same.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli_runner.h"
#include "kestrun_version.h"

namespace kestrun::testing {
namespace {

TEST(VersionTest, HeadersLibraryAndToolGiveTheProjectsVersion) {
  const std::string from_parts = std::to_string(KESTRUN_VERSION_MAJOR) + "." +
                                 std::to_string(KESTRUN_VERSION_MINOR) + "." +
                                 std::to_string(KESTRUN_VERSION_PATCH);
  EXPECT_EQ(from_parts, KESTRUN_VERSION_STRING);
  EXPECT_STREQ(KESTRUN_VERSION_STRING, KESTRUN_PROJECT_VERSION);
  EXPECT_STREQ(kestrun_version(), KESTRUN_VERSION_STRING);

  const CliResult r = RunCli({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("kestrun ") + KESTRUN_VERSION_STRING + "\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kestrun::testing
