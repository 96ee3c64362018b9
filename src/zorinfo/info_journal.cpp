// The line `list --for NAME --ptr FILE` prints about FILE-journal: what the
// next run of zor2file will do with the record there. The forecast is
// recovery's own judgement (forecast_recovery), made without changing or
// locking anything; the output is not looked at (the record names it by
// identity only, and the control file is not given).
#include <string>

#include "info_commands.h"
#include "recovery.h"
#include "visible_text.h"

std::string journal_line(const info_options& o, uint32_t last_msg) {
  recovery_forecast f;
  forecast_recovery(o.ptr_path, last_msg, f);
  const std::string head = "journal " + visible_text(journal_path_for(o.ptr_path)) + ": ";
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
