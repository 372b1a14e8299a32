// The time-services configuration of this build (device 0x20000A7): the
// applications processor of this RTOS, with the timer task, its trace and
// power collapse in use; every other switch is absent and stays 0.
#include "dalprop.h"
#include "time_svc.h"

namespace {

const DalDeviceId kIds[] = {TIME_CFG_DEVICE_ID};

constexpr DalPropSourceEntry u32(const char *name, uint32_t value) {
  return {name, 0, DALPROP_SRC_UINT32, value, nullptr, nullptr, 0};
}

const DalPropSourceEntry kEntries[] = {
    u32("os", 1),
    u32("processor", 2),
    u32("image", 1),
    u32("multiproc_sync", 1),
    u32("use_timer_task", 1),
    u32("timer_trace_enabled", 1),
    u32("define_active_timer", 1),
    u32("power_collapse", 1),
};

}  // namespace

extern "C" const DalPropDeviceSource dalprop_src_time = {nullptr, 1, kIds, sizeof kEntries / sizeof kEntries[0],
                                                         kEntries};
