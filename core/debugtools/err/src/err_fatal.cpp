// The error-fatal path: freezes the failing context into the crash record,
// leaves the one-line failure reason in the SFR, runs the crash callbacks and
// resets the chip. It never returns.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "board.h"
#include "err.h"
#include "err_action.h"
#include "err_hooks_internal.h"
#include "fault_snprintf.h"
#include "tx_api.h"

// The path kicks the hardware watchdog before and after every step and
// before each callback, never during one: a callback that hangs is caught
// by the bite.

err_crash_record_type err_crash_record;

namespace err {
namespace {
constexpr err_fatal_hooks kNoHooks = {};
}
const err_fatal_hooks *hooks = &kNoHooks;
}  // namespace err

static_assert(sizeof(err_fatal_const) == 10);
static_assert(sizeof(err_crash_cb_slot) == 16);
static_assert(offsetof(err_crash_record_type, regs) == 9);
static_assert(offsetof(err_crash_record_type, header_d) == 169);
static_assert(offsetof(err_crash_record_type, thread_id) == 174);
static_assert(offsetof(err_crash_record_type, line) == 182);
static_assert(offsetof(err_crash_record_type, time) == 186);
static_assert(offsetof(err_crash_record_type, tick_entry) == 202);
static_assert(offsetof(err_crash_record_type, file) == 218);
static_assert(offsetof(err_crash_record_type, format) == 268);
static_assert(offsetof(err_crash_record_type, params) == 348);
static_assert(offsetof(err_crash_record_type, internal_text) == 440);
static_assert(offsetof(err_crash_record_type, preflush) == 520);
static_assert(offsetof(err_crash_record_type, callbacks) == 536);
static_assert(offsetof(err_crash_record_type, tick_callbacks_done) == 704);
static_assert(offsetof(err_crash_record_type, current_function) == 712);
static_assert(offsetof(err_crash_record_type, const_record) == 716);
static_assert(offsetof(err_crash_record_type, image_version) == 720);
static_assert(sizeof(err_crash_record_type) == 1104);

