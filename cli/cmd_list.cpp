// kestrun l ARCHIVE [PATTERN...]: one line per entry and a totals line, or
// the same facts as JSON for scripts.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/json.h"

namespace kestrun::cli {

namespace {

std::string MethodName(std::uint8_t method) {
  if (method == kMethodStored) return "stored";
  if (method == kMethodCompressed) return "compressed";
  return "method " + std::to_string(method);
}

std::string ShortName(const EntryHeader& h) {
  return std::string(h.short_name, strnlen(h.short_name, sizeof h.short_name));
}

std::string Pad(const std::string& s, std::size_t width, bool right) {
  if (s.size() >= width) return s;
  std::string fill(width - s.size(), ' ');
  return right ? fill + s : s + fill;
}

// The table; with `framed` false (-q), only its rows.
std::string TextListing(const std::vector<EntryInfo>& entries, bool framed) {
  std::string out;
  if (framed) {
    out += "      Size     Packed Ratio Method     Date       Time     Attr CRC  Name\n";
    out += "---------- ---------- ----- ---------- ---------- -------- ---- ---- ----\n";
  }
  std::uint64_t size = 0, packed = 0;
  for (const EntryInfo& e : entries) {
    const EntryHeader& h = e.header;
    out += Pad(std::to_string(h.original_size), 10, true) + " ";
    out += Pad(std::to_string(e.packed_size), 10, true) + " ";
    out += Pad(FormatRatio(e.packed_size, h.original_size), 5, true) + " ";
    out += Pad(MethodName(h.method), 10, false) + " ";
    out += FormatDosDate(h.dos_date) + " " + FormatDosTime(h.dos_time) + " ";
    out += AttributeLetters(h.attributes) + " " + Hex16(h.crc) + " ";
    out += Printable(e.name) + "\n";
    size += h.original_size;
    packed += e.packed_size;
  }
  if (!framed) return out;
  out += "---------- ---------- -----                                      ----\n";
  out += Pad(std::to_string(size), 10, true) + " " + Pad(std::to_string(packed), 10, true) + " " +
         Pad(FormatRatio(packed, size), 5, true) + "                                      " +
         std::to_string(entries.size()) + (entries.size() == 1 ? " file\n" : " files\n");
  return out;
}

std::string JsonListing(const std::string& archive, const std::vector<EntryInfo>& entries,
                        bool complete) {
  JsonWriter w;
  std::uint64_t size = 0, packed = 0;
  w.BeginObject();
  w.Text("archive", archive);
  w.Key("complete");
  w.Bool(complete);
  w.Key("entries");
  w.BeginArray();
  for (const EntryInfo& e : entries) {
    const EntryHeader& h = e.header;
    w.BeginObject();
    w.Text("name", e.name);
    w.Text("short_name", ShortName(h));
    w.Key("size");
    w.Number(h.original_size);
    w.Key("packed_size");
    w.Number(e.packed_size);
    w.Key("method");
    w.String(MethodName(h.method));
    w.Key("date");
    w.String(FormatDosDate(h.dos_date));
    w.Key("time");
    w.String(FormatDosTime(h.dos_time));
    w.Key("attributes");
    w.Number(h.attributes);
    w.Key("crc");
    w.String(Hex16(h.crc));
    w.Key("offset");
    w.Number(e.offset);
    w.EndObject();
    size += h.original_size;
    packed += e.packed_size;
  }
  w.EndArray();
  w.Key("totals");
  w.BeginObject();
  w.Key("files");
  w.Number(entries.size());
  w.Key("size");
  w.Number(size);
  w.Key("packed_size");
  w.Number(packed);
  w.EndObject();
  w.EndObject();
  return w.text();
}

}  // namespace

int RunList(const ParsedArgs& args) {
  const std::string& archive = args.operands[0];
  std::vector<std::string> patterns(args.operands.begin() + 1, args.operands.end());
  if (!CheckArchivePath(archive, true)) return kExitError;

  PatternTracker tracker(patterns, RuleOf(args));
  std::vector<EntryInfo> entries;
  auto ctx = NewContext();
  std::int32_t r = ListEntries(*ctx, archive.c_str(), [&](const EntryInfo& e) {
    if (tracker.Match(e.name)) entries.push_back(e);
    return true;
  });
  if (r == 1) {
    Complain(archive, FailureText(Failure::NotArchive));
    return kExitError;
  }
  if (r != 0 && entries.empty() && LastFailure(*ctx).failure != Failure::Damaged) {
    Complain(archive, DescribeFailure(LastFailure(*ctx), archive));
    return StatusFor(FailureOr(*ctx, Failure::Io).failure);
  }

  std::string text;
  if (args.json) {
    text = JsonListing(archive, entries, r == 0);
  } else if (args.bare) {
    // One name per line, for scripts. A name with a line break in it would
    // read as two: names are shown as the table shows them.
    for (const EntryInfo& e : entries) text += Printable(e.name) + "\n";
  } else {
    text = TextListing(entries, !args.quiet);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  int status = kExitOk;
  if (r != 0) {
    const ErrorInfo failed = FailureOr(*ctx, Failure::Damaged);
    const Failure f = failed.failure;
    std::string message = DescribeFailure(failed, archive);
    if (message == "damaged archive") message += ": the chain of entries is broken";
    Complain(archive, message + "; the listing stops there");
    status = StatusFor(f);
  }
  if (tracker.WarnUnmatched(archive) > 0) status = WorseStatus(status, kExitWarning);
  return FinishOutput(status);
}

}  // namespace kestrun::cli
