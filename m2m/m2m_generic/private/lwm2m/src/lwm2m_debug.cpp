// The client core's log entry: a line is traced when its level is not
// above the core log level, which the core sets from "LWM2M_DEBUG_LEVEL".
#define LWM2M_SRC "lwm2m_debug"
#include "ostra_lwm2m_utils_debug.h"
#include "tx_api.h"

namespace {
uint8_t g_core_level;
}

extern "C" void lwm2m_core_log_level_set(uint8_t level) { g_core_level = level; }
extern "C" uint8_t lwm2m_core_log_level_get(void) { return g_core_level; }

extern "C" void lwm2m_core_log(uint8_t level, const char *format, const void *argument) {
  if (level > g_core_level || !format) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  ostra_lwm2m_utils_debug_trace("lwm2m_debug", 69, TC_LWM2M, LWM2M_LVL_LOG, format, argument);
#pragma GCC diagnostic pop
}

extern "C" void lwm2m_core_set_log_level(int32_t level) {
  static const uint8_t kLevels[] = {0, 3, 4, 6, 7};  // core levels -1 to 3
  if (level < -1 || level > 3) {
    LWM2M_ERR("Unknown core LogLevel: %d\n", (int)level);
    return;
  }
  g_core_level = kLevels[level + 1];
}