namespace {

constexpr size_t kSfrTextLimit = 80;
constexpr uint32_t kSmemLogFile = 0x60001;
constexpr uint32_t kSmemLogThread = 0x60002;
constexpr char kSfrInitText[] = "SFR Init: wdog or kernel error suspected.";
constexpr char kReentrancyText[] = "ERR_FATAL reentrancy violation, remove cb until resolved";
static_assert(sizeof kReentrancyText == 57);

struct err_fatal_state {
  uint8_t initialised;
  uint8_t sfr_written;
  uint8_t in_progress;
  uint32_t saved_irq;
  char *sfr;
  void *timer_handle;   // "SystemTimer"
  uint8_t scratch[80];  // nothing reads it
  void *dev_handle;     // the reset and power device
  // The final spin on a continue word and the hang loop are left out: the
  // board's reset never returns to them.
};

constexpr int kAttached = 0;
constexpr err_fatal_const kNoSystemTimer = {265, ERR_FATAL_FORMAT, "err.c"};

err_fatal_state err_state;

const err_fatal_hooks &hooks() { return *err::hooks; }

uint32_t addr32(const void *p) { return (uint32_t)(uintptr_t)p; }

template <typename F>
uint32_t fn32(F *f) {
  return (uint32_t)reinterpret_cast<uintptr_t>(f);
}

void copy_bounded(char *dst, size_t size, const char *src) {
  size_t i = 0;
  for (; i + 1 < size && src[i]; i++) dst[i] = src[i];
  dst[i] = 0;
}

uint64_t read_tick(uint64_t previous) {
  err_get_timetick(&previous);
  return previous;
}

void dcache_clean() { board_cache_maint(BOARD_MAINT_DCACHE_CLEAN_ALL, 0); }

void write_headers() {
  err_crash_record_type &r = err_crash_record;
  r.header_a = 1;
  r.header_b = 1;
  r.header_c = 1;
  r.header_d = 2;
  r.header_e = 1;
  r.header_f = 4;
}

// On the chip this RAM simply survives the reset; the board carries only
// named regions into the dump.
// The exception monitor's text of the last fault, kept for the dump.
char g_exception_text[80];

void retain_regions() {
  const err_fatal_hooks &h = hooks();
  board_retain_region("err_crash_record", &err_crash_record, sizeof err_crash_record);
  board_retain_region("err_exception_text", g_exception_text, sizeof g_exception_text);
  if (h.sfr_buffer) board_retain_region("sfr", h.sfr_buffer(), ERR_SFR_BYTES);
  if (h.retain_trace) h.retain_trace();
}

void kick_watchdog() {
  if (hooks().kick_watchdog) hooks().kick_watchdog();
}

void tell_modem() {
  if (hooks().tell_modem) (void)hooks().tell_modem(1);
}

// The forced bite resets the chip at the watchdog's next counter tick. The
// board's virtual clock does not move while this path spins with interrupts
// masked, so the reset the bite makes is taken here, and a path without a
// watchdog resets all the same.
[[noreturn]] void watchdog_bite(const char *reason) {
  retain_regions();
  if (hooks().bite_watchdog) hooks().bite_watchdog();
  board_chip_reset(reason);
}

// The early path ends here. A never-initialised path also tells the modem
// through the system monitor's outbound entry (the error line is only
// driven on a host-attached platform, which this one is not).
[[noreturn]] void reset_now(const char *reason) {
  dcache_clean();
  if (err_state.initialised != 1) tell_modem();
  watchdog_bite(reason);
}

// A fatal error raised inside the path, early or full, ends here: straight
// to the bite with the dump, calling nothing that could raise again (the
// early path's own SMP2P write could, and re-entering it would recurse
// until the stack ran out).
[[noreturn]] void reset_reentered() {
  copy_bounded(err_crash_record.internal_text, sizeof err_crash_record.internal_text, kReentrancyText);
  dcache_clean();
  watchdog_bite("error fatal inside the error path");
}

// This host has no ARM registers to read. What it can honestly give: r0-r3 as
// the calling convention holds them on entry (the record and the three
// values), a local's address for sp, the return address for lr, this routine
// for pc and the board's CPSR; r4-r12 stay 0.
__attribute__((noinline)) void save_registers(const err_fatal_const *record, uint32_t p1, uint32_t p2, uint32_t p3) {
  err_crash_record_type &r = err_crash_record;
  uint32_t marker = 0;
  for (uint32_t i = 0; i <= ERR_REG_PC; i++) r.regs[i] = 0;
  r.regs[0] = addr32(record);
  r.regs[1] = p1;
  r.regs[2] = p2;
  r.regs[3] = p3;
  r.regs[ERR_REG_SP] = addr32(&marker);
  r.regs[ERR_REG_LR] = addr32(__builtin_return_address(0));
  r.regs[ERR_REG_PC] = fn32(&save_registers);
  r.regs[ERR_REG_CPSR] = board_cpsr_read();
}

void record_context(const err_fatal_const *record, uint32_t p1, uint32_t p2, uint32_t p3) {
  err_crash_record_type &r = err_crash_record;
  if (hooks().read_time_of_day) {
    uint64_t stamp = 0;
    hooks().read_time_of_day(&stamp);
    r.time = stamp;  // the record is packed
  }
  if (r.thread_id == 0) r.thread_id = addr32(tx_thread_identify());
  // A null record would fault inside the fault path and lose the dump.
  if (record) {
    r.line = record->line;
    const char *file = record->file;
    const char *format = record->format;
    if (file) copy_bounded(r.file, sizeof r.file, file);
    if (format) copy_bounded(r.format, sizeof r.format, format);
  }
  r.params[0] = p1;
  r.params[1] = p2;
  r.params[2] = p3;
}

// "file:line:" and then the format with the values, directly behind the
// second colon. Written once per boot, and never over a remote processor's
// failure text.
void err_sfr_write() {
  char *sfr = err_state.sfr;
  if (err_state.sfr_written || (hooks().sfr_locked && hooks().sfr_locked()) || !sfr) return;
  const err_crash_record_type &r = err_crash_record;
  int n = fault_snprintf(sfr, kSfrTextLimit, "%s:%d:", r.file, (int)r.line);
  if (n > 0)
    fault_snprintf(sfr + n - 1, kSfrTextLimit - (size_t)n, r.format, r.params[0], r.params[1], r.params[2]);
  err_state.sfr_written = 1;
}

// Two six-word records in the shared event log, so that a dump of any
// processor shows which thread failed where: the thread's name (19
// characters and a terminator) with its id, then the file's first 20 bytes
// with the line. The log's raw lock is used: the failing thread may hold the
// lock module's OS mutex. A log not set up yet takes nothing.
void err_smem_log_write() {
  const err_crash_record_type &r = err_crash_record;
  auto write = hooks().write_shared_log;
  if (r.thread_id == 0 || !write) return;
  uint32_t text[5] = {};
  const TX_THREAD *thread = reinterpret_cast<const TX_THREAD *>((uintptr_t)r.thread_id);
  if (thread->tx_thread_name) copy_bounded(reinterpret_cast<char *>(text), sizeof text, thread->tx_thread_name);
  write(0, kSmemLogThread, text[0], text[1], text[2], text[3], text[4], r.thread_id, 1);
  uint32_t file[5] = {};
  memcpy(file, r.file, sizeof file);
  write(0, kSmemLogFile, file[0], file[1], file[2], file[3], file[4], r.line, 1);
}

[[noreturn]] void err_final_reset() {
  err_crash_record.tick_final = read_tick(err_crash_record.tick_final);
  dcache_clean();
  err_action_apply_nolock();
  // The 50 ms settling wait is left out: with interrupts masked a busy-wait
  // on the board's virtual clock would never end, and the board's reset
  // needs no settling.
  watchdog_bite("error fatal");
}

// The crash notice to the secure world, lock-free since interrupts are
// masked. It is a legacy buffered call, so a monitor that speaks the ARMv8
// convention refuses it (-2) and is told nothing; the path goes on either way.
void secure_world_notify() {
  uint32_t response = 1;
  if (hooks().notify_secure_world) (void)hooks().notify_secure_world(0xFE, 2, nullptr, 0, &response, sizeof response);
}

template <typename F>
void begin_step(F *step) {
  kick_watchdog();
  err_crash_record.current_function = fn32(step);
  dcache_clean();
  kick_watchdog();
}

[[noreturn]] void err_fatal_handler() {
  err_crash_record_type &r = err_crash_record;
  // The guard holds for the early path too: its reset step is a step of the
  // path like any other.
  if (err_state.in_progress) reset_reentered();
  err_state.in_progress = 1;
  if (err_state.initialised != 1) {
    write_headers();
    reset_now("error fatal before err_init");
  }
  dcache_clean();

  // First list. The error line is driven only on a host-attached platform.
  begin_step(&secure_world_notify);
  secure_world_notify();
  begin_step(&err_smem_log_write);
  err_smem_log_write();
  begin_step(&err_sfr_write);
  err_sfr_write();
  tell_modem();

  for (err_crash_cb_slot &slot : r.callbacks) {
    slot.start_tick = read_tick(slot.start_tick);
    if (!slot.function) continue;
    kick_watchdog();
    r.current_function = slot.function;
    slot.called = 1;
    dcache_clean();
    reinterpret_cast<err_crash_cb>((uintptr_t)slot.function)();
  }
  r.tick_callbacks_done = read_tick(r.tick_callbacks_done);
  kick_watchdog();

  // Second list. The modem's acknowledgement is looked for once: the 100 ms
  // waits between its 20 attempts would never end on the board's
  // virtual clock with interrupts masked.
  if (hooks().modem_ack) (void)hooks().modem_ack();
  begin_step(&dcache_clean);
  dcache_clean();
  r.current_function = fn32(&err_final_reset);
  err_final_reset();
}

}  // namespace

