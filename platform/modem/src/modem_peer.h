// The modem peer's parts: its SMSM word, its SMP2P side towards the
// application processor, the control socket, and the ring towards the
// application processor that both state machines use.
#ifndef MODEM_PEER_H
#define MODEM_PEER_H

#include <stdint.h>

#include <string>

#include "modem_layout.h"

// Raises one of the application processor's interrupt lines.
void modem_ring_apps(uint32_t line);

void modem_smsm_start(const modem_smem *m);
void modem_smsm_modify(uint32_t clear, uint32_t set);
uint32_t modem_smsm_get(uint32_t entry);
void modem_smsm_rung(void);  // the application processor changed its word

void modem_smp2p_start(const modem_smem *m);
void modem_smp2p_rung(void);
// 0, or a negative reason as text in *why.
int modem_smp2p_create(const char *name, std::string *why);
int modem_smp2p_modify(const char *name, uint32_t clear, uint32_t set, std::string *why);
// The link, our flags and the application processor's entries as text.
std::string modem_smp2p_describe(void);
// One of the application processor's entries towards the modem; 0 found.
int modem_smp2p_read(const char *name, uint32_t *value);

// Answers one control line.
std::string modem_control_command(const std::string &line);

#endif
