// Writes the seed inputs of the fuzz targets: make_corpus DIR fills
// DIR/expand, DIR/roundtrip, DIR/export and DIR/export_recover with files
// named seed-*, made with the project's own codec and message base writer.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base_writer.h"
#include "export_case.h"
#include "fs_helpers.h"
#include "lzhuf.h"
#include "recover_model.h"

using namespace testing_support;

namespace {

// Text depends only on n and seed, so every run writes the same corpus. The step is a linear
// congruential generator wrapping at 32 bits. Its low bits repeat quickly (the lowest just
// alternates), so each character is taken from bits 23 to 30.
std::string pseudo_random(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 23);
  }
  return s;
}

const std::string TEXT =
    "The export appends every message addressed to one name to a text file,\r\n"
    "resuming after the last message it wrote; a message is written whole or\r\n"
    "not at all, and the pointer moves only past messages written in full.\r\n";

// Drops the four bytes a body carries before its stream, so an expand seed starts with the
// stream's own length, as the hand-made header-only-70 does.
std::string stream(const std::string& text) { return lzhuf_body(text).substr(4); }

void seed(const std::string& dir, const std::string& name, const std::string& bytes) {
  write_file(dir + "/seed-" + name, bytes);
}

// A ptr of {} gives an input with no PTR file. The layout stores the .ZID and .ZHD lengths in 16
// bits and the PTR length mod 32, so a seed has to stay below those sizes; only the .ZDT, being
// the rest of the input, may be larger.
std::string export_input(const base_image& img, std::optional<std::string> ptr) {
  export_case c;
  c.zid = img.zid;
  c.zhd = img.zhd;
  c.zdt = img.zdt;
  c.ptr = std::move(ptr);
  return join_export_input(c);
}

// Ten bytes, with last in both the pointer and its mirror, the two values move_ptr keeps equal.
std::string ptr_record(uint32_t last, uint16_t flags) { return le32(last) + le32(last) + le16(flags); }

// A recovery input: the head's fields by name, over a base and a PTR file.
struct recover_seed {
  // Taken mod 16 by spoil_of: 0 to 6 leave the journal unspoiled, 7 to 15 each pick one kind of
  // damage.
  uint8_t spoil = 0;
  // Taken mod 8 by out_choice_of: 0 to 3 keep the same output file, 4 to 7 pick another case.
  uint8_t out = 0;
  std::string prefix = "earlier output\r\n";
  // With the top bit clear this is a plain byte count over the joined messages, at most 32767;
  // with it set, it has the form whole_then builds.
  uint16_t tail = 0;
  // Both positions count from the end of the prefix, over the tail with the garbage already added.
  // Positions past its end change nothing.
  uint16_t zero_at = 0, zero_len = 0, flip_at = 0;
  uint8_t flip_xor = 0;
  int8_t delta = 0;
  // Its length travels in one byte of the head, so at most 255 bytes survive the round trip.
  std::string garbage;
  uint8_t param = 0;
};

// tail as whole messages and then bytes of the next.
constexpr uint16_t whole_then(unsigned whole, unsigned bytes) { return uint16_t(0x8000 | bytes << 8 | whole); }

