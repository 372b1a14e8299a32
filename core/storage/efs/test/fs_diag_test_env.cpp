// The booted environment of the diagnostic file-system commands' tests.
#include "fs_diag_test_env.h"

#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_diag.h"
#include "fs_osal.h"
#include "fs_task.h"
#include "test_fs.h"

namespace fdt {

// The resets come before tfs::boot, so the file system starts without device or counter state from
// an earlier test. The private trees are protected before the commands are initialised.
void boot() {
  fs_osal_reset_state();
  fs_device_reset_state();
  fs_counters_init();
  fs_profile_init();
  tfs::boot();
  fs_task_protect_private_trees();
  fs_diag_init();
}

void run(const std::function<void()> &body) {
  dgt::isolated([&] {
    boot();
    body();
  });
}

bytes le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
bytes le16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }
bytes cstr(const std::string &s) {
  bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Subsystem requests start with 75 and 62, then the little-endian code, so fields begin at offset
// 4.
bytes sub(uint16_t code, const bytes &fields) { return cat({{75, 62}, le16(code), fields}); }

// Sends the request and waits for the packet that answers it, passing over others. An empty result
// means that none matched.
bytes ask(const bytes &request) {
  dgt::send(request);
  size_t echo = request.size() < 16 ? request.size() : 16;
  return dgt::wait_packet([&](const bytes &p) {
    if (p.empty()) return false;
    // An error packet is matched by its echo, at most 16 request bytes, and by its exact length.
    if (p[0] == 19 || p[0] == 20 || p[0] == 21 || p[0] == 71)
      return p.size() == 1 + echo && std::equal(p.begin() + 1, p.end(), request.begin());
    if (request[0] == 75) return p.size() >= 4 && p[0] == 75 && p[1] == request[1] && (p[2] == request[2] || p[2] == 28);
    return p.size() >= 2 && p[0] == request[0] && p[1] == request[1];
  });
}

uint32_t u32_at(const bytes &b, size_t at) {
  // A short packet gives a marker value, so the caller's comparison fails instead of reading past
  // the end.
  if (at + 4 > b.size()) return 0xDEADBEEF;
  return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

int make_file(const char *path, const std::string &data) { return tfs::write_file(path, data); }
std::string file_text(const char *path) { return tfs::read_file(path); }

}  // namespace fdt
