// --mtime, --clamp-mtime, --utc and SOURCE_DATE_EPOCH.
#include "cli/stamps.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "platform/dos_time.h"

namespace kestrun::cli {

namespace {

using platform::detail::DaysFromCivil;
using platform::detail::DaysInMonth;
using platform::detail::kFirstDosSecond;
using platform::detail::kLastDosSecond;

// Reads exactly `width` digits at text[*at].
bool Digits(const std::string& text, std::size_t* at, std::size_t width, int* value) {
  // On failure neither *at nor *value changes, since both are assigned after the last digit has
  // been checked.
  if (*at + width > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[*at + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  *at += width;
  *value = v;
  return true;
}

bool Expect(const std::string& text, std::size_t* at, char c) {
  if (*at >= text.size() || text[*at] != c) return false;
  ++*at;
  return true;
}

// A decimal count of seconds, with an optional '-'; nothing else.
bool ParseSeconds(const std::string& text, std::int64_t* seconds) {
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) at = 1;
  // Refuses a lone "-" and more than 18 digits; the largest value left, 999,999,999,999,999,999,
  // fits in 64 signed bits, so the sum below cannot overflow.
  if (at >= text.size() || text.size() - at > 18) return false;
  std::int64_t v = 0;
  for (; at < text.size(); ++at) {
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) return false;
    v = v * 10 + (text[at] - '0');
  }
  *seconds = negative ? -v : v;
  return true;
}

const char kForms[] = "give @SECONDS, YYYY-MM-DD, 'YYYY-MM-DD HH:MM[:SS]' or YYYY-MM-DDTHH:MM:SS[Z]";

// text serves only the message; callers pass it in the form the user should recognise.
bool InDosRange(std::int64_t seconds, const std::string& text, std::string* error) {
  if (seconds >= kFirstDosSecond && seconds <= kLastDosSecond) return true;
  *error = "'" + text + "' lies " + (seconds < kFirstDosSecond ? "before 1980" : "after 2107") +
           ", which an entry's DOS time stamp cannot hold (1980-01-01 00:00:00 to 2107-12-31 23:59:59 UTC)";
  return false;
}

}  // namespace

// Two forms share one result, seconds since 1970 in UTC: a count after '@', or a calendar date
// with an optional time. *seconds is written only once the value has passed InDosRange.
bool ParseStampTime(const std::string& text, std::int64_t* seconds, std::string* error) {
  if (!text.empty() && text[0] == '@') {
    std::int64_t v = 0;
    if (!ParseSeconds(text.substr(1), &v)) {
      *error = "'" + text + "' is not a time: after '@' give whole seconds since 1970-01-01 UTC";
      return false;
    }
    if (!InDosRange(v, text, error)) return false;
    *seconds = v;
    return true;
  }
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool ok = Digits(text, &at, 4, &year) && Expect(text, &at, '-') && Digits(text, &at, 2, &month) &&
            Expect(text, &at, '-') && Digits(text, &at, 2, &day);
  // A date alone skips this block and leaves hour, minute and second at 0, which is midnight.
  if (ok && at < text.size()) {
    // The comma steps over the separator before the hour is read.
    ok = (text[at] == ' ' || text[at] == 'T') && (++at, Digits(text, &at, 2, &hour)) &&
         Expect(text, &at, ':') && Digits(text, &at, 2, &minute);
    if (ok && at < text.size() && text[at] == ':') ok = (++at, Digits(text, &at, 2, &second));
    // A final Z changes nothing, because the time is taken as UTC with or without it.
    if (ok && at < text.size() && text[at] == 'Z') ++at;
    // Anything left over, as in "2024-05-06 10:00x", makes the text invalid.
    ok = ok && at == text.size();
  }
  if (!ok) {
    *error = "'" + text + "' is not a time: " + kForms;
    return false;
  }
  // The month is checked first, so DaysInMonth is called only with 1 to 12. 2024-02-29 passes and
  // 2023-02-29 does not.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    *error = "'" + text + "' names no real date and time";
    return false;
  }
  // 1980-01-01 01:02:03 is 3,652 days: 3,652 * 86,400 + 3,600 + 120 + 3 = 315,536,523.
  const std::int64_t v = DaysFromCivil(year, month, day) * 86400 + std::int64_t{hour} * 3600 +
                         std::int64_t{minute} * 60 + second;
  if (!InDosRange(v, text, error)) return false;
  *seconds = v;
  return true;
}

