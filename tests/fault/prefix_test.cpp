// Proves that a base whose header or data file is cut at any byte never
// crashes a run, makes it print nothing or one of its messages, leaves only
// whole messages in the output and a pointer at the last of them, and that
// the next run over the whole base writes every other message once.
#include <gtest/gtest.h>

#include <string>

#include "export_case.h"
#include "fault_support.h"
#include "sanitizer.h"
#include "workers.h"

using namespace testing_support;

namespace {

bool read_failure_message(const std::string& out) {
  return out.empty() || out == "\nError reading header\n" || out == "\nError reading data fields\n" ||
         out == "\nError reading message text\n";
}

std::string all_texts(const selection& sel) {
  std::string s;
  for (const auto& t : sel.texts) s += t;
  return s;
}

}  // namespace

TEST(Prefixes, EveryCutOfTheHeaderAndDataFiles) {
  const auto msgs = sample_messages();
  const base_image full = sample_base(msgs);
  const selection sel = selected(msgs);
  struct {
    const char* file;
    std::string base_image::*bytes;
  } files[] = {{"MAIL.ZHD", &base_image::zhd}, {"MAIL.ZDT", &base_image::zdt}};
  // Under AddressSanitizer every second cut, under an emulator every
  // fourth; and the whole file.
  const size_t stride = UNDER_ASAN ? 2 : sweep_stride(4);
  int tried = 0;
  for (const auto& f : files) {
    const size_t size = (full.*f.bytes).size();
    for (size_t cut = 0; cut <= size; ++cut) {
      if (cut % stride != 0 && cut != size) continue;
      SCOPED_TRACE(std::string(f.file) + " cut to " + std::to_string(cut) + " bytes");
      temp_dir d;
      base_image img = full;
      (img.*f.bytes).resize(cut);
      write_base(d / "MAIL", img);
      write_control(d.path);
      run_result r = run_zor(ZOR2FILE_BIN, d.path);
      ++tried;
      EXPECT_TRUE(r.status == 0 || r.status == 2) << r.status;
      EXPECT_TRUE(read_failure_message(r.out)) << r.out;
      const std::string out = file_exists(d / "out.txt") ? read_file(d / "out.txt") : "";
      const int whole = whole_prefix(out, sel);
      EXPECT_GE(whole, 0) << "part of a message in the output";
      const uint32_t last = whole > 0 ? sel.numbers[whole - 1] : 0;
      EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(last, last, 0xFD));

      // Exactly what the model of the export says of these bytes.
      export_case c{img.zid, img.zhd, img.zdt, std::nullopt};
      const export_outcome want = expected_export(c, "SYSOP");
      EXPECT_EQ(r.out, want.message);
      EXPECT_EQ(r.status, want.status);
      EXPECT_EQ(file_exists(d / "out.txt"), want.out_exists);
      EXPECT_EQ(out, want.out);

      // The whole base back: the next run writes every other message once.
      write_base(d / "MAIL", full);
      r = run_zor(ZOR2FILE_BIN, d.path);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(d / "out.txt"), all_texts(sel));
      if (::testing::Test::HasFailure()) return;
    }
  }
  ::testing::Test::RecordProperty("prefixes_tried", tried);
}
