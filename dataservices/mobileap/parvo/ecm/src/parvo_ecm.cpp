// The access point's host side over USB Ethernet: DTR on the ECM port
// brings "ecm5" up with the host's MAC address, DTR off takes it down.
#include "parvo_ecm.h"

#include <string.h>

#include "dhcps.h"
#include "ds_log.h"
#include "ip6_relay.h"
#include "nat.h"
#include "net_links.h"
#include "net_util.h"
#include "memheap.h"
#include "parvo.h"
#include "parvo_cfg.h"
#include "sio.h"

parvo_ecm_state parvo_ecm = {0xFFFF, 0, 0, 0};
parvo_ecm_client_t parvo_ecm_client;

namespace {

constexpr sio_ioctl_cmd kGetMac = 0x37;  // the USB network ports' MAC text
constexpr int kEcmSlot = 5, kBackhaulSlot = 0;

parvo_ecm_queue_fn g_queue;

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool valid(const parvo_cfg_addr &a) {
  return a.family == 2 && a.v4 != 0 && net_addr_is_valid_unicast(2, reinterpret_cast<const uint8_t *>(&a.v4));
}

}  // namespace

extern "C" {

void parvo_ecm_set_queue(parvo_ecm_queue_fn queue) { g_queue = queue; }

void parvo_update_dtr_reg(uint16_t stream) {
  parvo_ecm.stream = stream;
  sio_ioctl_param p{};
  p.callback = parvo_ph_dtr_changed_cb;
  sio_ioctl(stream, SIO_CTL_WATCH_DTR, &p);
}

void parvo_ph_dtr_changed_cb(void) {
  // The work runs on the access point's task: the watch is called from the
  // USB layer with its lock held. "parvo_task"'s start installs the queue.
  if (g_queue) g_queue(PARVO_CMD_DTR_CHANGED);
}

uint32_t parvo_get_line_state(void) {
  uint8_t state = 0;
  sio_ioctl_param p{};
  p.state = &state;
  if (parvo_ecm.stream != 0xFFFF) sio_ioctl(parvo_ecm.stream, SIO_CTL_READ_DTR, &p);
  parvo_ecm.dtr = state;
  return state;
}

int parvo_mac_from_text(const char *text, uint8_t mac[6]) {
  uint8_t out[6];
  for (int i = 0; i < 6; i++) {
    const int hi = nibble(text[2 * i]), lo = hi < 0 ? -1 : nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  memcpy(mac, out, 6);
  return 0;
}

int parvo_get_mac_address(void) {
  char text[13] = {};
  sio_ioctl(parvo_ecm.stream, kGetMac, reinterpret_cast<sio_ioctl_param *>(text));
  text[12] = '\0';
  uint8_t mac[6];
  // A text that is not hexadecimal sets nothing: "ecm5" keeps its MAC.
  if (parvo_mac_from_text(text, mac) != 0) return -1;
  ecm_set_mac_addr(mac);
  return 0;
}

void parvo_ecm_client_cb(uint32_t msg_id, void *record, uint8_t) {
  parvo_ecm_client_t &c = parvo_ecm_client;
  switch (msg_id) {
  case PARVO_MSG_ENABLE_RESP: {
    const auto *r = static_cast<const parvo_enable_resp_msg *>(record);
    c.result = r->result;
    c.error = r->error;
    c.handle_valid = r->handle_valid;
    if (r->handle_valid) c.instance = r->instance;
    break;
  }
  case PARVO_MSG_STATUS_IND:
    c.ap_status = static_cast<const parvo_status_ind_msg *>(record)->status;
    sys_free(record);  // the one record the manager hands over for good
    break;
  case PARVO_MSG_BRING_UP_RESP:
  case PARVO_MSG_TEAR_DOWN_RESP: {
    const auto *r = static_cast<const parvo_wwan_resp_msg *>(record);
    c.result = r->result;
    c.error = r->error;
    if (r->status_valid) c.wwan_status = r->status;
    break;
  }
  case PARVO_MSG_BRING_UP_IND:
  case PARVO_MSG_TEAR_DOWN_IND: {
    const auto *r = static_cast<const parvo_wwan_ind_msg *>(record);
    c.wwan_status = r->status;
    c.reason_valid = r->reason_valid;
    c.reason_type = r->reason_type;
    c.reason_code = r->reason_code;
    break;
  }
  case PARVO_MSG_DISABLE_RESP:
  case PARVO_MSG_SET_AUTOCONNECT_RESP:
  case PARVO_MSG_GET_AUTOCONNECT_RESP:
  case PARVO_MSG_SET_ROAMING_RESP:
  case PARVO_MSG_GET_ROAMING_RESP: {
    const auto *r = static_cast<const parvo_resp_msg *>(record);
    c.result = r->result;
    c.error = r->error;
    break;
  }
  default: break;
  }
}

void parvo_bring_up_std_ecm(void) {
  parvo_ecm_client_t &c = parvo_ecm_client;
  if (!c.registered) {
    auto *holder = static_cast<uint8_t *>(sys_malloc(1));
    if (!holder) {
      DS_LOG("connection_handle == NULL");
      return;
    }
    // A registration that fails (no settings file could be read or
    // written, no free slot) leaves the holder as it was: out of the
    // table, so nothing is enabled for a client that is not there.
    *holder = 0xFF;
    DS_LOG("tlx registering with parvo ");
    parvo_client_reg_cb(parvo_ecm_client_cb, holder);
    if (*holder < PARVO_MAX_CLIENTS) {
      c.client_index = *holder;
      c.registered = 1;
      DS_LOG("CLient registered with connection handle %d ", (int)c.client_index);
    }
    sys_free(holder);
  } else {
    DS_LOG("CLient already registered ");
  }
  if (c.registered) {
    DS_LOG("tlx enabling mobileap ");
    parvo_mobile_ap_enable(nullptr, c.client_index);
  }
  ecm_iface_up();
}

void parvo_bring_down_std_ecm(void) {
  parvo_ecm_client_t &c = parvo_ecm_client;
  if (c.registered) {
    auto *req = static_cast<parvo_inst_req *>(sys_malloc(sizeof(parvo_inst_req)));
    if (!req) {
      DS_LOG("data == NULL");
      return;
    }
    *req = parvo_inst_req{c.instance, 0};
    DS_LOG("tlx disabling mobileap ");
    parvo_mobile_ap_disable(req, c.client_index);  // frees the request
  }
  ecm_iface_down();
  ecm_clear_addrs();
}

void parvo_dtr_changed(void) {
  if (parvo_get_line_state() == 1) {
    parvo_get_mac_address();
    parvo_bring_up_std_ecm();
    parvo_ecm.up = 1;
  } else if (parvo_ecm.up) {
    parvo_bring_down_std_ecm();
    parvo_ecm.up = 0;
  }
}

int parvo_set_dhcp_address_range(void) {
  const parvo_cfg_t &c = parvo_cfg;
  if (!valid(c.gateway_addr) || !valid(c.subnet_addr) || !valid(c.start_addr) || !valid(c.end_addr)) return 1;
  return dhcp_server_config(c.gateway_addr.v4, c.subnet_addr.v4, c.start_addr.v4, c.end_addr.v4,
                            static_cast<uint32_t>(c.lease)) == 0
             ? 0
             : 1;
}

void parvo_enable_nat_on_apps(void) { nat_set_addrs(1, kEcmSlot, kBackhaulSlot); }

void parvo_disable_nat_on_apps(void) { nat_flush(); }

void parvo_ecm_reset(void) {
  parvo_ecm = parvo_ecm_state{0xFFFF, 0, 0, 0};
  parvo_ecm_client = parvo_ecm_client_t{};
  g_queue = nullptr;
}

}  // extern "C"