// --mtime wins over SOURCE_DATE_EPOCH, which is then not even read, so a malformed value there
// does no harm. On failure *out may be partly filled and should not be used.
bool ReadStampChoice(const ParsedArgs& args, StampChoice* out, std::string* error) {
  *out = StampChoice();
  out->utc = args.utc;
  const bool given = (args.seen & kOptMtime) != 0;
  if (given) {
    std::string why;
    if (!ParseStampTime(args.mtime, &out->seconds, &why)) {
      *error = "--mtime: " + why;
      return false;
    }
    out->forced = args.clamp_mtime ? ForcedStamp::Clamp : ForcedStamp::Set;
    return true;
  }
  const char* env = std::getenv("SOURCE_DATE_EPOCH");
  // A variable that is set but empty counts as unset.
  if (env != nullptr && *env != '\0') {
    const std::string text(env);
    std::int64_t v = 0;
    // ParseSeconds accepts a minus sign for '@' times, so it is refused separately here.
    if (!ParseSeconds(text, &v) || text[0] == '-') {
      *error = "SOURCE_DATE_EPOCH='" + text + "' is not a time: give whole seconds since 1970-01-01 UTC";
      return false;
    }
    std::string why;
    if (!InDosRange(v, "SOURCE_DATE_EPOCH=" + text, &why)) {
      *error = why;
      return false;
    }
    out->seconds = v;
    // The variable acts as an upper limit and also switches to UTC, whatever --utc says.
    out->forced = ForcedStamp::Clamp;
    out->utc = true;
    out->from_environment = true;
    return true;
  }
  // Reached only when neither source gave a time, so there is nothing to clamp to.
  if (args.clamp_mtime) {
    *error = "--clamp-mtime needs a time: give --mtime=DATE or set SOURCE_DATE_EPOCH";
    return false;
  }
  return true;
}

void ApplyStampChoice(Context& ctx, const StampChoice& choice) {
  SetStampZone(ctx, choice.utc ? StampZone::Utc : StampZone::Local);
  SetForcedStamp(ctx, choice.forced, choice.seconds);
}

bool StdinStamp(const ParsedArgs& args, std::uint16_t* dos_date, std::uint16_t* dos_time, std::string* error) {
  StampChoice choice;
  if (!ReadStampChoice(args, &choice, error)) return false;
  std::int64_t when = static_cast<std::int64_t>(std::time(nullptr));
  // Set replaces the current time outright; Clamp does so only when the clock is past the chosen
  // time.
  bool forced = choice.forced == ForcedStamp::Set || (choice.forced == ForcedStamp::Clamp && when > choice.seconds);
  if (forced) when = choice.seconds;
  // A forced time was read as UTC, so it is written as UTC too: --mtime=2024-05-06 stays midnight
  // of that day in any time zone. The clock's own time follows choice.utc.
  DosStampOfTime(when, forced || choice.utc ? StampZone::Utc : StampZone::Local, dos_date, dos_time);
  return true;
}

void LocalStampOfUtc(std::uint16_t* dos_date, std::uint16_t* dos_time) {
  std::int64_t seconds = 0;
  // A stamp that cannot be converted is left as it was.
  if (!platform::detail::DosToUtc(*dos_date, *dos_time, &seconds)) return;
  DosStampOfTime(seconds, StampZone::Local, dos_date, dos_time);
}

}  // namespace kestrun::cli
