// Wake-up statistics: what woke the processor and when, from the RPM's
// record after an RPM handshake or from the power collapse itself, and the
// report after every real sleep.
#include "sleep_stats.h"

#include "board.h"
#include "err.h"
#include "mpmint.h"

namespace {

// Keeps the latest wake-up reason and time per core and turns a finished sleep's report into log
// lines. Init clears everything and works out where the RPM's record lies, and the report reads
// that record only for reasons that come from the RPM. The setters and takers share the same
// arrays, independently of the report, which works from its caller's structure.
struct stats_state {
  uint32_t reason[2];
  uint64_t time[3];
  uint32_t record;
  uint32_t reports;
};
stats_state g_stats;

uint64_t read64(uint32_t address) {
  // The low word sits at the lower address: 0x23456789 there and 0x1 above it give 0x123456789.
  return (uint64_t)board_reg_read32(address + 4) << 32 | board_reg_read32(address);
}

}  // namespace

extern "C" void sleep_stats_init(void) {
  g_stats = stats_state{};
  uint32_t vmpm = mpmint_get_vmpm_address();
  // Zero marks the record as absent, and the report then leaves out its RPM line.
  g_stats.record = vmpm ? vmpm - SLEEP_RPM_STATS_BELOW_VMPM : 0;
}

extern "C" void sleep_stats_set_wakeup_reason(uint32_t reason, uint32_t core) {
  if (core >= 2) ERR_FATAL(core, 0, 0);
  g_stats.reason[core] = reason;
}

extern "C" void sleep_stats_set_wakeup_time(uint64_t time, uint32_t core) {
  if (core >= 3) ERR_FATAL(core, 0, 0);
  g_stats.time[core] = time;
}

extern "C" uint32_t sleep_stats_take_wakeup_reason(uint32_t core) {
  if (core >= 2) ERR_FATAL(core, 0, 0);
  return g_stats.reason[core];
}

extern "C" uint64_t sleep_stats_take_wakeup_time(uint32_t core) {
  if (core >= 3) ERR_FATAL(core, 0, 0);
  uint64_t t = g_stats.time[core];
  // Taking the time clears it, so a second take without a new set returns 0; the reason stays
  // until overwritten.
  g_stats.time[core] = 0;
  return t;
}

extern "C" uint32_t sleep_stats_rpm_record(void) { return g_stats.record; }

extern "C" uint32_t sleep_stats_report_count(void) { return g_stats.reports; }

extern "C" void sleep_stats_report(const sleep_wakeup_report *r) {
  g_stats.reports++;
  const char *reason = "Unknown";
  // Codes 0 to 2 come with an RPM record, while 3 and 4 repeat timer and rude without one. Code 2
  // is logged as unknown but still prints the record.
  bool from_rpm = r->reason <= 2;
  switch (r->reason) {
  case 0: reason = "Rude"; break;
  case 1: reason = "Timer"; break;
  case 3: reason = "Timer"; break;
  case 4: reason = "Rude"; break;
  default: break;
  }
  if (from_rpm && g_stats.record) {
    uint32_t a = g_stats.record;
    sleep_log_printf(3, 8,
                     "RPM stats (wakeup_ind: 0x%llx) (bringup_req: 0x%llx) (bringup_ack: 0x%llx) (sleep trans time: "
                     "%d) (wake trans time: %d)",
                     read64(a + SLEEP_RPM_STATS_WAKEUP_IND), read64(a + SLEEP_RPM_STATS_BRINGUP_REQ),
                     read64(a + SLEEP_RPM_STATS_BRINGUP_ACK), board_reg_read32(a + SLEEP_RPM_STATS_SLEEP_TRANS),
                     board_reg_read32(a + SLEEP_RPM_STATS_WAKE_TRANS));
  }
  // The unsigned difference read as signed gives early wake-ups a negative error: actual 90
  // against expected 100 logs -10.
  int64_t err = (int64_t)(r->actual - r->expected);
  sleep_log_printf(2, 8,
                   "Master wakeup stats (reason: %s) (interrupts pending: %u) (Actual: 0x%llx) (Expected: 0x%llx) "
                   "(Err: %lld)",
                   reason, r->ints_pending, r->actual, r->expected, err);
  if (r->sleep_exit > r->hard_deadline) {
    int64_t diff = (int64_t)(r->sleep_exit - r->hard_deadline);
    // Ticks run at 19.2 per microsecond, hence 10/192 in whole numbers: 1920 ticks late is 100 us,
    // with fractions dropped.
    sleep_log_printf(0, 8,
                     "WARNING (message: \"Late sleep exit\") (Actual: 0x%llx) (Expected: 0x%llx) (diff ticks: %lld) "
                     "(diff us: %lld)",
                     r->sleep_exit, r->hard_deadline, diff, diff * 10 / 192);
  }
}
