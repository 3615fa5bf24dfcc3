// The match finder's trees: which candidate wins, how equal keys and
// deletions reshape a bucket, and the mirror at the end of the window.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "codec_test_util.h"

namespace kestrun::codec::test {
namespace {

// Empty when the neighbour links of bucket h's tree name the neighbours in
// key order (an in-order walk), else the first position where they do not.
std::string OrderLinksDifferIn(const CodecState& st, unsigned h) {
  std::vector<unsigned> order;
  std::vector<unsigned> stack;
  unsigned n = st.hash_heads[h];
  while (n != LINK_NIL || !stack.empty()) {
    for (; n != LINK_NIL; n = st.node[n].lesser_child) stack.push_back(n);
    n = stack.back();
    stack.pop_back();
    order.push_back(n);
    n = st.node[n].greater_child;
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    const unsigned before = i == 0 ? LINK_NIL : order[i - 1];
    const unsigned after = i + 1 == order.size() ? LINK_NIL : order[i + 1];
    if (st.order[order[i]].key_before != before || st.order[order[i]].key_after != after) {
      return "position " + std::to_string(order[i]) + " of bucket " + std::to_string(h);
    }
  }
  return "";
}

// The same for every bucket.
std::string OrderLinksDiffer(const CodecState& st) {
  for (unsigned h = 0; h < HASH_HEAD_COUNT; ++h) {
    const std::string d = OrderLinksDifferIn(st, h);
    if (!d.empty()) return d;
  }
  return "";
}

class MatchFinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = NewState();
    ASSERT_TRUE(InitMatchFinder(*st_));
    // Distinct pseudo-random background, so that unrelated positions share
    // neither buckets nor long prefixes with the keys a test writes.
    std::uint32_t x = 99;
    for (auto& b : st_->window) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 23);
    }
  }
  void TearDown() override { ReleaseMatchFinder(*st_); }

  // Writes a key: the bytes at p, p+1, ...; the rest of the 60 stays background.
  void Key(int p, const std::vector<int>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) st_->window[p + i] = static_cast<std::uint8_t>(bytes[i]);
  }

  // Checks the tree of p's bucket (links both ways, order of keys) and
  // returns its positions in order.
  std::vector<int> Tree(int p) {
    CodecState& s = *st_;
    std::vector<int> order;
    const unsigned h = BucketOf(s.window, p);
    const unsigned root = s.hash_heads[h];
    if (root == LINK_NIL) return order;
    EXPECT_EQ(s.node[root].parent_link, LINK_ROOT);
    EXPECT_EQ(s.node[root].root_bucket, h);
    std::function<void(unsigned)> walk = [&](unsigned n) {
      if (n == LINK_NIL) return;
      for (unsigned c : {s.node[n].lesser_child, s.node[n].greater_child}) {
        if (c != LINK_NIL) {
          EXPECT_EQ(s.node[c].parent_link, n) << "child " << c;
        }
      }
      walk(s.node[n].lesser_child);
      order.push_back(static_cast<int>(n));
      walk(s.node[n].greater_child);
    };
    walk(root);
    for (std::size_t i = 1; i < order.size(); ++i) {
      EXPECT_LT(std::memcmp(s.window + order[i - 1] + 1, s.window + order[i] + 1, 59), 0)
          << "keys out of order at " << order[i];
    }
    // Each node names its neighbours in that order.
    EXPECT_EQ(OrderLinksDifferIn(s, h), "");
    return order;
  }

  std::unique_ptr<CodecState> st_;
};

TEST_F(MatchFinderTest, EmptyBucketAndShortAgreementsReportNothing) {
  Key(100, {7, 1, 2, 3});
  InsertAndMatch(*st_, 100);
  EXPECT_EQ(st_->best_length, 0);
  EXPECT_EQ(st_->node[100].parent_link, LINK_ROOT);
  // Same bucket (x, y, z and x, z, y give the same XOR), one byte in common.
  Key(200, {7, 2, 1, 3});
  InsertAndMatch(*st_, 200);
  EXPECT_EQ(st_->best_length, 0);
  // Two bytes in common, then different: still not reported.
  Key(300, {7, 1, 9, 3});
  Key(400, {7, 1, 0x89, 3});  // XOR differs only in the dropped top bit
  InsertAndMatch(*st_, 300);
  InsertAndMatch(*st_, 400);
  EXPECT_EQ(BucketOf(st_->window, 300), BucketOf(st_->window, 400));
  EXPECT_EQ(st_->best_length, 0);
  EXPECT_EQ(Tree(300).size(), 2u);
}

