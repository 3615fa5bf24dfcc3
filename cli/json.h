// A small JSON writer for `kestrun l --json`.
//
// Names in archives are bytes in a Windows ANSI code page, not necessarily
// UTF-8. Valid UTF-8 passes through; every other byte above 0x7F is taken as
// Latin-1 and written as \u00XX, so the output is always valid JSON and no
// byte is silently lost.
#pragma once

#include <cstdint>
#include <string>

namespace kestrun::cli {

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, const std::string& s);

// Builds one JSON document; the caller writes values in order and the writer
// places commas and indentation.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(const char* key);  // inside an object, before each value
  void String(const std::string& value);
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
