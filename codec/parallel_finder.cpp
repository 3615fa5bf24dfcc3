// The threaded match finder (see parallel_finder.h).
#include "codec/parallel_finder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#else
#include <chrono>
#endif

#include "codec/codec_internal.h"
#include "platform/platform.h"

namespace kestrun::codec {

void SpinPause(unsigned rounds) {
  for (unsigned r = 0; r < rounds; ++r) {
    for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    }
  }
}

#if defined(__linux__)
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex is the atomic's own word");

void WaitWord::Sleep(std::uint32_t seen) {
  timespec timeout{0, kSleepNs};
  // Returns at once when the word no longer holds `seen`; an interruption
  // or the timeout ends it early, which the caller's next look covers.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value_), FUTEX_WAIT_PRIVATE, seen, &timeout,
          nullptr, 0);
}

void WaitWord::WakeAll() {
  value_.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}
#else
void WaitWord::Sleep(std::uint32_t seen) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (value_.load(std::memory_order_relaxed) != seen) return;
  changed_.wait_for(lock, std::chrono::nanoseconds(kSleepNs));
}

void WaitWord::WakeAll() {
  {
    // Under the lock, so that no sleeper is between its look at value_
    // and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    value_.fetch_add(1, std::memory_order_release);
  }
  changed_.notify_all();
}
#endif

namespace {

constexpr std::uint32_t kReadBlock = 1u << 16;
// Beside this many finder threads at most, the calling thread takes a share.
constexpr unsigned kMostFindersBesideOwnShare = 4;
// Rounds of SpinPause before a sleep. A finder waits for input only when it
// runs a whole ring ahead of the coder, so it sleeps soon (about 23 us). The
// coder's waits are short and it is the one that sets the pace: on the
// 100 MiB mix at six finders, sleeping after 23 us made the run 2-4 %
// slower, after about 360 us as fast as never sleeping, with a 20th of the
// system time of yielding.
constexpr unsigned kFinderSpins = 64;
// The finders are used only when the largest bucket's share of the work lets
// them be at least this much faster than one thread (see ShareBuckets): a
// share of at most 0.8.
constexpr double kLeastGain = 1.25;
constexpr unsigned kCoderSpins = 1024;

}  // namespace

bool ParallelFinder::Start(unsigned finders) {
  if (finders < 1 || finders > kMaxFinders) return false;
  const unsigned all = finders + 1;  // and the calling thread's
  parse_ = finders == 1;
  input_ = static_cast<std::uint8_t*>(platform::Allocate(kInputRing));
  owner_ = static_cast<std::uint8_t*>(platform::Allocate(HASH_HEAD_COUNT));
  finder_ = new (std::nothrow) Finder[all];
  if (input_ == nullptr || owner_ == nullptr || finder_ == nullptr) {
    Stop();
    return false;
  }
  for (unsigned i = 0; i < all; ++i) {
    Finder& f = finder_[i];
    // The calling thread's own finder is given buckets only beside a few
    // finder threads: its ring is wanted only then.
    const bool wanted = i < finders || finders <= kMostFindersBesideOwnShare;
    f.state = static_cast<CodecState*>(platform::Allocate(sizeof(CodecState)));
    f.results = wanted ? static_cast<std::uint8_t*>(
                             platform::Allocate(std::size_t{kResultRing} * kResultBytes))
                       : nullptr;
    if (f.state == nullptr || (wanted && f.results == nullptr)) {
      count_ = i + 1;
      Stop();
      return false;
    }
    f.state->hash_heads = nullptr;
    if (!InitMatchFinder(*f.state)) {
      count_ = i + 1;
      Stop();
      return false;
    }
  }
  count_ = all;
  for (unsigned i = 0; i < finders; ++i) {
    try {
      finder_[i].thread = std::thread([this, i] { Run(finder_[i]); });
    } catch (...) {
      Stop();
      return false;
    }
  }
  return true;
}

