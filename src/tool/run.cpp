#include "run.h"

#include <string>
#include <vector>

#include "commit.h"
#include "control.h"
#include "export.h"
#include "journal.h"
#include "platform.h"
#include "ptr_file.h"
#include "recovery.h"
#include "refusal.h"
#include "skip.h"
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

bool is_one_of(const std::vector<file_identity>& files, std::FILE* f) {
  const file_identity id = file_stat_stream(f);
  for (const file_identity& file : files)
    if (same_file(file, id)) return true;
  return false;
}

// Where the messages go once the run's files are known: a message written
// to the output would land among the exported messages (or, with "> file",
// over them), and one written to a base file, the control file, the pointer
// file or its journal ("1<>GENERAL.ZID") would change the run's own data.
// When msgs is one of those files, standard error takes the messages
// instead; when standard error is one too, none is written, and the exit
// status alone tells. A reason line never goes to one of them either.
message_streams message_stream(const control_settings& settings, const own_files& own, const std::string& ptr_path,
                               message_streams to) {
  std::vector<file_identity> files = own.files;
  files.push_back(file_stat_path(settings.out_path));
  files.push_back(file_stat_path(ptr_path));
  files.push_back(file_stat_name(journal_path_for(ptr_path)));
  const bool err_is_ours = is_one_of(files, stderr);
  if (is_one_of(files, to.msgs)) to.msgs = to.msgs != stderr && !err_is_ours ? stderr : nullptr;
  if (to.reasons == stderr && err_is_ours) to.reasons = nullptr;
  if (is_one_of(files, to.reasons)) to.reasons = nullptr;
  return to;
}

base_status journal_failure(const std::string& path, int error) {
  return base_fail(base_error::process_ptr, path, reason_errno(path, error));
}

// Steps 1 to 5 of commit.h once: the exit status; start_over when the run
// is to begin again, counted when it moved the pointer.
int run_once(const control_settings& settings, const std::string& ctlfile, const file_identity& ctl_id,
             const own_files& own, const message_streams& msgs, bool& start_over, bool& counted) {
  ptr_file pf;
  pf.path = ptr_path_for(ctlfile, settings.to_name);
  pf.not_ours = own.files;
  pf.control = ctl_id;
  ptr_rec rec;
  ptr_status ps = read_ptr(pf, PTR_SLOT, rec);
  if (!ps.ok()) {
    // Without the pointer the export would start over and append every
    // message again, so nothing is exported and the file is left as it is.
    print(msgs, ptr_message(ps), ps.why);
    return 2;
  }

  run_files rf;
  rf.own = own;
  rf.pf = &pf;
  rf.ptr = rec;
  rf.out.path = settings.out_path;
  rf.jf.path = journal_path_for(pf.path);

  bool failed = false;
  auto report = [&](const base_status& st) {
    if (st.ok()) return;
    print(msgs, base_message(st), st.why);
    failed = true;
  };
  // The journal, and the pointer's identity it is judged by (commit.h, step 1).
  int error = 0;
  journal_found found = open_journal(rf.jf, rf.rec, error);
  const file_identity ptr_id = file_stat_fd(pf.fd);
  if (found == journal_found::unreadable) report(journal_failure(rf.jf.path, error));
  else if (!ptr_id.ok) report(journal_failure(pf.path, ptr_id.error));
  if (!failed && rf.jf.fd >= 0 && (is_own_file(rf.own, rf.jf.id) || same_file(rf.jf.id, ptr_id))) {
    // Another file's name (a hard link) is no journal: it is never written.
    close_journal(rf.jf);
    found = journal_found::not_a_file;
  }
  rf.has_record = found == journal_found::record;
  if (!failed && rf.has_record && pf.created && rf.rec.state == journal_state::pending) {
    // A pointer made anew (perhaps with the old inode) never revives it.
    journal_rec r = rf.rec;
    r.state = journal_state::settled;
    r.ptr_id = {};
    report(write_record(rf, r));
  }
  if (!failed && rf.has_record && !pf.created && rf.rec.state == journal_state::settled &&
      journal_id_is(rf.rec.ptr_id, ptr_id) && rf.rec.last_msg == rec.last_msg) {
    // Settled only after the pointer's sync: the value read is on the disk.
    rf.ptr_durable = true;
    rf.ptr_synced_msg = rec.last_msg;
  }
  // An output that is one of the run's own files is refused at once, also
  // by a run that has nothing to write, and again at every open.
  if (!failed) report(refuse_own_files(rf.own, rf.out.path, rf.jf.path, rf.pf->fd));
  if (!failed) report(recover(rf, settings.base_path, settings.to_name));
  if (!failed) {
    base_status also;
    report(export_messages(settings.base_path, settings.to_name, rf, also));
    report(also);
  }
  report(finish_run(rf));
  start_over = rf.start_over && !failed;
  counted = rf.ptr_synced_msg != rec.last_msg;
  return failed ? 2 : 0;
}

}  // namespace

int zor2file_run(int argc, char** argv, std::FILE* msgs_file, std::FILE* reasons) {
  message_streams msgs{msgs_file, reasons};
  skip_request skip;
  const bool skipping = argc >= 2 && usage_request_for(argv[1]) == usage_request::skip;
  if (argc >= 2 && !skipping) {
    const usage_request request = usage_request_for(argv[1]);
    if (request != usage_request::run) return print_usage(request, msgs_file, stderr);
  }
  if (argc < 2) {
    print(msgs, "\nSyntax:  ZOR2FILE ctlfile\n");
    return 1;
  }
  if (skipping && !parse_skip(argc, argv, skip)) {
    print(msgs, SKIP_SYNTAX);
    return 1;
  }
  const std::string ctlfile = skipping ? skip.ctlfile : argv[1];
  control_settings settings;
  file_identity ctl_id;
  control_status cs = read_control_file(ctlfile, settings, &ctl_id);
  if (!cs.ok()) {
    print(msgs, control_message(cs), cs.why);
    return 1;
  }
  // What the run must never write, as it is now that the control file is read.
  const own_files own = take_own_files(settings.base_path, ctl_id);
  msgs = message_stream(settings, own, ptr_path_for(ctlfile, settings.to_name), msgs);
  if (skipping) {
    // The pointer moved past the message a run stops at (skip.h).
    const skip_status s = skip_message(settings, skip, ctl_id, own);
    if (s.ok()) return 0;
    print(msgs, s.message, s.why);
    return 2;
  }
  // A look that finds the output renamed, removed, replaced or cut short
  // makes the run commit what it wrote and start over (commit.h, step 4);
  // only starts that counted no message use up the tries.
  for (int tries = 1;; ++tries) {
    bool start_over = false, counted = false;
    const int status = run_once(settings, ctlfile, ctl_id, own, msgs, start_over, counted);
    if (status != 0 || !start_over) return status;
    if (counted) tries = 0;
    else if (tries == RUN_TRIES) {
      print(msgs, base_message(base_fail(base_error::write_output)),
            reason_refused(reason_kind::replaced, settings.out_path));
      return 2;
    }
  }
}