extern "C" void err_fatal_raise(const err_fatal_const *record, uint32_t p1, uint32_t p2, uint32_t p3) {
  // Interrupts stay masked from here on; nothing restores them.
  err_state.saved_irq = board_cpsr_read() & BOARD_CPSR_I;
  tx_interrupt_control(TX_INT_DISABLE);
  err_crash_record.tick_entry = read_tick(err_crash_record.tick_entry);
  save_registers(record, p1, p2, p3);
  err_crash_record.const_record = addr32(record);
  kick_watchdog();
  record_context(record, p1, p2, p3);
  kick_watchdog();
  if (hooks().trace_fatal_error) hooks().trace_fatal_error(record, p1, p2, p3);
  err_fatal_handler();
}

extern "C" uint32_t err_crash_cb_register(err_crash_cb cb) {
  // Registration happens during start-up, before any fatal error can walk
  // the slots, so it takes no lock.
  if (!cb) return 0;
  for (err_crash_cb_slot &slot : err_crash_record.callbacks) {
    if (slot.function) continue;
    slot.function = fn32(cb);
    return 1;
  }
  return 0;
}

extern "C" void err_fatal_hooks_set(const err_fatal_hooks *table) {
  err::hooks = table ? table : &err::kNoHooks;
}

extern "C" void err_dump_retain(void) { retain_regions(); }

