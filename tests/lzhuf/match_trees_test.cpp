// Proves the match trees: after every insertion best_length is the longest
// match (up to 60) among all members and best_distance names a member that
// reaches it; the trees stay ordered binary search trees with consistent
// links, equal 60-byte strings never coexist, and removal keeps all this.
#include <gtest/gtest.h>

#include <cstring>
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
    const int top = t.right_link[TREE_ROOT_BASE + b];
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
        for (int child : {int(t.left_link[node]), int(t.right_link[node])})
          if (child != NO_NODE && t.up_link[child] != node) return "child's up link";
        stack.push_back(node);
        node = t.left_link[node];
      }
      node = stack.back();
      stack.pop_back();
      if (previous >= 0 && string_compare(window, previous, node) >= 0)
        return "order broken at " + std::to_string(node);
      previous = node;
      members.push_back(node);
      node = t.right_link[node];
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
