// A small JSON writer for the tool's --json documents.
//
// Names in archives are bytes in a Windows ANSI code page, not necessarily
// UTF-8, and JSON text is Unicode. Valid UTF-8 passes through; each byte that
// is not part of valid UTF-8 becomes U+FFFD, and a field whose value lost
// bytes that way is followed by a second field with the exact bytes in hex
// (JsonWriter::Text), so that a raw byte 0xFF and the character U+00FF
// (C3 BF) never read the same. Control characters (C0, DEL, C1) and the
// bidirectional and line separator controls are always written as \uXXXX
// escapes, never raw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrun::cli {

// Appends s as a quoted JSON string, by the rules above.
void AppendJsonString(std::string& out, const std::string& s);

// True when every byte of s is part of valid UTF-8.
bool IsValidUtf8(const std::string& s);

// Two lower-case hex digits per byte: "ff41".
std::string HexBytes(const std::string& s);

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(const char* key);  // inside an object, before each value
  void String(const std::string& value);
  // The key and its value, and when the value is not valid UTF-8 a second
  // key, key + "_hex", whose value is HexBytes(value).
  void Text(const char* key, const std::string& value);
  void Number(std::uint64_t value);
  void Bool(bool value);
  // "size" and "packed_size" with their values, as every entry and every
  // totals object of the tool's documents gives them.
  void Sizes(std::uint64_t size, std::uint64_t packed_size);

  const std::string& text() const { return out_; }

 private:
  void BeforeValue();
  void Newline();

  std::string out_;
  int depth_ = 0;
  bool first_ = true;     // no value yet at this depth
  bool after_key_ = false;
};

// What a run of a, u, t, x or d did with one entry (or one file it was
// given), for its --json document.
struct EntryResult {
  std::string name;          // the entry's name (for a file: the name it has or would have)
  std::string path;          // the file on disk it came from or went to ("": none)
  const char* outcome = "";  // "added", "replaced", "updated", "skipped", "kept", "extracted",
                             // "tested", "refused", "damaged", "failed" or "deleted"
  std::string reason;        // why, where it is not plain success ("" otherwise)
  bool sized = false;        // size and packed_size are known
  std::uint64_t size = 0;
  std::uint64_t packed_size = 0;
};

// The --json document of a run, one JSON object as `l --json` writes:
//   {"command": ..., "archive": ..., "dry_run": ..., ["error": ...,]
//    "entries": [{"name", ["name_hex",] ["path", ["path_hex",]] "outcome",
//                 ["reason",] ["size", "packed_size"]}, ...],
//    "totals": {"entries": N, one count per outcome of `outcomes` (0 too),
//               "size": ..., "packed_size": ...}}
// Entries come in the order the run met them; `error` ("" none) says why a
// run that had begun stopped.
std::string JsonResults(const char* command, const std::string& archive, bool dry_run,
                        const std::vector<EntryResult>& entries, const std::vector<const char*>& outcomes,
                        const std::string& error = "");

}  // namespace kestrun::cli
