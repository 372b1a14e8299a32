// The process that is the board: it checks and locks its state directory,
// brings the chip up and jumps to the image's reset entry, which returns
// only when the run is over.
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "appsfw_image.h"
#include "board.h"
#include "board_control.h"
#include "board_modem.h"
#include "board_nand.h"
#include "board_secure.h"
#include "boot_reset.h"

int main(int argc, char **argv) {
  board_signals_install();
  board_config cfg;
  board_config_default(&cfg);
  if (board_parse_args(argc, argv, &cfg) != 0) return 2;
  if (board_state_lock(argv[0], cfg.state_dir, 1) < 0) return 2;
  // What the console showed stays readable after the run.
  board_console_log_open(cfg.state_dir);
  // The modem processor is the peer executable built beside the image.
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, (size_t)n) : std::string(argv[0]);
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  std::string modem = dir + "hx_modem";
  board_modem_use_peer(modem.c_str());
  // So is the secure world's OS, where this tree builds it.
  board_secure_use_peer((dir + "hx_secureworld").c_str());
  // The image's surroundings come in through its control socket.
  board_control_use_socket(1);
  board_init(&cfg);
  // The chip is there before the processor starts: a first boot's new chip
  // is made before any thread runs, not inside the file system's first
  // command while the watchdog counts.
  board_nand_open();
  appsfw_image_register();
  boot_reset_entry();
  int status = board_exit_status();
  board_shutdown();
  // The copy stays open to the end: a peer's last line may still come.
  return status;
}