TEST_F(MatchFinderTest, NearestOfEqualLengthsWins) {
  // Candidates agree with p in 4 bytes each; whichever order the walk meets
  // them in, the nearer one is reported.
  const struct {
    int first, second;  // insertion order of the two candidates
  } orders[] = {{1000, 3000}, {3000, 1000}};
  for (const auto& o : orders) {
    TearDown();
    SetUp();
    Key(o.first, {5, 6, 7, 8, 50});
    Key(o.second, {5, 6, 7, 8, 40});
    Key(3500, {5, 6, 7, 8, 45});
    InsertPosition(*st_, o.first);
    InsertPosition(*st_, o.second);
    InsertAndMatch(*st_, 3500);
    EXPECT_EQ(st_->best_length, 4);
    EXPECT_EQ(st_->best_back_offset, 3500 - 3000 - 1) << "first " << o.first;
    EXPECT_EQ(Tree(3500).size(), 3u);
  }
}

TEST_F(MatchFinderTest, LongerBeatsNearerAndDistancesWrap) {
  Key(4000, {9, 9, 9, 1, 2, 3, 4, 5});  // 8 bytes in common with p, far
  Key(50, {9, 9, 9, 1, 2, 6});         // 5 in common, nearer
  Key(100, {9, 9, 9, 1, 2, 3, 4, 5});
  InsertPosition(*st_, 4000);
  InsertPosition(*st_, 50);
  InsertAndMatch(*st_, 100);
  EXPECT_EQ(st_->best_length, 8);
  EXPECT_EQ(st_->best_back_offset, (100 - 4000 + 4096) - 1);
}

TEST_F(MatchFinderTest, EqualKeyReplacesTheOlderNode) {
  std::vector<int> key(60);
  for (int i = 0; i < 60; ++i) key[i] = 30 + i;
  Key(500, key);
  std::vector<int> lesser = key, greater = key;
  lesser[10] = 1;
  greater[10] = 200;
  Key(600, lesser);
  Key(700, greater);
  Key(800, key);
  InsertPosition(*st_, 500);
  InsertPosition(*st_, 600);
  InsertPosition(*st_, 700);
  InsertAndMatch(*st_, 800);
  EXPECT_EQ(st_->best_length, 60);
  EXPECT_EQ(st_->best_back_offset, 800 - 500 - 1);
  EXPECT_EQ(st_->node[500].parent_link, LINK_NIL);
  EXPECT_EQ(st_->hash_heads[BucketOf(st_->window, 800)], 800);
  EXPECT_EQ(st_->node[800].lesser_child, 600);
  EXPECT_EQ(st_->node[800].greater_child, 700);
  EXPECT_EQ(Tree(800), (std::vector<int>{600, 800, 700}));
  // A replaced node is in no tree: deleting it changes nothing.
  DeletePosition(*st_, 500);
  EXPECT_EQ(Tree(800), (std::vector<int>{600, 800, 700}));
  // Replacement below the root relinks the parent's child.
  Key(900, lesser);
  InsertAndMatch(*st_, 900);
  EXPECT_EQ(st_->best_length, 60);
  EXPECT_EQ(st_->best_back_offset, 900 - 600 - 1);
  EXPECT_EQ(st_->node[800].lesser_child, 900);
  EXPECT_EQ(Tree(800), (std::vector<int>{900, 800, 700}));
}

