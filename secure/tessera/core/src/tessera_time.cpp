// Time as the library sees it: the kernel's uptime, the normal world's clock
// through its time listener, and the cooperative wait of long computations.
#include <cstring>

#include "tessera_kcall.h"

namespace {

constexpr uint32_t kTimeListener = 11;
constexpr uint32_t kWaitListener = 0x1100;

}  // namespace

extern "C" {

uint64_t koru_get_uptime(void) {
  uint64_t ms = 0;
  ObjectArg a[1] = {tessera_buf(&ms, 8)};
  kcall_result r = tessera_kcall(kcall_open::singleton, KORU_SVC_UPTIME, 0, a, ObjectCounts_pack(0, 1, 0, 0));
  if (r.opened) return r.result == 0 ? ms : 0;
  return sw_svc(-1, 0, 0, 0, 0, 0, 0);
}

int32_t time_getutcsec(void *out8) {
  uint32_t cmd = 0x302;
  uint32_t rsp[4] = {0, 0, 0, 0};
  if (out8 == nullptr || koru_request_service(kTimeListener, &cmd, 4, rsp, sizeof rsp) != 0) return -1;
  std::memcpy(out8, &rsp[1], 8);
  return static_cast<int32_t>(rsp[3]);
}

int32_t time_getsystime(void *out36) {
  uint32_t cmd = 0x303;
  uint8_t rsp[44] = {};
  if (out36 == nullptr || koru_request_service(kTimeListener, &cmd, 4, rsp, sizeof rsp) != 0) return -1;
  std::memcpy(out36, rsp + 4, 36);
  int32_t status;
  std::memcpy(&status, rsp + 40, 4);
  return status;
}

int32_t time_getmsec(void) {
  uint32_t cmd = 0x304;
  uint32_t rsp[2] = {0, 0};
  if (koru_request_service(kTimeListener, &cmd, 4, rsp, sizeof rsp) != 0) return -1;
  return static_cast<int32_t>(rsp[1]);
}

int32_t time_end(void) {
  uint32_t cmd = 0x306;
  uint32_t rsp[2] = {0, 0};
  if (koru_request_service(kTimeListener, &cmd, 4, rsp, sizeof rsp) != 0) return -1;
  return static_cast<int32_t>(rsp[1]);
}

int32_t time_is_leap_year(uint32_t year) {
  return (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0) ? 1 : 0;
}

void cyWait(uint32_t what) {
  tessera_thread_record *t = tessera_record();
  if (t->cy_stamp == nullptr) {
    t->cy_stamp = static_cast<uint64_t *>(koru_malloc(sizeof(uint64_t)));
    if (t->cy_stamp == nullptr) {
      koru_log(KORU_LOG_FAILURE, "cyCtx::koru_malloc failed to allocate memory");
      koru_abort();
    }
    *t->cy_stamp = koru_get_uptime();
    if (what == 1) return;
  }
  uint64_t now = koru_get_uptime();
  if (what == 1) {
    *t->cy_stamp = now;
    return;
  }
  // Unsigned distance: correct across a wrap of the counter too.
  uint64_t elapsed = now - *t->cy_stamp;
  const ta_properties *p = t->props;
  if (p == nullptr || p->ta_minWaitTimeout == 0 || elapsed < p->ta_minExecTimeout) return;
#pragma pack(push, 1)
  struct {
    uint32_t command;
    uint32_t wait_ms;
    uint8_t yield;
  } req{0, p->ta_minWaitTimeout, 1};
#pragma pack(pop)
  static_assert(sizeof req == 9);
  uint8_t rsp[8] = {};
  int32_t r = koru_request_service(kWaitListener, &req, sizeof req, rsp, sizeof rsp);
  if (r != 0) {
    koru_log(KORU_LOG_ERROR, "cyWait::koru_request_service failed (ret = %x)", static_cast<unsigned>(r));
    return;
  }
  *t->cy_stamp = koru_get_uptime();
}

}  // extern "C"
