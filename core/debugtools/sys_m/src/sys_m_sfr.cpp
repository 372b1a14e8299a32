// The SFR buffer and its lock. The system monitor takes this file over when
// it lands; until then the error path needs no more of it than this.
#include "sfr_buffer.h"

namespace {
// On the chip this sits at the start of the zero-initialised data, where the
// boot loader and the dump tools look for it.
char err_sfr_buffer[ERR_SFR_BUFFER_SIZE];
int sfr_locked;
}  // namespace

extern "C" char *sys_m_sfr_get(void) { return err_sfr_buffer; }

extern "C" int sys_m_sfr_locked(void) { return sfr_locked; }

extern "C" void sys_m_sfr_lock(void) { sfr_locked = 1; }
