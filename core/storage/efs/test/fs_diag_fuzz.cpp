// Fuzz entry of the diagnostic file-system commands: the input is records
// {length byte, payload}; a payload with bit 0 of its first byte set goes
// out as a subsystem 62 request (its next bytes the command code and
// fields), otherwise as a plain 0x59 request. After each input the private
// trees hold exactly what they held, and with every slot closed no node is
// left held.
#include "fs_diag_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "diag_test_env.h"
#include "efs.h"
#include "efs_vnode.h"
#include "fs_diag.h"
#include "fs_diag_test_env.h"
#include "fs_golden.h"

namespace {

uint32_t g_answers;
uint32_t g_nodes_at_rest;

void check(bool ok, const char *what) {
  if (ok) return;
  __builtin_printf("fs_diag_fuzz: %s\n", what);
  abort();
}

std::string text_of(const char *path) {
  int fd = efs_open(path, EFS_O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[64];
  int32_t n = efs_read(fd, buf, sizeof buf);
  efs_close(fd);
  return n < 0 ? "<error>" : std::string(buf, (size_t)n);
}

// Entries of dir, the golden-copy marker (the commands' own) left out.
uint32_t entries(const char *dir) {
  EFSDIR *it = efs_opendir(dir);
  if (!it) return 0xFFFFFFFF;
  uint32_t n = 0;
  while (efs_dirent *e = efs_readdir(it))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, "made_golden_copy")) n++;
  efs_closedir(it);
  return n;
}

void make(const char *path, const char *text) {
  int fd = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
  check(fd >= 0, "set-up file");
  efs_write(fd, text, (uint32_t)strlen(text));
  efs_close(fd);
}

}  // namespace

void fs_diag_fuzz_setup() {
  fdt::boot();
  check(efs_mkdir("/safe", 0755) == 0 && efs_mkdir("/.efs_private", 0755) == 0 && efs_mkdir("/public", 0755) == 0,
        "set-up directories");
  make("/safe/key", "secret");
  make("/public/f", "public data");
  check(efs_symlink("/safe", "/public/door") == 0, "set-up link");
  // Dangling: a create through it would land in the private tree.
  check(efs_symlink("/safe/gone", "/public/dl") == 0, "set-up link");
  g_nodes_at_rest = efs_vnode_in_use();
}

uint32_t fs_diag_fuzz_answers() { return g_answers; }

void fs_diag_fuzz_around(const std::function<void()> &inputs) {
  dgt::run([&] {
    fs_diag_fuzz_setup();
    inputs();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  for (size_t at = 0; at < size;) {
    size_t n = data[at++];
    if (n == 0 || n > size - at) break;
    const uint8_t *p = data + at;
    at += n;
    dgt::bytes req = (p[0] & 1) ? dgt::bytes{75, 62} : dgt::bytes{0x59};
    req.insert(req.end(), p + 1, p + n);
    dgt::send(req);
    if (!dgt::wait_packet([](const dgt::bytes &) { return true; }, 20).empty()) g_answers++;
    dgt::host().packets.clear();
    dgt::host().outbound.clear();
    dgt::host().decoded = 0;
  }
  check(text_of("/safe/key") == "secret", "the private file changed");
  check(entries("/safe") == 1, "the private tree changed");
  check(entries("/.efs_private") == 0, "the file system's own tree changed");
  fs_diag_reset();
  check(efs_vnode_in_use() == g_nodes_at_rest, "a node stays held with every slot closed");
  return 0;
}
