// kestrun recover ARCHIVE [-o OUT] [-n] [--json]: a sound archive of every
// entry that verifies, wherever it lies, and an account of every range of
// bytes that could not be kept and why.
//
// The library builds the new archive whole beside its destination and puts
// it in place only when complete; over ARCHIVE, nothing is written when it
// is sound already, and with -o only a new file is made.
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/json.h"

namespace kestrun::cli {

namespace {

// Nothing to mend: the archive as it stands is what recovery would write.
bool AlreadySound(const ScanReport& r) {
  return r.header_sound && r.chain_whole && r.lost.empty() && r.uncounted_entries == 0 && r.trailing_bytes == 0 &&
         static_cast<std::size_t>(r.entry_count) == r.entries.size();
}

std::string EntryNotes(const ScannedEntry& s) {
  std::string notes;
  if (!s.counted) notes += " (not counted)";
  if (s.repaired) notes += " (end repaired)";
  return notes;
}

// One line per entry kept and per range lost, in the order they lie in the file.
std::string TextReport(const ScanReport& report, bool dry) {
  std::string out;
  std::size_t e = 0, l = 0;
  while (e < report.entries.size() || l < report.lost.size()) {
    const bool entry_first =
        l == report.lost.size() ||
        (e < report.entries.size() && report.entries[e].info.offset < report.lost[l].begin);
    if (entry_first) {
      const ScannedEntry& s = report.entries[e++];
      out += std::string(dry ? "would keep " : "kept ") + Printable(s.info.name) + EntryNotes(s) + "\n";
    } else {
      out += std::string(dry ? "would lose " : "lost ") + LostRangeText(report.lost[l++]) + "\n";
    }
  }
  return out;
}

std::string JsonReport(const std::string& archive, const std::string& output, const ScanReport& report,
                       bool dry, bool written) {
  JsonWriter w;
  w.BeginObject();
  w.Text("archive", archive);
  w.Text("output", output);
  w.Key("dry_run");
  w.Bool(dry);
  w.Key("written");
  w.Bool(written);
  w.Key("kept");
  w.BeginArray();
  for (const ScannedEntry& s : report.entries) {
    w.BeginObject();
    w.Text("name", s.info.name);
    w.Key("outcome");  // as in the documents of a, t, x: what became of the entry
    w.String("kept");
    w.Key("offset");
    w.Number(s.info.offset);
    w.Key("end");
    w.Number(s.end);
    w.Sizes(s.info.header.original_size, s.info.packed_size);
    w.Key("crc");
    w.String(Hex16(s.info.header.crc));
    w.Key("counted");
    w.Bool(s.counted);
    w.Key("repaired");
    w.Bool(s.repaired);
    w.EndObject();
  }
  w.EndArray();
  JsonLostRanges(w, report);
  w.Key("totals");
  w.BeginObject();
  w.Key("kept");
  w.Number(report.entries.size());
  w.Key("uncounted");
  w.Number(report.uncounted_entries);
  w.Key("lost_ranges");
  w.Number(report.lost.size());
  w.Key("lost_bytes");
  w.Number(LostBytes(report));
  w.EndObject();
  w.EndObject();
  return w.text();
}

// "kept 5 entries (2 not counted), lost 1 range (10,554 bytes)"
std::string RecoverSummary(const ScanReport& report, bool dry) {
  std::string text = std::string(dry ? "would keep " : "kept ") +
                     Plural(report.entries.size(), "entry", "entries");
  if (report.uncounted_entries > 0) text += " (" + Grouped(report.uncounted_entries) + " not counted)";
  if (report.lost.empty()) return text + ", nothing lost";
  return text + (dry ? ", lose " : ", lost ") + Plural(report.lost.size(), "range", "ranges") + " (" +
         Plural(LostBytes(report), "byte", "bytes") + ")";
}

}  // namespace

int RunRecover(const ParsedArgs& args) {
  const std::string& archive = args.operands[0];
  if (!CheckArchivePath(archive, true)) return kExitError;
  const bool elsewhere = !args.out_dir.empty();
  RecoverOptions options;
  options.out_path = elsewhere ? args.out_dir.c_str() : nullptr;
  options.dry_run = args.dry_run;

  auto ctx = NewContext();
  SetLockFallback(*ctx, args.no_lock ? LockFallback::None : LockFallback::LockFile);
  ScanReport report;
  const std::int32_t r = RecoverArchive(*ctx, archive.c_str(), options, &report);
  if (r == 1) {
    Complain(archive, FailureText(Failure::NotArchive));
    return kExitError;
  }
  if (r < 0) {
    // Nothing was written, whatever the reason: an error, also for an
    // output file that exists (recover makes only a new one).
    const ErrorInfo failed = FailureOr(*ctx, Failure::Io);
    if (failed.failure == Failure::Exists && elsewhere) {
      Complain(args.out_dir, "exists; recover writes only a new file; nothing written");
    } else {
      Complain(archive, DescribeFailure(failed, archive) + "; nothing written");
    }
    return WorseStatus(kExitError, StatusFor(failed.failure));
  }

  const bool sound = AlreadySound(report);
  const bool written = !args.dry_run && (elsewhere || !sound);
  const std::string output = elsewhere ? args.out_dir : archive;
  const std::string text =
      args.json ? JsonReport(archive, output, report, args.dry_run, written) : TextReport(report, args.dry_run);
  std::fwrite(text.data(), 1, text.size(), stdout);

  std::string summary = RecoverSummary(report, args.dry_run);
  if (args.dry_run) {
    summary += "; nothing changed";
  } else if (elsewhere) {
    summary += "; written to " + Printable(args.out_dir);
  } else if (sound) {
    summary += "; the archive is sound and unchanged";
  } else {
    summary += "; the archive is rewritten";
  }
  Summary(args, archive, summary);
  return FinishOutput(report.lost.empty() ? kExitOk : kExitWarning);
}

}  // namespace kestrun::cli
