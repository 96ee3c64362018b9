// The extent table of one message's text dfields.
#include "extent_table.h"

#include <new>

namespace {

constexpr size_t FIRST_SLOTS = 16;

size_t slot_of(const extent_table& t, uint32_t start, uint32_t length) {
  // A multiplicative hash of the 64-bit key; its high bits pick the slot.
  const uint64_t key = (uint64_t{start} << 32) | length;
  const uint64_t h = key * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) & (t.slots.size() - 1);
}

size_t probe(const extent_table& t, uint32_t start, uint32_t length) {
  size_t i = slot_of(t, start, length);
  for (;;) {
    const extent_slot& s = t.slots[i];
    if (s.body == NO_BODY || (s.start == start && s.length == length)) return i;
    i = (i + 1) & (t.slots.size() - 1);
  }
}

// Doubles the table (or makes the first one) and places every entry anew.
bool grow(extent_table& t) {
  std::vector<extent_slot> old;
  old.swap(t.slots);
  std::vector<uint32_t> old_used;
  old_used.swap(t.used);
  try {
    t.slots.assign(old.empty() ? FIRST_SLOTS : 2 * old.size(), extent_slot{});
    t.used.reserve(t.slots.size() / 2);
  } catch (const std::bad_alloc&) {
    t.slots.swap(old);
    t.used.swap(old_used);
    return false;
  }
  for (uint32_t u : old_used) {
    const extent_slot& s = old[u];
    const size_t i = probe(t, s.start, s.length);
    t.slots[i] = s;
    t.used.push_back(static_cast<uint32_t>(i));
  }
  return true;
}

}  // namespace

void extent_table_clear(extent_table& t) {
  for (uint32_t u : t.used) t.slots[u].body = NO_BODY;
  t.used.clear();
}

uint32_t extent_find(const extent_table& t, uint32_t start, uint32_t length) {
  if (t.slots.empty()) return NO_BODY;
  return t.slots[probe(t, start, length)].body;
}

bool extent_add(extent_table& t, uint32_t start, uint32_t length, uint32_t body) {
  if (2 * (t.used.size() + 1) > t.slots.size() && !grow(t)) return false;
  const size_t i = probe(t, start, length);
  t.slots[i] = {start, length, body};
  t.used.push_back(static_cast<uint32_t>(i));  // within what grow reserved: no allocation
  return true;
}
