#include "run.h"

#include <string>

#include "commit.h"
#include "control.h"
#include "export.h"
#include "journal.h"
#include "platform.h"
#include "ptr_file.h"
#include "recovery.h"
#include "refusal.h"
#include "usage.h"

namespace {

// Where the run's messages and their reason lines go.
struct message_streams {
  std::FILE* msgs = nullptr;     // null: none written
  std::FILE* reasons = nullptr;  // null: none written
};

// The one place a failure is printed: its message, then (msgs flushed, so
// that the two arrive in order) the reason line.
void print(const message_streams& to, const std::string& text, const fail_reason& why = {}) {
  if (to.msgs) std::fwrite(text.data(), 1, text.size(), to.msgs);
  if (!why.any() || !to.reasons) return;
  if (to.msgs) std::fflush(to.msgs);
  const std::string line = reason_line("zor2file", why);
  std::fwrite(line.data(), 1, line.size(), to.reasons);
  std::fflush(to.reasons);
}

bool is_file(const file_identity& out, std::FILE* f) {
  const int fd = f ? fileno(f) : -1;
  return fd >= 0 && same_file(out, file_stat_fd(fd));
}

// Where the messages go once out_path is known: a message written to the
// file that is the output would land among the exported messages (or, with
// "> file", over them). When msgs is that file, standard error takes the
// messages instead; when standard error is that file too, none is written,
// and the exit status alone tells. A reason line never goes to that file
// either.
message_streams message_stream(const std::string& out_path, message_streams to) {
  const file_identity out = file_stat_path(out_path);
  if (!out.ok) return to;
  const bool err_is_out = is_file(out, stderr);
  if (is_file(out, to.msgs)) to.msgs = to.msgs != stderr && !err_is_out ? stderr : nullptr;
  if (to.reasons == stderr && err_is_out) to.reasons = nullptr;
  if (is_file(out, to.reasons)) to.reasons = nullptr;
  return to;
}

}  // namespace

int zor2file_run(int argc, char** argv, std::FILE* msgs_file, std::FILE* reasons) {
  message_streams msgs{msgs_file, reasons};
  if (argc >= 2) {
    const usage_request request = usage_request_for(argv[1]);
    if (request != usage_request::run) return print_usage(request, msgs_file, stderr);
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
    print(msgs, control_message(cs), cs.why);
    return 1;
  }
  msgs = message_stream(settings.out_path, msgs);

  run_files rf;
  // What the run must never write, as it is now that the control file is read.
  rf.own = take_own_files(settings.base_path, ctl_id);

  ptr_file pf;
  pf.path = ptr_path_for(ctlfile, settings.to_name);
  pf.not_ours = rf.own.files;
  pf.control = ctl_id;
  ptr_rec rec;
  ptr_status ps = read_ptr(pf, PTR_SLOT, rec);
  // The journal is judged against this record: it must be on the disk
  // first (commit.h, step 1).
  if (ps.ok()) ps = sync_ptr(pf);
  if (!ps.ok()) {
    // Without the pointer the export would start over and append every
    // message again, so nothing is exported and the file is left as it is.
    print(msgs, ptr_message(ps), ps.why);
    return 2;
  }

  rf.pf = &pf;
  rf.ptr = rec;
  rf.out.path = settings.out_path;
  rf.journal_path = journal_path_for(pf.path);

  bool failed = false;
  auto report = [&](const base_status& st) {
    if (st.ok()) return;
    print(msgs, base_message(st), st.why);
    failed = true;
  };
  // An output that is one of the run's own files is refused at once, also
  // by a run that has nothing to write, and again before every open.
  report(refuse_own_files(rf.own, rf.out.path, rf.journal_path, rf.pf->fd));
  if (!failed) report(recover(rf, settings.base_path, settings.to_name));
  if (!failed) {
    base_status also;
    report(export_messages(settings.base_path, settings.to_name, rf, also));
    report(also);
  }
  report(finish_run(rf));
  return failed ? 2 : 0;
}
