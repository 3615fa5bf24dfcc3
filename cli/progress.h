// The progress line: one line on stderr, redrawn in place while long work
// runs and erased when it ends.
//
// It appears only when stderr is a terminal, -q was not given, and the work
// has run for more than half a second, so quick commands and scripts never
// see it. Two environment variables exist for tests: KESTRUN_FORCE_PROGRESS=1
// draws the line even when stderr is not a terminal, and
// KESTRUN_PROGRESS_DELAY_MS sets the delay before the first drawing.
//
// Updates may come from several threads at once (parallel compression):
// every member function takes the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kestrun::cli {

struct ProgressSettings {
  bool enabled = false;  // draw at all
  std::chrono::milliseconds delay{500};
  int width = 80;        // terminal columns
};

// The settings for this process: terminal check, -q, environment.
ProgressSettings DetectProgress(bool quiet);

// The text of one progress line, cut to width columns. Pure, for tests.
std::string ProgressText(const std::string& name, std::uint64_t done, std::uint64_t total,
                         double seconds, int width);

class Progress {
 public:
  Progress(const ProgressSettings& settings, std::uint64_t total_bytes);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of the item's `total` bytes are through.
  void Update(const std::string& item, std::uint64_t done);
  // The item is finished; its bytes count as done.
  void Finish(const std::string& item, std::uint64_t bytes);
  // Erases the line (before other output); it comes back at the next update.
  void Clear();

 private:
  void DrawLocked(const std::string& item, bool force);
  void ClearLocked();

  ProgressSettings settings_;
  std::uint64_t total_;
  std::uint64_t finished_ = 0;
  std::map<std::string, std::uint64_t> in_flight_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  bool drawn_ = false;
  bool ever_drawn_ = false;
  std::mutex mutex_;
};

// The progress line that is currently shown, for messages to clear it first.
void SetActiveProgress(Progress* progress);
void ClearActiveProgress();

}  // namespace kestrun::cli