void ParallelFinder::Stop() {
  stop_.store(true, std::memory_order_release);
  input_word_.Wake();
  parser_word_.Wake();
  if (finder_ != nullptr) {
    for (unsigned i = 0; i < count_; ++i) {
      Finder& f = finder_[i];
      if (f.thread.joinable()) f.thread.join();
      if (f.state != nullptr) {
        ReleaseMatchFinder(*f.state);
        platform::Free(f.state);
      }
      if (f.results != nullptr) platform::Free(f.results);
    }
    delete[] finder_;
    finder_ = nullptr;
  }
  count_ = 0;
  if (input_ != nullptr) platform::Free(input_);
  if (owner_ != nullptr) platform::Free(owner_);
  input_ = nullptr;
  owner_ = nullptr;
}

// Reads into the ring while there is room for a block (or to the end of the
// input), and makes the bytes available to the finders.
bool ParallelFinder::ReadMore() {
  if (ended_ || failed_) return !failed_;
  const std::uint64_t limit = released_.load(std::memory_order_relaxed) + kInputRing;
  const std::uint64_t before = read_;
  while (!ended_ && limit - read_ >= kReadBlock) {
    const std::uint32_t at = static_cast<std::uint32_t>(read_ & (kInputRing - 1));
    // A short read leaves the next one anywhere in the ring: no read may
    // run past its end.
    const std::uint32_t want = kInputRing - at < kReadBlock ? kInputRing - at : kReadBlock;
    const std::int64_t got = source_->Read(input_ + at, want);
    if (got < 0 || got > want) {
      failed_ = true;
      break;
    }
    if (got == 0) {
      ended_ = true;
    } else {
      *crc_ = Crc16(*crc_, input_ + at, static_cast<std::size_t>(got));
      read_ += static_cast<std::uint64_t>(got);
    }
  }
  if (read_ == before && !ended_) return !failed_;
  available_.store(read_, std::memory_order_release);
  if (ended_) input_ended_.store(true, std::memory_order_release);
  input_word_.Wake();
  if (parse_) parser_word_.Wake();
  return !failed_;
}

