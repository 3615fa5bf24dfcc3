// Sliding dictionary and match finder.
//
// Window positions are filed in 32,768 buckets by their first three bytes;
// each bucket is an unbalanced binary tree ordered by the 59 bytes after the
// position. Inserting a position walks its bucket from the root, and the
// nodes on that walk are the match candidates. Which candidate wins among
// equal lengths (the nearest) and the exact shape of every tree decide which
// back offsets the stream carries, so the trees are kept exactly as the
// insert and delete steps below build them; a hash chain or a balanced tree
// would code different (equally valid, but not identical) streams.
//
// LINK_NIL is the index of a spare last element in every link array, so
// "the parent of that child" can be written without testing the child.
#include <cstring>

#include "codec/codec_internal.h"
#include "platform/platform.h"

namespace kestrun::codec {

void PrefillWindow(std::uint8_t* window) {
  int p = 0;
  for (int v = 0; v < 256; ++v) {
    for (int k = 0; k < 13; ++k) window[p++] = static_cast<std::uint8_t>(v);
  }
  for (int v = 0; v < 256; ++v) window[p++] = static_cast<std::uint8_t>(v);
  for (int v = 255; v >= 0; --v) window[p++] = static_cast<std::uint8_t>(v);
  std::memset(window + p, 0, 128);
  std::memset(window + p + 128, 0x20, 128);
}

void StartWindow(CodecState& st) {
  PrefillWindow(st.window);
  // The mirror holds whatever a short input leaves unwritten; start it from
  // zeros so that the same input always codes to the same stream.
  // The padding after it only ever fills the tail of a word-wide key
  // comparison; zeroing it keeps even those bits defined.
  for (int i = 0; i < MIRROR_LENGTH + WINDOW_PAD; ++i) st.window[WINDOW_SIZE + i] = 0;
  int count = 0;
  while (count < MAX_MATCH) {
    const int b = NextInputByte(st);
    if (b == END) break;
    st.window[WINDOW_START + count++] = static_cast<std::uint8_t>(b);
  }
  st.lookahead_count = count;
  for (int p = WINDOW_START - 1; p >= WINDOW_START - MAX_MATCH; --p) InsertPosition(st, p);
  InsertAndMatch(st, WINDOW_START);
}

bool InitMatchFinder(CodecState& state) {
  state.hash_heads = static_cast<std::uint16_t*>(
      platform::Allocate(HASH_HEAD_COUNT * sizeof(std::uint16_t)));
  if (state.hash_heads == nullptr) return false;
  for (int h = 0; h < HASH_HEAD_COUNT; ++h) state.hash_heads[h] = LINK_NIL;
  for (int p = 0; p < WINDOW_SIZE; ++p) state.node[p].parent_link = LINK_NIL;
  state.repeat_distance = 0;
  state.near_node = LINK_NIL;
  return true;
}

void ReleaseMatchFinder(CodecState& state) {
  if (state.hash_heads != nullptr) {
    platform::Free(state.hash_heads);
    state.hash_heads = nullptr;
  }
}

namespace {

// The link that holds s, its bucket's head or its parent's link to it, now
// holds q (or LINK_NIL), which takes s's parent as its own.
inline void TakePlace(CodecState& st, unsigned s, unsigned q) {
  const unsigned u = st.node[s].parent_link;
  st.node[q].parent_link = static_cast<std::uint16_t>(u);
  if (u == LINK_ROOT) {
    st.node[q].root_bucket = st.node[s].root_bucket;
    st.hash_heads[st.node[s].root_bucket] = static_cast<std::uint16_t>(q);
  } else if (st.node[u].greater_child == s) {
    st.node[u].greater_child = static_cast<std::uint16_t>(q);
  } else {
    st.node[u].lesser_child = static_cast<std::uint16_t>(q);
  }
}

// p takes its place in key order between lo and hi (either
// may be LINK_NIL, whose element takes the write).
inline void LinkInOrder(CodecState& st, unsigned p, unsigned lo, unsigned hi) {
  st.order[p].key_before = static_cast<std::uint16_t>(lo);
  st.order[p].key_after = static_cast<std::uint16_t>(hi);
  st.order[lo].key_after = static_cast<std::uint16_t>(p);
  st.order[hi].key_before = static_cast<std::uint16_t>(p);
}

// p, a new leaf, hangs from `parent` at its empty link `slot`, between its
// neighbours in key order lo and hi; parent, one of the two, shares `agree`
// key bytes with it and is the greater when parent_above, which the insert of
// the next position goes by.
inline void LinkLeaf(CodecState& st, int p, unsigned parent, std::uint16_t* slot, unsigned lo,
                     unsigned hi, int agree, bool parent_above) {
  st.node[p].lesser_child = LINK_NIL;
  st.node[p].greater_child = LINK_NIL;
  *slot = static_cast<std::uint16_t>(p);
  st.node[p].parent_link = static_cast<std::uint16_t>(parent);
  LinkInOrder(st, static_cast<unsigned>(p), lo, hi);
  st.near_node = static_cast<std::uint16_t>(parent);
  st.near_agree = agree;
  st.near_above = parent_above;
}

// q leaves the tree for good; p, whose key equals q's, takes its place (and
// so has q's neighbours, of which the record names none).
void ReplaceNode(CodecState& st, int q, int p) {
  st.near_node = LINK_NIL;
  st.node[p].lesser_child = st.node[q].lesser_child;
  st.node[st.node[q].lesser_child].parent_link = static_cast<std::uint16_t>(p);
  st.node[p].greater_child = st.node[q].greater_child;
  st.node[st.node[q].greater_child].parent_link = static_cast<std::uint16_t>(p);
  LinkInOrder(st, static_cast<unsigned>(p), st.order[q].key_before, st.order[q].key_after);
  TakePlace(st, static_cast<unsigned>(q), static_cast<unsigned>(p));
  st.node[q].parent_link = LINK_NIL;
}

inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Two key words loaded from memory, compared in key order (first byte most
// significant): the position of their first differing byte (x != y), and
// whether x is the greater.
inline int FirstDifference(std::uint64_t x, std::uint64_t y) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_ctzll(x ^ y) >> 3;
#else
  return __builtin_clzll(x ^ y) >> 3;
#endif
}

inline bool WordGreater(std::uint64_t x, std::uint64_t y) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(x) > __builtin_bswap64(y);
#else
  return x > y;
#endif
}

// Number of equal bytes (0..59) in the keys of q and p after their first
// byte, given that the first `start` of them are already known to be equal.
// Below 59, *q_above tells whether q's key is the greater. Compares eight
// bytes per step (the mirror means a key never wraps); the order comes from
// the same two words, read as big-endian numbers, with no further load.
inline int KeyAgreement(const std::uint8_t* window, int q, int p, int start, bool* q_above) {
  const std::uint8_t* a = window + q + 1;
  const std::uint8_t* b = window + p + 1;
  for (int k = start; k < MAX_MATCH - 1; k += 8) {
    const std::uint64_t x = Load64(a + k);
    const std::uint64_t y = Load64(b + k);
    if (x != y) {
      k += FirstDifference(x, y);
      if (k >= MAX_MATCH - 1) break;
      *q_above = WordGreater(x, y);
      return k;
    }
  }
  return MAX_MATCH - 1;
}

// True when the 60-byte keys of q and p are equal.
inline bool KeysEqual(const std::uint8_t* window, int q, int p) {
  const std::uint8_t* a = window + q;
  const std::uint8_t* b = window + p;
  for (int k = 0; k < 56; k += 8) {
    if (Load64(a + k) != Load64(b + k)) return false;
  }
  return Load64(a + MAX_MATCH - 8) == Load64(b + MAX_MATCH - 8);
}

// The walk of an insert from q, the root of p's bucket (not empty), with no
// repeat distance pending; with `track`, it keeps the best candidate.
//
// The tree is ordered by key, so every node below the walk's nearest lesser
// and greater ancestors agrees with p in at least as many leading bytes as the
// weaker of the two; the comparison starts there. Keys of the positions in the
// trees never change while they are linked (a position leaves its tree before
// its byte is overwritten), which keeps that bound exact.
template <bool track>
inline void WalkFrom(CodecState& st, int p, unsigned q) {
  int best_len = 0;
  int best_dist = 0;
  int agree_lesser = 0;   // with the nearest ancestor whose key is below p's
  int agree_greater = 0;  // with the nearest ancestor whose key is above p's
  const std::uint8_t* w = st.window;
  const std::uint8_t* key = w + p + 1;
  // The first word of the node to compare next, loaded at offset qoff (at
  // or below the agreement known for it, so comparing from there is exact).
  // While a node is compared, the words of both its children are already
  // on their way: the walk waits on one load per step instead of two.
  int qoff = 0;
  std::uint64_t qword = Load64(w + q + 1);
  for (;;) {
    const TreeNode n = st.node[q];
    const int known = agree_lesser < agree_greater ? agree_lesser : agree_greater;
    const std::uint64_t lesser_word = Load64(w + n.lesser_child + 1 + known);
    const std::uint64_t greater_word = Load64(w + n.greater_child + 1 + known);
    bool q_above = false;
    int k;
    const std::uint64_t pword = Load64(key + qoff);
    if (qword != pword) {
      k = qoff + FirstDifference(qword, pword);
      if (k >= MAX_MATCH - 1) {
        k = MAX_MATCH - 1;
      } else {
        q_above = WordGreater(qword, pword);
      }
    } else {
      k = KeyAgreement(w, static_cast<int>(q), p, qoff + 8, &q_above);
    }
    if (k == MAX_MATCH - 1) {
      best_len = MAX_MATCH;
      best_dist = (p - static_cast<int>(q)) & (WINDOW_SIZE - 1);
      st.repeat_distance = best_dist;
      ReplaceNode(st, static_cast<int>(q), p);
      break;
    }
    if (track) {
      const int len = 1 + k;
      if (len > MATCH_THRESHOLD && len >= best_len) {
        const int dist = (p - static_cast<int>(q)) & (WINDOW_SIZE - 1);
        if (len > best_len || dist < best_dist) {
          best_len = len;
          best_dist = dist;
        }
      }
    }
    // The direction is data-dependent and unpredictable: select, don't branch.
    const unsigned next = q_above ? n.lesser_child : n.greater_child;
    agree_greater = q_above ? k : agree_greater;
    agree_lesser = q_above ? agree_lesser : k;
    if (next == LINK_NIL) {
      // The node p hangs from is one of its two neighbours in key order;
      // the other is that node's neighbour on the same side.
      LinkLeaf(st, p, q, q_above ? &st.node[q].lesser_child : &st.node[q].greater_child,
               q_above ? st.order[q].key_before : q, q_above ? q : st.order[q].key_after, k,
               q_above);
      break;
    }
    qword = q_above ? lesser_word : greater_word;
    qoff = known;
    q = next;
  }
  if (track) {
    st.best_length = best_len;
    st.best_back_offset = best_dist - 1;
  }
}

template <bool track>
void Insert(CodecState& st, int p) {
  // Keys in the trees are unique and ordered, so when some linked node has
  // p's very key, the walk is bound to end at that node and replace it, and
  // every other node it meets offers fewer than 60 bytes: the outcome is
  // known without walking. Repeated data finds such a node at the distance
  // of the previous one.
  if (st.repeat_distance != 0) {
    const int q = (p - st.repeat_distance) & (WINDOW_SIZE - 1);
    if (st.node[q].parent_link != LINK_NIL && KeysEqual(st.window, q, p)) {
      ReplaceNode(st, q, p);
      if (track) {
        st.best_length = MAX_MATCH;
        st.best_back_offset = st.repeat_distance - 1;
      }
      return;
    }
    st.repeat_distance = 0;
  }
  const unsigned h = BucketOf(st.window, p);
  const unsigned q = st.hash_heads[h];
  if (q == LINK_NIL) {
    MakeBucketRoot(st, p, h);
    if (track) {
      st.best_length = 0;
      st.best_back_offset = -1;
    }
    return;
  }
  WalkFrom<track>(st, p, q);
}

// f's neighbour in key order on one side (after f when `after`, else before
// it), or LINK_NIL when f is the last node on that side, and the empty link
// that lies between the two, with the node it belongs to: f's own link
// toward that side when it is empty, else the neighbour (then the nearest
// node of f's subtree on that side) has its link back toward f empty.
template <bool after>
inline void BeyondNeighbour(CodecState& st, int f, unsigned* other, std::uint16_t** slot,
                            int* slot_parent) {
  TreeNode& n = st.node[f];
  const unsigned o = after ? st.order[f].key_after : st.order[f].key_before;
  *other = o;
  std::uint16_t& toward = after ? n.greater_child : n.lesser_child;
  if (toward == LINK_NIL) {
    *slot = &toward;
    *slot_parent = f;
  } else {
    *slot = after ? &st.node[o].lesser_child : &st.node[o].greater_child;
    *slot_parent = static_cast<int>(o);
  }
}

// The insert of p given f, a node of p's tree whose key is likely next to p's
// in key order (inside a match, the position the match copies from). An
// unbalanced tree takes a new key at the one empty link between its
// neighbours in key order, so when f turns out to be one neighbour and the
// node on f's other side the other, p's place is known without walking from
// the root: the same tree as the walk would build. Returns false, having
// changed nothing, when f is not p's neighbour.
inline bool InsertNear(CodecState& st, int p, int f, bool f_above, int f_agree) {
  const std::uint8_t* w = st.window;
  unsigned other;
  std::uint16_t* slot;
  int slot_parent;
  if (f_above) {
    BeyondNeighbour<false>(st, f, &other, &slot, &slot_parent);
  } else {
    BeyondNeighbour<true>(st, f, &other, &slot, &slot_parent);
  }
  // p's neighbours in key order, if it lies between f and the other node.
  const unsigned lo = f_above ? other : static_cast<unsigned>(f);
  const unsigned hi = f_above ? static_cast<unsigned>(f) : other;
  if (other != LINK_NIL) {
    bool o_above = false;
    const int ko = KeyAgreement(w, static_cast<int>(other), p, 0, &o_above);
    if (ko == MAX_MATCH - 1) {
      st.repeat_distance = (p - static_cast<int>(other)) & (WINDOW_SIZE - 1);
      ReplaceNode(st, static_cast<int>(other), p);
      return true;
    }
    // p must lie between f and the other node.
    if (o_above == f_above) return false;
    if (slot_parent != f) {
      // p hangs from the other node.
      f_agree = ko;
      f_above = o_above;
    }
  }
  LinkLeaf(st, p, static_cast<unsigned>(slot_parent), slot, lo, hi, f_agree, f_above);
  return true;
}

}  // namespace

