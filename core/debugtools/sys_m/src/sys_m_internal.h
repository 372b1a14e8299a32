// What the system monitor's two tasks share.
#ifndef SYS_M_INTERNAL_H
#define SYS_M_INTERNAL_H

// Raises the finish now (the modem's shutdown-now bit).
void sys_m_shutdown_now();
void sys_m_smp2p_reset_state();

#endif
