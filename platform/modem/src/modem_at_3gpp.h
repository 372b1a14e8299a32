// The network commands of 3GPP TS 27.007 that a user types first on an AT
// port (+CSQ, +CREG, +CEREG, +COPS, +CFUN, +CGDCONT, +CGATT, +WS46 and the
// error reporting of +CMEE) and the LTE technology selection #WS46,
// answered from the scenario as the modem sees the network:
//   nas.signal      the signal in dBm (-85; "-" not known): +CSQ's <rssi>
//   nas.service     1 in service (1), 0 searching; nas.roaming 1 roaming (0)
//   nas.lte_mode    3 NB-IoT (AcT 9), anything else E-UTRAN (AcT 7) (2)
//   nas.tac, nas.cell_id   the serving cell's tracking area and cell (0x10, 0x1A2B3C)
//   nas.mcc, nas.mnc       the operator's numeric name (001, 01)
//   operator        the operator's alphanumeric name (unset: none)
//   cfun            the functionality: 1 full, 0 minimum, 4 radio off (1)
//   cgatt           0 detached from packet service by the host (1)
//   nas.ws46        the +WS46 radio access selection (28, E-UTRAN only)
//   nas.iot_sel     the #WS46 selection: 0 CAT-M1, 1 NB-IoT, 2 both (2)
//   pdp.CID         a context, "TYPE [APN]" (empty: not defined); without
//                   any, context 1 is IPV4V6 with the first of wds.apns
// AT+CFUN=, AT+CGATT=, AT+CGDCONT=, AT+WS46= and AT#WS46= set these keys, so the control
// socket's "scenario get" shows what a host set, and a "scenario set" is
// what the next read answers.
#ifndef MODEM_AT_3GPP_H
#define MODEM_AT_3GPP_H

#include <stdint.h>

#include <functional>
#include <string>

// One AT port's settings of these commands.
struct modem_at_3gpp_state {
  uint8_t creg_n = 0, cereg_n = 0, cmee = 0;
  std::string creg_told, cereg_told;  // the registration the last result code gave
  int cfun_due = -1;                  // the functionality a forwarded set takes once answered OK
};

enum class modem_at_3gpp_verdict : uint8_t {
  not_mine,  // not one of these commands
  answered,  // the answer, final result code included, is in *out
  forward,   // a +CFUN set the application processor takes back: forward it
};

// `body` is the command after "AT". `taken_back`: the application processor
// registered the command's name, so a valid +CFUN set goes to it (it resets
// the module when asked to) while the modem still answers the read and test.
modem_at_3gpp_verdict modem_at_3gpp_command(modem_at_3gpp_state *s, const std::string &body, bool taken_back,
                                            std::string *out);
// The forwarded +CFUN set was answered: OK makes its functionality the modem's.
void modem_at_3gpp_forwarded(modem_at_3gpp_state *s, bool ok);
// The registration result codes due on this port since the last call
// (+CREG and +CEREG with <n> 1 or 2), framed as the port sends them.
std::string modem_at_3gpp_urcs(modem_at_3gpp_state *s);
// Calls `changed` on every change of a key the registration depends on.
void modem_at_3gpp_watch(const std::function<void()> &changed);
// V.250's Z and &F: the settings' defaults.
void modem_at_3gpp_reset(modem_at_3gpp_state *s);

#endif
