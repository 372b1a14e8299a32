// What the child images of the dump-judged tests share on their own side:
// the arguments (MODE DIR, the board's state under DIR/var), the image's
// hooks of the fatal path, the boot through a start-up table up to
// "initgroups", and notes to stdout.
#ifndef CHILD_BOOT_H
#define CHILD_BOOT_H

#include <stdio.h>
#include <unistd.h>

#include <functional>

#include "appsfw_image.h"
#include "board.h"
#include "dsr_internal.h"
#include "kernel_fixture.h"
#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "secure_peer_env.h"
#include "vekt.h"

namespace child_boot {

inline void note(const char *key, unsigned long long value) { dprintf(STDOUT_FILENO, "%s=%llu\n", key, value); }
inline uint32_t now_ms() { return (uint32_t)(board_clock_now() / BOARD_COUNTS_PER_MS); }

// Boots table in DIR (argv[2]) and runs body once every group has started;
// before runs first in the boot's thread. The mode is argv[1]; null when the
// arguments are wrong (the usage is printed).
inline const char *mode(int argc, char **argv) {
  if (argc != 3 || chdir(argv[2]) != 0) {
    fprintf(stderr, "usage: %s MODE DIR\n", argv[0]);
    return nullptr;
  }
  return argv[1];
}

inline void boot(const rcinit_table_desc *table, const std::function<void()> &body,
                 const std::function<void()> &before = nullptr) {
  secure_peer::use();
  err_fatal_hooks_set(&err_fatal_image_hooks);
  rcinit_table_select(table);
  rcinit_reset();
  dsr_reset();
  kt::run(
      [&] {
        if (before) before();
        vekt_thread_init();
        vekt_tls_init();
        rcinit_bootstrap();
        rcevt_wait_count_name("initgroups", 1);
        body();
      },
      {.tick = false});
}

}  // namespace child_boot

#endif
