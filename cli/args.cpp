/*
 * Turns argv into a ParsedArgs in one left-to-right pass, driven by a single table of options.
 * Each argument is an operand, a long option or a cluster of short ones; an option is looked up in
 * the table, its value is collected when its row asks for one, and Apply records it and sets its
 * field. The pass stops at the first error with a message in *error, so the result may be partly
 * filled by then. Whether an option suits the command is not checked here.
 */
#include "cli/args.h"

#include <cstdlib>
#include <cstring>

#include "cli/format.h"

namespace kestrun::cli {

namespace {

struct OptionInfo {
  char short_name;   // 0: none
  const char* long_name;
  bool takes_value;
  unsigned bit;
};

// A new option needs a row here and a case in Apply; with the row alone it is only recorded in
// seen and the spelled lists, as help and version are. The '0' of "null" is the digit character,
// not the 0 that marks a missing short name.
constexpr OptionInfo kOptions[] = {
    {'h', "help", false, kOptHelp},
    {0, "version", false, kOptVersion},
    {'q', "quiet", false, kOptQuiet},
    {'v', "verbose", false, kOptVerbose},
    {'s', "store", false, kOptStore},
    {0, "new", false, kOptNew},
    {'j', "jobs", true, kOptJobs},
    {0, "json", false, kOptJson},
    {'o', "output", true, kOptOutput},
    {0, "overwrite", true, kOptOverwrite},
    {'f', "force", false, kOptForce},
    {0, "dos-wildcards", false, kOptDosWildcards},
    {'r', "recursive", false, kOptRecursive},
    {'n', "dry-run", false, kOptDryRun},
    {'b', "bare", false, kOptBare},
    {0, "freshen", false, kOptFreshen},
    {0, "all", false, kOptAll},
    {0, "salvage", false, kOptSalvage},
    {0, "discard-tail", false, kOptDiscardTail},
    {0, "allow-unportable-names", false, kOptAllowUnportable},
    {0, "no-lock", false, kOptNoLock},
    {'x', "exclude", true, kOptExclude},
    {'T', "files-from", true, kOptFilesFrom},
    {'0', "null", false, kOptNull},
    {0, "literal", false, kOptLiteral},
    {0, "stdin-name", true, kOptStdinName},
    {0, "mtime", true, kOptMtime},
    {0, "clamp-mtime", false, kOptClampMtime},
    {0, "utc", false, kOptUtc},
};

// Rows without a short name cannot match, since c comes from a NUL-terminated argument and is
// never 0.
const OptionInfo* FindShort(char c) {
  for (const OptionInfo& o : kOptions) {
    if (o.short_name == c) return &o;
  }
  return nullptr;
}

const OptionInfo* FindLong(const std::string& name) {
  for (const OptionInfo& o : kOptions) {
    if (name == o.long_name) return &o;
  }
  return nullptr;
}

// Four digits keep n at 9999 or less, so it cannot overflow before the range test: "0016" gives
// 16, "00016" is refused for its length. *jobs is written only on success.
bool ParseJobs(const std::string& text, unsigned* jobs) {
  if (text.empty() || text.size() > 4) return false;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n < 1 || n > 1024) return false;
  *jobs = n;
  return true;
}

// Records the option before checking its value, so a rejected one is in seen too. spelled and
// spelled_bit grow together: one index means the same option in both, and a repeated option
// appears twice.
bool Apply(const OptionInfo& o, const std::string& spelled, const std::string& value,
           ParsedArgs* out, std::string* error) {
  out->seen |= o.bit;
  out->spelled.push_back(spelled);
  out->spelled_bit.push_back(o.bit);
  switch (o.bit) {
    case kOptQuiet: out->quiet = true; break;
    case kOptVerbose: out->verbose = true; break;
    case kOptStore: out->store = true; break;
    case kOptNew: out->create_new = true; break;
    case kOptJson: out->json = true; break;
    // Shares its field with --overwrite, so the later one wins: "-f --overwrite=never" ends as
    // Never.
    case kOptForce:
      out->overwrite = Overwrite::Always;
      out->overwrite_chosen = true;
      break;
    case kOptDosWildcards: out->dos_wildcards = true; break;
    case kOptRecursive: out->recursive = true; break;
    case kOptDryRun: out->dry_run = true; break;
    case kOptBare: out->bare = true; break;
    case kOptFreshen: out->freshen = true; break;
    case kOptAll: out->all = true; break;
    case kOptSalvage: out->salvage = true; break;
    case kOptDiscardTail: out->discard_tail = true; break;
    case kOptAllowUnportable: out->allow_unportable_names = true; break;
    case kOptNoLock: out->no_lock = true; break;
    case kOptNull: out->null_names = true; break;
    case kOptLiteral: out->literal = true; break;
    case kOptClampMtime: out->clamp_mtime = true; break;
    case kOptUtc: out->utc = true; break;
    case kOptExclude:
    case kOptFilesFrom:
    case kOptStdinName:
    case kOptMtime:
      if (value.empty()) {
        *error = "empty value for " + Printable(spelled);
        return false;
      }
      // Repeated excludes and files-from values add up, while stdin-name and mtime keep the last
      // one given.
      if (o.bit == kOptExclude) out->excludes.push_back(value);
      if (o.bit == kOptFilesFrom) out->files_from.push_back(value);
      if (o.bit == kOptStdinName) out->stdin_name = value;
      if (o.bit == kOptMtime) out->mtime = value;
      break;
    case kOptJobs:
      if (!ParseJobs(value, &out->jobs)) {
        *error = "bad value '" + Printable(value) + "' for " + Printable(spelled) +
                 " (a number of threads, 1 to 1024)";
        return false;
      }
      break;
    case kOptOutput:
      if (value.empty()) {
        *error = "empty directory for " + Printable(spelled);
        return false;
      }
      out->out_dir = value;
      break;
    case kOptOverwrite:
      if (!ParseOverwrite(value, &out->overwrite)) {
        *error = "bad value '" + Printable(value) + "' for " + Printable(spelled) +
                 " (never, always or newer)";
        return false;
      }
      // Tells an explicit "never" from the default, which is the same value.
      out->overwrite_chosen = true;
      break;
    default: break;
  }
  return true;
}

}  // namespace