void InsertPositionWalk(CodecState& state, int p) { Insert<false>(state, p); }

void InsertAndMatchWalk(CodecState& state, int p) { Insert<true>(state, p); }

namespace {

// Places p next to a likely neighbour in key order, without a walk: the
// neighbour of p - 1 moved on, or else f. True when it did (p may then have
// taken the place of a node with its very key, which sets repeat_distance);
// false, with nothing changed, when neither is p's neighbour.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline bool TryInsertNear(CodecState& state, int p, int f, bool f_above, int agree) {
  // Shifting two keys by one position keeps their order as long as they
  // still differ within the key: the neighbour of the last position, moved
  // on by one, orders against p as it did against the last position, and
  // shares one byte fewer with it. Three or more shared bytes keep the two
  // in one bucket. Not across the end of the window: the keys of 4095 and
  // 0 are read from the mirror and from the window, which a short input
  // leaves unequal where it has not reached.
  if (state.near_node != LINK_NIL && state.near_agree >= 3 && p != 0 &&
      state.near_node != WINDOW_SIZE - 1) {
    const int g = state.near_node + 1;
    if (state.node[g].parent_link != LINK_NIL &&
        InsertNear(state, p, g, state.near_above, state.near_agree - 1)) {
      return true;
    }
  }
  return f >= 0 && state.node[f].parent_link != LINK_NIL && InsertNear(state, p, f, f_above, agree);
}