// Buckets are dealt out largest first, each to the finder with the least
// work so far for its share, by their counts in the first ringful of input
// weighted by their trees' depth (on text at seven finders the slowest then
// takes 1.06 of the mean time, against 1.17 by the counts alone); the
// buckets it lacks go round in turn. Balance decides the speed: the
// slowest finder holds up the coder. The calling thread's own finder works
// only while the coder would wait, so its share is smaller, and none when
// the input looks like it will hardly match (then the coder alone is slower
// than the finders: nearly every byte is a literal to code).
void ParallelFinder::ShareBuckets() {
  std::vector<std::uint32_t> count(HASH_HEAD_COUNT, 0);
  std::vector<std::uint32_t> last_seen(HASH_HEAD_COUNT, 0);
  std::vector<std::uint32_t> in_runs(HASH_HEAD_COUNT, 0);  // positions inside a run of one byte
  const std::uint64_t n = read_ < kInputRing ? read_ : kInputRing;
  std::uint64_t recurring = 0;  // positions whose bucket came up in the window before
  for (std::uint64_t j = 0; j + 2 < n; ++j) {
    const unsigned h = input_[j] + 256u * ((input_[j + 1] ^ input_[j + 2]) & 0x7Fu);
    if (count[h] != 0 && j - last_seen[h] < WINDOW_SIZE) ++recurring;
    ++count[h];
    if (input_[j] == input_[j + 1] && input_[j + 1] == input_[j + 2]) ++in_runs[h];
    last_seen[h] = static_cast<std::uint32_t>(j);
  }
  const unsigned threads = count_ - 1;  // Start made at least one
  if (threads == 0) return;
  // Measured on text and binaries: beside three finder threads the coder's
  // waits take about 0.8 of a finder's work (the run takes 0.9 of the time);
  // beside seven, any share slowed it down. Text recurs at about 0.9,
  // binaries 0.7, random bytes 0.12 (one bucket in eight is filled in a
  // window's length).
  const double recurring_share = n > 2 ? static_cast<double>(recurring) / static_cast<double>(n - 2) : 0;
  const double most = threads <= kMostFindersBesideOwnShare ? 0.8 : 0;
  double own = (recurring_share - 0.3) / 0.5;
  own = own <= 0 ? 0 : own >= 1 ? most : own * most;
  double capacity[kMaxFinders + 1];
  for (unsigned t = 0; t < threads; ++t) capacity[t] = 1;
  capacity[threads] = own;
  own_active_ = own > 0;
  std::vector<std::uint16_t> order;
  order.reserve(HASH_HEAD_COUNT);
  for (unsigned h = 0; h < HASH_HEAD_COUNT; ++h) {
    if (count[h] != 0) {
      order.push_back(static_cast<std::uint16_t>(h));
    } else {
      owner_[h] = static_cast<std::uint8_t>(h % threads);
    }
  }
  // A bucket's work: its positions, each costing more the more nodes its
  // tree holds (about its count in a window's length), as a walk is longer.
  std::vector<double> work(HASH_HEAD_COUNT, 0);
  for (const std::uint16_t h : order) {
    const double in_window = static_cast<double>(count[h]) * WINDOW_SIZE / static_cast<double>(n);
    work[h] = count[h] * (1 + std::log2(1 + in_window));
  }
  // When one bucket holds so much of the work that its finder alone would
  // take about as long as the whole input on one thread, the finders cannot
  // pay: the owner of that bucket files every position of it, where the
  // one-thread coder slides over the inside of each match (on zeros, 8
  // threads took 1.2 times as long as one). For this, a position inside a
  // run of one byte costs one step, not a walk (it takes the place of an
  // equal key), or else data with zeros between its blocks would seem bound
  // by them. 64 KiB blocks of text and binaries with zeros between, at 8
  // threads against one: half zeros (the largest bucket holds 0.43 of the
  // work so counted) 1.78 times as fast, 85 % (0.77) 1.25 times, 90 % (0.84)
  // 0.97-1.08 times, 95 % (0.93) 0.90-0.95 times. Text, binaries and random
  // bytes leave that bucket a twentieth to a tenth.
  double total = 0, top = 0;
  for (const std::uint16_t h : order) {
    const double cost = work[h] * (count[h] - in_runs[h]) / count[h] + in_runs[h];
    total += cost;
    top = cost > top ? cost : top;
  }
  alone_ = !ended_ && total < kLeastGain * top;
  std::sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return work[a] != work[b] ? work[a] > work[b] : a < b;
  });
  double load[kMaxFinders + 1] = {};
  for (const std::uint16_t h : order) {
    unsigned least = 0;
    double best = (load[0] + work[h]) / capacity[0];
    for (unsigned t = 1; t < count_; ++t) {
      if (capacity[t] <= 0) continue;
      const double after = (load[t] + work[h]) / capacity[t];
      if (after < best) {
        best = after;
        least = t;
      }
    }
    owner_[h] = static_cast<std::uint8_t>(least);
    load[least] += work[h];
  }
  for (unsigned h = 0; h < HASH_HEAD_COUNT; ++h) {
    finder_[owner_[h]].mine[h / 64] |= std::uint64_t{1} << (h % 64);
  }
}

bool ParallelFinder::Begin(Source& source, std::uint16_t* crc) {
  source_ = &source;
  crc_ = crc;
  // The first ringful decides the shares, so it is read whole before they are.
  const bool ok = ReadMore();
  // (The parser owns every bucket and reads none of the shares.)
  if (ok && !parse_) ShareBuckets();
  if (alone_) {
    // The finder threads end without a step; the calling thread codes alone.
    stop_.store(true, std::memory_order_release);
    go_.store(true, std::memory_order_release);
    input_word_.Wake();
    return true;
  }
  if (ok) {
    Finder& own = finder_[count_ - 1];
    if (own_active_) {
      StartSlide(own, read_);
    } else {
      own.done.store(~std::uint64_t{0}, std::memory_order_relaxed);  // never waited for
    }
  }
  if (!ok) stop_.store(true, std::memory_order_release);
  go_.store(true, std::memory_order_release);
  input_word_.Wake();
  return ok;
}

