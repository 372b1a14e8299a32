// The secure register read and write of the normal world: the OS serves
// only the registers it lets the normal world reach, whole words, through
// its own register access on the board's wire; every other address is
// refused before anything is touched.
#include "sw_io.h"

#include "sw_link.h"

namespace {

constexpr uint32_t kRefused = static_cast<uint32_t>(-1);

bool allowed(uint32_t addr) { return addr == SW_IO_DLOAD_COOKIE; }

}  // namespace

bool sw_io_call(uint32_t id, const uint32_t regs[6], uint32_t ret[4]) {
  const uint32_t nargs = regs[1] & 0xF;
  switch (id) {
  case SW_IO_READ: {  // {address}: the value in the first result
    uint32_t value = 0;
    if (nargs != 1 || !allowed(regs[2]) || !sw_link_reg_read(regs[2], &value)) {
      ret[0] = kRefused;
      return true;
    }
    ret[1] = value;
    return true;
  }
  case SW_IO_WRITE:  // {address, value}
    if (nargs != 2 || !allowed(regs[2]) || !sw_link_reg_write(regs[2], regs[3])) ret[0] = kRefused;
    return true;
  case SW_BOOT_CMD9:  // {1, 0}: the reset path's last word to the monitor
    if (nargs != 2 || regs[2] != 1 || regs[3] != 0) ret[0] = kRefused;
    return true;
  default: return false;
  }
}
