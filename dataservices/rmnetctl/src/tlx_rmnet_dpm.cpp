// The modem's data port mapper: before the bridge may use "DATA40_CNTL"
// the mapper is told to route that channel and the host's USB data
// endpoint, and told to unmap them again when the host lets DTR fall.
#include <stddef.h>
#include <string.h>

#include "ds_log.h"
#include "tlx_rmnet.h"
#include "tlx_task.h"

namespace {

constexpr uint32_t kDpmWaitMs = 1000;
constexpr int kClientTries = 10;

#define TX_LO(x) static_cast<uint8_t>((x) & 0xFF)
#define TX_HI(x) static_cast<uint8_t>(((x) >> 8) & 0xFF)
#define TX_AT(S, f) TX_LO(offsetof(S, f)), TX_HI(offsetof(S, f))
#define TX_U32(S, f) 0x82, TX_AT(S, f)
#define TX_STR(S, f, max) 0xC6, TX_AT(S, f), static_cast<uint8_t>(max)
#define TX_AGG(S, f, type) 0x87, TX_AT(S, f), static_cast<uint8_t>(type), 0x00
#define TX_VARAGG(S, f, max, count, type) \
  0xD7, TX_AT(S, f), static_cast<uint8_t>(max), static_cast<uint8_t>(offsetof(S, f) - offsetof(S, count)), \
      static_cast<uint8_t>(type), 0x00
#define TX_OPT(last, S, flag, f, type) \
  static_cast<uint8_t>(((last) ? 0xC0 : 0x40) | (offsetof(S, f) - offsetof(S, flag))), (type)

// Types: 0 the standard response, 1 an endpoint, 2 a control port (its
// name and endpoint), 3 a control port's name alone.
struct ctl_name {
  char name[TLX_DPM_NAME_MAX + 1];
};
const uint8_t kStdRespType[] = {0x85, TX_AT(nm_std_resp, result), 0x85, TX_AT(nm_std_resp, error), 0x20};
const uint8_t kEpType[] = {TX_U32(nm_ep, ep_type), TX_U32(nm_ep, iface_id), 0x20};
const uint8_t kCtlPortType[] = {TX_STR(tlx_dpm_ctl_port, port_name, TLX_DPM_NAME_MAX), TX_AGG(tlx_dpm_ctl_port, ep, 1),
                                0x20};
const uint8_t kCtlNameType[] = {TX_STR(ctl_name, name, TLX_DPM_NAME_MAX), 0x20};
// The data-port list is TLV 0x11, as the mapper reads it from the network
// manager's open; the control-port list is TLV 0x10.
const uint8_t kOpenReq[] = {
    TX_OPT(0, tlx_dpm_open_req, ctl_ports_valid, ctl_ports, 0x10),
    TX_VARAGG(tlx_dpm_open_req, ctl_ports, 1, ctl_ports_len, 2),
    TX_OPT(1, tlx_dpm_open_req, data_ports_valid, data_ports, 0x11),
    TX_VARAGG(tlx_dpm_open_req, data_ports, 1, data_ports_len, 1)};
const uint8_t kCloseReq[] = {
    TX_OPT(0, tlx_dpm_close_req, ctl_names_valid, ctl_names, 0x10),
    TX_VARAGG(tlx_dpm_close_req, ctl_names, 1, ctl_names_len, 3),
    TX_OPT(1, tlx_dpm_close_req, data_eps_valid, data_eps, 0x11),
    TX_VARAGG(tlx_dpm_close_req, data_eps, 1, data_eps_len, 1)};
const uint8_t kStdResp[] = {0x80 | 0x02, 0x07, 0x00, 0x00, 0x00};

#undef TX_OPT
#undef TX_VARAGG
#undef TX_AGG
#undef TX_STR
#undef TX_U32
#undef TX_AT
#undef TX_HI
#undef TX_LO

enum : uint16_t { kMsgStdResp, kMsgOpenReq, kMsgCloseReq, kMsgCount };
const nexo_idl_type_table_entry kTypes[] = {{sizeof(nm_std_resp), kStdRespType},
                                            {sizeof(nm_ep), kEpType},
                                            {sizeof(tlx_dpm_ctl_port), kCtlPortType},
                                            {sizeof(ctl_name), kCtlNameType}};
const nexo_idl_message_table_entry kMessages[] = {{sizeof(nm_std_resp), kStdResp},
                                                  {sizeof(tlx_dpm_open_req), kOpenReq},
                                                  {sizeof(tlx_dpm_close_req), kCloseReq}};
const nexo_idl_type_table_object kTable = {4, kMsgCount, 1, kTypes, kMessages, nullptr, nullptr};
constexpr uint16_t kMax = 4000;
const nexo_idl_service_message_table_entry kReqs[] = {{TLX_DPM_OPEN_PORT, kMsgOpenReq, kMax},
                                                      {TLX_DPM_CLOSE_PORT, kMsgCloseReq, kMax}};
const nexo_idl_service_message_table_entry kResps[] = {{TLX_DPM_OPEN_PORT, kMsgStdResp, kMax},
                                                       {TLX_DPM_CLOSE_PORT, kMsgStdResp, kMax}};

void dpm_service_available_cb(nexo_client_type, const nexo_idl_service_object *, uint32_t, void *) {
  // The client is made on the bridge's task (command 0).
  tlx_queue_cmd(TLX_CMD_DPM_AVAILABLE, 0, nullptr);
}

}  // namespace