#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void InsertNearOrWalk(CodecState& state, int p, int f, bool f_above, int agree) {
  if (state.repeat_distance == 0 && TryInsertNear(state, p, f, f_above, agree)) return;
  InsertPosition(state, p);
}

// The match a walk from the root would have found for p, which has just
// been linked as a leaf: the walk's candidates are exactly p's ancestors.
// p's neighbours in key order are the nearest ancestor on each side, and no
// ancestor further up on a side agrees with p in more bytes than the one
// below it on that side. So the longest length is known from the two
// neighbours, and the climb looks only for the nearest ancestor of that
// length: it compares only the ancestors of a side still at that length
// (the link it came up by tells an ancestor's side), and ends once both
// sides have fallen below it.
void MatchByClimb(CodecState& st, int p) {
  const std::uint8_t* w = st.window;
  const unsigned lo = st.order[p].key_before;
  const unsigned hi = st.order[p].key_after;
  bool above = false;
  const int agree_lo = lo == LINK_NIL ? -1 : KeyAgreement(w, static_cast<int>(lo), p, 0, &above);
  const int agree_hi = hi == LINK_NIL ? -1 : KeyAgreement(w, static_cast<int>(hi), p, 0, &above);
  const int target = agree_lo > agree_hi ? agree_lo : agree_hi;
  if (1 + target <= MATCH_THRESHOLD) {
    st.best_length = 0;
    st.best_back_offset = -1;
    return;
  }
  bool lesser_open = agree_lo == target;
  bool greater_open = agree_hi == target;
  int best_dist = WINDOW_SIZE + 1;
  unsigned child = static_cast<unsigned>(p);
  unsigned q = st.node[p].parent_link;
  for (;;) {
    const bool q_above = st.node[q].lesser_child == child;
    const int dist = (p - static_cast<int>(q)) & (WINDOW_SIZE - 1);
    // An ancestor no nearer than the best is not compared: it cannot win,
    // and its side stays open.
    if ((q_above ? greater_open : lesser_open) && dist < best_dist) {
      const int k = q == lo   ? agree_lo
                    : q == hi ? agree_hi
                              : KeyAgreement(w, static_cast<int>(q), p, 0, &above);
      if (k == target) {
        best_dist = dist;
      } else if (q_above) {
        greater_open = false;
      } else {
        lesser_open = false;
      }
    }
    const unsigned up = st.node[q].parent_link;
    // (Nothing is nearer than the position just before.)
    if (up == LINK_ROOT || !(lesser_open || greater_open) || best_dist == 1) break;
    child = q;
    q = up;
  }
  st.best_length = 1 + target;
  st.best_back_offset = best_dist - 1;
}

}  // namespace

