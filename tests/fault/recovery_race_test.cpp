// Proves that recovery never lengthens the output and never cuts bytes it
// did not compare, when a consumer cuts the output to 0, replaces it or
// appends to it between recovery's open and its cut: at the lock, during
// the replay, and just before the cut. Recovery then starts over (and
// finds a file it does not know, or one that ends before the recorded
// length) or leaves the fragment and appends after the consumer's bytes.
// When the output keeps changing under it, recovery gives up after three
// tries with pointer and journal as they were.
//
// A killed run leaves two whole messages and half of the third past the
// journal's recorded length (0); the next run is stopped by the seam at the
// moment named, the consumer acts, and the run goes on.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "fault_support.h"

using namespace testing_support;

namespace {

struct race_base {
  base_image image;
  std::string m[4];
};

// Four messages of about 100 KiB, so that the replay reads each in pieces.
race_base make_race_base() {
  race_base b;
  std::vector<test_message> msgs;
  for (uint32_t i = 0; i < 4; ++i) {
    std::string body;
    for (unsigned line = 0; body.size() < (100u << 10); ++line)
      body += "message " + std::to_string(i + 1) + " line " + std::to_string(line) + "\r\n";
    msgs.push_back(plain_message(i + 1, "SYSOP", "subject " + std::to_string(i + 1), {body}));
    b.m[i] = exported_text("subject " + std::to_string(i + 1), {body});
  }
  b.image = build_base(msgs);
  return b;
}

// What a run killed in its first write leaves: messages 1 and 2 whole and
// the first half of message 3, with the journal.
std::string kill_in_third(const temp_dir& d, const std::string& m1, const std::string& m2,
                          const std::string& m3) {
  const size_t keep = m1.size() + m2.size() + m3.size() / 2;
  run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "tear:write:out.txt:1:" + std::to_string(keep));
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_TRUE(journal_counts(d / "SYSOP.PTR-journal"));
  const std::string left = read_file(d / "out.txt");
  EXPECT_EQ(left, m1 + m2 + m3.substr(0, m3.size() / 2));
  return left;
}

enum class consumer { cut_to_zero, replace, append };

void act(const temp_dir& d, consumer c) {
  switch (c) {
    case consumer::cut_to_zero:
      std::filesystem::resize_file(d / "out.txt", 0);
      break;
    case consumer::replace:
      std::filesystem::rename(d / "out.txt", d / "out.1");
      write_file(d / "out.txt", "NEW\r\n");
      break;
    case consumer::append: {
      // Appended in place, as a writer with O_APPEND does.
      FILE* f = std::fopen((d / "out.txt").c_str(), "ab");
      ASSERT_NE(f, nullptr);
      std::fputs("CONSUMER\r\n", f);
      std::fclose(f);
      break;
    }
  }
}

}  // namespace

TEST(RecoveryRace, ConsumerCutsReplacesOrAppendsBetweenTheOpenAndTheCut) {
  const race_base b = make_race_base();
  const std::string& m1 = b.m[0];
  const std::string& m2 = b.m[1];
  const std::string& m3 = b.m[2];
  const std::string& m4 = b.m[3];
  const std::string fragment = m3.substr(0, m3.size() / 2);
  const std::string all = m1 + m2 + m3 + m4;
  struct {
    const char* when;
    std::string stop;
  } moments[] = {
      {"once the lock is granted", "stop:lock:out.txt:1"},
      {"during the replay", "stop:read:out.txt:2"},
      {"just before the cut", "stop:stat:out.txt:9"},
  };
  for (const auto& m : moments) {
    const bool before_cut = m.stop == "stop:stat:out.txt:9";
    struct {
      const char* what;
      consumer c;
      std::string out, old;  // old: out.1, "" when there is none
    } cases[] = {
        {"cut to 0", consumer::cut_to_zero, all, ""},
        // A renamed file that recovery had not yet cut: it starts over and
        // writes every message into the new one; just before the cut, the
        // look at out_path had passed and the cut lands in the renamed file.
        {"replaced", consumer::replace, before_cut ? "NEW\r\n" + m3 + m4 : "NEW\r\n" + all,
         before_cut ? m1 + m2 : m1 + m2 + fragment},
        {"appended to", consumer::append, m1 + m2 + fragment + "CONSUMER\r\n" + m3 + m4, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + m.when);
      temp_dir d;
      write_base(d / "MAIL", b.image);
      write_control(d.path);
      (void)kill_in_third(d, m1, m2, m3);
      zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, m.stop);
      ASSERT_TRUE(wait_stopped(p));
      act(d, c.c);
      resume(p);
      run_result r = finish(p);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(byte_difference(read_file(d / "out.txt"), c.out), "");
      if (c.old.empty())
        EXPECT_FALSE(file_exists(d / "out.1"));
      else
        EXPECT_EQ(byte_difference(read_file(d / "out.1"), c.old), "");
      EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(4, 4, 0xFD));
      EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(RecoveryRace, OutputShorterAtEveryCutUntilTheTriesAreUsedUp) {
  // Just before each cut the output has lost its last byte: recovery starts
  // over, and after three tries stops with pointer and journal as they were.
  // Once the file is left alone, the next run cuts the shorter fragment.
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  temp_dir d;
  write_base(d / "MAIL", sample_base(msgs));
  write_control(d.path);
  const std::string left = kill_in_third(d, sel.texts[0], sel.texts[1], sel.texts[2]);
  const std::string journal = read_file(d / "SYSOP.PTR-journal");
  const std::string ptr = read_file(d / "SYSOP.PTR");

  // The run looks at out.txt three times before recovery (the check
  // against standard output, two of the refusal at the start), then six
  // times in each try: two of the refusal, two of the open's own look at
  // where the path leads, once the lock is granted, and just before the cut.
  zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:stat:out.txt:*");
  int stats = 0;
  while (wait_stopped(p)) {
    if (++stats > 3 && (stats - 3) % 6 == 0)
      std::filesystem::resize_file(d / "out.txt", std::filesystem::file_size(d / "out.txt") - 1);
    resume(p);
  }
  run_result r = finish(p);
  EXPECT_EQ(stats, 21);
  EXPECT_EQ(r.out, "\nError writing output file\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d / "out.txt"), left.substr(0, left.size() - 3));
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr);
  EXPECT_EQ(read_file(d / "SYSOP.PTR-journal"), journal);

  r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "out.txt"), texts(sel, 0, sel.texts.size()));
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(12, 12, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
}

TEST(RecoveryRace, ReplaysTheFileItLockedWhateverOutPathNamesThen) {
  // A killed run left two whole messages and nothing more; the output is
  // renamed away and replaced while the next run waits for its lock: the
  // run counts the two in the renamed file it locked (the journal's), and
  // its first write switches to the new file for the rest.
  const race_base b = make_race_base();
  temp_dir d;
  write_base(d / "MAIL", b.image);
  write_control(d.path);
  const size_t keep = b.m[0].size() + b.m[1].size();
  run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "tear:write:out.txt:1:" + std::to_string(keep));
  ASSERT_EQ(r.status, 128 + SIGKILL);
  zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:lock:out.txt:1");
  ASSERT_TRUE(wait_stopped(p));
  act(d, consumer::replace);
  resume(p);
  r = finish(p);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(byte_difference(read_file(d / "out.1"), b.m[0] + b.m[1]), "");
  EXPECT_EQ(byte_difference(read_file(d / "out.txt"), "NEW\r\n" + b.m[2] + b.m[3]), "");
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(4, 4, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
}