bool ParseOverwrite(const std::string& text, Overwrite* policy) {
  if (text == "never") {
    *policy = Overwrite::Never;
  } else if (text == "always") {
    *policy = Overwrite::Always;
  } else if (text == "newer") {
    *policy = Overwrite::Newer;
  } else {
    return false;
  }
  return true;
}

bool ParseArgs(int argc, const char* const* argv, ParsedArgs* out, std::string* error) {
  bool options_done = false;
  auto operand = [&](const char* arg) {
    if (out->command.empty()) {
      out->command = arg;
    } else {
      out->operands.push_back(arg);
    }
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The length test also makes arg[1] valid below.
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      operand(argv[i]);  // also a lone "-"
      continue;
    }
    // Must come before the long option branch, which would look up an empty name.
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg[1] == '-') {
      std::string name = arg.substr(2), value;
      bool has_value = false;
      std::size_t eq = name.find('=');
      // Splits at the first '=', so "--exclude=a=b" gives "a=b". has_value keeps "--output=" from
      // taking the next argument; Apply then refuses the empty value.
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
      const OptionInfo* o = FindLong(name);
      if (!o) {
        *error = "unknown option '--" + Printable(name) + "'";
        return false;
      }
      std::string spelled = "--" + name;
      if (o->takes_value && !has_value) {
        if (i + 1 >= argc) {
          *error = "option '" + Printable(spelled) + "' needs a value";
          return false;
        }
        // Takes the next argument even if it starts with '-', and steps i past it.
        value = argv[++i];
      } else if (!o->takes_value && has_value) {
        *error = "option '" + Printable(spelled) + "' takes no value";
        return false;
      }
      if (!Apply(*o, spelled, value, out, error)) return false;
      continue;
    }
    // For "-qvj4", q and v are applied in turn, then j takes the rest, "4", as its value.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const OptionInfo* o = FindShort(arg[k]);
      std::string spelled = std::string("-") + arg[k];
      if (!o) {
        *error = "unknown option '" + Printable(spelled) + "'";
        return false;
      }
      std::string value;
      if (o->takes_value) {
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          *error = "option '" + Printable(spelled) + "' needs a value";
          return false;
        }
        if (!Apply(*o, spelled, value, out, error)) return false;
        // The rest of the cluster was the value; going on would read its characters as options.
        break;
      }
      if (!Apply(*o, spelled, value, out, error)) return false;
    }
  }
  return true;
}

}  // namespace kestrun::cli
