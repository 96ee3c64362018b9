// The files a run never writes (see refusal.h).
#include "refusal.h"

#include <algorithm>

#include "platform.h"

namespace {

// Tells whether the output is one of the run's own files, by comparing file identities.
// take_own_files gathers the identities once; refuse_own_files then judges the path before an
// open, and refuse_own_descriptor judges the descriptor that open gave. Both checks go through
// block device, control file, base, pointer and journal in that order, and the first match picks
// the reason that is reported.
constexpr const char* BASE_EXTENSIONS[] = {".ZID", ".zid", ".ZHD", ".zhd", ".ZDT", ".zdt"};

bool same_as_any(const file_identity& id, const std::vector<file_identity>& files) {
  return std::any_of(files.begin(), files.end(), [&](const file_identity& f) { return same_file(id, f); });
}

}  // namespace

own_files take_own_files(const std::string& base_path, const file_identity& control) {
  own_files own;
  // An extension that is not on the disk adds no identity, yet its name is still kept: with a base
  // at /b/GENERAL and no GENERAL.zid there, refuse_own_files can still refuse an output that would
  // create that name.
  for (const char* ext : BASE_EXTENSIONS) {
    const std::string name = base_path + ext;
    const file_identity id = file_stat_path(name);
    if (id.ok) own.files.push_back(id);
    own.base_names.push_back(path_base(name));
  }
  if (control.ok) own.files.push_back(control);
  own.control = control;
  // Any extension would do here, since path_dir keeps only the directory part.
  own.base_dir = file_stat_path(path_dir(base_path + BASE_EXTENSIONS[0]));
  return own;
}

bool is_own_file(const own_files& own, const file_identity& id) {
  return same_as_any(id, own.files);
}

base_status refuse_own_files(const own_files& own, const std::string& out_path, const std::string& journal_path,
                             int ptr_fd) {
  auto refused = [&](reason_kind why) {
    return base_fail(base_error::open_output, out_path, reason_refused(why, out_path));
  };
  const path_target t = file_find_target(out_path);
  if (!t.ok) return base_ok();
  // The journal's name itself: a link there is no journal and is never followed.
  const file_identity journal = file_stat_name(journal_path);
  if (t.exists) {
    // A device has no end to append at: the messages would go to its start.
    if (t.id.block_device) return refused(reason_kind::block_device);
    // Tested before is_own_file because the control file is in own.files too; the other way round
    // it would be reported as a base file.
    if (same_file(t.id, own.control)) return refused(reason_kind::control_file);
    if (is_own_file(own, t.id)) return refused(reason_kind::base_file);
    if (same_file(t.id, file_stat_fd(ptr_fd))) return refused(reason_kind::ptr_file);
    return journal.ok && same_file(t.id, journal) ? refused(reason_kind::journal_file) : base_ok();
  }
  // Not there yet: the name it will be made with, in its directory.
  const std::string name = path_base(t.path);
  const auto& names = own.base_names;
  // Name and directory must both match: a GENERAL.ZID in some other directory is an acceptable
  // output.
  if (same_file(t.dir, own.base_dir) && std::find(names.begin(), names.end(), name) != names.end())
    return refused(reason_kind::base_file);
  if (name == path_base(journal_path) && same_file(t.dir, file_stat_path(path_dir(journal_path))))
    return refused(reason_kind::journal_file);
  return base_ok();
}

base_status refuse_own_descriptor(const own_files& own, const std::string& out_path, const file_identity& opened,
                                  int ptr_fd, int journal_fd) {
  auto refused = [&](reason_kind why) {
    return base_fail(base_error::open_output, out_path, reason_refused(why, out_path));
  };
  // Without an identity nothing below could be compared, so the open is refused with the errno of
  // the failed look.
  if (!opened.ok) return base_fail(base_error::open_output, out_path, reason_errno(out_path, opened.error));
  if (opened.block_device) return refused(reason_kind::block_device);
  if (same_file(opened, own.control)) return refused(reason_kind::control_file);
  if (is_own_file(own, opened)) return refused(reason_kind::base_file);
  if (same_file(opened, file_stat_fd(ptr_fd))) return refused(reason_kind::ptr_file);
  // A negative journal_fd means no journal is open, and there is nothing to compare with.
  if (journal_fd >= 0 && same_file(opened, file_stat_fd(journal_fd))) return refused(reason_kind::journal_file);
  return base_ok();
}
