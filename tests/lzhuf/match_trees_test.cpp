// Proves the match trees: after every insertion best_length is the longest
// match (up to 60) among all members and best_distance names a member that
// reaches it; the trees stay ordered binary search trees with consistent
// links, equal 60-byte strings never coexist, and removal keeps all this.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lzhuf_test_support.h"
#include "match_trees.h"

using namespace lzhuf_test;

namespace {

int string_compare(const uint8_t* window, int a, int b) { return std::memcmp(window + a, window + b, LOOKAHEAD); }

int common_prefix(const uint8_t* window, int a, int b) {
  int i = 0;
  while (i < LOOKAHEAD && window[a + i] == window[b + i]) ++i;
  return i;
}

// Empty when the trees are consistent; collects members into `members`.
std::string tree_violation(const match_trees& t, const uint8_t* window, std::vector<int>& members) {
  members.clear();
  std::vector<int> seen(WINDOW_SIZE, 0);
  for (int b = 0; b < 256; ++b) {
    const int top = match_tree_top(t, b);
    if (top == NO_NODE) continue;
    if (t.up_link[top] != TREE_ROOT_BASE + b) return "top member's up link";
    // In-order walk with an explicit stack; members must ascend strictly.
    std::vector<int> stack;
    int node = top, previous = -1;
    while (node != NO_NODE || !stack.empty()) {
      while (node != NO_NODE) {
        if (node >= WINDOW_SIZE) return "link out of range";
        if (seen[size_t(node)]++) return "position in a tree twice";
        if (window[node] != b) return "member in the wrong tree";
        for (int child : {match_tree_left(t, node), match_tree_right(t, node)})
          if (child != NO_NODE && t.up_link[child] != node) return "child's up link";
        stack.push_back(node);
        node = match_tree_left(t, node);
      }
      node = stack.back();
      stack.pop_back();
      if (previous >= 0 && string_compare(window, previous, node) >= 0)
        return "order broken at " + std::to_string(node);
      previous = node;
      members.push_back(node);
      node = match_tree_right(t, node);
    }
  }
  for (int p = 0; p < WINDOW_SIZE; ++p)
    if ((t.up_link[p] != NO_NODE) != (seen[size_t(p)] != 0)) return "membership mark of " + std::to_string(p);
  return "";
}

struct ring {
  uint8_t window[WINDOW_BYTES];
  void store(int pos, uint8_t c) {
    window[pos] = c;
    if (pos < MIRROR_SIZE) window[pos + WINDOW_SIZE] = c;
  }
};

}  // namespace

TEST(LzhufMatchTrees, LongestMatchAndOrderUnderSlidingInsertAndRemove) {
  struct source {
    const char* name;
    uint32_t alphabet;
  };
  for (const source src : {source{"two letters", 2}, source{"four letters", 4}, source{"bytes", 256}}) {
    prng g{src.alphabet};
    auto t = std::make_unique<match_trees>();
    ring r;
    std::memset(r.window, 0, sizeof r.window);
    match_trees_reset(*t);
    // Fill the ring, then slide: remove the oldest position, store a new
    // byte there, insert the newest full string.
    for (int p = 0; p < WINDOW_SIZE; ++p) r.store(p, uint8_t('a' + g.below(src.alphabet)));
    int code_pos = 0;
    std::vector<int> members;
    for (int step = 0; step < 6000; ++step) {
      const int store_pos = (code_pos + LOOKAHEAD) & (WINDOW_SIZE - 1);
      match_tree_remove(*t, store_pos);
      r.store(store_pos, uint8_t('a' + g.below(src.alphabet)));
      if (step % 7 == 3) match_tree_remove(*t, int(g.below(WINDOW_SIZE)));  // removal from inside
      code_pos = (code_pos + 1) & (WINDOW_SIZE - 1);

      ASSERT_EQ(tree_violation(*t, r.window, members), "") << src.name << " step " << step;
      int longest = 0;
      std::vector<int> equal_members;
      for (int m : members) {
        const int len = common_prefix(r.window, code_pos, m);
        longest = std::max(longest, len);
        if (len == LOOKAHEAD) equal_members.push_back(m);
      }
      match_tree_insert(*t, r.window, code_pos);
      const int expected = longest > MATCH_THRESHOLD ? longest : 0;
      ASSERT_EQ(t->best_length, expected) << src.name << " step " << step;
      if (expected > 0) {
        const int member = (code_pos - int(t->best_distance) - 1) & (WINDOW_SIZE - 1);
        ASSERT_EQ(common_prefix(r.window, code_pos, member), expected) << src.name << " step " << step;
      }
      for (int m : equal_members) {
        ASSERT_EQ(t->up_link[m], NO_NODE) << "equal string kept beside the new one";
      }
    }
  }
}

