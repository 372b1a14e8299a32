// What the parts of the agent utilities share: the lock of the agents' data,
// the radio-disable period's state, the device data's source and the calling
// agent's handles.
#ifndef OSTRA_LWM2M_UTILS_INTERNAL_H
#define OSTRA_LWM2M_UTILS_INTERNAL_H

#include "ostra_lwm2m_utils.h"

// Every part of the utilities logs as ostra_lwm2m_utils.
#define LWM2M_SRC "ostra_lwm2m_utils"
#include "ostra_lwm2m_utils_debug.h"

namespace ostra_lwm2m_utils_impl {

struct data_lock {
  nimb_os_mtx_t m;
  bool held;
  data_lock(const char *file, uint32_t line) : m(Lwm2mData_GetMutex()) {
    held = Lwm2mData_Lock(m, file, line) == 0;
  }
  ~data_lock() {
    if (held) Lwm2mData_Unlock(m, LWM2M_SRC, __LINE__);
  }
};

// A handle of the calling agent, 0 when its slot is empty (ostra_lwm2m_utils.cpp).
uint32_t slot(uint32_t index);

// The device data's source (ostra_lwm2m_utils_info.cpp).
extern lwm2m_info_source_fn g_info_source;

// The radio-disable period and the clock it reads (ostra_lwm2m_utils_radio.cpp).
struct radio_state {
  uint16_t period;
  uint32_t start;
  uint32_t deadline;
  nimb_hw_timer_t timer;
  uint32_t context;
  int32_t rtc;
};
extern radio_state g_radio;
int32_t system_operating_mode(uint32_t agent, uint8_t mode, uint8_t persistent);
extern lwm2m_operating_mode_fn g_operating_mode;

}  // namespace ostra_lwm2m_utils_impl

#endif