void InsertPositionNear(CodecState& state, int p, int f, bool f_above, int agree) {
  InsertNearOrWalk(state, p, f, f_above, agree);
}

void InsertNearAndMatch(CodecState& state, int p, int f, bool f_above, int agree) {
  if (state.repeat_distance == 0 && TryInsertNear(state, p, f, f_above, agree)) {
    if (state.repeat_distance != 0) {
      // p took the place of a node with its very key: the longest match.
      state.best_length = MAX_MATCH;
      state.best_back_offset = state.repeat_distance - 1;
    } else {
      MatchByClimb(state, p);
    }
    return;
  }
  InsertAndMatch(state, p);
}

void SlideOverMatch(CodecState& st, int len, int* current, int* fill) {
  int cur = *current;
  int fil = *fill;
  // Inside a match each position repeats the one the match copies from, up
  // to the byte where the match ends: the two keys agree up to there, the
  // byte there orders them (the same way for the whole match), and the
  // source is likely the position's neighbour in the tree. The last two
  // positions may fall in another bucket; a match of 60 may agree further.
  // The search compared the two keys in place, through the mirror where they
  // run past the end of the window; the keys of the positions after the
  // wrap are read from the window, which a short input leaves unequal to the
  // mirror where it has not reached, so a match that wraps goes without.
  const int source_distance = st.best_back_offset + 1;
  const int source = (cur - source_distance) & (WINDOW_SIZE - 1);
  const int near_until = len == st.best_length && len < MAX_MATCH && cur + len < WINDOW_SIZE &&
                                 source + len < WINDOW_SIZE
                             ? len - 2
                             : 0;
  const bool source_above = near_until > 0 && st.window[source + len] > st.window[cur + len];
  for (int i = 0; i < len; ++i) {
    SlideByOne(st, &cur, &fil);
    if (i + 1 < near_until) {
      InsertNearOrWalk(st, cur, (cur - source_distance) & (WINDOW_SIZE - 1), source_above,
                       len - i - 2);
    } else if (i + 1 < len) {
      InsertNearOrWalk(st, cur, -1, false, 0);
    }
  }
  InsertAndMatch(st, cur);
  *current = cur;
  *fill = fil;
}

