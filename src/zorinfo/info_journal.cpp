// What the next run of zor2file will do with the pointer file's journal,
// for list --for --ptr and for status. The judgement is recovery's own
// (judge_journal); the journal is looked at here without a lock and opened
// read-only, never for writing (the run's own open_journal opens it for
// writing, which a look must not), and a link or anything but a regular
// file there is not opened at all, as the run treats it.
#include <cerrno>
#include <string>

#include "info_commands.h"
#include "visible_text.h"

void forecast_journal(const std::string& ptr_path, uint32_t last_msg, recovery_forecast& f) {
  f = {};
  const file_identity ptr_now = file_stat_path(ptr_path);
  const std::string path = journal_path_for(ptr_path);
  journal_found found = journal_found::none;
  const file_identity name = file_stat_name(path);
  if (!name.ok) {
    if (name.error != ENOENT) {
      found = journal_found::unreadable;
      f.error = name.error;
    }
  } else if (name.link || !name.regular) {
    found = journal_found::not_a_file;
  } else {
    file_open_result o = file_open_regular(path, file_access::read_only, false);
    if (o.fd < 0) {
      if (o.error != ENOENT) {
        found = o.not_regular || o.error == ELOOP ? journal_found::not_a_file : journal_found::unreadable;
        f.error = o.error;
      }
    } else {
      std::string bytes(JOURNAL_SIZE, '\0');
      const ssize_t got = file_read_at(o.fd, bytes.data(), bytes.size(), 0);
      const int error = errno;
      const file_identity id = file_stat_fd(o.fd);
      (void)file_close(o.fd);
      if (got < 0 || !id.ok) {
        found = journal_found::unreadable;
        f.error = got < 0 ? error : id.error;
      } else {
        bytes.resize(static_cast<size_t>(got));
        found = decode_journal(bytes, f.journal) ? journal_found::record : journal_found::no_record;
        // The pointer's own name as its journal (a hard link) is no journal.
        if (same_file(id, ptr_now)) found = journal_found::not_a_file;
      }
    }
  }
  f.unreadable = found == journal_found::unreadable;
  f.standing = judge_journal(found, f.journal, ptr_now, !ptr_now.ok, last_msg);
}

std::string journal_line(const std::string& ptr_path, const recovery_forecast& f, uint32_t last_msg) {
  const std::string head = "journal " + visible_text(journal_path_for(ptr_path)) + ": ";
  const journal_rec& j = f.journal;
  if (f.unreadable) {
    return head + "cannot be read (" + system_error_text(f.error) + "); the next run stops at it\n";
  }
  switch (f.standing) {
    case journal_standing::absent: return {};
    case journal_standing::not_a_record:
      return head + "does not count: not a whole journal record; the next run writes a new one\n";
    case journal_standing::pointer_made_now:
      return head + "does not count: the pointer file is missing; the next run settles it\n";
    case journal_standing::settled:
      return head + "settled at last_msg " + std::to_string(j.last_msg) + "\n";
    case journal_standing::other_pointer:
      return head + "does not count: it names another pointer file\n";
    case journal_standing::other_last_msg:
      return head + "does not count: it was written at last_msg " + std::to_string(j.last_msg) +
             ", the pointer holds " + std::to_string(last_msg) + "\n";
    case journal_standing::counts: break;
  }
  return head + "counts: the next run replays the output past its recorded " + std::to_string(j.out_length) +
         (j.out_length == 1 ? " byte\n" : " bytes\n");
}

std::string journal_line(const info_options& o, uint32_t last_msg) {
  recovery_forecast f;
  forecast_journal(o.ptr_path, last_msg, f);
  return journal_line(o.ptr_path, f, last_msg);
}
