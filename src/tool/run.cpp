#include "run.h"

#include <string>

#include "control.h"
#include "export.h"
#include "platform.h"
#include "ptr_file.h"
#include "usage.h"

namespace {

void print(std::FILE* msgs, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), msgs);
}

}  // namespace

int zor2file_run(int argc, char** argv, std::FILE* msgs) {
  if (argc >= 2) {
    const usage_request request = usage_request_for(argv[1]);
    if (request != usage_request::run) return print_usage(request, msgs);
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

  bool failed = false;
  export_stats stats;
  base_status es = export_messages(settings.base_path, settings.to_name, settings.out_path, rec, stats);
  if (!es.ok()) {
    print(msgs, base_message(es));
    failed = true;
  }

  // The messages reach the disk before the pointer that counts them.
  if (stats.exported > 0) {
    bool synced = file_sync_path(settings.out_path);
    if (synced && stats.output_created) synced = file_sync_parent_dir(settings.out_path);
    if (!synced) {
      print(msgs, base_message(base_fail(base_error::write_output)));
      close_ptr_file(pf);
      return 2;
    }
  }

  ps = write_ptr(pf, PTR_SLOT, rec);
  if (!ps.ok()) {
    print(msgs, ptr_message(ps));
    failed = true;
  }
  return failed ? 2 : 0;
}
