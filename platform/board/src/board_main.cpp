// The process that is the board: it brings the chip up and jumps to the
// image's reset entry, which returns only when the run is over.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "board.h"
#include "boot_reset.h"

int main(int argc, char **argv) {
  board_signals_install();
  board_config cfg;
  board_config_default(&cfg);
  if (board_parse_args(argc, argv, &cfg) != 0) return 2;
  if (mkdir(cfg.state_dir, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "%s: cannot create state directory %s: %s\n", argv[0], cfg.state_dir, strerror(errno));
    return 2;
  }
  board_init(&cfg);
  boot_reset_entry();
  int status = board_exit_status();
  board_shutdown();
  return status;
}
