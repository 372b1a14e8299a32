/* Sample application of the power-saving daemon: registers two PSM clients
 * with a status callback, and on its first boot votes the wake-up windows
 * (100 s, 400 s) and (300 s, 900 s) from them, whose common part starts at
 * 300 s. Each boot it records in "/datatx/psm_app.out" how many boots it has seen and
 * the RTC's seconds when it started, so a wake-up from PSM shows as the
 * second boot starting at the alarm's time. */
#include "hx_app.h"
#include "hx_io.h"
#include "hx_print.h"
#include "psm.h"

__attribute__((section(".hx_mailbox"), used)) hx_mailbox hx_mb;

enum { OUT_BOOTS, OUT_RTC, OUT_REGISTER, OUT_VOTE, OUT_VOTE2, OUT_WORDS };
static uint32_t out[OUT_WORDS];
static char out_path[] = "/datatx/psm_app.out";
static int32_t client_id = -1, client_id2 = -1;
static psm_status_msg status_buffer, status_buffer2;
static psm_info_with_range vote, vote2;

static void on_status(unsigned long buffer) {
  const psm_status_msg *m = (const psm_status_msg *)buffer;
  if (m->status >= 0 && m->status < 32) hx_mb.counter |= 1u << m->status;
  if (m->status == PSM_STATUS_HEALTH_CHECK) {
    uint32_t none[10] = {0};
    hx_kernel_call(ZUBO_PSM_HEALTH_CHECK_ACK, (uint32_t)m->client_id, 0, none);
  }
}

static int32_t file_call(uint32_t id, uint32_t path_or_handle, uint32_t a2, uint32_t w0, uint32_t w1) {
  uint32_t args[10] = {w0, w1};
  return hx_kernel_call(id, path_or_handle, a2, args);
}

/* Seconds from 1980-01-06 00:00:00, as the RTC counts. */
static uint32_t rtc_seconds(const pm_rtc_julian *j) {
  int32_t y = j->year, m = j->month;
  if (m <= 2) y--;
  int32_t era = y / 400, yoe = y - era * 400;
  int32_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + j->day - 1;
  int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int32_t days = era * 146097 + doe - 719468; /* from 1970-01-01 */
  days -= 3657;                                /* to 1980-01-06 */
  return (uint32_t)days * 86400u + j->hour * 3600u + j->minute * 60u + j->second;
}

static void read_out(void) {
  int32_t handle = -1, done = 0;
  if (file_call(ZUBO_FS_OPEN, (uint32_t)out_path, 0 /* read only */, (uint32_t)&handle, 0) != ZUBO_FS_OK) return;
  file_call(ZUBO_FS_READ, (uint32_t)handle, (uint32_t)out, sizeof out, (uint32_t)&done);
  file_call(ZUBO_FS_CLOSE, (uint32_t)handle, 0, 0, 0);
}

static void write_out(void) {
  hx_file_write(out_path, out, sizeof out);
}

void hx_module_start(uint32_t param) {
  (void)param;
  hx_mb.magic = HX_MAILBOX_MAGIC;
  read_out();
  out[OUT_BOOTS]++;
  pm_rtc_julian now;
  uint32_t none[10] = {0};
  if (hx_kernel_call(ZUBO_PM_RTC_READ_TIME, (uint32_t)&now, 0, none) == 0)
    out[OUT_RTC] = rtc_seconds(&now);
  uint32_t reg_args[10] = {(uint32_t)&status_buffer, 0};
  out[OUT_REGISTER] = (uint32_t)hx_kernel_call(ZUBO_PSM_REGISTER, (uint32_t)&client_id, (uint32_t)on_status, reg_args);
  uint32_t reg_args2[10] = {(uint32_t)&status_buffer2, 0};
  out[OUT_REGISTER] |= (uint32_t)hx_kernel_call(ZUBO_PSM_REGISTER, (uint32_t)&client_id2, (uint32_t)on_status,
                                                reg_args2);
  /* Recorded before the vote: the power goes without warning once it is in. */
  write_out();
  if (out[OUT_REGISTER] != 0) {
    hx_print("psm_app: failed: registering the two PSM clients, result %d", (int)out[OUT_REGISTER]);
    return;
  }
  if (out[OUT_BOOTS] != 1) {
    hx_print("psm_app: boot %u, started at RTC second %u", (unsigned)out[OUT_BOOTS], (unsigned)out[OUT_RTC]);
    return;
  }
  hx_print("psm_app: first boot at RTC second %u: voting the wake-up windows (100 s, 400 s) and (300 s, 900 s)",
           (unsigned)out[OUT_RTC]);
  vote.start_time.in_seconds = vote.end_time.in_seconds = 1;
  vote.start_time.seconds = 100;
  vote.end_time.seconds = 400;
  vote2.start_time.in_seconds = vote2.end_time.in_seconds = 1;
  vote2.start_time.seconds = 300;
  vote2.end_time.seconds = 900;
  out[OUT_VOTE] = (uint32_t)hx_kernel_call(ZUBO_PSM_ENTER_PSM_WITH_RANGE, (uint32_t)client_id, (uint32_t)&vote, none);
  out[OUT_VOTE2] =
      (uint32_t)hx_kernel_call(ZUBO_PSM_ENTER_PSM_WITH_RANGE, (uint32_t)client_id2, (uint32_t)&vote2, none);
  hx_mb.state = 1;
  if (out[OUT_VOTE] || out[OUT_VOTE2])
    hx_print("psm_app: failed: the %s vote, result %d", out[OUT_VOTE] ? "first" : "second",
             (int)(out[OUT_VOTE] ? out[OUT_VOTE] : out[OUT_VOTE2]));
  else
    hx_print("psm_app: both votes taken: the module sleeps until the windows' common part");
}
