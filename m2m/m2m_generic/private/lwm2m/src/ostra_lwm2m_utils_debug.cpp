// The agent's one trace call and its debug URCs. One static line buffer for
// all traces, guarded by "lwm2mDebugSem"; the agent name is looked up
// before the semaphore is taken, so the registry mutex and the trace lock
// never wait on each other.
#define LWM2M_SRC "ostra_lwm2m_utils_debug"
#include "ostra_lwm2m_utils_debug.h"
#include "tx_api.h"
#include "vekt_intlock.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "nimb_atp.h"
#include "nimb_trace.h"
#include "ostra_lwm2m_init.h"

namespace {

char g_line[LWM2M_DEBUG_BUF_SIZE];
nimb_os_sem_t g_sem;
lwm2m_trace_emit_fn g_emit = nimb_trace_log_text;

// The 5-character agent field: the calling task's agent name right-aligned
// behind dashes, "-----" for a task that is no agent.
void agent_field(char field[5]) {
  memset(field, '-', 5);
  const char *name = lwm2m_trace_agent_name();
  if (!name) return;
  size_t n = strnlen(name, 5);
  memcpy(field + 5 - n, name, n);
}

}  // namespace

extern "C" void ostra_lwm2m_utils_debug_emit_set(lwm2m_trace_emit_fn emit) {
  g_emit = emit ? emit : nimb_trace_log_text;
}

extern "C" void lwm2m_debug_reset_state(void) { g_sem = nullptr; }

extern "C" nimb_os_sem_t lwm2m_debug_sem(void) {
  if (g_sem) return g_sem;
  nimb_os_attr_t attr = nullptr;
  nimb_os_sem_t made = nullptr;
  if (nimb_os_sem_setAttrItem(&attr, 3, NIMB_OS_ATTR_CREATE, NIMB_OS_ITEM_KERNEL_NAME, NIMB_OS_SEM_ITEM_COUNT, 0u,
                              reinterpret_cast<uint32_t>("lwm2mDebugSem"), 1u) == 0)
    nimb_os_sem_init(&made, &attr);
  if (attr) nimb_os_sem_setAttrItem(&attr, 1, NIMB_OS_ATTR_DELETE, 0u);
  // Two first traces at once may both make one; the loser's goes back.
  bool won;
  {
    vekt_int_lock_guard masked;
    won = !g_sem;
    if (won) g_sem = made;
  }
  if (!won && made) nimb_os_sem_deinit(made);
  return g_sem;
}

extern "C" uint8_t ostra_lwm2m_utils_debug_wanted(uint32_t cls) {
  return g_emit != nimb_trace_log_text || nimb_trace_class_enabled(cls);
}

extern "C" int32_t ostra_lwm2m_utils_debug_trace(const char *file, uint32_t line, uint32_t cls, uint32_t level,
                                                 const char *format, ...) {
  // A line its class would drop is neither formatted nor waits for the lock.
  if (!format || !ostra_lwm2m_utils_debug_wanted(cls)) return -1;
  char field[5];
  agent_field(field);
  va_list ap;
  va_start(ap, format);
  nimb_os_sem_t sem = lwm2m_debug_sem();
  if (!sem || nimb_os_sem_get(sem, TX_WAIT_FOREVER) != 0) {
    // No lock: the line still goes out, without the field and the buffer.
    char own[256];
    vsnprintf(own, sizeof own, format, ap);
    va_end(ap);
    return g_emit(file, line, cls, level, own) == 1 ? 0 : -1;
  }
  vsnprintf(g_line + LWM2M_DEBUG_PREFIX, LWM2M_DEBUG_BUF_SIZE - 1 - LWM2M_DEBUG_PREFIX, format, ap);
  va_end(ap);
  memcpy(g_line, field, 5);
  g_line[5] = ' ';
  size_t n = strlen(g_line);
  if (n > LWM2M_DEBUG_PREFIX && g_line[n - 1] == '\n') g_line[n - 1] = 0;
  g_line[LWM2M_DEBUG_BUF_SIZE - 1] = 0;
  uint8_t accepted = g_emit(file, line, cls, level, g_line);
  nimb_os_sem_put(sem);
  return accepted == 1 ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_debug_urc(const char *text, uint8_t force) {
  if (!force && !getLwm2mUrcEnabled()) {
    LWM2M_LOG("URC are not enabled");
    return -1;
  }
  // A task that holds no parser handle of its own takes one for this text
  // and gives it back: the parser's four handles are the applications'.
  const bool own = text && getTaskLwm2mHandle(0, LWM2M_HND_ATP) == 0 && ostra_lwm2m_utils_atp_init() == 0;
  const uint32_t atp = getTaskLwm2mHandle(0, LWM2M_HND_ATP);
  int32_t error = -1;
  if (text && atp)
    error = nimb_atp_unsolicited_broadcast(reinterpret_cast<nimb_atp_handle>(static_cast<uintptr_t>(atp)), text, 0) == 1
                ? 0
                : -2;
  if (own) ostra_lwm2m_utils_atp_deinit();
  if (error == 0) return 0;
  LWM2M_ERR("URC generation fail with error: (%d)", (int)error);
  return -1;
}

namespace {
// The agent registers no AT commands on its handle: nothing comes to it.
void atp_ignore(nimb_atp_handle, uint32_t, const char *, const char *, uint8_t, void *) {}
}  // namespace

extern "C" int32_t ostra_lwm2m_utils_atp_init(void) {
  if (getTaskLwm2mHandle(0, LWM2M_HND_ATP)) return 0;
  nimb_atp_handle h = nullptr;
  if (nimb_atp_init(&h, atp_ignore, nullptr) != 1 || !h) {
    LWM2M_ERR("ostra_lwm2m_utils_atp_init failed");
    return -1;
  }
  if (setTaskLwm2mHandle(0, LWM2M_HND_ATP, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h))) != 0) {
    LWM2M_ERR("ostra_lwm2m_utils_atp_init failed - Not able to store handle value");
    nimb_atp_deinit(h);
    return -1;
  }
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_atp_deinit(void) {
  const uint32_t h = getTaskLwm2mHandle(0, LWM2M_HND_ATP);
  if (!h) return 0;
  nimb_atp_deinit(reinterpret_cast<nimb_atp_handle>(static_cast<uintptr_t>(h)));
  return setTaskLwm2mHandle(0, LWM2M_HND_ATP, 0);
}

extern "C" char *ostra_lwm2m_utils_strdup(const char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  char *copy = static_cast<char *>(nimb_os_malloc(static_cast<uint32_t>(n + 1)));
  if (copy) memcpy(copy, text, n + 1);
  return copy;
}