extern "C" void err_get_timetick(uint64_t *tick) {
  if (tick && err_state.timer_handle && hooks().read_system_timer)
    hooks().read_system_timer(err_state.timer_handle, tick);
}

extern "C" void err_init(void) {
  const err_fatal_hooks &h = hooks();
  // Without the reset and power device the error services stay in the
  // early path's state. An image that attaches none goes on: nothing after
  // the attach uses the device.
  if (h.attach_power_device && (h.attach_power_device(&err_state.dev_handle) != kAttached || !err_state.dev_handle)) {
    err_state.dev_handle = nullptr;
    if (h.report_no_power_device) h.report_no_power_device();
    return;
  }
  // Without a timer to attach the ticks of the record stay 0.
  if (h.attach_system_timer && h.attach_system_timer(&err_state.timer_handle) != kAttached) {
    err_state.timer_handle = nullptr;
    err_fatal_raise(&kNoSystemTimer, 0, 0, 0);
  }
  err_state.sfr = h.sfr_buffer ? h.sfr_buffer() : nullptr;
  if (err_state.sfr) copy_bounded(err_state.sfr, kSfrTextLimit, kSfrInitText);
  err_log_init();
  err_action_init();
  if (h.report_init_done) h.report_init_done();
  err_crash_record_type &r = err_crash_record;
  write_headers();
  copy_bounded(r.image_version, sizeof r.image_version, "KX_IMAGE_VERSION_STRING=" ERR_BUILD_VERSION);
  copy_bounded(r.image_variant, sizeof r.image_variant, "IMAGE_VARIANT_STRING=" ERR_BUILD_VARIANT);
  copy_bounded(r.oem_version, sizeof r.oem_version, "OEM_IMAGE_VERSION_STRING=" ERR_BUILD_OEM);
  retain_regions();
  err_state.initialised = 1;
}

extern "C" void err_exception_monitor(void) {
  for (;;) {
    TX_THREAD *thread = nullptr;
    ULONG instruction = 0, fault_address = 0;
    if (tx_port_exception_wait(&thread, &instruction, &fault_address) != TX_SUCCESS) ERR_FATAL(0, 0, 0);
    err_state.saved_irq = board_cpsr_read() & BOARD_CPSR_I;
    tx_interrupt_control(TX_INT_DISABLE);
    err_crash_record.tick_entry = read_tick(err_crash_record.tick_entry);
    // The kernel left the faulting thread suspended where it stood.
    fault_snprintf(g_exception_text, sizeof g_exception_text,
                   "ExIPC: Page Fault @ %lx, and instruction addr: %x, TID: %x", (unsigned long)fault_address,
                   (unsigned)instruction, (unsigned)addr32(thread));
    if (hooks().report_exception)
      hooks().report_exception((uint32_t)fault_address, (uint32_t)instruction, addr32(thread));
    err_crash_record_type &r = err_crash_record;
    if (r.thread_id == 0) r.thread_id = addr32(thread);
    r.line = instruction;
    copy_bounded(r.format, sizeof r.format, "Exception detected");
    r.params[0] = r.params[1] = r.params[2] = 0;
    err_fatal_handler();
  }
}

