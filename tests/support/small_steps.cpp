// Linked into kestrun_small_steps, the command-line tool as the kill test
// runs it (tests/cli/kill_append_test.cpp): the tool's own main over the
// testing core, whose appends commit a step after every 64 KiB of entries and
// never by the clock, so that its commits fall where the sizes of its entries
// put them, on any machine. Test seam only: nothing ships with it.
#include "archive/commit_steps.h"

namespace {

struct SmallSteps {
  SmallSteps() { kestrun::commit_steps::SetForTesting(64 * 1024, false); }
} const small_steps;

}  // namespace