TEST(LzhufMatchTrees, NearestOfEquallyLongMatchesOnThePath) {
  // "abcXabcYabcZ": at the third "abc" both earlier ones match 3 bytes; the
  // nearer one, 3 bytes back (distance 3), wins.
  auto t = std::make_unique<match_trees>();
  ring r;
  std::memset(r.window, 0, sizeof r.window);
  match_trees_reset(*t);
  const char* text = "abcXabcYabcZ";
  for (int i = 0; text[i]; ++i) r.store(100 + i, uint8_t(text[i]));
  for (int p = 100; p < 108; ++p) match_tree_insert(*t, r.window, p);
  match_tree_insert(*t, r.window, 108);
  EXPECT_EQ(t->best_length, 3);
  EXPECT_EQ(t->best_distance, 3u);
}

TEST(LzhufMatchTrees, RemovingAPositionInNoTreeChangesNothing) {
  auto t = std::make_unique<match_trees>();
  match_trees_reset(*t);
  auto before = std::make_unique<match_trees>(*t);
  match_tree_remove(*t, 17);
  EXPECT_EQ(std::memcmp(t.get(), before.get(), sizeof *t), 0);
}

// The paired walks leave exactly the trees (and, for the measured
// positions, the matches) that the two single walks leave one after
// another.
TEST(LzhufMatchTrees, PairedWalksEqualTwoSingleWalks) {
  std::mt19937 rng(7);
  auto same_links = [](const match_trees& a, const match_trees& b) {
    // up_link[NO_NODE] is a spare that only absorbs writes;
    // links[NO_NODE] is unused.
    return std::memcmp(a.up_link, b.up_link, sizeof a.up_link[0] * WINDOW_SIZE) == 0 &&
           std::memcmp(a.links, b.links, sizeof a.links[0] * WINDOW_SIZE) == 0 &&
           std::memcmp(a.links + TREE_ROOT_BASE, b.links + TREE_ROOT_BASE, sizeof a.links[0] * 256) == 0;
  };
  for (int alphabet : {2, 3, 4, 26, 256}) {
    auto base = std::make_unique<match_trees>();
    ring r;
    for (int p = 0; p < WINDOW_SIZE; ++p) r.store(p, uint8_t(rng() % unsigned(alphabet)));
    match_trees_reset(*base);
    // Fill about half the ring, skipping the positions the pairs will use.
    for (int p = 0; p < 2048; ++p) match_tree_place(*base, r.window, p);
    int pairs = 0, matched = 0;
    for (int a = 2048; a + 2 < WINDOW_SIZE && pairs < 300; a += 3) {
      const int b = a + 1 + int(rng() % 3 == 0);  // neighbours, or one apart
      if (r.window[a] == r.window[b]) continue;
      ++pairs;
      auto one = std::make_unique<match_trees>(*base);
      auto two = std::make_unique<match_trees>(*base);
      match_tree_place(*one, r.window, a);
      match_tree_place(*one, r.window, b);
      match_tree_place_two(*two, r.window, a, b);
      ASSERT_TRUE(same_links(*one, *two)) << "place_two, alphabet " << alphabet << " at " << a;

      auto three = std::make_unique<match_trees>(*base);
      auto four = std::make_unique<match_trees>(*base);
      match_tree_place(*three, r.window, a);
      match_tree_insert(*three, r.window, b);
      match_tree_place_and_insert(*four, r.window, a, b);
      ASSERT_TRUE(same_links(*three, *four)) << "place_and_insert, alphabet " << alphabet << " at " << a;
      ASSERT_EQ(three->best_length, four->best_length) << a;
      ASSERT_EQ(three->best_distance, four->best_distance) << a;

      // Both measured: a's match returned, b's kept.
      auto five = std::make_unique<match_trees>(*base);
      auto six = std::make_unique<match_trees>(*base);
      match_tree_insert(*five, r.window, a);
      const match_found first{five->best_length, five->best_distance};
      match_tree_insert(*five, r.window, b);
      const match_found got = match_tree_insert_two(*six, r.window, a, b);
      ASSERT_TRUE(same_links(*five, *six)) << "insert_two, alphabet " << alphabet << " at " << a;
      ASSERT_EQ(got.length, first.length) << a;
      ASSERT_EQ(got.distance, first.distance) << a;
      ASSERT_EQ(five->best_length, six->best_length) << a;
      ASSERT_EQ(five->best_distance, six->best_distance) << a;
      matched += first.length > 0;
      // Grow the base so later pairs meet deeper trees.
      match_tree_place(*base, r.window, a);
      match_tree_place(*base, r.window, b);
    }
    EXPECT_GT(pairs, 100) << alphabet;
    if (alphabet <= 4) {
      EXPECT_GT(matched, 100) << alphabet;
    }
  }
}