// The head's prefix_len and garbage_len are left alone because join_recover_input writes the sizes
// of the strings themselves.
std::string recover_input_of(const recover_seed& r, const base_image& img, std::optional<std::string> ptr) {
  recover_input in;
  in.head.spoil = r.spoil;
  in.head.out_choice = r.out;
  in.head.tail = r.tail;
  in.head.zero_at = r.zero_at;
  in.head.zero_len = r.zero_len;
  in.head.flip_at = r.flip_at;
  in.head.flip_xor = r.flip_xor;
  in.head.length_delta = r.delta;
  in.head.param = r.param;
  in.prefix = r.prefix;
  in.garbage = r.garbage;
  in.base.zid = img.zid;
  in.base.zhd = img.zhd;
  in.base.zdt = img.zdt;
  in.base.ptr = std::move(ptr);
  return join_recover_input(in);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR\n");
    return 1;
  }
  const std::string root = argv[1];
  // The empty entry comes first because it makes the root that the others need. Directories that
  // already exist are kept, so a corpus can be written again in place.
  for (const char* t : {"", "/expand", "/roundtrip", "/export", "/zorinfo", "/export_recover"})
    mkdir((root + t).c_str(), 0777);

  const std::string ex = root + "/expand";
  seed(ex, "empty", "");
  // The explicit size keeps the zero byte, giving two bytes of a four-byte length.
  seed(ex, "short-header", std::string("\x05\x00", 2));
  seed(ex, "header-only-70", std::string("\x46\0\0\0", 4));
  seed(ex, "abc", stream("abc"));
  seed(ex, "text", stream(TEXT));
  seed(ex, "repeats", stream(std::string(3000, 'z') + TEXT + TEXT));
  seed(ex, "random", stream(pseudo_random(1500, 7)));
  // The header still announces the full text, but the stream stops after 60 bytes, four of them
  // the length.
  seed(ex, "cut-short", stream(TEXT + TEXT).substr(0, 60));

  const std::string rt = root + "/roundtrip";
  seed(rt, "empty", "");
  seed(rt, "one", "a");
  seed(rt, "text", TEXT);
  seed(rt, "repeats", std::string(5000, 'q') + TEXT);
  seed(rt, "random", pseudo_random(2000, 11));
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  seed(rt, "all-bytes", bytes + bytes);

  const std::string xp = root + "/export";
  test_message other = plain_message(2, "SOMEONE ELSE", "not ours", {"hidden"});
  test_message packed = plain_message(3, "sysop", "packed", {});
  packed.dfields = {text_dfield(lzhuf_body(TEXT)), text_dfield(plain_body("tail"))};
  seed(xp, "plain-other-packed",
       export_input(build_base({plain_message(1, "SYSOP", "hello", {"one", "two"}), other, packed}), {}));

  // Type 0x60 occurs twice, and the second value has a zero byte inside it, hence the explicit
  // size of 8. The binary dfield comes ahead of the text one, so the body has to be found past it.
  test_message fields;
  fields.number = 5;
  fields.fields = {{0x60, "first subject"}, {0x10, ""}, {0x45, "other type"}, recipient("SYSOP"),
                   {0x60, std::string("cut\0here", 8)}};
  test_dfield binary;
  binary.type = 7;
  binary.data = "not text";
  fields.dfields = {binary, text_dfield(plain_body("body after a binary dfield"))};
  // The pointer stands at 4, so message 4 is passed over although it is addressed to SYSOP, and
  // the selection starts at 5.
  seed(xp, "fields-and-pointer",
       export_input(build_base({plain_message(4, "SYSOP", "old", {"below the pointer"}), fields}),
                    ptr_record(4, 0x00FD)));

  test_message no_dfields = plain_message(6, "SYSOP", "none", {});
  no_dfields.dfields.clear();
  test_message bad_list = plain_message(8, "SYSOP", "bad", {});
  bad_list.dfields = {text_dfield(listed_body({9, 3}, "xx"))};
  // Seven PTR bytes are less than one record, so the run extends the file; its first four bytes
  // still read as pointer 1. Message 6 has no dfields, 7 is written, and 8 ends the run with a
  // failure.
  seed(xp, "no-dfields-then-bad-list",
       export_input(build_base({no_dfields, plain_message(7, "SYSOP", "fine", {"ok"}), bad_list}),
                    std::string("\x01\0\0\0\x01\0\0", 7)));

  test_message too_big = plain_message(10, "SYSOP", "big", {});
  too_big.dfields = {text_dfield(listed_body({9, 0}, le32(70000) + "...."))};
  seed(xp, "too-large", export_input(build_base({plain_message(9, "SYSOP", "s", {"b"}), too_big}),
                                      ptr_record(0, 0x00FD) + "more records"));

  test_message short_len = plain_message(11, "SYSOP", "short", {});
  short_len.dfields = {text_dfield(listed_body({9, 0}, le32(3)))};
  // The stored body has 8 bytes, but the header claims 6, which ends halfway through the expanded
  // length.
  short_len.dfields[0].length = 6;
  seed(xp, "bad-length", export_input(build_base({short_len}), {}));

  // Boundaries: subjects either side of 255 characters, compressed lengths
  // 7 and 8, plain lengths 1 and 2, expanded lengths 65535 and 65536.
  test_message subj255 = plain_message(14, "SYSOP", std::string(255, 's'), {"b"});
  test_message subj300 = plain_message(15, "SYSOP", std::string(300, 't') + "x", {"c"});
  seed(xp, "subject-lengths", export_input(build_base({subj255, subj300}), {}));
  auto one_dfield = [](uint32_t n, std::string data, std::optional<uint32_t> length) {
    test_message m = plain_message(n, "SYSOP", "edge", {});
    m.dfields = {text_dfield(std::move(data))};
    m.dfields[0].length = length;
    return m;
  };
  seed(xp, "compressed-length-7", export_input(build_base({one_dfield(16, listed_body({9, 0}, le32(1)), 7)}), {}));
  seed(xp, "compressed-length-8",
       export_input(build_base({one_dfield(17, listed_body({9, 0}, le32(0)), {}),
                                one_dfield(18, plain_body(""), {}), one_dfield(19, plain_body("x"), 1)}),
                    {}));
  test_message full_block = one_dfield(20, lzhuf_body(std::string(65535, 'f')), {});
  test_message over_block = one_dfield(21, listed_body({9, 0}, le32(65536)), {});
  seed(xp, "expanded-65535-65536", export_input(build_base({full_block, over_block}), {}));

  // The data offset wraps at 32 bits; a header whose length ends inside its
  // fixed part has no fields; case folding covers a-z only.
  test_message wrap = plain_message(22, "SYSOP", "wrap", {"wrapped"});
  // 0xFFFFFFF0 + 0x10 is 2^32, which wraps to 0, the start of the .ZDT.
  wrap.data_offset = 0xFFFFFFF0u;
  wrap.dfields[0].offset = 0x10u;
  test_message no_fields = plain_message(23, "OTHER", "unread", {"no fields scanned"});
  no_fields.hdr_length = 20;
  seed(xp, "wrap-and-short-header",
       export_input(build_base({wrap, no_fields, plain_message(24, "sYsOp", "mixed case", {"ok"}),
                                plain_message(25, "SYSOP\xE9", "accent", {"not ours"})}),
                    {}));

  base_image cut = build_base({plain_message(12, "SYSOP", "a", {"x"}), plain_message(13, "SYSOP", "b", {"y"})});
  // Cut after the base is built, so the index and headers still describe bytes that the files no
  // longer hold.
  cut.zhd.resize(cut.zhd.size() - 3);
  cut.zdt.resize(cut.zdt.size() - 1);
  seed(xp, "cut-files", export_input(cut, {}));

  // zorinfo: bases whose cost or output follows what a header claims.
  const std::string zi = root + "/zorinfo";
  // One hundred dfields claiming 65535 bytes each announce 6553500 expanded bytes from a single
  // 8-byte body.
  test_message shared = plain_message(3, "SYSOP", "shared", {});
  for (int i = 0; i < 100; ++i) {
    test_dfield d = text_dfield(listed_body({9, 0}, le32(65535)));
    d.offset = 0;  // every dfield names the same 8 bytes
    shared.dfields.push_back(d);
  }
  seed(zi, "shared-packed-body", export_input(build_base({shared}), {}));
  test_message wide = plain_message(4, std::string(600, '\x01'), "wide", {"x"});
  seed(zi, "wide-recipient", export_input(build_base({plain_message(3, "SYSOP", "s", {"b"}), wide}), {}));
  test_message two = plain_message(5, "SYSOP", "two", {"b"});
  two.fields = {recipient("SYSOP"), recipient("BOB"), subject("two")};
  test_message none = plain_message(5, "SYSOP", "none", {});
  none.hdr_length = 200;  // fields past the end of the file
  // All three records carry number 5, so a verdict cannot be told apart by message number alone.
  seed(zi, "same-number-verdicts", export_input(build_base({two, plain_message(5, "sysop", "s", {"c"}), none}),
                                               ptr_record(1, 0xFD)));
  base_image partial = build_base({plain_message(6, "SYSOP", "s", {"b"})});
  partial.zid += "\x01\x02\x03";
  seed(zi, "partial-index-record", export_input(partial, {}));
  
  // Recovery: what a killed run left after the prefix, met by the next run.
  const std::string rc = root + "/export_recover";
  test_message packed5 = plain_message(5, "SYSOP", "packed", {});
  packed5.dfields = {text_dfield(lzhuf_body(TEXT + TEXT)), text_dfield(plain_body("plain after packed"))};
  // For SYSOP after pointer 2 the selection is 3, 5, 6 and 7, so whole_then(4, 0) covers it
  // entirely and whole_then(3, 0) stops before 7.
  const base_image four = build_base({plain_message(3, "SYSOP", "first", {"one", "two"}),
                                      plain_message(4, "SOMEONE ELSE", "not ours", {"hidden"}), packed5,
                                      plain_message(6, "sysop", "last", {"three"}),
                                      plain_message(7, "SYSOP", "after", {std::string(300, 'w')})});
  const std::string at2 = ptr_record(2, 0x00FD);
  auto rseed = [&](const char* name, const recover_seed& r, const base_image& img = {},
                   std::optional<std::string> ptr = {}) {
    // An empty img stands for the base four, and only then does a missing ptr become at2. A seed
    // without a PTR file must therefore pass its base explicitly, as no-ptr-file does with four.
    seed(rc, name, recover_input_of(r, img.zid.empty() ? four : img, img.zid.empty() && !ptr ? at2 : ptr));
  };
  // The same r is carried from seed to seed, and a field keeps its value until it is set again or
  // r = {} resets them all. Moving or inserting a seed can change those after it.
  recover_seed r;
  // Encodes as 0xA801: message 3 whole, then the first 40 bytes of message 5.
  r.tail = whole_then(1, 40);
  rseed("whole-then-fragment", r);
  r.tail = whole_then(3, 0);
  rseed("all-whole", r);
  r.tail = whole_then(4, 0);
  r.prefix.clear();
  rseed("every-message-whole-no-prefix", r);
  r = {};
  r.tail = whole_then(2, 100);
  // Zeroes bytes 30 to 229 after the prefix. The model counts a zero as a lost byte of the export,
  // so such a stretch can still be cut off and written again.
  r.zero_at = 30;
  r.zero_len = 200;
  rseed("zeros-across-messages", r);
  r.zero_len = 0;
  // These bytes are neither the export's nor zero, so the model cuts nothing: it moves the pointer
  // past the whole messages and appends the remaining ones after the foreign line.
  r.garbage = "another program's line\r\n";
  rseed("whole-then-foreign-bytes", r);
  r.zero_at = 0;
  // The 24 bytes of garbage from the seed before are still set, and all of the tail becomes zero.
  // Each byte passes as lost, but the tail is longer than the whole selection, so the model leaves
  // it in place.
  r.zero_len = 2000;
  r.tail = whole_then(4, 0);
  rseed("zeros-past-the-selection", r);
  r.tail = whole_then(2, 100);
  r.zero_len = 0;
  r.garbage.clear();
  r.flip_at = 50;
  r.flip_xor = 0x20;
  rseed("changed-byte", r);
  r.flip_xor = 0;
  r.delta = 100;
  rseed("recorded-past-end", r);
  r.delta = -3;
  rseed("recorded-inside-prefix", r);
  r.delta = 0;
  for (uint8_t spoil = 7; spoil < 16; ++spoil) {
    r.spoil = spoil;
    // Varies the parameter with the kind of damage, wrapping at 256: 7 * 37 = 259 gives 3.
    r.param = uint8_t(spoil * 37);
    rseed(("spoil-" + std::to_string(spoil)).c_str(), r);
  }
  r.spoil = 0;
  for (uint8_t out = 4; out < 8; ++out) {
    r.out = out;
    rseed(("out-choice-" + std::to_string(out)).c_str(), r);
  }
  r.out = 0;
  rseed("no-ptr-file", r, four, std::nullopt);
  // Shorter than a record but present, so unlike the seed before it the journal can still count.
  // The pointer reads 0, and the selection starts at the first message.
  rseed("short-ptr-file", r, four, std::string("\0\0\0\0\0\0\x01", 7));

  // A base failure after the whole messages: met when the output goes on
  // past them, not when they end it.
  test_message bad = plain_message(9, "SYSOP", "bad", {});
  bad.dfields = {text_dfield(listed_body({9, 3}, "xx"))};
  const base_image failing = build_base({plain_message(8, "SYSOP", "fine", {"ok"}), bad});
  r = {};
  r.tail = whole_then(1, 0);
  // With message 8 matched and nothing selected after it, four more bytes make the replay need the
  // failing record. The model then stops with the pointer unmoved.
  r.garbage = "more";
  rseed("failure-met", r, failing, ptr_record(0, 0x00FD));
  // The output now ends exactly with message 8, so the replay moves the pointer to 8, and the
  // export that follows meets the failure instead.
  r.garbage.clear();
  rseed("failure-not-met", r, failing, ptr_record(0, 0x00FD));

  // A long compressed body cut at a page boundary.
  test_message big = plain_message(10, "SYSOP", "big", {});
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += TEXT;
  big.dfields = {text_dfield(lzhuf_body(long_text + pseudo_random(300, 5)))};
  r = {};
  r.prefix = std::string(4000, 'p');
  // A plain byte count, as 4192 is below 0x8000: the output ends at 8192, two pages of 4096 bytes.
  r.tail = 8192 - 4000;
  rseed("page-cut", r, build_base({big, plain_message(11, "SYSOP", "small", {"x"})}), ptr_record(0, 0x00FD));

  // A message larger than one write of the export (70 bodies of 65535
  // bytes, all one stored stream): compared and written in pieces.
  test_message huge = plain_message(12, "SYSOP", "huge", {});
  const std::string block = lzhuf_body(std::string(65535, 'h'));
  huge.dfields = {text_dfield(block)};
  // Starts at 1 because the first dfield holds the stored stream. The others add no data and point
  // at offset 0 with its length; offsets count from the message's own data, so this also holds
  // where the message is not first in its base.
  for (int i = 1; i < 70; ++i) {
    test_dfield d = text_dfield("", static_cast<uint32_t>(block.size()));
    d.offset = 0;
    huge.dfields.push_back(d);
  }
  const base_image past_limit = build_base({huge, plain_message(13, "SYSOP", "after", {"x"})});
  r = {};
  r.tail = whole_then(1, 0);
  rseed("huge-whole", r, past_limit, ptr_record(0, 0x00FD));
  // Below 0x8000, so a byte count again: the output stops inside the first of the 70 bodies.
  r.tail = 30000;
  rseed("huge-fragment", r, past_limit, ptr_record(0, 0x00FD));
  // Its last body fails: the pieces written are taken back, and a replay
  // meets the failure once the output goes on past the messages before it.
  test_message huge_bad = huge;
  huge_bad.number = 14;
  // Added last, so that all 70 good bodies are expanded before the failure.
  huge_bad.dfields.push_back(text_dfield(listed_body({9, 3}, "xx")));
  const base_image failing_late =
      build_base({plain_message(13, "SYSOP", "before", {"x"}), huge_bad});
  r = {};
  // Without a journal nothing is replayed, and the failure is met by the export itself.
  r.spoil = 7;
  rseed("huge-failing-export", r, failing_late, ptr_record(0, 0x00FD));
  r.spoil = 0;
  r.tail = whole_then(1, 0);
  // The failing message is not part of the selection, so this one byte after message 13 already
  // takes the replay on to it.
  r.garbage = "z";
  rseed("huge-failing-replay", r, failing_late, ptr_record(0, 0x00FD));
  return 0;
}
