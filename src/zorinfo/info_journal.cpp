// The line `list --for NAME --ptr FILE` prints about FILE-journal: what the
// next run of zor2file will do with the journal a killed run left. The
// forecast is recovery's own judgement and replay (forecast_recovery), made
// without changing or locking anything.
#include <string>

#include "info_commands.h"
#include "recovery.h"

namespace {

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string journal_line(const info_options& o, uint32_t last_msg) {
  recovery_forecast f;
  const base_status st = forecast_recovery(o.ptr_path, last_msg, o.base, o.for_name, f);
  const std::string head = "journal " + journal_path_for(o.ptr_path) + ": ";
  const std::string removed = "; the next run removes it\n";
  const journal_rec& j = f.journal;
  switch (f.standing) {
    case journal_standing::absent: return {};
    case journal_standing::not_a_record:
      return head + "does not count: not a whole journal record" + removed;
    case journal_standing::pointer_made_now:
      return head + "does not count: the pointer file is missing" + removed;
    case journal_standing::other_pointer:
      return head + "does not count: it names another pointer file" + removed;
    case journal_standing::other_last_msg:
      return head + "does not count: it was written at last_msg " + std::to_string(j.last_msg) +
             ", the pointer holds " + std::to_string(last_msg) + removed;
    case journal_standing::counts: break;
  }
  if (!st.ok()) return head + "counts; the next run stops at: " + one_line(st) + "\n";
  switch (f.output) {
    case journal_output::none: return head + "counts, but " + j.out_path + " is gone" + removed;
    case journal_output::other_file:
      return head + "counts, but " + j.out_path + " is another file now" + removed;
    case journal_output::not_longer:
      return head + "counts: " + j.out_path + " holds nothing past its recorded " +
             plural(j.out_length, "byte", "bytes") + removed;
    case journal_output::replayed: break;
  }
  return head + "counts: the next run counts " + plural(f.replay.whole, "whole message", "whole messages") +
         " in " + j.out_path + " and cuts " + plural(f.cut_bytes, "byte", "bytes") + "\n";
}