std::uint64_t ParallelFinder::WaitFor(std::uint64_t j) {
  if (j < known_) return known_;
  Finder& own = finder_[count_ - 1];
  unsigned spins = 0;
  for (;;) {
    if (failed_) return j;
    if (ended_ && j >= read_) return j;
    known_ = Known();
    if (j < known_) return known_;
    // The finders wait for input or for room: give them both.
    if (!ReadMore()) {
      stop_.store(true, std::memory_order_release);
      return j;
    }
    // Rather than wait, take steps of this thread's own finder.
    const std::uint64_t limit = own_active_ ? Limit(read_, ended_) : 0;
    if (own.next < limit) {
      Advance(own, limit, read_);
      spins = 0;
      continue;
    }
    if (spins < kCoderSpins) {
      ++spins;
      SpinPause();
      continue;
    }
    // The finder that is last past j wakes the coder (see Advance).
    coder_wants_.store(j, std::memory_order_relaxed);
    coder_word_.SleepUnless([&] { return Known() > j; });
  }
}

std::uint64_t ParallelFinder::Known() const {
  if (parse_) return finder_[0].done.load(std::memory_order_acquire);
  std::uint64_t least = ~std::uint64_t{0};
  for (unsigned t = 0; t < count_; ++t) {
    const std::uint64_t d = finder_[t].done.load(std::memory_order_acquire);
    if (d < least) least = d;
  }
  return least;
}

std::uint64_t ParallelFinder::Limit(std::uint64_t available, bool ended) const {
  // Positions whose 60 key bytes are read (or all, once the input has
  // ended), and no further than the coder's ring of results lets.
  std::uint64_t limit;
  if (ended) {
    limit = available;
  } else {
    limit = available >= MAX_MATCH ? available - (MAX_MATCH - 1) : 0;
  }
  const std::uint64_t room = released_.load(std::memory_order_acquire) + kResultRing;
  return limit < room ? limit : room;
}

// The same start as the single coder's: the fixed content, a zeroed mirror,
// up to 60 input bytes at the first coded position, the blanks before it;
// then the first position.
void ParallelFinder::StartSlide(Finder& f, std::uint64_t available) {
  CodecState& st = *f.state;
  PrefillWindow(st.window);
  for (int i = 0; i < MIRROR_LENGTH + WINDOW_PAD; ++i) st.window[WINDOW_SIZE + i] = 0;
  // Begin filled the ring (or read all of a shorter input) before the go.
  const int count = available < MAX_MATCH ? static_cast<int>(available) : MAX_MATCH;
  for (int i = 0; i < count; ++i) st.window[WINDOW_START + i] = input_[i];
  for (int p = WINDOW_START - 1; p >= WINDOW_START - MAX_MATCH; --p) {
    if (f.Owns(BucketOf(st.window, p))) InsertPosition(st, p);
  }
  f.current = WINDOW_START - 1;
  f.fill = -1;  // the first step files WINDOW_START without a delete
  f.next = 0;
  // The blanks went in backwards: the neighbour of the last one says nothing
  // about the first coded position.
  st.near_node = LINK_NIL;
}

