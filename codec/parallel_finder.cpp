// The threaded match finder (see parallel_finder.h).
#include "codec/parallel_finder.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "codec/codec_internal.h"
#include "platform/platform.h"

namespace kestrun::codec {

void Backoff::Pause() {
  if (spins_ < 64) {
    ++spins_;
    for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    }
    return;
  }
  std::this_thread::yield();
}

namespace {

constexpr std::uint32_t kReadBlock = 1u << 16;

}  // namespace

bool ParallelFinder::Start(unsigned finders) {
  if (finders < 1 || finders > kMaxFinders) return false;
  input_ = static_cast<std::uint8_t*>(platform::Allocate(kInputRing));
  owner_ = static_cast<std::uint8_t*>(platform::Allocate(HASH_HEAD_COUNT));
  finder_ = new (std::nothrow) Finder[finders];
  if (input_ == nullptr || owner_ == nullptr || finder_ == nullptr) {
    Stop();
    return false;
  }
  for (unsigned i = 0; i < finders; ++i) {
    Finder& f = finder_[i];
    f.shared = this;
    f.index = i;
    f.state = static_cast<CodecState*>(platform::Allocate(sizeof(CodecState)));
    f.results = static_cast<PackedMatch*>(platform::Allocate(kResultRing * sizeof(PackedMatch)));
    if (f.state == nullptr || f.results == nullptr) {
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
  count_ = finders;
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
  while (!ended_ && limit - read_ >= kReadBlock) {
    const std::uint32_t at = static_cast<std::uint32_t>(read_ & (kInputRing - 1));
    // Blocks never straddle the end of the ring: its size is a multiple of theirs.
    const std::int64_t got = source_->Read(input_ + at, kReadBlock);
    if (got < 0 || got > kReadBlock) {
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
  available_.store(read_, std::memory_order_release);
  if (ended_) input_ended_.store(true, std::memory_order_release);
  return !failed_;
}

// Buckets are dealt out largest first, each to the finder with the least
// work so far, by their counts in the first block of input; the buckets it
// lacks go round in turn. Balance decides the speed: the slowest finder
// holds up the coder.
void ParallelFinder::ShareBuckets() {
  std::vector<std::uint32_t> count(HASH_HEAD_COUNT, 0);
  const std::uint64_t n = read_ < kInputRing ? read_ : kInputRing;
  for (std::uint64_t j = 0; j + 2 < n; ++j) {
    ++count[input_[j] + 256u * ((input_[j + 1] ^ input_[j + 2]) & 0x7Fu)];
  }
  std::vector<std::uint16_t> order;
  order.reserve(HASH_HEAD_COUNT);
  for (unsigned h = 0; h < HASH_HEAD_COUNT; ++h) {
    if (count[h] != 0) {
      order.push_back(static_cast<std::uint16_t>(h));
    } else {
      owner_[h] = static_cast<std::uint8_t>(h % count_);
    }
  }
  std::sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return count[a] != count[b] ? count[a] > count[b] : a < b;
  });
  std::uint64_t load[kMaxFinders] = {};
  for (const std::uint16_t h : order) {
    unsigned least = 0;
    for (unsigned t = 1; t < count_; ++t) {
      if (load[t] < load[least]) least = t;
    }
    owner_[h] = static_cast<std::uint8_t>(least);
    load[least] += count[h];
  }
}

bool ParallelFinder::Begin(Source& source, std::uint16_t* crc) {
  source_ = &source;
  crc_ = crc;
  // The first ringful decides the shares, so it is read whole before they are.
  const bool ok = ReadMore();
  if (ok) ShareBuckets();
  go_.store(true, std::memory_order_release);
  if (!ok) stop_.store(true, std::memory_order_release);
  return ok;
}

std::uint64_t ParallelFinder::WaitFor(std::uint64_t j) {
  if (j < known_) return known_;
  Backoff backoff;
  for (;;) {
    if (failed_) return j;
    if (ended_ && j >= read_) return j;
    std::uint64_t least = ~std::uint64_t{0};
    for (unsigned t = 0; t < count_; ++t) {
      const std::uint64_t d = finder_[t].done.load(std::memory_order_acquire);
      if (d < least) least = d;
    }
    known_ = least;
    if (j < known_) return known_;
    // The finders wait for input or for room: give them both.
    if (!ReadMore()) {
      stop_.store(true, std::memory_order_release);
      return j;
    }
    backoff.Pause();
  }
}

// One finder: the whole slide, with only the operations of its buckets.
void ParallelFinder::Run(Finder& f) {
  Backoff backoff;
  while (!go_.load(std::memory_order_acquire)) {
    if (stop_.load(std::memory_order_acquire)) return;
    backoff.Pause();
  }
  if (stop_.load(std::memory_order_acquire)) return;
  CodecState& st = *f.state;
  const std::uint8_t me = static_cast<std::uint8_t>(f.index);
  // The buckets this finder owns, one bit each: 4 KiB, which stays in the
  // nearest cache, where the table of owners would not.
  std::uint64_t mine[HASH_HEAD_COUNT / 64] = {};
  for (unsigned h = 0; h < HASH_HEAD_COUNT; ++h) {
    if (owner_[h] == me) mine[h / 64] |= std::uint64_t{1} << (h % 64);
  }
  auto owned = [&mine](unsigned h) { return (mine[h / 64] >> (h % 64) & 1u) != 0; };
  const std::uint8_t* const input = input_;
  PackedMatch* const results = f.results;

  // The same start as the single coder's: the fixed content, a zeroed
  // mirror, up to 60 input bytes at the first coded position.
  PrefillWindow(st.window);
  for (int i = 0; i < MIRROR_LENGTH + WINDOW_PAD; ++i) st.window[WINDOW_SIZE + i] = 0;
  std::uint64_t available = available_.load(std::memory_order_acquire);
  bool ended = input_ended_.load(std::memory_order_acquire);
  if (ended) available = available_.load(std::memory_order_acquire);
  // Begin filled the ring (or read all of a shorter input) before the go.
  const int count = available < MAX_MATCH ? static_cast<int>(available) : MAX_MATCH;
  for (int i = 0; i < count; ++i) st.window[WINDOW_START + i] = input[i];

  for (int p = WINDOW_START - 1; p >= WINDOW_START - MAX_MATCH; --p) {
    if (owned(BucketOf(st.window, p))) InsertPosition(st, p);
  }
  // The last match this finder found, for the positions inside it: each
  // repeats the one the match copies from, moved on, and that position is
  // likely its neighbour in the tree (so it is placed without a walk).
  std::uint64_t source_start = 0;
  std::uint64_t source_until = 0;  // positions source_start + 1 .. source_until - 1
  int source_length = 0;
  int source_distance = 0;
  bool source_above = false;
  auto find = [&](std::uint64_t j, int p) {
    if (!owned(BucketOf(st.window, p))) {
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
    if (len == 0) {
      results[j & (kResultRing - 1)] = 0;
      return;
    }
    results[j & (kResultRing - 1)] =
        static_cast<PackedMatch>(len) << 12 | static_cast<PackedMatch>(st.best_back_offset);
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
  // The blanks went in backwards: the neighbour of the last one says nothing
  // about the first coded position.
  st.near_node = LINK_NIL;
  find(0, WINDOW_START);
  int current = WINDOW_START;
  int fill = 0;
  std::uint64_t j = 1;
  for (;;) {
    // How far this round may go: positions whose 60 key bytes are read (or
    // all, once the input has ended), and no further than the coder's ring
    // of results lets.
    std::uint64_t limit;
    if (ended) {
      limit = available;
    } else {
      limit = available >= MAX_MATCH ? available - (MAX_MATCH - 1) : 0;
    }
    const std::uint64_t room = released_.load(std::memory_order_acquire) + kResultRing;
    if (limit > room) limit = room;
    if (j >= limit) {
      f.done.store(j, std::memory_order_release);
      if (ended && j >= available) return;
      if (stop_.load(std::memory_order_acquire)) return;
      backoff.Pause();
      available = available_.load(std::memory_order_acquire);
      ended = input_ended_.load(std::memory_order_acquire);
      if (ended) available = available_.load(std::memory_order_acquire);
      continue;
    }
    backoff.Reset();
    const std::uint64_t stop_at = limit - j > 4096 ? j + 4096 : limit;
    for (; j < stop_at; ++j) {
      // One step of the slide: the oldest position leaves its tree and
      // takes the input byte 59 after the new current position, if any.
      // (Only this finder's positions are ever linked in its arrays.)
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
    f.done.store(j, std::memory_order_release);
  }
}

}  // namespace kestrun::codec
