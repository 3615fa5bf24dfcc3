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
#include "cli/streams.h"
#include "cli/select.h"
#include "cli/stamps.h"

namespace kestrun::cli {

namespace {

std::string MethodName(std::uint8_t method) {
  if (method == kMethodStored) return "stored";
  if (method == kMethodCompressed) return "compressed";
  return "method " + std::to_string(method);
}

// The length is bounded by the field itself, so a name that fills it with no terminating zero is
// not read past its end.
std::string ShortName(const EntryHeader& h) {
  return std::string(h.short_name, strnlen(h.short_name, sizeof h.short_name));
}

// With right set the blanks go in front, as the number columns need. Text already at the width or
// over it comes back whole: an 11-digit size in a 10-wide column pushes the rest of its row along
// but loses no digit.
std::string Pad(const std::string& s, std::size_t width, bool right) {
  if (s.size() >= width) return s;
  std::string fill(width - s.size(), ' ');
  return right ? fill + s : s + fill;
}

// What the listing shows of one entry besides its header: --salvage marks
// the entries no count reaches and those whose end was repaired.
struct Shown {
  EntryInfo info;
  bool counted = true;
  bool repaired = false;
};

// The table; with `framed` false (-q), only its rows.
std::string TextListing(const std::vector<Shown>& entries, bool framed) {
  std::string out;
  if (framed) {
    out += "      Size     Packed Ratio Method     Date       Time     Attr CRC  Name\n";
    out += "---------- ---------- ----- ---------- ---------- -------- ---- ---- ----\n";
  }
  std::uint64_t size = 0, packed = 0;
  for (const Shown& s : entries) {
    const EntryInfo& e = s.info;
    const EntryHeader& h = e.header;
    out += Pad(std::to_string(h.original_size), 10, true) + " ";
    out += Pad(std::to_string(e.packed_size), 10, true) + " ";
    out += Pad(FormatRatio(e.packed_size, h.original_size), 5, true) + " ";
    out += Pad(MethodName(h.method), 10, false) + " ";
    out += FormatDosDate(h.dos_date) + " " + FormatDosTime(h.dos_time) + " ";
    out += AttributeLetters(h.attributes) + " " + Hex16(h.crc) + " ";
    out += Printable(e.name);
    if (!s.counted) out += "  (not counted)";
    if (s.repaired) out += "  (end repaired)";
    out += "\n";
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

std::string JsonListing(const std::string& archive, const std::vector<Shown>& entries,
                        const ScanReport& report, bool salvage) {
  JsonWriter w;
  std::uint64_t size = 0, packed = 0;
  w.BeginObject();
  w.Text("archive", archive);
  w.Key("complete");
  w.Bool(report.header_sound && report.chain_whole);
  // What lies outside the counted chain: the bytes after its last entry,
  // the complete entries found there (or after a break), and where the
  // chain breaks when it does.
  w.Key("trailing_bytes");
  w.Number(report.trailing_bytes);
  w.Key("uncounted_entries");
  w.Number(report.uncounted_entries);
  if (!(report.header_sound && report.chain_whole)) {
    w.Key("chain_break");
    w.Number(report.break_offset);
  }
  w.Key("entries");
  w.BeginArray();
  for (const Shown& s : entries) {
    const EntryInfo& e = s.info;
    const EntryHeader& h = e.header;
    w.BeginObject();
    w.Text("name", e.name);
    w.Text("short_name", ShortName(h));
    w.Sizes(h.original_size, e.packed_size);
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
    if (salvage) {
      w.Key("counted");
      w.Bool(s.counted);
      w.Key("repaired");
      w.Bool(s.repaired);
    }
    w.EndObject();
    size += h.original_size;
    packed += e.packed_size;
  }
  w.EndArray();
  if (salvage) JsonLostRanges(w, report);
  w.Key("totals");
  w.BeginObject();
  w.Key("files");
  w.Number(entries.size());
  w.Sizes(size, packed);
  w.EndObject();
  w.EndObject();
  return w.text();
}

}  // namespace

int RunList(const ParsedArgs& args) {
  const std::string& archive = args.operands[0];
  std::vector<std::string> patterns;
  if (!GatherNames(args, &patterns)) return kExitError;
  // An archive on standard input or a pipe is listed as it comes, in one
  // pass (cli/streams.h).
  bool streamed = false;
  ArchiveStream input;
  if (const int opened = OpenArchiveToRead(args, archive, &input, &streamed); opened != kExitOk) return opened;

  // One scan: the counted chain as every reader walks it, and what lies
  // after it (or, with --salvage, every entry that verifies anywhere).
  EntrySelection tracker(args, patterns);
  std::vector<Shown> entries;
  auto ctx = NewContext();
  ScanReport report;
  std::int32_t r = 0;
  if (streamed) {
    r = ListEntriesFrom(*ctx, archive.c_str(), input, [&](const EntryInfo& e) {
      if (tracker.Match(e.name)) entries.push_back(Shown{e, true, false});
      return true;
    }, &report);
    if (r != 0 && input.error() != 0) {
      Complain(archive, input.ErrorText());
      return kExitError;
    }
    // A break in the chain is said with what the pass saw, below.
    if (r != 0) r = LastFailure(*ctx).failure == Failure::NotArchive ? 1 : 0;
  } else {
    r = ScanArchive(*ctx, archive.c_str(), args.salvage ? ScanDepth::Full : ScanDepth::Tail, &report);
  }
  if (r == 1) {
    Complain(archive, FailureText(Failure::NotArchive));
    return kExitError;
  }
  if (r != 0) {
    Complain(archive, DescribeFailure(LastFailure(*ctx), archive));
    return StatusFor(FailureOr(*ctx, Failure::Io).failure);
  }
  // A file whose header is not an archive's is no archive to list, though
  // it may hold entries --salvage can list.
  if (!args.salvage && !report.header_sound) return ReportChainState(archive, report, "lists", "");
  if (streamed) {
    // Listed as the pass went.
  } else if (args.salvage || report.chain_whole) {
    for (const ScannedEntry& s : report.entries) {
      if (!args.salvage && !s.counted) continue;
      if (tracker.Match(s.info.name)) entries.push_back(Shown{s.info, s.counted, s.repaired});
    }
  } else {
    // The scan of a broken chain keeps only the entries that verify; the
    // listing shows the chain up to its break as it stands, damaged
    // entries too.
    ResetContext(*ctx);
    ListEntries(*ctx, archive.c_str(), [&](const EntryInfo& e) {
      if (tracker.Match(e.name)) entries.push_back(Shown{e, true, false});
      return true;
    });
  }
  // --utc: each stamp is a UTC time, shown as the local time it stands for.
  if (args.utc) {
    for (Shown& s : entries) LocalStampOfUtc(&s.info.header.dos_date, &s.info.header.dos_time);
  }

  std::string text;
  if (args.json) {
    text = JsonListing(archive, entries, report, args.salvage);
  } else if (args.null_names) {
    // Names exactly as the archive holds them, each ended by a NUL: a name
    // may hold any other byte, a newline too, and `x -T - --null --literal`
    // takes them back as they are.
    for (const Shown& s : entries) {
      text += s.info.name;
      text += '\0';
    }
  } else if (args.bare) {
    // One name per line, for scripts. A name with a line break in it would
    // read as two: names are shown as the table shows them.
    for (const Shown& s : entries) text += Printable(s.info.name) + "\n";
  } else {
    text = TextListing(entries, !args.quiet);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  int status = args.salvage  ? ReportSalvage(archive, report)
               : streamed    ? ReportStreamState(archive, report, "; the listing stops there")
                             : ReportChainState(archive, report, "lists", "; the listing stops there");
  if (tracker.WarnUnmatched(archive) > 0) status = WorseStatus(status, kExitWarning);
  return FinishOutput(status);
}

}  // namespace kestrun::cli
