#include "run.h"

#include <string>

#include "control.h"
#include "export.h"
#include "journal.h"
#include "ptr_file.h"
#include "recovery.h"
#include "usage.h"

namespace {

void print(std::FILE* msgs, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), msgs);
}

}  // namespace

int zor2file_run(int argc, char** argv, std::FILE* msgs) {
  if (argc >= 2) {
    const usage_request request = usage_request_for(argv[1]);
    if (request != usage_request::run) return print_usage(request, msgs, stderr);
  }
  if (argc < 2) {
    print(msgs, "\nSyntax:  ZOR2FILE ctlfile\n");
    return 1;
  }
  const std::string ctlfile = argv[1];
  control_settings settings;
  control_status cs = read_control_file(ctlfile, settings);
  if (!cs.ok()) {
    print(msgs, control_message(cs));
    return 1;
  }

  ptr_file pf;
  pf.path = ptr_path_for(ctlfile, settings.to_name);
  ptr_rec rec;
  ptr_status ps = read_ptr(pf, PTR_SLOT, rec);
  if (!ps.ok()) {
    // Without the pointer the export would start over and append every
    // message again, so nothing is exported and the file is left as it is.
    print(msgs, ptr_message(ps));
    return 2;
  }

  run_files rf;
  rf.pf = &pf;
  rf.ptr = rec;
  rf.out.path = settings.out_path;
  rf.journal_path = journal_path_for(pf.path);

  bool failed = false;
  auto report = [&](const base_status& st) {
    if (st.ok()) return;
    print(msgs, base_message(st));
    failed = true;
  };
  report(recover(rf, settings.base_path, settings.to_name));
  if (!failed) {
    base_status also;
    report(export_messages(settings.base_path, settings.to_name, rf, also));
    report(also);
  }
  report(finish_run(rf));
  return failed ? 2 : 0;
}
