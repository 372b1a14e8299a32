/* Build configuration of the kernel: the words each thread control block
 * carries for the RTOS layer above it, which the kernel never touches. */
#ifndef TX_USER_H
#define TX_USER_H

#define TX_THREAD_TLS_KEYS 16

#define TX_THREAD_USER_EXTENSION                                    \
  ULONG tx_thread_tls[TX_THREAD_TLS_KEYS];                          \
  ULONG64 tx_thread_switch_in_stamp;                                \
  ULONG64 tx_thread_run_time;                                       \
  ULONG64 tx_thread_run_time_reset_stamp;

#endif
