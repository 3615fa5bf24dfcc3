// The one rule for names created in a directory: extraction, join and adding
// all ask IsSafeFileName, so this table is the rule for all of them.
#include <string>

#include "platform/platform.h"
#include "support/test_support.h"

namespace kestrun::platform {
namespace {

TEST(IsSafeFileName, PlainNamesPassAndEverythingWindowsWouldAlterIsRefused) {
  struct NameCase {
    const char* name;
    bool safe;
  };
  constexpr NameCase kNames[] = {
      // Plain names, and near-misses of the device names that are ordinary files.
      {"FOO.TXT", true},
      {"foo", true},
      {".profile", true},
      {"a b.txt", true},
      {" lead", true},
      {"x..y", true},
      {"~KS00000.TMP", true},
      {"\xE9t\xE9.txt", true},  // ANSI bytes
      {"\xC3\xA9t\xC3\xA9", true},  // UTF-8
      {"CONFIG.SYS", true},
      {"CONSOLE", true},
      {"xCON", true},
      {"CON_", true},
      {"CONIN", true},
      {"CONOUT$$", true},
      {"NULL.TXT", true},
      {"AUXILIARY", true},
      {"COM", true},
      {"LPT", true},
      {"LPT.TXT", true},
      {"COM10", true},
      {"LPT00", true},
      {"COMA", true},
      {"COM\xB4", true},      // an acute accent, no superscript
      {"COM\xC2\xB4", true},  // its UTF-8 form
      {"COM\xC2", true},      // half a UTF-8 superscript
      {"COM\xB9\xB9", true},
      {"LPT\xC2\xB2x", true},
      {"COM1x.txt", true},
      {"a.CON", true},  // only the part before the first dot counts
      {"x.nul.txt", true},

      // Empty, parents, separators, streams, control characters.
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {"..\\x", false},
      {"C:x", false},
      {"a:stream", false},
      {"a\tb", false},
      {"a\nb", false},
      {"\x01", false},
      {"\x1B[31m", false},
      {"a\x7F", false},

      // Windows would strip a trailing dot or space and make another file.
      {"a.", false},
      {"a ", false},
      {"...", false},
      {". .", false},
      {"name. ", false},

      // The reserved device names, in any case, with extensions, dots, spaces.
      {"CON", false},
      {"con", false},
      {"cOn", false},
      {"con  ", false},
      {"CON .TXT", false},
      {"CON.tar.gz", false},
      {"Prn.txt", false},
      {"AUX.tar.gz", false},
      {"NUL", false},
      {"nul.txt", false},
      {"NUL..txt", false},
      {"CONIN$", false},
      {"conout$.x", false},
      {"COM0", false},
      {"COM1", false},
      {"Com1 .log", false},
      {"com9.log", false},
      {"LPT0", false},
      {"LPT0.", false},
      {"lpt0.txt", false},
      {"LPT1", false},
      {"lpt9", false},
      {"LPT5   .doc", false},

      // COM and LPT with a superscript one, two or three: ANSI bytes and UTF-8.
      {"COM\xB9", false},
      {"com\xB2.txt", false},
      {"COM\xB3 ", false},
      {"LPT\xB9", false},
      {"LPT\xB2.TXT", false},
      {"lpt\xB3.a.b", false},
      {"COM\xC2\xB9", false},
      {"com\xC2\xB2.txt", false},
      {"Com\xC2\xB3  .log", false},
      {"LPT\xC2\xB9", false},
      {"lpt\xC2\xB2", false},
      {"LPT\xC2\xB3.TXT", false},
  };
  for (const NameCase& c : kNames) {
    EXPECT_EQ(IsSafeFileName(c.name), c.safe) << '"' << c.name << '"';
  }
  EXPECT_FALSE(IsSafeFileName(nullptr));
}

}  // namespace
}  // namespace kestrun::platform
