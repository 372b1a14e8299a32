// What the system monitor's two tasks share.
#ifndef SYS_M_INTERNAL_H
#define SYS_M_INTERNAL_H

#include <stdint.h>

// Raises the finish now (the modem's shutdown-now bit).
void sys_m_shutdown_now();
void sys_m_smp2p_reset_state();
// Raises "hibernate now" (the modem's hibernation indication).
void sys_m_hibernate_now();

// The subsystem control over NEXO (sys_m_nexo.cpp): a request to the
// modem's service (0 accepted, 1 failed, 2 another one is out), the
// indication owed to a modem that asked for the end, and a fresh boot.
int32_t sys_m_ssctl_request(uint32_t cmd, const void *req = nullptr, uint32_t length = 0);
// True when a modem that asked for the end was sent its indication.
bool sys_m_ssctl_finish();
void sys_m_nexo_reset_state();

// The power-management events the system monitor has taken.
uint32_t sys_m_pm_events();

// The system monitor's ULog, for both tasks.
void sys_m_log(const char *format, uint32_t line, uint32_t value = 0);

// The modem's notifications, as the host and the modem name them.
#define SYS_M_NOTIFICATION_COUNT 14u
struct sys_m_notification {
  const char *event;
  const char *processor;
  uint8_t kind;  // the subsystem event's code: 1 after power-up, 2 before shutdown
};
extern const sys_m_notification sys_m_notifications[SYS_M_NOTIFICATION_COUNT];

// The host's commands (sys_m_host.cpp): judged first, then carried out by
// the task.
enum class sys_m_host_action : uint8_t { answer, reset, poweroff, send_sfr, notify };
struct sys_m_host_verdict {
  sys_m_host_action action;
  int notification;  // the matched row of sys_m_notifications, or -1
  char answer[64];
};
sys_m_host_verdict sys_m_host_judge(const char *text, uint32_t length);
// The host's receive path: keeps the text and raises the task's bit.
void sys_m_host_receive(const char *text, uint32_t length);
void sys_m_host_command_raise();
const char *sys_m_host_command();
void sys_m_host_ack_line_low();
void sys_m_host_sfr_init();
void sys_m_host_reset_state();

#endif