extern "C" const nexo_idl_service_object tlx_dpm_service = {
    6, 1, NM_DPM_SERVICE_ID, kMax, {2, 2, 0}, {kReqs, kResps, nullptr}, &kTable, 5, nullptr};

extern "C" void tlx_dpm_fill_open(tlx_dpm_open_req *req, const tlx_ep *usb) {
  memset(req, 0, sizeof *req);
  req->ctl_ports_valid = 1;
  req->ctl_ports_len = 1;
  strcpy(req->ctl_ports[0].port_name, TLX_CTL_PORT_NAME);
  req->ctl_ports[0].ep = nm_ep{usb->type, usb->iface_id};
  req->data_ports_valid = 1;
  req->data_ports_len = 1;
  req->data_ports[0] = nm_ep{usb->type, usb->iface_id};
}

extern "C" void tlx_dpm_fill_close(tlx_dpm_close_req *req, const tlx_ep *usb) {
  memset(req, 0, sizeof *req);
  req->ctl_names_valid = 1;
  req->ctl_names_len = 1;
  strcpy(req->ctl_names[0], TLX_CTL_PORT_NAME);
  req->data_eps_valid = 1;
  req->data_eps_len = 1;
  req->data_eps[0] = nm_ep{usb->type, usb->iface_id};
}

extern "C" int tlx_dpm_init(void) {
  memset(&tlx_rmnet.dpm_os, 0, sizeof tlx_rmnet.dpm_os);
  tlx_rmnet.dpm_os.sig = 1;
  tlx_rmnet.dpm_os.timer_sig = 2;
  int32_t rc = nexo_client_notifier_init(&tlx_dpm_service, &tlx_rmnet.dpm_os, &tlx_rmnet.dpm_notifier);
  if (rc != NEXO_NO_ERR) {
    DS_LOG("Unable to Initialize Client Notifier %d ", (int)rc);
    return rc;
  }
  rc = nexo_client_register_notify_cb(tlx_rmnet.dpm_notifier, dpm_service_available_cb, nullptr);
  if (rc != NEXO_NO_ERR) DS_LOG("Unable to Register DPM Service available Notify  Call Back %d ", (int)rc);
  return rc;
}

extern "C" int tlx_dpm_client_init(void) {
  int32_t rc = -1;
  int tries = 0;
  for (; tries < kClientTries; tries++) {
    rc = nexo_client_init_instance(&tlx_dpm_service, NEXO_ANY_INSTANCE, nullptr, nullptr, &tlx_rmnet.dpm_os,
                                   kDpmWaitMs, &tlx_rmnet.dpm_client);
    if (rc == NEXO_NO_ERR) break;
    DS_LOG("Can not init DPM client %d", (int)rc);
  }
  if (rc != NEXO_NO_ERR) {
    DS_LOG("Can not init DPM client even after %d attempts ", tries);
    return -1;
  }
  DS_LOG(" DPM client inited %d", (int)rc);
  tlx_rmnet.dpm_ready = 1;
  if (tlx_rmnet.dpm_notifier) {
    rc = nexo_client_release(tlx_rmnet.dpm_notifier);
    tlx_rmnet.dpm_notifier = 0;
    if (rc != NEXO_NO_ERR) {
      DS_LOG("Can not release DFS notifier client %d", (int)rc);
      return -1;
    }
  }
  return 0;
}

extern "C" int tlx_dpm_port_open(void) {
  if (tlx_rmnet_ph_get_ep_info() != 0) {
    DS_LOG("Failed to get EP info");
    return -1;
  }
  tlx_dpm_open_req req;
  tlx_dpm_fill_open(&req, &tlx_rmnet.usb_ep);
  DS_LOG("Sending to modem  SMD channel %s, Peripheral type %d, peripheral id %d", TLX_CTL_PORT_NAME,
         tlx_rmnet.usb_ep.type, (int)tlx_rmnet.usb_ep.iface_id);
  nm_std_resp resp{};
  const int32_t rc = nexo_client_send_msg_sync(tlx_rmnet.dpm_client, TLX_DPM_OPEN_PORT, &req, sizeof req, &resp,
                                               sizeof resp, kDpmWaitMs);
  if (rc != NEXO_NO_ERR || resp.result != 0) {
    DS_LOG("Cannot open port %d : %d", (int)rc, (int)resp.error);
    return -1;
  }
  DS_LOG("DPM port opened");
  return 0;
}

extern "C" int tlx_dpm_port_close(void) {
  tlx_dpm_close_req req;
  tlx_dpm_fill_close(&req, &tlx_rmnet.usb_ep);
  nm_std_resp resp{};
  const int32_t rc = nexo_client_send_msg_sync(tlx_rmnet.dpm_client, TLX_DPM_CLOSE_PORT, &req, sizeof req, &resp,
                                               sizeof resp, kDpmWaitMs);
  if (rc != NEXO_NO_ERR || resp.result != 0) {
    DS_LOG("Cannot close port %d : %d", (int)rc, (int)resp.error);
    return -1;
  }
  DS_LOG("DPM port closed");
  return 0;
}