TEST_F(MatchFinderTest, DeletingANodeWithTwoChildren) {
  // Root 1000 with a lesser side 1100 < 1200 < 1300 (a greater chain) and a
  // greater side 1400. Deleting the root puts 1300, the greatest key of the
  // lesser side, in its place; 1300's own lesser child moves up to 1200.
  Key(1000, {4, 4, 4, 100});
  Key(1100, {4, 4, 4, 10});
  Key(1200, {4, 4, 4, 20});
  Key(1300, {4, 4, 4, 30});
  Key(1350, {4, 4, 4, 25});
  Key(1400, {4, 4, 4, 150});
  for (int p : {1000, 1100, 1200, 1300, 1350, 1400}) InsertPosition(*st_, p);
  EXPECT_EQ(Tree(1000), (std::vector<int>{1100, 1200, 1350, 1300, 1000, 1400}));
  ASSERT_EQ(st_->node[1300].lesser_child, 1350);
  DeletePosition(*st_, 1000);
  const unsigned h = BucketOf(st_->window, 1000);
  EXPECT_EQ(st_->hash_heads[h], 1300);
  EXPECT_EQ(st_->node[1300].parent_link, LINK_ROOT);
  EXPECT_EQ(st_->node[1300].root_bucket, h);
  EXPECT_EQ(st_->node[1200].greater_child, 1350);
  EXPECT_EQ(st_->node[1300].lesser_child, 1100);
  EXPECT_EQ(st_->node[1300].greater_child, 1400);
  EXPECT_EQ(st_->node[1000].parent_link, LINK_NIL);
  EXPECT_EQ(Tree(1300), (std::vector<int>{1100, 1200, 1350, 1300, 1400}));
  // The lesser child itself takes the place when it has no greater child.
  DeletePosition(*st_, 1200);
  DeletePosition(*st_, 1300);
  EXPECT_EQ(Tree(1100), (std::vector<int>{1100, 1350, 1400}));
  // One-child and leaf deletions, down to an empty bucket.
  for (int p : {1350, 1100, 1400}) DeletePosition(*st_, p);
  EXPECT_EQ(st_->hash_heads[h], LINK_NIL);
  // Never-inserted positions: nothing happens.
  const std::vector<std::uint16_t> heads(st_->hash_heads, st_->hash_heads + HASH_HEAD_COUNT);
  DeletePosition(*st_, 17);
  EXPECT_TRUE(std::equal(heads.begin(), heads.end(), st_->hash_heads));
}

TEST_F(MatchFinderTest, PositionsAtTheEndReadTheMirror) {
  // 4094's third byte is element 4096 (copy of position 0); 4095's second and
  // third bytes are elements 4096 and 4097.
  st_->window[4094] = 11;
  st_->window[4095] = 12;
  st_->window[4096] = 13;
  st_->window[4097] = 14;
  EXPECT_EQ(BucketOf(st_->window, 4094), 11u + 256u * ((12 ^ 13) & 0x7F));
  EXPECT_EQ(BucketOf(st_->window, 4095), 12u + 256u * ((13 ^ 14) & 0x7F));
  // A key at 4095 compares through the mirror: it matches a copy at 2000.
  std::vector<int> key(60);
  for (int i = 0; i < 60; ++i) key[i] = (i * 37 + 5) & 0xFF;
  Key(2000, key);
  Key(4095, std::vector<int>(key.begin(), key.begin() + 1));
  for (int i = 1; i < 60; ++i) st_->window[4095 + i] = static_cast<std::uint8_t>(key[i]);
  InsertPosition(*st_, 2000);
  InsertAndMatch(*st_, 4095);
  EXPECT_EQ(st_->best_length, 60);
  EXPECT_EQ(st_->best_back_offset, 4095 - 2000 - 1);
}


