// The modem peer's parts: its SMSM word, its SMP2P side towards the
// application processor, the control socket, and the ring towards the
// application processor that both state machines use.
#ifndef MODEM_PEER_H
#define MODEM_PEER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "modem_layout.h"

// The application processor's running image version, from the image-version
// table in shared memory ("unknown" before the image has published it).
void modem_version_start(const modem_smem *m);
std::string modem_image_version(void);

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

// The SMD side on edge 0. Open: xfr 0 (as the table has it), 1 stream or 2
// packet; fifo 0 for the default. 0, or -1 with the reason in *why.
void modem_smd_start(const modem_smem *m);
void modem_smd_rung(void);
void modem_smd_apps_state(uint32_t apps_word);
int modem_smd_open(const char *name, bool loopback, uint32_t xfr, uint32_t fifo, std::string *why);
int modem_smd_close(const char *name, std::string *why);
int modem_smd_write(const char *name, const std::string &data, std::string *why);
// What arrived since the last read, as hex (one word per packet in packet
// mode); *count is bytes or packets.
int modem_smd_read(const char *name, std::string *out, uint32_t *count, std::string *why);
std::string modem_smd_describe(void);

// The G-Link side (shared-memory transport, rung on IPC bit 15). A channel
// opened here is opened towards the processor and reopened after each
// close; in loop-back mode it echoes what it receives. 0, or -1 with the
// reason in *why.
void modem_glink_start(const modem_smem *m);
void modem_glink_rung(void);
int modem_glink_open(const char *name, bool loopback, std::string *why);
int modem_glink_close(const char *name, std::string *why);
int modem_glink_write(const char *name, const std::string &data, std::string *why);
/* Sets the peer's signals on a connected channel (the V.24 bits of the
 * serial ports: 0x80000000 DTR, 0x20000000 CD, 0x10000000 RI). */
int modem_glink_sigs(const char *name, uint32_t sigs, std::string *why);
// The packets received since the last read, as hex, one word per packet.
int modem_glink_read(const char *name, std::string *out, uint32_t *count, std::string *why);
std::string modem_glink_describe(void);
// The data engine's side of BAM-DMUX over its rings in the backing file
// (modem_a2.h); its control commands ("bamdmux ...").
void modem_bamdmux_start(void *area);
void modem_bamdmux_rung(void);
void modem_bamdmux_apps_state(uint32_t apps_word);
std::string modem_bamdmux_command(const std::string &line, const std::vector<std::string> &words);
// 0, or -1 with the reason in *why.
int modem_bamdmux_open(uint32_t ch, bool loopback, std::string *why);
// The channel is open on both sides: this one's open was answered.
bool modem_bamdmux_open_both(uint32_t ch);
int modem_bamdmux_write(uint32_t ch, const std::string &data, std::string *why);
// A part of the peer that speaks on a channel of its own: told when the
// channel connects and goes, given each packet; its writes from inside
// these calls go out at the end of the receive pass.
struct modem_glink_client {
  void (*connected)(void);
  void (*disconnected)(void);
  void (*rx)(const std::string &packet);
};
int modem_glink_attach(const char *name, const modem_glink_client *client, std::string *why);
// The processor's intents on a channel that hold none of our packets.
uint32_t modem_glink_free_intents(const char *name);

// The router node of the modem on "IPCRTR" and its NEXO test service.
void modem_router_start(void);
std::string modem_router_command(const std::vector<std::string> &w);

// The thermal-mitigation-device service and its "thermal" control line.
void modem_thermal_start(void);
std::string modem_thermal_command(const std::vector<std::string> &w);
// The identity services of the information API and their "dms" line.
void modem_dms_start(void);
std::string modem_dms_command(const std::vector<std::string> &w);
// The non-volatile item service of the NV API (started with the identity
// services, whose handles open it too).
void modem_nv_start(void);
// The location service of the GNSS API and its "loc" line.
void modem_loc_start(void);
// The poll time-out cut to the next report of a running fix session, and
// the reports that are due.
int modem_loc_timeout(int timeout);
void modem_loc_poll(void);
std::string modem_loc_command(const std::vector<std::string> &w);
// The network access service (the device-information API's requests and
// the PSM test application's system information) and its "nas" line.
void modem_nas_start(void);
std::string modem_nas_command(const std::vector<std::string> &w);
// The data-system service (the IoT application's bearer) and its "dsd" line.
void modem_dsd_start(void);
std::string modem_dsd_command(const std::vector<std::string> &w);
// The network manager's data-call services and their "netsvc" control line.
void modem_netsvcs_start(void);
// The data path may have opened: calls waiting for it are told "connected".
void modem_netsvcs_data_path_check(void);
std::string modem_netsvcs_command(const std::vector<std::string> &w);
// Downlink data to every NIPD client: the clients told.
int modem_netsvcs_nipd_downlink(const uint8_t *data, uint32_t length);
// The non-IP data calls' peer socket (modem_nonip.cpp): uplink data out,
// its descriptor in the main loop's poll, its "nonip" control line.
struct pollfd;
void modem_nonip_start(void);
void modem_nonip_uplink(const uint8_t *data, uint32_t length);
void modem_nonip_fill(std::vector<pollfd> &fds);
void modem_nonip_poll(const std::vector<pollfd> &fds, size_t first);
std::string modem_nonip_command(const std::vector<std::string> &w);
// The device-management service's PSM part and its "psm" control line: the
// service's description, the service once it has its port, and its
// requests (false for one that is not the PSM part's).
struct modem_nexo_service;
struct modem_nexo_request;
const struct nexo_idl_service_object *modem_psm_dms_object(void);
void modem_psm_attach(modem_nexo_service *dms);
bool modem_psm_dms_request(modem_nexo_service *svc, const modem_nexo_request &req);
std::string modem_psm_command(const std::vector<std::string> &w);

// The PMIC application service (the processor's VBUS reports) and its
// "pmapp" control line.
void modem_pmapp_start(void);
std::string modem_pmapp_command(const std::vector<std::string> &w);

// The remote trace-control service, its state in the scenario.
void modem_trace_start(void);

// The time service and its "time" control line.
void modem_time_start(void);
// The SMS service: mobile-terminated messages from the scenario.
void modem_wms_start(void);
std::string modem_wms_status(void);
std::string modem_time_command(const std::vector<std::string> &w);
// The AT command processor on the data ports' channels, with the AT
// forwarding and AT services; its control commands ("at ...").
void modem_at_start(void);
std::string modem_at_command(const std::vector<std::string> &w);
// The control channel of a host's RmNet port ("DATA40_CNTL"): Corbel-framed
// NEXO messages served by the peer's services; "rmnet" reports the
// messages taken and refused.
void modem_rmnet_ctl_start(void);
std::string modem_rmnet_ctl_status(void);
// The client of the processor's RTC alarm service (modem_rtc.cpp).
std::string modem_rtc_command(const std::vector<std::string> &w);

// The modem's diagnostic service on the router node and its "diag" line.
void modem_diag_start(void);
std::string modem_diag_command(const std::vector<std::string> &w);

// Answers one control line.
std::string modem_control_command(const std::string &line);

#endif
