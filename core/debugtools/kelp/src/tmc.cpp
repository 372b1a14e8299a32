// The trace memory controllers: the ETB (on-chip circular buffer, or a FIFO in
// front of the ETR), the ETR that writes trace to memory, the replicator in
// front of the TPIU and the trace system registers of the USB path.
#include <string.h>

#include "kelp_hal_internal.h"

namespace {

using namespace kelp_hal;

// Both controllers share this register layout, so one set of offsets serves the ETB and the ETR;
// helpers that take a base work on either.
constexpr uint32_t kRsz = 0x004, kSts = 0x00C, kRrd = 0x010, kRwp = 0x018, kCtl = 0x020, kMode = 0x028,
                   kBufLevel = 0x02C, kAxiCtl = 0x110, kDbaLo = 0x118, kDbaHi = 0x11C, kFfcr = 0x304;
constexpr uint32_t kStsReady = 1u << 2, kFfcrFlushMan = 1u << 6, kFfcrStopOnFlush = 1u << 12;
constexpr uint32_t kUsbPath = 0x030, kUsbFlush = 0x034, kByteCounter = 0x06C;
constexpr uint32_t kReplIdFilter1 = 0x004;
constexpr uint32_t kHwModeCircular = 0, kHwModeFifo = 2;

// The four bases are virtual addresses that map_page() fills in device_init(); no other call here
// may run before that.
struct tmc_state {
  uint32_t etb, etr, sysreg, repl;
  // This is the software's record of the mode and is never read back from the hardware. enable(),
  // read_trace() and flush() all choose their block by it.
  uint32_t mode;
  // In bytes, while the byte counter register is given an eighth of it: 4096 is written as 512.
  uint32_t block_size = 4096;
};
tmc_state g;

// For a single write. Sequences that touch several registers of one block unlock it once
// themselves instead.
void set_reg(uint32_t base, uint32_t off, uint32_t v) {
  unlock(base);
  wr(base, off, v);
  lock(base);
}

// The limit counts status reads, not time; it keeps a block that never becomes ready from hanging
// the caller.
bool wait_ready(uint32_t base) {
  for (int i = 0; i < 10000; i++)
    if (rd(base, kSts) & kStsReady) return true;
  return false;
}

// Stops capture but keeps g.mode and g.block_size, so enable() can restart the same mode after
// disable(). It closes the USB path by bit 2 alone; the path selection in bits 0 and 1 stays.
void hw_disable() {
  set_reg(g.etb, kCtl, 0);
  set_reg(g.etr, kCtl, 0);
  set_reg(g.sysreg, kUsbPath, rd(g.sysreg, kUsbPath) & ~4u);
  set_reg(g.sysreg, kByteCounter, 0);
}

// Leaves the ETR configured but stopped: enable() starts it. The buffer address and size are not
// touched here, they come from set_buffer().
void etr_setup() {
  unlock(g.repl);
  wr(g.repl, kReplIdFilter1, 0xFF);  // the TPIU sees nothing while the ETR takes the trace
  lock(g.repl);
  unlock(g.etr);
  // The mode register may only change while capture is off, so the stop comes first.
  wr(g.etr, kCtl, 0);
  wr(g.etr, kMode, kHwModeCircular);
  uint32_t axi = rd(g.etr, kAxiCtl);
  // Replaces bits 0-1, 6-7 and 8-11 and keeps the rest: a register reading 0xFFF is cut to 0x03C
  // and written back as 0xF3E.
  axi = (axi & ~0x3u & ~0xC0u & ~0xF00u) | 2u | (15u << 8);
  wr(g.etr, kAxiCtl, axi);
  wr(g.etr, kFfcr, 0x2033);
  lock(g.etr);
}

int get_mode(DalDeviceHandle *, uint32_t *mode) {
  if (!mode) return -1;
  *mode = g.mode;
  return 0;
}

// A mode change stops both controllers and leaves them stopped; enable() must follow to start
// capture. A bad mode is refused before any register is touched, so a running capture survives it.
int set_mode(DalDeviceHandle *, uint32_t mode) {
  if (mode > TMC_MODE_USB_BUFFERED && mode != TMC_MODE_SD) return -1;
  hw_disable();
  // Only in ETB mode does the on-chip buffer keep the trace; in the others it passes it on.
  set_reg(g.etb, kMode, mode == TMC_MODE_ETB ? kHwModeCircular : kHwModeFifo);
  switch (mode) {
  case TMC_MODE_DDR: etr_setup(); break;
  case TMC_MODE_TPIU:
  // Undoes the 0xFF filter that etr_setup() leaves behind, so the TPIU gets the trace again.
  case TMC_MODE_SD: set_reg(g.repl, kReplIdFilter1, 0); break;
  case TMC_MODE_USB:
    // Selects the path without opening it; bit 2, cleared by hw_disable(), is set by enable() once
    // the ETR runs.
    set_reg(g.sysreg, kUsbPath, (rd(g.sysreg, kUsbPath) & ~3u) | 1u);
    // 4096 sits above the two low bits, so the value written is 0x4002.
    set_reg(g.sysreg, kUsbFlush, 2u | (4096u << 2));
    etr_setup();
    break;
  case TMC_MODE_USB_BUFFERED:
    etr_setup();
    set_reg(g.sysreg, kByteCounter, g.block_size / 8);
    break;
  default: break;
  }
  g.mode = mode;
  return 0;
}

// Reads the ETR itself rather than a saved copy. The low address word is enough because
// set_buffer() writes zero to the high one.
int get_buffer(DalDeviceHandle *, uint32_t *addr, uint32_t *words) {
  if (!addr || !words) return -1;
  *addr = rd(g.etr, kDbaLo);
  *words = rd(g.etr, kRsz);
  return 0;
}

// The size is in 32-bit words, so a 1 MB buffer is 0x40000. Call it while the ETR is stopped,
// between set_mode() and enable().
int set_buffer(DalDeviceHandle *, uint32_t addr, uint32_t words) {
  unlock(g.etr);
  wr(g.etr, kDbaLo, addr);
  wr(g.etr, kDbaHi, 0);
  wr(g.etr, kRsz, words);
  lock(g.etr);
  return 0;
}

// Relies on set_mode() having programmed the blocks for g.mode. The ETB starts first, then the ETR
// behind it, and the USB path opens last, when there is something to feed it.
int enable(DalDeviceHandle *) {
  unlock(g.etb);
  // The two values differ only in bit 13, which is set when the ETB keeps the trace itself.
  wr(g.etb, kFfcr, g.mode == TMC_MODE_ETB ? 0x2033 : 0x33);
  wr(g.etb, kCtl, 1);
  lock(g.etb);
  // hw_disable() zeroed the counter, so a disable() and enable() pair without set_mode() needs it
  // written again.
  if (g.mode == TMC_MODE_USB_BUFFERED) set_reg(g.sysreg, kByteCounter, g.block_size / 8);
  if (g.mode == TMC_MODE_DDR || g.mode == TMC_MODE_USB || g.mode == TMC_MODE_USB_BUFFERED) set_reg(g.etr, kCtl, 1);
  if (g.mode == TMC_MODE_USB) set_reg(g.sysreg, kUsbPath, rd(g.sysreg, kUsbPath) | 4u);
  return 0;
}

int disable(DalDeviceHandle *) {
  hw_disable();
  return 0;
}

// Only the ETB and DDR modes can be read this way. Whole words are copied: a room of 10 yields at
// most 8 bytes, and success with *got at 0 means there was nothing to read.
int read_trace(DalDeviceHandle *, uint8_t *buf, uint32_t room, uint32_t *got) {
  if (!buf || !got) return -1;
  *got = 0;
  uint32_t base;
  if (g.mode == TMC_MODE_ETB)
    base = g.etb;
  else if (g.mode == TMC_MODE_DDR)
    base = g.etr;
  else
    return -1;
  // The block must still be enabled. A flush with TMC_FLUSH_STOP does not clear this bit, so
  // reading after it works.
  if (!(rd(base, kCtl) & 1)) return -1;
  unlock(base);
  while (*got + 4 <= room) {
    uint32_t w = rd(base, kRrd);
    // The controller returns all ones when it has no more data, so this word ends the read and is
    // not stored.
    if (w == 0xFFFFFFFFu) break;
    memcpy(buf + *got, &w, 4);
    *got += 4;
  }
  lock(base);
  return 0;
}

void flush_block(uint32_t base, uint32_t flags, bool wait_manual) {
  unlock(base);
  uint32_t ffcr = rd(base, kFfcr);
  if (flags & TMC_FLUSH_STOP) {
    // Stop-on-flush has to be in place before the flush is triggered, hence two writes; otherwise
    // the flush could finish without stopping the formatter.
    wr(base, kFfcr, ffcr | kFfcrStopOnFlush);
    wr(base, kFfcr, ffcr | kFfcrStopOnFlush | kFfcrFlushMan);
    wait_ready(base);
    // Reads the register afresh, since the flush bit may have cleared itself meanwhile and the old
    // value would trigger it again.
    wr(base, kFfcr, rd(base, kFfcr) & ~kFfcrStopOnFlush);
  } else {
    wr(base, kFfcr, ffcr | kFfcrFlushMan);
  }
  // The flush bit reads as one until the flush is done. The wait is bounded like wait_ready(), and
  // just the ETB caller asks for it.
  if (wait_manual && (flags & TMC_FLUSH_WAIT))
    for (int i = 0; i < 10000 && (rd(base, kFfcr) & kFfcrFlushMan); i++) {
    }
  lock(base);
}

// In buffered USB mode the ETB in front of the ETR is what gets flushed. Modes without a case here
// report success and do nothing.
int flush(DalDeviceHandle *, uint32_t flags) {
  if (g.mode == TMC_MODE_ETB || g.mode == TMC_MODE_USB_BUFFERED)
    flush_block(g.etb, flags, true);
  else if (g.mode == TMC_MODE_DDR)
    flush_block(g.etr, flags, false);
  return 0;
}

// Ids 0 and 1 can only be read; id 2, the block size, can only be set, through set_param().
int get_param(DalDeviceHandle *, uint32_t id, uint32_t *value) {
  if (!value) return -1;
  if (id == 0)
    *value = rd(g.etr, kRwp);
  else if (id == 1)
    *value = rd(g.etr, kBufLevel) & 0x7FFFFFFFu;
  else
    return -1;
  return 0;
}

// The value is in bytes and rounds down to a multiple of 8: 4095 gives a count of 511. It is also
// remembered, because set_mode() and enable() write the counter again.
int set_param(DalDeviceHandle *, uint32_t id, uint32_t value) {
  if (id != 2) return -1;
  g.block_size = value;
  set_reg(g.sysreg, kByteCounter, value / 8);
  return 0;
}

// Reading the data or write-pointer-at-read registers would consume trace.
int save_regs(uint32_t base, uint8_t *buf, uint32_t size) {
  if (!buf) return -1;
  for (uint32_t off = 0; off + 4 <= size && off < kPage; off += 4) {
    // The skipped registers are stored as zero so that each later one still lands at its own
    // offset in the buffer.
    uint32_t w = (off == kRrd || off == 0x24) ? 0 : rd(base, off);
    memcpy(buf + off, &w, 4);
  }
  return 0;
}
int save_etb(DalDeviceHandle *, uint8_t *buf, uint32_t size) { return save_regs(g.etb, buf, size); }
int save_etr(DalDeviceHandle *, uint8_t *buf, uint32_t size) { return save_regs(g.etr, buf, size); }

// The ETB records from boot unless someone set it up before us.
int device_init(DalDeviceHandle *) {
  if (map_page(kEtbPhys, &g.etb) || map_page(kEtrPhys, &g.etr) || map_page(kSysregPhys, &g.sysreg) ||
      map_page(kReplicatorPhys, &g.repl))
    return -1;
  // An ETB that is already capturing keeps its settings and its contents; g.mode is then left as
  // it was.
  if (!(rd(g.etb, kCtl) & 1)) {
    unlock(g.etb);
    wr(g.etb, kMode, kHwModeCircular);
    wr(g.etb, kFfcr, 0x2033);
    wr(g.etb, kCtl, 1);
    lock(g.etb);
    g.mode = TMC_MODE_ETB;
  }
  return 0;
}

DalDeviceContext g_device;
// The DAL runs it at the driver's first use in a boot: the registers it
// knew, its mutex and its one-time set-ups went with the last boot.
int driver_init(DalDriverContext *) {
  // Also brings block_size back to 4096 through its default initializer.
  g = tmc_state{};
  return 0;
}
DalDriverContext g_driver = {driver_init, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;
// Declared ahead because the stub needs the table's address while the table takes its base from
// the stub.
extern const TmcInterface kInterface;
constexpr dal_stub_desc kStub = {&g_driver, &g_client, 0, &kInterface.base, KELP_HAL_VERSION, device_init, nullptr,
                                 DAL_ERROR, true};
constexpr TmcInterface kInterface = {
    .base = dal_stub<kStub>::base,
    .GetMode = get_mode,
    .SetMode = set_mode,
    .GetBuffer = get_buffer,
    .SetBuffer = set_buffer,
    .Enable = enable,
    .Disable = disable,
    .ReadTrace = read_trace,
    .Flush = flush,
    .GetParam = get_param,
    .SetParam = set_param,
    .SaveEtbRegs = save_etb,
    .SaveEtrRegs = save_etr,
};

// Found by name: the handle's table tells it apart from other devices.
const TmcInterface *ops(DalDeviceHandle *h) {
  // Comparing the table's address means a handle of another driver yields null, and the wrappers
  // below then return -1.
  const DalInterface *t = DalDev_Iface(h, 0);
  return t == &kInterface.base ? &kInterface : nullptr;
}

}  // namespace

const DalDriverInfo kelp_tmc_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 0, .ids = nullptr};

