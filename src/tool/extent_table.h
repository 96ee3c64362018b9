// The extents that the text dfields of one message name, so that a dfield
// naming the extent of an earlier one (the same file offset and the same
// dfield_length, so the same translation list and body) is found in
// constant time, however many dfields a header claims.
//
// An open-addressing table of (offset, length) to the index of the first
// body that named it. State: slots.size() is 0 or a power of two, and at
// most half of the slots are taken; used lists every taken slot, so that
// emptying the table for the next message costs what that message used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t NO_BODY = UINT32_MAX;

struct extent_slot {
  uint32_t start = 0;
  uint32_t length = 0;
  uint32_t body = NO_BODY;  // NO_BODY: the slot is free
};

struct extent_table {
  std::vector<extent_slot> slots;
  std::vector<uint32_t> used;
};

// Empties the table; the blocks are kept for the next message.
void extent_table_clear(extent_table& t);

// The body recorded for the extent (start, length), or NO_BODY.
uint32_t extent_find(const extent_table& t, uint32_t start, uint32_t length);

// Records body for an extent that has none. False when the table cannot
// grow (out of memory); nothing is recorded then.
[[nodiscard]] bool extent_add(extent_table& t, uint32_t start, uint32_t length, uint32_t body);
