// What the system monitor's two tasks share.
#ifndef SYS_M_INTERNAL_H
#define SYS_M_INTERNAL_H

// Raises the finish now (the modem's shutdown-now bit).
void sys_m_shutdown_now();
void sys_m_smp2p_reset_state();
// Raises "hibernate now" (the modem's hibernation indication).
void sys_m_hibernate_now();

// The subsystem control over NEXO (sys_m_nexo.cpp): a request to the
// modem's service (0 accepted, 1 failed, 2 another one is out), the
// indication owed to a modem that asked for the end, and a fresh boot.
int32_t sys_m_ssctl_request(uint32_t cmd);
void sys_m_ssctl_finish();
void sys_m_nexo_reset_state();

#endif
