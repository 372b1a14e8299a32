// The file system's attach of the system timer device, made once at its
// start-up; the file system goes on without the handle when it fails.
#include "efs_timetick.h"

#include "f3_msg.h"
#include "timetick.h"

namespace {
DalDeviceHandle *g_efs_timer;

// The records keep the lines the file system's tools know them by.
alignas(4) const char kNoopFailed[] = "efs_timetick.c:timetick_noop on the attached timer answered %d";
alignas(4) const char kAttachFailed[] = "efs_timetick.c:SystemTimer attach answered %d, handle 0x%x";
constexpr f3_msg_const kNoopFailedMsg = {52, 9, 0x8, {kNoopFailed}};
constexpr f3_msg_const kAttachFailedMsg = {43, 9, 0x8, {kAttachFailed}};
}  // namespace

extern "C" void efs_timetick_attach(void) {
  g_efs_timer = nullptr;
  DalDeviceHandle *h = nullptr;
  int st = DalDev_AttachByName(TIMETICK_DEVICE_NAME, &h);
  if (st != DAL_SUCCESS || !h) {
    f3_msg_send2(&kAttachFailedMsg, (uint32_t)st, reinterpret_cast<uint32_t>(h));
    return;
  }
  int noop = timetick_noop(h);
  if (noop != 0) {
    f3_msg_send1(&kNoopFailedMsg, (uint32_t)noop);
    DalDev_Detach(h);
    return;
  }
  g_efs_timer = h;
}

extern "C" DalDeviceHandle *efs_timetick_handle(void) { return g_efs_timer; }