// Linking a position beside a neighbour found without a walk must build the
// very trees the walk from the root builds. Two match finders see the same
// stream of deletes, bytes and inserts; one always walks, the other is handed
// a finger (a linked position of the same bucket sharing two or more key
// bytes, likely or not to be the neighbour) whenever one is at hand, and
// also goes by the neighbour of the position before. Their links must agree
// throughout.
TEST(MatchFinderNearTest, LinkingBesideANeighbourBuildsTheWalksTrees) {
  auto walked = NewState();
  auto near = NewState();
  ASSERT_TRUE(InitMatchFinder(*walked));
  ASSERT_TRUE(InitMatchFinder(*near));
  std::uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  for (std::size_t i = 0; i < sizeof walked->window; ++i) {
    walked->window[i] = near->window[i] = static_cast<std::uint8_t>(next());
  }
  walked->repeat_distance = near->repeat_distance = 0;
  // A source that repeats earlier stretches with small changes, so that many
  // keys of a bucket share long prefixes, with runs and noise between.
  std::vector<std::uint8_t> data;
  while (data.size() < 60000) {
    const unsigned kind = next() % 8;
    if (kind < 5 && data.size() > 300) {
      const std::size_t from = data.size() - 1 - next() % 300;
      const std::size_t n = 3 + next() % 70;
      for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t b = data[from + i];
        if (next() % 23 == 0) b = static_cast<std::uint8_t>(b + 1 + next() % 3);
        data.push_back(b);
      }
    } else if (kind == 5) {
      data.insert(data.end(), 3 + next() % 90, static_cast<std::uint8_t>("a0 "[next() % 3]));
    } else {
      for (unsigned n = next() % 8; n > 0; --n) data.push_back(static_cast<std::uint8_t>('a' + next() % 4));
    }
  }
  auto same_links = [&](int p) {
    for (int q = 0; q < WINDOW_SIZE; ++q) {
      const TreeNode& a = walked->node[q];
      const TreeNode& b = near->node[q];
      ASSERT_EQ(a.parent_link, b.parent_link) << "position " << q << " after inserting " << p;
      if (a.parent_link == LINK_NIL) continue;
      ASSERT_EQ(a.lesser_child, b.lesser_child) << "position " << q << " after inserting " << p;
      ASSERT_EQ(a.greater_child, b.greater_child) << "position " << q << " after inserting " << p;
      ASSERT_EQ(walked->order[q].key_before, near->order[q].key_before)
          << "position " << q << " after inserting " << p;
      ASSERT_EQ(walked->order[q].key_after, near->order[q].key_after)
          << "position " << q << " after inserting " << p;
      if (a.parent_link == LINK_ROOT) {
        ASSERT_EQ(walked->hash_heads[a.root_bucket], near->hash_heads[b.root_bucket]);
      }
    }
  };
  int fingers = 0;
  for (std::size_t t = 0; t < data.size(); ++t) {
    const int p = static_cast<int>(t & (WINDOW_SIZE - 1));
    const int in = (p + MAX_MATCH - 1) & (WINDOW_SIZE - 1);  // the byte the key of p ends with
    DeletePosition(*walked, in);
    DeletePosition(*near, in);
    for (CodecState* st : {walked.get(), near.get()}) {
      st->window[in] = data[t];
      if (in < MIRROR_LENGTH) st->window[WINDOW_SIZE + in] = data[t];
    }
    InsertPosition(*walked, p);
    bool linked = false;
    for (int d : {1, 2, 3, 5, static_cast<int>(1 + next() % 300), static_cast<int>(1 + next() % 4000)}) {
      const int f = (p - d) & (WINDOW_SIZE - 1);
      if (near->node[f].parent_link == LINK_NIL) continue;
      if (BucketOf(near->window, f) != BucketOf(near->window, p)) continue;
      int agree = 0;
      while (agree < MAX_MATCH - 1 && near->window[f + 1 + agree] == near->window[p + 1 + agree]) ++agree;
      if (agree < 2 || agree == MAX_MATCH - 1) continue;
      InsertPositionNear(*near, p, f, near->window[f + 1 + agree] > near->window[p + 1 + agree], agree);
      linked = true;
      ++fingers;
      break;
    }
    if (!linked) InsertPosition(*near, p);
    if (t % 97 == 0) same_links(p);
    if (t % 997 == 0) {
      ASSERT_EQ(OrderLinksDiffer(*walked), "") << "after inserting " << p;
      ASSERT_EQ(OrderLinksDiffer(*near), "") << "after inserting " << p;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  same_links(-1);
  EXPECT_GT(fingers, 20000);  // the finger was really exercised
  ReleaseMatchFinder(*walked);
  ReleaseMatchFinder(*near);
}

}  // namespace
}  // namespace kestrun::codec::test
