// The SFR buffer and its lock: one failure-reason line that the boot loader,
// the dump tools and the modem read after a crash.
#include "sfr_buffer.h"

#include "board.h"

namespace {
// On the chip this sits at the start of the zero-initialised data, where the
// boot loader and the dump tools look for it; the board carries it into the
// dump by name.
char err_sfr_buffer[ERR_SFR_BUFFER_SIZE];
int sfr_locked;
}  // namespace

extern "C" char *sys_m_sfr_get(void) { return err_sfr_buffer; }

extern "C" int sys_m_sfr_locked(void) { return sfr_locked; }

extern "C" void sys_m_sfr_lock(void) { sfr_locked = 1; }

extern "C" void sys_m_sfr_reset_state(void) {
  for (char &c : err_sfr_buffer) c = 0;
  sfr_locked = 0;
}
