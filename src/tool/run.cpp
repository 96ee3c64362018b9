#include "run.h"

#include <string>

#include "control.h"
#include "export.h"
#include "journal.h"
#include "platform.h"
#include "ptr_file.h"
#include "recovery.h"
#include "refusal.h"
#include "usage.h"

namespace {

void print(std::FILE* msgs, const std::string& text) {
  if (msgs) std::fwrite(text.data(), 1, text.size(), msgs);
}

// Where the run's messages go once out_path is known: a message written to
// the file that is the output would land among the exported messages (or,
// with "> file", over them). When msgs is that file, standard error takes
// the messages instead; when standard error is that file too, none is
// written, and the exit status alone tells.
std::FILE* message_stream(const std::string& out_path, std::FILE* msgs) {
  const int fd = fileno(msgs);
  if (fd < 0) return msgs;
  const file_identity out = file_stat_path(out_path);
  if (!out.ok || !same_file(out, file_stat_fd(fd))) return msgs;
  if (msgs != stderr && !same_file(out, file_stat_fd(fileno(stderr)))) return stderr;
  return nullptr;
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
  file_identity ctl_id;
  control_status cs = read_control_file(ctlfile, settings, &ctl_id);
  if (!cs.ok()) {
    print(msgs, control_message(cs));
    return 1;
  }
  msgs = message_stream(settings.out_path, msgs);

  run_files rf;
  // What the run must never write, as it is now that the control file is read.
  rf.own = take_own_files(settings.base_path, ctl_id);

  ptr_file pf;
  pf.path = ptr_path_for(ctlfile, settings.to_name);
  pf.not_ours = rf.own.files;
  ptr_rec rec;
  ptr_status ps = read_ptr(pf, PTR_SLOT, rec);
  // The journal is judged against this record: it must be on the disk
  // first (journal.h, step 1).
  if (ps.ok()) ps = sync_ptr(pf);
  if (!ps.ok()) {
    // Without the pointer the export would start over and append every
    // message again, so nothing is exported and the file is left as it is.
    print(msgs, ptr_message(ps));
    return 2;
  }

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
  // An output that is one of the run's own files is refused at once, also
  // by a run that has nothing to write, and again before every open.
  report(refuse_own_files(rf));
  if (!failed) report(recover(rf, settings.base_path, settings.to_name));
  if (!failed) {
    base_status also;
    report(export_messages(settings.base_path, settings.to_name, rf, also));
    report(also);
  }
  report(finish_run(rf));
  return failed ? 2 : 0;
}
