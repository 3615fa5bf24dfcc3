// A small JSON writer for `kestrun l --json`.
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

  const std::string& text() const { return out_; }

 private:
  void BeforeValue();
  void Newline();

  std::string out_;
  int depth_ = 0;
  bool first_ = true;     // no value yet at this depth
  bool after_key_ = false;
};

}  // namespace kestrun::cli