void InsertPositionFrom(CodecState& state, int p, unsigned q) { WalkFrom<false>(state, p, q); }

void InsertAndMatchFrom(CodecState& state, int p, unsigned q) { WalkFrom<true>(state, p, q); }

void DeletePosition(CodecState& st, int s) {
  if (st.node[s].parent_link == LINK_NIL) return;
  unsigned q;
  if (st.node[s].greater_child == LINK_NIL) {
    q = st.node[s].lesser_child;
  } else if (st.node[s].lesser_child == LINK_NIL) {
    q = st.node[s].greater_child;
  } else {
    // The greatest key of s's lesser side: s's neighbour before it.
    q = st.order[s].key_before;
    if (q != st.node[s].lesser_child) {
      const unsigned qp = st.node[q].parent_link;
      st.node[qp].greater_child = st.node[q].lesser_child;
      st.node[st.node[q].lesser_child].parent_link = static_cast<std::uint16_t>(qp);
      st.node[q].lesser_child = st.node[s].lesser_child;
      st.node[st.node[s].lesser_child].parent_link = static_cast<std::uint16_t>(q);
    }
    st.node[q].greater_child = st.node[s].greater_child;
    st.node[st.node[s].greater_child].parent_link = static_cast<std::uint16_t>(q);
  }
  TakePlace(st, static_cast<unsigned>(s), q);
  st.order[st.order[s].key_before].key_after = st.order[s].key_after;
  st.order[st.order[s].key_after].key_before = st.order[s].key_before;
  st.node[s].parent_link = LINK_NIL;
}

}  // namespace kestrun::codec
