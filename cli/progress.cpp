/*
 * Keeps a one-line progress report on stderr, rewritten in place with escape sequences.
 * DetectProgress decides whether and how wide to draw; an enabled Progress then registers itself
 * in g_active, so that ClearActiveProgress can erase its line before other output. Update and
 * Finish change the byte counts under mutex_ and call DrawLocked, which sums them, has
 * ProgressText build the line and writes it. The functions ending in Locked expect the caller to
 * hold mutex_.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cli/format.h"

namespace kestrun::cli {

namespace {

Progress* g_active = nullptr;  // the CLI's own, one per process

void WriteAll(const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // a progress line is not worth an error
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

ProgressSettings DetectProgress(bool quiet) {
  ProgressSettings s;
  const char* force = std::getenv("KESTRUN_FORCE_PROGRESS");
  bool forced = force && std::strcmp(force, "1") == 0;
  s.enabled = !quiet && (forced || ::isatty(STDERR_FILENO));
  if (const char* delay = std::getenv("KESTRUN_PROGRESS_DELAY_MS")) {
    s.delay = std::chrono::milliseconds(std::strtol(delay, nullptr, 10));
  }
  struct winsize ws;
  // When the query fails or reports fewer than 20 columns, the default width of 80 stays.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) s.width = ws.ws_col;
  return s;
}

std::string ProgressText(const std::string& name, std::uint64_t done, std::uint64_t total,
                         double seconds, int width) {
  // Raising total to done keeps total - done, an unsigned difference, from wrapping below zero.
  if (done > total) total = done;
  std::string tail = "  " + HumanBytes(done) + " of " + HumanBytes(total);
  if (seconds > 0.05) {
    double rate = static_cast<double>(done) / seconds;
    tail += "  " + HumanBytes(static_cast<std::uint64_t>(rate)) + "/s";
    // 3,000,000 of 12,000,000 bytes in 2 s is 1,500,000 a second, so the remaining 9,000,000 take
    // 6 s.
    if (rate > 0 && total > done) {
      auto left = static_cast<std::uint64_t>(std::llround(static_cast<double>(total - done) / rate));
      tail += "  " + FormatDuration(left) + " left";
    }
  }
  // One column stays free so that the cursor never wraps the line.
  int room = width - 1 - static_cast<int>(tail.size());
  if (room < 8) {
    tail.clear();
    room = width - 1;
  }
  // The name is cut between whole characters and escapes, never inside one.
  return PrintableFit(name, room > 0 ? static_cast<std::size_t>(room) : 0) + tail;
}

Progress::Progress(const ProgressSettings& settings, std::uint64_t total_bytes)
    : settings_(settings), total_(total_bytes), start_(std::chrono::steady_clock::now()) {
  if (settings_.enabled) SetActiveProgress(this);
}

Progress::~Progress() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearLocked();
  if (g_active == this) g_active = nullptr;
}

void Progress::Update(const std::string& item, std::uint64_t done) {
  if (!settings_.enabled) return;
  std::lock_guard<std::mutex> lock(mutex_);
  in_flight_[item] = done;
  DrawLocked(item, false);
}

void Progress::Finish(const std::string& item, std::uint64_t bytes) {
  if (!settings_.enabled) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The item leaves in_flight_ before its size joins finished_, or it would count twice: one last
  // seen at 700 of 1,000 bytes would add 1,700.
  in_flight_.erase(item);
  finished_ += bytes;
  DrawLocked(item, false);
}

void Progress::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearLocked();
}

void Progress::DrawLocked(const std::string& item, bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force) {
    if (now - start_ < settings_.delay) return;
    // ever_drawn_ outlives a Clear, which resets only drawn_, so redraws stay 100 ms apart even
    // after the line was erased.
    if (ever_drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  }
  std::uint64_t done = finished_;
  for (const auto& [name, bytes] : in_flight_) done += bytes;
  double seconds = std::chrono::duration<double>(now - start_).count();
  // The closing escape erases what a longer former line left to the right.
  WriteAll("\r" + ProgressText(item, done, total_, seconds, settings_.width) + "\x1b[K");
  drawn_ = true;
  ever_drawn_ = true;
  last_draw_ = now;
}

void Progress::ClearLocked() {
  if (!drawn_) return;
  WriteAll("\r\x1b[K");
  drawn_ = false;
}

void SetActiveProgress(Progress* progress) { g_active = progress; }

void ClearActiveProgress() {
  if (g_active) g_active->Clear();
}

}  // namespace kestrun::cli