void ParallelFinder::Advance(Finder& f, std::uint64_t limit, std::uint64_t available) {
  CodecState& st = *f.state;
  const std::uint8_t* const input = input_;
  std::uint8_t* const results = f.results;
  // (In locals for the run, so that the stores of the results cannot be
  // taken to change them.)
  std::uint64_t source_start = f.source_start;
  std::uint64_t source_until = f.source_until;
  int source_length = f.source_length;
  int source_distance = f.source_distance;
  bool source_above = f.source_above;
  auto find = [&](std::uint64_t j, int p) {
    if (!f.Owns(BucketOf(st.window, p))) {
      // Another finder files p: the neighbour of this finder's last insert
      // says nothing about p + 1.
      st.near_node = LINK_NIL;
      return;
    }
    if (j < source_until) {
      const int k = static_cast<int>(j - source_start);
      InsertNearAndMatch(st, p, (p - source_distance) & (WINDOW_SIZE - 1), source_above,
                         source_length - k - 1);
    } else {
      InsertNearAndMatch(st, p, -1, false, 0);
    }
    const int len = st.best_length;
    std::uint8_t* const e = results + (j & (kResultRing - 1)) * kResultBytes;
    e[0] = static_cast<std::uint8_t>(len);
    if (len == 0) return;
    e[1] = static_cast<std::uint8_t>(st.best_back_offset);
    e[2] = static_cast<std::uint8_t>(st.best_back_offset >> 8);
    // The byte after the match orders the two keys, the same way for every
    // position inside it; not across the end of the window, where the keys
    // are read from the mirror.
    const int distance = st.best_back_offset + 1;
    const int source = (p - distance) & (WINDOW_SIZE - 1);
    if (len < MAX_MATCH && p + len < WINDOW_SIZE && source + len < WINDOW_SIZE) {
      source_start = j;
      source_until = j + static_cast<std::uint64_t>(len) - 2;
      source_length = len;
      source_distance = distance;
      source_above = st.window[source + len] > st.window[p + len];
    } else {
      source_until = 0;
    }
  };
  std::uint64_t j = f.next;
  int current = f.current;
  int fill = f.fill;
  if (j == 0 && j < limit) {
    // The first position comes with no step of the slide.
    current = WINDOW_START;
    fill = 0;
    find(0, WINDOW_START);
    j = 1;
  }
  const std::uint64_t stop_at = limit - j > 4096 ? j + 4096 : limit;
  for (; j < stop_at; ++j) {
    // One step of the slide: the oldest position leaves its tree and takes
    // the input byte 59 after the new current position, if any. (Only this
    // finder's positions are ever linked in its arrays.)
    if (st.node[fill].parent_link != LINK_NIL) DeletePosition(st, fill);
    const std::uint64_t next = j + (MAX_MATCH - 1);
    if (next < available) {
      const std::uint8_t b = input[next & (kInputRing - 1)];
      st.window[fill] = b;
      if (fill < MIRROR_LENGTH) st.window[WINDOW_SIZE + fill] = b;
    }
    fill = (fill + 1) & (WINDOW_SIZE - 1);
    current = (current + 1) & (WINDOW_SIZE - 1);
    find(j, current);
  }
  f.source_start = source_start;
  f.source_until = source_until;
  f.source_length = source_length;
  f.source_distance = source_distance;
  f.source_above = source_above;
  f.next = j;
  f.current = current;
  f.fill = fill;
  Publish(f, j);
}

void ParallelFinder::Publish(Finder& f, std::uint64_t j) {
  const std::uint64_t before = f.done.load(std::memory_order_relaxed);
  f.done.store(j, std::memory_order_release);
  // Wake the coder when it sleeps for a position that these results pass
  // and every other finder's have passed too. (When two finders pass it at
  // once, the fences make the later of the two see the other's results.)
  if (coder_word_.Sleepers()) {
    const std::uint64_t wanted = coder_wants_.load(std::memory_order_relaxed);
    if (before <= wanted && wanted < j && Known() > wanted) coder_word_.WakeAll();
  }
}

// One finder thread: the whole slide, with only the operations of its buckets.
void ParallelFinder::Run(Finder& f) {
  unsigned spins = 0;
  auto wait = [&](auto ready) {
    if (spins < kFinderSpins) {
      ++spins;
      SpinPause();
    } else {
      input_word_.SleepUnless(ready);
    }
  };
  while (!go_.load(std::memory_order_acquire)) {
    if (stop_.load(std::memory_order_acquire)) return;
    wait([this] { return go_.load(std::memory_order_acquire) || stop_.load(std::memory_order_acquire); });
  }
  if (stop_.load(std::memory_order_acquire)) return;
  if (parse_) {
    ParseAll(f);
    return;
  }
  bool ended = input_ended_.load(std::memory_order_acquire);
  std::uint64_t available = available_.load(std::memory_order_acquire);
  StartSlide(f, available);
  for (;;) {
    const std::uint64_t limit = Limit(available, ended);
    if (f.next >= limit) {
      if (ended && f.next >= available) return;
      if (stop_.load(std::memory_order_acquire)) return;
      wait([&] {
        return available_.load(std::memory_order_acquire) != available ||
               input_ended_.load(std::memory_order_acquire) || stop_.load(std::memory_order_acquire);
      });
      ended = input_ended_.load(std::memory_order_acquire);
      available = available_.load(std::memory_order_acquire);
      continue;
    }
    spins = 0;
    Advance(f, limit, available);
  }
}