// Expands to two statements and expects the handle to be called h, so it must be the body of a
// wrapper and not the branch of an if.
#define TMC_CALL(...)                \
  const TmcInterface *t = ops(h);    \
  return t ? __VA_ARGS__ : -1

extern "C" int Tmc_GetMode(DalDeviceHandle *h, uint32_t *mode) { TMC_CALL(t->GetMode(h, mode)); }
extern "C" int Tmc_SetMode(DalDeviceHandle *h, uint32_t mode) { TMC_CALL(t->SetMode(h, mode)); }
extern "C" int Tmc_GetBuffer(DalDeviceHandle *h, uint32_t *a, uint32_t *w) { TMC_CALL(t->GetBuffer(h, a, w)); }
extern "C" int Tmc_SetBuffer(DalDeviceHandle *h, uint32_t a, uint32_t w) { TMC_CALL(t->SetBuffer(h, a, w)); }
extern "C" int Tmc_Enable(DalDeviceHandle *h) { TMC_CALL(t->Enable(h)); }
extern "C" int Tmc_Disable(DalDeviceHandle *h) { TMC_CALL(t->Disable(h)); }
extern "C" int Tmc_ReadTrace(DalDeviceHandle *h, uint8_t *b, uint32_t r, uint32_t *g2) { TMC_CALL(t->ReadTrace(h, b, r, g2)); }
extern "C" int Tmc_Flush(DalDeviceHandle *h, uint32_t flags) { TMC_CALL(t->Flush(h, flags)); }
extern "C" int Tmc_GetParam(DalDeviceHandle *h, uint32_t id, uint32_t *v) { TMC_CALL(t->GetParam(h, id, v)); }
extern "C" int Tmc_SetParam(DalDeviceHandle *h, uint32_t id, uint32_t v) { TMC_CALL(t->SetParam(h, id, v)); }
extern "C" int Tmc_SaveEtbRegs(DalDeviceHandle *h, uint8_t *b, uint32_t s) { TMC_CALL(t->SaveEtbRegs(h, b, s)); }
extern "C" int Tmc_SaveEtrRegs(DalDeviceHandle *h, uint8_t *b, uint32_t s) { TMC_CALL(t->SaveEtrRegs(h, b, s)); }
