// What the readers say about an archive beyond its counted chain: a chain
// that breaks, bytes after its last entry, complete entries no count
// reaches. All of it comes from one scan of the archive per run.
#include <string>

#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/format.h"
#include "cli/json.h"

namespace kestrun::cli {

namespace {

// "'kestrun recover' keeps them, --salvage lists them"
std::string HowToReach(std::uint64_t count, const char* salvage_verb) {
  // The verb is placed straight after "--salvage", so callers pass it in the third person: "lists"
  // gives "--salvage lists them".
  const char* them = count == 1 ? "it" : "them";
  return std::string("'kestrun recover' keeps ") + them + ", --salvage " + salvage_verb + " " + them;
}

// The reason of the range lost where the chain breaks, when one starts there.
const LostRange* LostAt(const ScanReport& report, std::uint32_t offset) {
  for (const LostRange& l : report.lost) {
    // Only a range starting exactly at the offset counts, not one that merely covers it. The
    // pointer leads into the report and is good only as long as the report is.
    if (l.begin == offset) return &l;
  }
  return nullptr;
}

}  // namespace

std::string LostRangeText(const LostRange& lost) {
  // The range's end is one past its last byte, so 4280 to 14834 prints as "4,280-14,833". An empty
  // range prints its begin twice, since end - 1 would fall before the start.
  std::string text = "bytes " + Grouped(lost.begin) + "-" + Grouped(lost.end > lost.begin ? lost.end - 1 : lost.begin) +
                     ": " + LossText(lost.reason);
  if (lost.name[0] != '\0') text += " (" + Printable(lost.name) + ")";
  return text;
}

std::uint64_t LostBytes(const ScanReport& report) {
  std::uint64_t n = 0;
  for (const LostRange& l : report.lost) n += l.end - l.begin;
  return n;
}

// Adds a key to an object the caller has already opened. The array is written even with nothing
// lost, so a reader finds "lost" in either case, and "end" stays exclusive here, unlike in
// LostRangeText.
void JsonLostRanges(JsonWriter& w, const ScanReport& report) {
  w.Key("lost");
  w.BeginArray();
  for (const LostRange& l : report.lost) {
    w.BeginObject();
    w.Key("begin");
    w.Number(l.begin);
    w.Key("end");
    w.Number(l.end);
    w.Key("bytes");
    w.Number(l.end - l.begin);
    w.Key("reason");
    w.String(LossText(l.reason));
    w.Text("name", l.name);
    w.EndObject();
  }
  w.EndArray();
}

bool LosesData(const ScanReport& report) {
  for (const LostRange& l : report.lost) {
    // One range with any other reason is enough; NotEntries marks bytes that held no entry.
    if (l.reason != LossReason::NotEntries) return true;
  }
  return false;
}

std::string ChainBreakText(const ScanReport& report) {
  // A break at or past the end of the file means that the entries ran out before the count did, so
  // there is no damaged spot to name. A negative count in the header is shown as 0.
  if (report.break_offset >= report.file_size) {
    return "the chain of entries ends with the file at byte " + Grouped(report.file_size) + ", after " +
           Grouped(static_cast<std::uint64_t>(report.chain_entries)) + " of the " +
           Plural(static_cast<std::uint64_t>(report.entry_count < 0 ? 0 : report.entry_count), "entry",
                  "entries") +
           " its header counts";
  }
  std::string text = "the chain of entries breaks at byte " + Grouped(report.break_offset);
  // The reason is added only when a lost range begins right at the break; otherwise the offset
  // stands alone.
  if (const LostRange* l = LostAt(report, report.break_offset)) text += std::string(" (") + LossText(l->reason) + ")";
  return text;
}

int ReportChainState(const std::string& archive, const ScanReport& report, const char* salvage_verb,
                     const std::string& after_break) {
  const std::uint64_t found = report.uncounted_entries;
  // The states are tried from worst to mildest and only the first is reported. A damaged header
  // comes first because the counted chain is read by it; all complete entries are then offered,
  // not just the uncounted ones.
  if (!report.header_sound) {
    Complain(archive, std::string(FailureText(Failure::NotArchive)) + " (its header is damaged); " +
                          Plural(report.entries.size(), "complete entry", "complete entries") + " found in it: " +
                          HowToReach(report.entries.size(), salvage_verb));
    return kExitError;
  }
  if (!report.chain_whole) {
    std::string text = "damaged archive: " + ChainBreakText(report) + after_break + "; ";
    // The hint to recover or use --salvage is given only when there is something beyond the break
    // for them to reach.
    if (found > 0) {
      text += Plural(found, "complete entry lies", "complete entries lie") + " after the break: " +
              HowToReach(found, salvage_verb);
    } else {
      text += "no complete entry lies after it";
    }
    Complain(archive, text);
    return kExitError;
  }
  // With a sound header and a whole chain, only bytes after the last entry are left to speak of.
  if (report.trailing_bytes == 0) return kExitOk;
  const std::string bytes = Plural(report.trailing_bytes, "byte", "bytes") + " after the last entry ";
  const bool one_byte = report.trailing_bytes == 1;
  if (found == 0) {
    Complain(archive, bytes + (one_byte ? "holds" : "hold") + " no complete entry");
  } else {
    Complain(archive, bytes + (one_byte ? "holds " : "hold ") +
                          Plural(found, "complete entry", "complete entries") +
                          " not counted (an interrupted append?): " + HowToReach(found, salvage_verb));
  }
  return kExitWarning;
}

int ReportSalvage(const std::string& archive, const ScanReport& report) {
  int status = kExitOk;
  for (const LostRange& l : report.lost) Complain(archive, "lost " + LostRangeText(l));
  if (!report.lost.empty()) {
    // Sets the base status from the ranges lost; the steps below go through WorseStatus, so their
    // warning cannot lower an error already found here.
    status = LosesData(report) ? kExitError : kExitWarning;
  }
  const std::uint64_t outside = report.uncounted_entries;
  // At most one of these states is put into words, each assuming the ones before it are ruled out.
  // With a damaged header every entry found is counted in the message, since a recovered archive
  // would hold them all.
  if (!report.header_sound) {
    Complain(archive, "its header is damaged; 'kestrun recover' writes a sound archive of the " +
                          Plural(report.entries.size(), "entry", "entries") + " found");
    status = WorseStatus(status, kExitWarning);
  } else if (outside > 0) {
    Complain(archive, Plural(outside, "entry", "entries") + " found outside the counted chain; " +
                          "'kestrun recover' writes a sound archive with " + (outside == 1 ? "it" : "them"));
    status = WorseStatus(status, kExitWarning);
  } else if (!report.chain_whole) {
    // Every entry was found where the chain has it, but the count says more.
    Complain(archive, "damaged archive: " + ChainBreakText(report) + "; 'kestrun recover' mends it");
    status = WorseStatus(status, kExitWarning);
  } else if (report.trailing_bytes > 0) {
    status = WorseStatus(status, kExitWarning);  // the lost range said what they are
  }
  return status;
}

}  // namespace kestrun::cli
