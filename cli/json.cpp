/*
 * Builds indented JSON text by appending to a single string. In JsonWriter, keys, values and
 * opening brackets first pass through BeforeValue, which places commas and line breaks from
 * depth_, first_ and after_key_. The writer checks nothing, so callers must pair each Begin with
 * its End and write a Key before each value in an object. JsonResults drives it through one whole
 * document, counting outcomes and summing sizes on the way.
 */
#include "cli/json.h"

#include <cstdio>

#include "cli/format.h"

namespace kestrun::cli {

namespace {

// buf has room for exactly four hex digits, so code_point must not exceed 0xFFFF; the callers here
// pass U+FFFD or control characters below that.
void AppendEscape(std::string& out, std::uint32_t code_point) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(code_point));
  out += buf;
}

}  // namespace

void AppendJsonString(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    const std::size_t n = Utf8Sequence(s, i, &cp);
    if (n == 0) {
      AppendEscape(out, 0xFFFD);  // the exact bytes go in the _hex field
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (cp < 0x20 || cp == 0x7F || IsHiddenControl(cp)) {
      AppendEscape(out, cp);
    } else {
      // Characters that are merely invisible stay raw here, unlike in Printable, which escapes
      // them.
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

bool IsValidUtf8(const std::string& s) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8Sequence(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string HexBytes(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void JsonWriter::Newline() {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

// A value after a key stays on the key's line, because the key already wrote any comma and line
// break. For two members, the first Key clears first_, its value only clears after_key_, and the
// second Key then adds the comma.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0) {
    if (!first_) out_ += ',';
    Newline();
  }
  first_ = false;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void JsonWriter::EndObject() {
  // Depth drops before Newline so that the bracket lines up with its parent; an empty object skips
  // the break and stays {}.
  --depth_;
  if (!first_) Newline();
  out_ += '}';
  // The object just closed counts as a value of its parent, so the next sibling gets a comma
  // without a stack of saved flags.
  first_ = false;
  if (depth_ == 0) out_ += '\n';
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void JsonWriter::EndArray() {
  --depth_;
  if (!first_) Newline();
  out_ += ']';
  first_ = false;
  if (depth_ == 0) out_ += '\n';
}

void JsonWriter::Key(const char* key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ": ";
  after_key_ = true;
}

void JsonWriter::String(const std::string& value) {
  BeforeValue();
  AppendJsonString(out_, value);
}

// Writes keys, so it belongs inside an object only. Bytes FF 41 under "name" also produce
// "name_hex": "ff41".
void JsonWriter::Text(const char* key, const std::string& value) {
  Key(key);
  String(value);
  if (!IsValidUtf8(value)) {
    Key((std::string(key) + "_hex").c_str());
    String(HexBytes(value));
  }
}

void JsonWriter::Number(std::uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Sizes(std::uint64_t size, std::uint64_t packed_size) {
  Key("size");
  Number(size);
  Key("packed_size");
  Number(packed_size);
}

std::string JsonResults(const char* command, const std::string& archive, bool dry_run,
                        const std::vector<EntryResult>& entries, const std::vector<const char*>& outcomes,
                        const std::string& error) {
  JsonWriter w;
  w.BeginObject();
  w.Key("command");
  w.String(command);
  w.Text("archive", archive);
  w.Key("dry_run");
  w.Bool(dry_run);
  if (!error.empty()) w.Text("error", error);
  // Runs parallel to outcomes: counts[i] belongs to outcomes[i], and zeros are written too.
  std::vector<std::uint64_t> counts(outcomes.size(), 0);
  std::uint64_t size = 0, packed = 0;
  w.Key("entries");
  w.BeginArray();
  for (const EntryResult& e : entries) {
    w.BeginObject();
    w.Text("name", e.name);
    if (!e.path.empty()) w.Text("path", e.path);
    w.Key("outcome");
    w.String(e.outcome);
    if (!e.reason.empty()) w.Text("reason", e.reason);
    // Entries without known sizes omit both fields and add nothing to the totals.
    if (e.sized) {
      w.Sizes(e.size, e.packed_size);
      size += e.size;
      packed += e.packed_size;
    }
    w.EndObject();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      // Compares text, since equal literals need not share an address. An outcome absent from the
      // list still counts in the "entries" total.
      if (std::string(outcomes[i]) == e.outcome) ++counts[i];
    }
  }
  w.EndArray();
  w.Key("totals");
  w.BeginObject();
  w.Key("entries");
  w.Number(entries.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    w.Key(outcomes[i]);
    w.Number(counts[i]);
  }
  w.Sizes(size, packed);
  w.EndObject();
  w.EndObject();
  // text() refers into the local writer; returning by value copies it before w is destroyed.
  return w.text();
}

}  // namespace kestrun::cli