// The input ring as the parser reads it: the bytes the coder has read, as
// they come; nothing more once the input has ended or the finders stop.
// (The ring keeps every byte from the coder's released position on, and the
// parser reads ahead of the items it has published, so of what the coder has
// not released.)
class ParallelFinder::RingSource final : public Source {
 public:
  explicit RingSource(ParallelFinder& pf) : pf_(pf) {}

  std::int64_t Read(std::uint8_t* buffer, std::uint32_t n) override {
    unsigned spins = 0;
    for (;;) {
      const bool ended = pf_.input_ended_.load(std::memory_order_acquire);
      const std::uint64_t available = pf_.available_.load(std::memory_order_acquire);
      if (available > at_) {
        std::uint64_t take = available - at_ < n ? available - at_ : n;
        const std::uint32_t from = static_cast<std::uint32_t>(at_ & (kInputRing - 1));
        if (take > kInputRing - from) take = kInputRing - from;
        std::memcpy(buffer, pf_.input_ + from, static_cast<std::size_t>(take));
        at_ += take;
        return static_cast<std::int64_t>(take);
      }
      if (ended || pf_.stop_.load(std::memory_order_acquire)) return 0;
      if (spins < kFinderSpins) {
        ++spins;
        SpinPause();
      } else {
        pf_.parser_word_.SleepUnless([&] {
          return pf_.available_.load(std::memory_order_acquire) > at_ ||
                 pf_.input_ended_.load(std::memory_order_acquire) ||
                 pf_.stop_.load(std::memory_order_acquire);
        });
      }
    }
  }

 private:
  ParallelFinder& pf_;
  std::uint64_t at_ = 0;
};

// The loop of the one-thread coder (CompressEntry) on the finder's own
// state, the same searches and slides; where it would code an item, it
// writes the item's match at its first position, and every 4,096 positions
// it publishes the items so far. A position's match is written only once
// the coder has released the ringful before it.
void ParallelFinder::ParseAll(Finder& f) {
  CodecState& st = *f.state;
  RingSource ring(*this);
  st.source = &ring;
  st.sink = nullptr;
  StartCodec(st, /*compressing=*/true);
  StartWindow(st);
  int current = WINDOW_START;
  int fill = 0;
  std::uint8_t* const results = f.results;
  std::uint64_t j = 0;
  std::uint64_t published = 0;
  unsigned spins = 0;
  while (st.lookahead_count > 0) {
    if (j >= released_.load(std::memory_order_acquire) + kResultRing) {
      // No room: the coder has the items up to here, and makes room as it
      // codes them.
      if (published != j) {
        Publish(f, j);
        published = j;
      }
      if (stop_.load(std::memory_order_acquire)) return;
      if (spins < kFinderSpins) {
        ++spins;
        SpinPause();
      } else {
        parser_word_.SleepUnless([&] {
          return j < released_.load(std::memory_order_acquire) + kResultRing ||
                 stop_.load(std::memory_order_acquire);
        });
      }
      continue;
    }
    spins = 0;
    int len = st.best_length;
    if (len > st.lookahead_count) len = st.lookahead_count;
    std::uint8_t* const e = results + (j & (kResultRing - 1)) * kResultBytes;
    if (len <= MATCH_THRESHOLD) {
      e[0] = 0;
      len = 1;
      SlideByOne(st, &current, &fill);
      InsertAndMatch(st, current);
    } else {
      e[0] = static_cast<std::uint8_t>(len);
      e[1] = static_cast<std::uint8_t>(st.best_back_offset);
      e[2] = static_cast<std::uint8_t>(st.best_back_offset >> 8);
      SlideOverMatch(st, len, &current, &fill);
    }
    j += static_cast<std::uint64_t>(len);
    if (j - published >= 4096) {
      Publish(f, j);
      published = j;
      if (stop_.load(std::memory_order_acquire)) return;
    }
  }
  Publish(f, j);
}

}  // namespace kestrun::codec
