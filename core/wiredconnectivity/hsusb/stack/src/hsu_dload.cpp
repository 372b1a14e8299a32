// The identity hand-over record for the download-mode boot code.
#include "hsu_dload.h"

#include <string.h>

#include "board.h"
#include "err.h"

namespace {

constexpr char kDefaultSerial[] = "1234567890ABCDEF";

struct identity {
  uint8_t no_serial = 1;
  uint16_t pid = 0x9002;
  uint32_t pid_magic = 0, serial_magic = 0;
  char serial[HSU_DLOAD_SERIAL_LEN] = "1234567890ABCDEF";
} g;

static_assert(sizeof kDefaultSerial <= HSU_DLOAD_SERIAL_LEN, "default serial fits");

}  // namespace

extern "C" void hsu_dload_set_pid(uint16_t pid) {
  g.pid = pid;
  g.pid_magic = HSU_DLOAD_PID_MAGIC;
}

extern "C" void hsu_dload_set_serial(const char *text) {
  if (!text) return;
  const size_t n = strnlen(text, HSU_DLOAD_SERIAL_LEN - 1);
  memcpy(g.serial, text, n);
  g.serial[n] = 0;
  g.serial_magic = HSU_DLOAD_SERIAL_MAGIC;
  g.no_serial = 0;
}

extern "C" void hsu_dload_set_no_serial(uint8_t flag) { g.no_serial = flag; }
extern "C" uint16_t hsu_dload_get_pid(void) { return g.pid; }
extern "C" uint32_t hsu_dload_get_pid_magic(void) { return g.pid_magic; }
extern "C" const char *hsu_dload_get_serial(void) { return g.serial; }
extern "C" uint32_t hsu_dload_get_serial_magic(void) { return g.serial_magic; }
extern "C" uint8_t hsu_dload_get_no_serial(void) { return g.no_serial; }
extern "C" uint32_t hsu_dload_info_addr(void) { return HSU_DLOAD_INFO_ADDR; }

extern "C" void hsu_dload_info_update(void) {
  auto *rec = static_cast<hsu_dload_info *>(board_phys_to_host(hsu_dload_info_addr(), sizeof(hsu_dload_info)));
  if (!rec) ERR_FATAL(hsu_dload_info_addr(), 0, 0);
  rec->pid = g.pid;
  rec->pid_magic = g.pid_magic;
  if (g.no_serial) return;
  memset(rec->serial, 0, sizeof rec->serial);
  memcpy(rec->serial, g.serial, strnlen(g.serial, sizeof rec->serial - 1));
  rec->serial_magic = HSU_DLOAD_SERIAL_MAGIC;
}

extern "C" void hsu_dload_reset(void) { g = identity{}; }
