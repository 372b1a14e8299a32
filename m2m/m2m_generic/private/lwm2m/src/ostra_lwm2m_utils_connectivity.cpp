// The agent's data connection and network information. The agent brings
// up the context of its APN class itself and takes down only what it
// brought up; a context it asked for and that has not come up is asked
// again only after 90 s. Context events and network answers arrive on the
// families' threads and touch only the registry, the common record and the
// action-time tables.
#define LWM2M_SRC "ostra_lwm2m_utils_connectivity"
#include "ostra_lwm2m_utils_connectivity.h"

#include <stddef.h>
#include <string.h>

#include "nimb_os.h"
#include "tx_api.h"
#include "tx_port.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_debug.h"
#include "ostra_lwm2m_utils_os.h"

namespace {

uint64_t g_action_time[2][LWM2M_PDP_CIDS];  // [event][cid - 1], under "myMtxConnConfig"
unsigned long g_action_run;                 // the kernel run whose contexts they timed

// The times of an earlier kernel run (a test booting a fresh board) are of
// contexts gone with it: a power-on knows of no event yet. Under the lock.
uint64_t (&action_times())[2][LWM2M_PDP_CIDS] {
  if (tx_port_first_in_run(&g_action_run)) memset(g_action_time, 0, sizeof g_action_time);
  return g_action_time;
}

nimb_pdp_handle pdp_of(uint32_t task = 0) {
  return reinterpret_cast<nimb_pdp_handle>(getTaskLwm2mHandle(task, LWM2M_HND_PDP));
}

uint64_t now_or_zero() {
  uint64_t t = 0;
  if (ostra_lwm2m_utils_get_time_ms(&t) != 0) {
    LWM2M_ERR("Error retrieving timestamp info");
    t = 0;
  }
  return t;
}

struct conversion {
  uint8_t family;
  uint8_t object;
};
constexpr conversion kPdpTypes[] = {{0, 1}, {1, 100}, {2, 2}, {3, 3}};
constexpr conversion kAuthTypes[] = {{0, 3}, {1, 0}, {2, 1}};

template <size_t N>
int32_t convert(const conversion (&table)[N], uint8_t *value, bool to_object) {
  if (!value) return -1;
  for (const auto &c : table) {
    if ((to_object ? c.family : c.object) == *value) {
      *value = to_object ? c.object : c.family;
      return 0;
    }
  }
  return -1;
}

bool is_lte(int32_t rat) { return rat >= 7 && rat <= 9; }

}  // namespace

extern "C" int32_t ostra_lwm2m_utils_pdp_init(void) {
  if (pdp_of()) {
    // A second open of the family starts the action times afresh.
    nimb_os_mtx_t m = lwm2m_mtx_conn_config();
    if (m && nimb_os_mtx_get(m, TX_WAIT_FOREVER) == 0) {
      memset(action_times(), 0, sizeof g_action_time);
      nimb_os_mtx_put(m);
    }
    return 0;
  }
  if (setTaskLwm2mHandleData(0, LWM2M_HND_PDP, getCurrentTaskHandle()) != 0) return -1;
  nimb_pdp_handle h = nullptr;
  if (nimb_pdp_init(&h, Lwm2mPDPCallback, getTaskLwm2mHandleData(0, LWM2M_HND_PDP)) != 1) {
    LWM2M_ERR("nimb_pdp_init failed");
    return -1;
  }
  if (!h) {
    LWM2M_ERR("nimb_pdp_init failed - Not well initialized");
    return -1;
  }
  if (setTaskLwm2mHandle(0, LWM2M_HND_PDP, reinterpret_cast<uint32_t>(h)) != 0) {
    LWM2M_ERR("ostra_lwm2m_utils_pdp_init failed - Not able to store handle value");
    nimb_pdp_deinit(h);
    return -1;
  }
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_pdp_deinit(void) {
  nimb_pdp_handle h = pdp_of();
  if (!h) return -1;
  if (nimb_pdp_deinit(h) != 1) {
    LWM2M_ERR("nimb_pdp_deinit failed!");
    LWM2M_ERR("NIMB_PDP deinit failed!");
    return -1;
  }
  setTaskLwm2mHandle(0, LWM2M_HND_PDP, 0);
  return 0;
}

extern "C" void Lwm2mPDPCallback(nimb_pdp_handle, uint32_t event, uint8_t cid, void *user_data) {
  LWM2M_LOG("Lwm2mPDPCallback entry pdp event %d, cid %d", (int)event, cid);
  uint32_t task = user_data ? *static_cast<uint32_t *>(user_data) : 0;
  if (event == NIMB_PDP_UP) {
    notifyContextUsers(cid);
    if (cid >= 1 && cid <= LWM2M_PDP_CIDS &&
        ostra_lwm2m_utils_set_pdp_action_time(cid, LWM2M_PDP_EVENT_UP, now_or_zero()) != 0)
      LWM2M_ERR("Error setting lwm2m pdp activation timestamp");
  } else if (event == NIMB_PDP_DOWN) {
    if (cid >= 1 && cid <= LWM2M_PDP_CIDS && task) {
      uint64_t t = now_or_zero();
      if (ostra_lwm2m_utils_set_pdp_action_time(cid, LWM2M_PDP_EVENT_DOWN, t) != 0)
        LWM2M_ERR("Error setting lwm2m pdp activation timestamp");
      if (setTaskPdpLwm2mActivated(task, cid, 0, t) != 0) LWM2M_ERR("Error resetting lwm2m pdp management option!");
    }
    LWM2M_LOG("Lwm2mPDPCallback event PDP is DOWN cid %d ", cid);
  } else {
    LWM2M_ERR("Lwm2mPDPCallback unknown event %d cid %d ", (int)event, cid);
  }
}

extern "C" int32_t ostra_lwm2m_utils_apnclass2cid(uint8_t apn_class, uint8_t *cid) {
  nimb_pdp_handle h = pdp_of();
  if (!h || !cid || nimb_pdp_apnclass2cid(h, apn_class, cid) != 1) {
    LWM2M_ERR("ostra_lwm2m_utils_apnclass2cid failed");
    return -1;
  }
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_get_apnname_by_cid(uint8_t cid, char *apn, uint16_t size) {
  nimb_pdp_handle h = pdp_of();
  if (!h || !apn || size == 0) return -1;
  if (nimb_pdp_APN_get(h, cid, apn, size) != 1) {
    LWM2M_ERR("nimb_pdp_APN_get fails.");
    return -1;
  }
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_set_apnname_by_cid(uint8_t cid, const char *apn) {
  nimb_pdp_handle h = pdp_of();
  if (!h || !apn) return -1;
  return nimb_pdp_APN_set(h, cid, apn) == 1 ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_get_apnname_by_class(uint8_t apn_class, char *apn, uint16_t size) {
  uint8_t cid = 0;
  if (ostra_lwm2m_utils_apnclass2cid(apn_class, &cid) != 0) return -1;
  return ostra_lwm2m_utils_get_apnname_by_cid(cid, apn, size);
}

extern "C" int32_t ostra_lwm2m_utils_set_apnname_by_class(uint8_t apn_class, const char *apn) {
  if (!apn || strnlen(apn, LWM2M_APN_SIZE) >= LWM2M_APN_SIZE) return -1;
  uint8_t cid = 0;
  if (ostra_lwm2m_utils_apnclass2cid(apn_class, &cid) != 0) return -1;
  return ostra_lwm2m_utils_set_apnname_by_cid(cid, apn);
}

extern "C" int32_t ostra_lwm2m_utils_get_pdp_type_by_cid(uint32_t task, uint8_t cid, uint8_t *type) {
  nimb_pdp_handle h = pdp_of(task);
  if (!h || !type) return -1;
  return nimb_pdp_type_get(h, cid, type) == 1 ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_set_pdp_type_by_cid(uint32_t task, uint8_t cid, uint8_t type) {
  nimb_pdp_handle h = pdp_of(task);
  if (!h) return -1;
  return nimb_pdp_type_set(h, cid, type) == 1 ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_get_pdp_authtype_by_cid(uint8_t cid, uint8_t *type) {
  nimb_pdp_handle h = pdp_of();
  if (!h || !type) return -1;
  return nimb_pdp_authtype_get(h, cid, type) == 1 ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_set_pdp_authtype_by_cid(uint8_t cid, uint8_t type) {
  nimb_pdp_handle h = pdp_of();
  if (!h) return -1;
  return nimb_pdp_authtype_set(h, cid, type) == 1 ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_pdp_type_to_obj(uint8_t *v) { return convert(kPdpTypes, v, true); }
extern "C" int32_t ostra_lwm2m_utils_pdp_type_from_obj(uint8_t *v) { return convert(kPdpTypes, v, false); }
extern "C" int32_t ostra_lwm2m_utils_authtype_to_obj(uint8_t *v) { return convert(kAuthTypes, v, true); }
extern "C" int32_t ostra_lwm2m_utils_authtype_from_obj(uint8_t *v) { return convert(kAuthTypes, v, false); }

extern "C" int32_t ostra_lwm2m_utils_get_pdp_status_by_cid(uint8_t cid) {
  nimb_pdp_handle h = pdp_of();
  uint8_t state = 0;
  if (!h || nimb_pdp_get_status(h, cid, &state) != 1) return -1;
  return state ? 1 : 0;
}

extern "C" uint8_t ostra_lwm2m_utils_is_apnclass_active(uint8_t apn_class) {
  uint8_t cid = 0;
  return ostra_lwm2m_utils_apnclass2cid(apn_class, &cid) == 0 && ostra_lwm2m_utils_get_pdp_status_by_cid(cid) == 1;
}

extern "C" int32_t ostra_lwm2m_task_context_active(void) {
  int32_t cid = getTaskContext(0);
  if (cid < 0 || cid >= 20) return 0;
  return ostra_lwm2m_utils_get_pdp_status_by_cid(static_cast<uint8_t>(cid)) == 1 ? 1 : 0;
}

extern "C" uint8_t ostra_lwm2m_utils_get_agent_cid(uint8_t flag) {
  lwm2m_client_config *cfg = getClientConfig();
  uint8_t cid = 0;
  if (cfg && ostra_lwm2m_utils_apnclass2cid(cfg->apn_class, &cid) == 0) return cid;
  return flag == 0 ? 2 : 0;
}

extern "C" int32_t ostra_lwm2m_utils_activate_apnclass(uint8_t apn_class) {
  nimb_pdp_handle h = pdp_of();
  if (!h) {
    LWM2M_ERR("ostra_lwm2m_utils_activate_apnclass fails. INVALID ARGS ");
    return -1;
  }
  uint8_t cid = 0;
  if (nimb_pdp_apnclass2cid(h, apn_class, &cid) != 1) {
    LWM2M_ERR("nimb_pdp_apnclass2cid fails.");
    return -1;
  }
  setTaskContext(0, cid);
  char apn[152] = {};
  if (nimb_pdp_APN_get(h, cid, apn, sizeof apn) != 1) {
    LWM2M_ERR("nimb_pdp_APN_get fails.");
    return -1;
  }
  if (ostra_lwm2m_utils_get_pdp_status_by_cid(cid) == 1) {
    LWM2M_LOG("apn %d active.", apn_class);
    return 0;
  }
  uint8_t flag = 0;
  uint64_t since = 0;
  if (getTaskPdpLwm2mActivated(0, cid, &flag, &since) != 0) {
    LWM2M_ERR("Error retrieving lwm2m pdp management option!");
    flag = 0;
    since = 0;
  }
  if (flag) {
    uint64_t elapsed = 0;
    if (ostra_lwm2m_utils_get_elapsed_ms(since, &elapsed) != 0) {
      LWM2M_ERR("Error retrieving time info!");
      elapsed = 0;
    }
    if (!(flag == 1 && elapsed > LWM2M_PDP_REACTIVATE_MS)) {
      LWM2M_LOG("Skip pdp activation. Already performed.");
      return 0;
    }
  }
  char attach[152] = {};
  nimb_pdp_get_attach_APN(h, attach, sizeof attach);
  LWM2M_LOG("Activating cid %d for apn %s attachAPN is %s.", cid, apn, attach);
  uint8_t type = 0, family = NIMB_PDP_IPV4V6;
  if (nimb_pdp_type_get(h, cid, &type) != 1) {
    LWM2M_LOG("nimb_pdp_type_get failed, using IPV4V6 as default");
  } else if (type == 0) {
    family = NIMB_PDP_IPV4;
  } else if (type == 2) {
    family = NIMB_PDP_IPV6;
  } else if (type != 3) {
    LWM2M_LOG("nimb_pdp_type_get got neither IPV4 nor IPV6, using IPV4V6 as default");
  }
  if (nimb_pdp_activate(h, cid, apn, "", "", family) != 1) {
    LWM2M_ERR("nimb_pdp_activate fails.");
    return -1;
  }
  if (setTaskPdpLwm2mActivated(0, cid, 1, now_or_zero()) != 0) LWM2M_ERR("Error setting lwm2m pdp management option!");
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_deactivate_apnclass(uint8_t apn_class) {
  nimb_pdp_handle h = pdp_of();
  uint8_t cid = 0;
  if (!h || nimb_pdp_apnclass2cid(h, apn_class, &cid) != 1) {
    LWM2M_ERR("error getting cid info.");
    return -1;
  }
  if (ostra_lwm2m_utils_get_pdp_status_by_cid(cid) == 1) {
    uint8_t flag = 0;
    if (getTaskPdpLwm2mActivated(0, cid, &flag, nullptr) != 0) {
      LWM2M_ERR("Error retrieving lwm2m pdp management option!");
      flag = 0;
    }
    // A context the agent did not bring up is the user's: it stays.
    if (flag != 1) return 0;
    LWM2M_LOG("deactivating context...");
    if (nimb_pdp_deactivate(h, cid) != 1) {
      LWM2M_ERR("nimb_pdp_deactivate fails.");
      return -1;
    }
  }
  setTaskPdpLwm2mActivated(0, cid, 0, now_or_zero());
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_update_class3_apn(void) {
  const uint8_t kClass = 3;
  nimb_pdp_handle h = pdp_of();
  if (!h) {
    LWM2M_ERR("Skip setting new APN profile for class %d. Invalid handle", kClass);
    return -1;
  }
  char def[152] = {}, cur[152] = {}, attach[152] = {};
  bool ok = nimb_pdp_APN_get(h, 1, def, sizeof def) == 1 && getTaskIdentifier(0) == 1 &&
            ostra_lwm2m_utils_get_apnname_by_class(kClass, cur, sizeof cur) == 0 &&
            nimb_pdp_get_attach_APN(h, attach, sizeof attach) == 1;
  if (!ok) {
    LWM2M_ERR("Error retrieving APN details for class %d.", kClass);
    return -1;
  }
  LWM2M_LOG("APNs default %s current %s attach %s.", def, cur, attach);
  if (cur[0] && attach[0] && !def[0]) {
    for (uint8_t c = 1; c < 20; c++) {
      char other[152] = {};
      if (c != kClass && ostra_lwm2m_utils_get_apnname_by_class(c, other, sizeof other) == 0 &&
          strcmp(other, attach) == 0) {
        LWM2M_LOG("Skip APN profile update for calss %d. Already exists.", kClass);
        return 0;
      }
    }
    if (strncmp(cur, attach, 32) == 0) {
      LWM2M_LOG("APN profile for calss %d up to date.", kClass);
      return 0;
    }
    if (ostra_lwm2m_utils_set_apnname_by_class(kClass, attach) != 0) {
      LWM2M_ERR("Error setting new APN profile for class %d.", kClass);
      return -1;
    }
    LWM2M_LOG("New APN profile for calss %d %s.", kClass, attach);
    return 0;
  }
  if (def[0]) LWM2M_LOG("Skip setting new APN profile for class %d. IMS module.", kClass);
  else LWM2M_LOG("Skip setting new APN profile for class %d.", kClass);
  return 0;
}

extern "C" uint32_t ostra_lwm2m_utils_get_my_ip_by_class(uint8_t apn_class) {
  LWM2M_DBG("ostra_lwm2m_utils_get_my_ip_by_class class=%d", apn_class);
  uint8_t cid = 0;
  if (ostra_lwm2m_utils_apnclass2cid(apn_class, &cid) != 0) return 0;
  LWM2M_DBG("ostra_lwm2m_utils_get_my_ip_by_class cid=%d", cid);
  uint32_t address = 0;
  if (nimb_pdp_get_my_ip(pdp_of(), cid, NIMB_PDP_IPV4, &address) != 1) return 0;
  return address;
}

extern "C" int32_t ostra_lwm2m_utils_get_pdp_action_time(uint8_t cid, uint8_t event, uint64_t *out) {
  if (cid < 1 || cid > LWM2M_PDP_CIDS || !out) {
    LWM2M_ERR("Error. Not able to get pdp LwM2M last action time. Invalid ARGS");
    return -2;
  }
  if (event > 1) {
    LWM2M_ERR("Error. Not able to get pdp LwM2M last action time. Invalid psp event %d", event);
    return -1;
  }
  nimb_os_mtx_t m = lwm2m_mtx_conn_config();
  if (!m || nimb_os_mtx_get(m, TX_WAIT_FOREVER) != 0) return -1;
  *out = action_times()[event][cid - 1];
  nimb_os_mtx_put(m);
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_set_pdp_action_time(uint8_t cid, uint8_t event, uint64_t time) {
  if (cid < 1 || cid > LWM2M_PDP_CIDS) {
    LWM2M_ERR("Error. Not able to set pdp LwM2M last action time. Invalid ARGS");
    return -2;
  }
  if (event > 1) {
    LWM2M_ERR("Error. Not able to set pdp LwM2M last action time. Invalid psp event %d", event);
    return -1;
  }
  nimb_os_mtx_t m = lwm2m_mtx_conn_config();
  if (!m || nimb_os_mtx_get(m, TX_WAIT_FOREVER) != 0) return -1;
  action_times()[event][cid - 1] = time;
  nimb_os_mtx_put(m);
  LWM2M_DBG("PDP LwM2M action time %llu for cid %d", (unsigned long long)time, cid);
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_get_pdp_datavol(uint32_t task, uint8_t cid, uint32_t *tx, uint32_t *rx) {
  nimb_pdp_handle h = pdp_of(task);
  if (!h || !tx || !rx) return -1;
  return nimb_pdp_datavol_get(h, cid, NIMB_PDP_STATS_GET_SESSION, tx, rx) == 1 ? 0 : -1;
}

extern "C" int32_t ostra_lwm2m_utils_pdp_stats_cid(uint32_t task, uint8_t cid, lwm2m_pdp_stats *out) {
  nimb_pdp_handle h = pdp_of(task);
  if (!h) {
    LWM2M_ERR("NULL pdp_handle");
    return -1;
  }
  if (!out) {
    LWM2M_ERR("NULL lwm2m_pdp_stats");
    return -1;
  }
  nimb_pdp_stats_t s{};
  int32_t r = nimb_pdp_stats(h, cid, NIMB_PDP_STATS_GET_SESSION, &s);
  if (r != 1) {
    LWM2M_ERR("nimb_pdp_stats failure %d", (int)r);
    return -1;
  }
  *out = lwm2m_pdp_stats{s.byteTX, s.byteRX, s.pktTX, s.pktRX, s.mtu};
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_pdp_total_stats(uint32_t task, uint16_t max_cid, lwm2m_pdp_stats *out) {
  if (!out || max_cid < 1 || max_cid > LWM2M_PDP_CIDS) {
    LWM2M_ERR("invalid parameters: lwm2m_pdp_total_stats %p, max_cid_number %hu", static_cast<void *>(out), max_cid);
    return -2;
  }
  memset(out, 0, sizeof *out);
  for (uint8_t cid = 1; cid <= max_cid; cid++) {
    uint8_t type = 0;
    lwm2m_pdp_stats s{};
    if (ostra_lwm2m_utils_get_pdp_type_by_cid(task, cid, &type) != 0) {
      LWM2M_ERR("ostra_lwm2m_utils_get_pdp_type_by_cid failure");
      memset(out, 0, sizeof *out);
      return -1;
    }
    if (ostra_lwm2m_utils_pdp_stats_cid(task, cid, &s) != 0) {
      LWM2M_ERR("ostra_lwm2m_utils_pdp_stats_cid failure");
      memset(out, 0, sizeof *out);
      return -1;
    }
    out->byteTX += s.byteTX;
    out->byteRX += s.byteRX;
    out->pktTX += s.pktTX;
    out->pktRX += s.pktRX;
    if (s.mtu > out->mtu) out->mtu = s.mtu;
  }
  return 0;
}

// Network information: the exchange of the OS utilities over the network
// family (no bit cleared first).
namespace {

nimb_net_handle net_of() { return reinterpret_cast<nimb_net_handle>(getTaskLwm2mHandle(0, LWM2M_HND_NET)); }

int32_t net_exchange(int32_t (*send)(nimb_net_handle)) {
  nimb_net_handle h = net_of();
  auto ev = reinterpret_cast<nimb_os_ev_t>(getTaskLwm2mHandle(0, LWM2M_HND_NET_EV));
  if (!h || !ev || send(h) != 1) return -1;
  uint32_t actual = 0;
  if (nimb_os_ev_get(ev, LWM2M_SIGNAL_MASK_NET, TX_OR_CLEAR, &actual, TX_WAIT_FOREVER) != 0) return -1;
  return 0;
}

int32_t net_read(int32_t (*send)(nimb_net_handle), uint32_t index, int32_t *out) {
  if (!out) return -2;
  if (net_exchange(send) != 0) return -1;
  return getTaskLwm2mNetHandleData(0, index, out);
}

int32_t reg_status(nimb_net_handle h) { return nimb_net_get_reg_status_info(h); }
int32_t signal_info(nimb_net_handle h) { return nimb_net_get_signal_info(h); }

}  // namespace

extern "C" int32_t ostra_lwm2m_utils_net_init(void) {
  LWM2M_LOG("ostra_lwm2m_utils_net_init start...");
  int32_t r = 0;
  if (!getTaskLwm2mHandle(0, LWM2M_HND_NET_EV)) {
    nimb_os_ev_t ev = nullptr;
    if (ostra_lwm2m_utils_os_ev_init(&ev) != 0 || setTaskLwm2mHandle(0, LWM2M_HND_NET_EV, reinterpret_cast<uint32_t>(ev)) != 0) {
      if (ev) ostra_lwm2m_utils_os_ev_deinit(ev);
      r = -1;
    }
  }
  if (r == 0 && !net_of()) {
    nimb_net_handle h = nullptr;
    if (nimb_net_init(&h, lwm2m_netCallback, getTaskDetails(0)) != 1 || !h ||
        setTaskLwm2mHandle(0, LWM2M_HND_NET, reinterpret_cast<uint32_t>(h)) != 0) {
      LWM2M_ERR("NIMB_NET init failed!");
      if (h) nimb_net_deinit(h);
      r = -1;
    }
  }
  LWM2M_LOG("ostra_lwm2m_utils_net_init end (%d)", (int)r);
  return r;
}

extern "C" int32_t ostra_lwm2m_utils_net_deinit(void) {
  int32_t r = 0;
  auto ev = reinterpret_cast<nimb_os_ev_t>(getTaskLwm2mHandle(0, LWM2M_HND_NET_EV));
  if (ev && ostra_lwm2m_utils_os_ev_deinit(ev) != 0) {
    LWM2M_ERR("NIMB_NET OS deinit failed!");
    r = -1;
  }
  setTaskLwm2mHandle(0, LWM2M_HND_NET_EV, 0);
  nimb_net_handle h = net_of();
  if (h && nimb_net_deinit(h) != 1) {
    LWM2M_ERR("NIMB_NET deinit failed!");
    r = -1;
  }
  setTaskLwm2mHandle(0, LWM2M_HND_NET, 0);
  return r;
}

extern "C" void lwm2m_netCallback(nimb_net_handle handle, uint32_t event, uint32_t size, void *payload,
                                  void *user_data) {
  auto *d = static_cast<lwm2m_task_details *>(user_data);
  if (!d || !payload) {
    LWM2M_ERR("Error updating Network Data %x", (unsigned)reinterpret_cast<uintptr_t>(handle));
    return;
  }
  uint32_t task = d->task_handle;
  if (event == NIMB_NET_EV_REG_STATUS && size >= sizeof(nimb_net_reg_status)) {
    nimb_net_reg_status s;
    memcpy(&s, payload, sizeof s);
    if (s.result == 0) {
      setTaskLwm2mNetHandleData(task, LWM2M_NET_CELL_ID, static_cast<int32_t>(s.cell));
      setTaskLwm2mNetHandleData(task, LWM2M_NET_LAC, s.area);
      setTaskLwm2mNetHandleData(task, LWM2M_NET_RAT, s.rat);
      setTaskLwm2mNetHandleData(task, LWM2M_NET_REG_STATUS, s.state);
    }
    setTaskLwm2mNetHandleLastResult(task, s.result == 0 ? 0 : -1);
  } else if (event == NIMB_NET_EV_SIGNAL && size >= sizeof(nimb_net_signal)) {
    const auto *r = static_cast<const nimb_net_signal *>(payload);
    if (r->rat >= NIMB_NET_RAT_LTE_M1 && r->rat <= NIMB_NET_RAT_LTE && r->extra &&
        r->extra_size >= sizeof(nimb_net_lte_signal)) {
      nimb_net_lte_signal lte;
      memcpy(&lte, r->extra, sizeof lte);
      setTaskLwm2mNetHandleData(task, LWM2M_NET_SIGNAL, static_cast<int16_t>(lte.rsrp));
      setTaskLwm2mNetHandleData(task, LWM2M_NET_RSRQ, static_cast<int8_t>(lte.rsrq));
      setTaskLwm2mNetHandleData(task, LWM2M_NET_SINR, (static_cast<int16_t>(lte.snr) * 5 + 200) / 10);
    } else if (!(r->rat == NIMB_NET_RAT_UMTS && r->extra) && !(r->rat >= 4 && r->rat <= 6)) {
      setTaskLwm2mNetHandleData(task, LWM2M_NET_SIGNAL, static_cast<int8_t>(r->rssi));
    }
  } else if (event == NIMB_NET_EV_BER && size >= sizeof(nimb_net_ber)) {
    const auto *r = static_cast<const nimb_net_ber *>(payload);
    if (r->result != 0)
      LWM2M_ERR("H %x - GET BER failed with error code %d", (unsigned)reinterpret_cast<uintptr_t>(handle),
                (int)r->result);
    setTaskLwm2mNetHandleData(task, LWM2M_NET_BER, r->ber);
  } else if (event == NIMB_NET_EV_OPERATOR && size >= sizeof(nimb_net_operator)) {
    const auto *r = static_cast<const nimb_net_operator *>(payload);
    setTaskLwm2mNetHandleData(task, LWM2M_NET_MCC, r->mcc);
    setTaskLwm2mNetHandleData(task, LWM2M_NET_MNC, r->mnc);
  } else if (event == NIMB_NET_EV_CELLS && size >= sizeof(nimb_net_list)) {
    const auto *r = static_cast<const nimb_net_list *>(payload);
    const auto *first = static_cast<const nimb_net_cell *>(r->first);
    if (r->result == 0 && r->count && first && first->record) {
      // The cell-selection value of the first cell's record: an LTE cell's.
      uint16_t srxlev = 0;
      if (first->rat == NIMB_NET_RAT_LTE && first->size >= sizeof(nimb_net_lte_serving))
        memcpy(&srxlev, static_cast<const uint8_t *>(first->record) + offsetof(nimb_net_lte_serving, srxlev),
               sizeof srxlev);
      setTaskLwm2mNetHandleData(task, LWM2M_NET_SRXLEV, srxlev);
      setTaskLwm2mNetHandleLastResult(task, 0);
    } else {
      setTaskLwm2mNetHandleLastResult(task, -1);
    }
  } else if (event == NIMB_NET_EV_EDRX && size >= sizeof(nimb_net_edrx)) {
    const auto *r = static_cast<const nimb_net_edrx *>(payload);
    const bool ok = r->result == 0 && r->technology < LWM2M_EDRX_RATS &&
                    setTaskLwm2mNetHandleEdrx(task, r->technology, r->value, r->enabled) == 0;
    setTaskLwm2mNetHandleLastResult(task, ok ? 0 : -1);
  } else if (event == NIMB_NET_EV_EDRX_SET && size >= 2) {
    const auto *r = static_cast<const uint8_t *>(payload);
    setTaskLwm2mNetHandleLastResult(task, r[0] == 0 && r[1] == 1 ? 0 : r[1] == 255 ? -2 : -1);
  } else {
    LWM2M_ERR("H %x - Unexpected NET callback! (%d)", (unsigned)reinterpret_cast<uintptr_t>(handle), (int)event);
  }
  auto ev = reinterpret_cast<nimb_os_ev_t>(d->handles[LWM2M_HND_NET_EV]);
  if (ev) nimb_os_ev_set(ev, LWM2M_SIGNAL_MASK_NET, TX_OR);
}

extern "C" int32_t ostra_lwm2m_utils_get_signal_strength(int32_t *out) {
  return net_read(signal_info, LWM2M_NET_SIGNAL, out);
}
extern "C" int32_t ostra_lwm2m_utils_get_rsrq(int32_t *out) { return net_read(signal_info, LWM2M_NET_RSRQ, out); }
extern "C" int32_t ostra_lwm2m_utils_get_ber(int32_t *out) {
  return net_read([](nimb_net_handle h) { return nimb_net_get_ber(h); }, LWM2M_NET_BER, out);
}
extern "C" int32_t ostra_lwm2m_utils_get_rat(int32_t *out) { return net_read(reg_status, LWM2M_NET_RAT, out); }
extern "C" int32_t ostra_lwm2m_utils_get_cell_id(int32_t *out) { return net_read(reg_status, LWM2M_NET_CELL_ID, out); }
extern "C" int32_t ostra_lwm2m_utils_get_lac(int32_t *out) { return net_read(reg_status, LWM2M_NET_LAC, out); }
extern "C" int32_t ostra_lwm2m_utils_get_smnc(int32_t *out) {
  return net_read([](nimb_net_handle h) { return nimb_net_get_current_operator_info(h); }, LWM2M_NET_MNC, out);
}
extern "C" int32_t ostra_lwm2m_utils_get_smcc(int32_t *out) {
  return net_read([](nimb_net_handle h) { return nimb_net_get_current_operator_info(h); }, LWM2M_NET_MCC, out);
}

extern "C" int32_t ostra_lwm2m_utils_get_reg_status(int32_t *out) {
  if (!out) return -2;
  if (net_exchange(reg_status) != 0) return -1;
  int32_t last = -1;
  getTaskLwm2mNetHandleLastResult(0, &last);
  if (last != 0) {
    LWM2M_ERR("Net last result %d", (int)last);
    return -1;
  }
  return getTaskLwm2mNetHandleData(0, LWM2M_NET_REG_STATUS, out);
}

extern "C" uint8_t ostra_lwm2m_utils_is_registered(void) {
  int32_t status = 0;
  if (ostra_lwm2m_utils_get_reg_status(&status) != 0) {
    LWM2M_ERR("Error retrieving network status info.");
    return 0;
  }
  return status == 1 || status == 5;
}

extern "C" int32_t ostra_lwm2m_utils_link_quality_of(int32_t rat, int32_t raw) {
  if (rat == 0) return raw >= 0 && raw <= 7 ? (7 - raw) * 255 / 7 : -1;
  if (!is_lte(rat)) return -1;
  if (raw <= -20) return 0;
  if (raw >= -3) return 255;
  return (raw + 20) * 255 / 17;
}

extern "C" int32_t ostra_lwm2m_utils_get_link_quality_raw(int32_t *out) {
  int32_t rat = -1;
  if (!out || ostra_lwm2m_utils_get_rat(&rat) != 0) return -1;
  if (rat == 0) return ostra_lwm2m_utils_get_ber(out);
  if (is_lte(rat)) return ostra_lwm2m_utils_get_rsrq(out);
  return -1;
}

extern "C" int32_t ostra_lwm2m_utils_get_link_quality(int32_t *out) {
  int32_t rat = -1, raw = 0;
  if (!out || ostra_lwm2m_utils_get_rat(&rat) != 0 || ostra_lwm2m_utils_get_link_quality_raw(&raw) != 0) return -1;
  int32_t q = ostra_lwm2m_utils_link_quality_of(rat, raw);
  if (q < 0) return -1;
  *out = q;
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_network_bearer_of(int32_t rat, uint8_t *out) {
  if (!out) return -2;
  switch (rat) {
    case 0: *out = 0; return 0;
    case 2: *out = 2; return 0;
    // The Network Bearer values of the connectivity object: 6 LTE-FDD, 7
    // NB-IoT. LTE-M, which the network family reports apart from LTE, runs
    // on the LTE-FDD bearer; NB1 is NB-IoT.
    case 7: *out = 6; return 0;
    case 8: *out = 7; return 0;
    case 9: *out = 6; return 0;
    default: *out = 8; return -1;
  }
}

extern "C" int32_t ostra_lwm2m_utils_get_network_bearer(uint8_t *out) {
  int32_t rat = -1;
  if (!out) return -2;
  if (ostra_lwm2m_utils_get_rat(&rat) != 0) rat = -1;
  return ostra_lwm2m_utils_network_bearer_of(rat, out);
}

extern "C" int32_t ostra_lwm2m_utils_bearers_of(uint32_t ws46, uint32_t lte, uint8_t **list, uint32_t *count) {
  if (!list || !count) return -2;
  if (*list) {
    LWM2M_ERR("*available_bearer_list is not NULL. This may potentially lead to a memory leak.");
    return -1;
  }
  *count = 0;
  uint8_t out[4];
  uint32_t n = 0;
  bool with_lte = false;
  switch (ws46) {
    case 12: out[n++] = 0; break;
    case 22: out[n++] = 2; break;
    case 25: out[n++] = 0; out[n++] = 2; with_lte = true; break;
    case 28: with_lte = true; break;
    case 29: out[n++] = 0; out[n++] = 2; break;
    case 30: out[n++] = 0; with_lte = true; break;
    case 31: out[n++] = 2; with_lte = true; break;
    default: return -1;
  }
  if (with_lte) {
    if (lte == 0) out[n++] = 6;
    else if (lte == 1) out[n++] = 7;
    else if (lte == 2) { out[n++] = 7; out[n++] = 6; }
    else return -1;
  }
  *list = static_cast<uint8_t *>(nimb_os_malloc(n));
  if (!*list) return -1;
  memcpy(*list, out, n);
  *count = n;
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_get_available_bearers(uint8_t **list, uint32_t *count) {
  if (!list || !count) return -2;
  if (*list) {
    LWM2M_ERR("*available_bearer_list is not NULL. This may potentially lead to a memory leak.");
    return -1;
  }
  *count = 0;
  // The radio selection: +WS46 and the LTE selection of #WS46.
  nimb_net_ws46 ws{};
  if (nimb_net_get_ws46(net_of(), &ws) != 1) return -1;
  return ostra_lwm2m_utils_bearers_of(ws.ws46, ws.selection, list, count);
}

extern "C" int32_t ostra_lwm2m_utils_update_srxlev(void) {
  int32_t rat = -1;
  if (ostra_lwm2m_utils_get_rat(&rat) != 0 || !is_lte(rat)) {
    LWM2M_LOG("srxlev not available for current rat, going to get 0 value");
    return 0;
  }
  if (net_exchange([](nimb_net_handle h) { return nimb_net_get_current_cell_list(h); }) != 0) return -1;
  int32_t last = -1;
  getTaskLwm2mNetHandleLastResult(0, &last);
  return last;
}

extern "C" int32_t ostra_lwm2m_utils_get_srxlev(int32_t *out) {
  if (!out) return -2;
  int32_t rat = -1;
  if (ostra_lwm2m_utils_get_rat(&rat) != 0 || !is_lte(rat)) {
    LWM2M_LOG("srxlev not available for current rat, returning 0 value");
    *out = 0;
    return 0;
  }
  int32_t last = -1;
  getTaskLwm2mNetHandleLastResult(0, &last);
  if (last != 0) return -1;
  return getTaskLwm2mNetHandleData(0, LWM2M_NET_SRXLEV, out);
}

extern "C" int32_t ostra_lwm2m_utils_get_sinr(int32_t *out) {
  if (!out) return -2;
  int32_t rat = -1;
  if (ostra_lwm2m_utils_get_rat(&rat) != 0 || !is_lte(rat)) {
    LWM2M_LOG("sinr not available for current rat, returning 0 value");
    *out = 0;
    return 0;
  }
  return net_read(signal_info, LWM2M_NET_SINR, out);
}

namespace {
uint8_t g_edrx_rat, g_edrx_value, g_edrx_mode;  // the request in flight (one exchange at a time a task)
}

extern "C" int32_t ostra_lwm2m_utils_get_edrx(uint8_t rat, uint8_t *value, uint8_t *mode) {
  if (!value || !mode || rat >= LWM2M_EDRX_RATS) return -2;
  g_edrx_rat = rat;
  if (net_exchange([](nimb_net_handle h) { return nimb_net_get_edrx_info(h, g_edrx_rat); }) != 0) return -1;
  int32_t last = -1;
  getTaskLwm2mNetHandleLastResult(0, &last);
  if (last != 0) return -1;
  return getTaskLwm2mNetHandleEdrx(0, rat, value, mode);
}

extern "C" int32_t ostra_lwm2m_utils_set_edrx(uint8_t rat, uint8_t value, uint8_t mode) {
  if (rat >= LWM2M_EDRX_RATS) return -2;
  g_edrx_rat = rat;
  g_edrx_value = value;
  g_edrx_mode = mode;
  if (net_exchange([](nimb_net_handle h) { return nimb_net_set_edrx_info(h, g_edrx_rat, g_edrx_value, g_edrx_mode); }) != 0)
    return -1;
  int32_t last = -1;
  getTaskLwm2mNetHandleLastResult(0, &last);
  if (last != 0) return last;
  return setTaskLwm2mNetHandleEdrx(0, rat, value, mode);
}

// The service centre over the SMS family, opened for the call when closed.
namespace {

const lwm2m_sms_family_ops *g_sms;
char g_sca_request[LWM2M_SCA_SIZE];

template <typename Send>
int32_t sms_exchange(const char *close_failure, Send send) {
  if (!g_sms) return -1;
  bool opened = false;
  if (!ostra_lwm2m_utils_sms_is_init()) {
    if (ostra_lwm2m_utils_sms_init() != 0) return -1;
    opened = true;
  }
  int32_t result = -1;
  uint32_t h = getTaskLwm2mHandle(0, LWM2M_HND_SMS);
  auto ev = reinterpret_cast<nimb_os_ev_t>(getTaskLwm2mHandle(0, LWM2M_HND_SMS_EV));
  uint32_t actual = 0;
  if (send(h) == 1 && nimb_os_ev_get(ev, LWM2M_SIGNAL_MASK_SMS, TX_OR_CLEAR, &actual, TX_WAIT_FOREVER) == 0)
    getTaskLwm2mSMSHandleLastResult(0, &result);
  if (opened && ostra_lwm2m_utils_sms_deinit() != 0) LWM2M_ERR("%s", close_failure);
  return result;
}

}  // namespace

extern "C" void ostra_lwm2m_utils_sms_family_set(const lwm2m_sms_family_ops *ops) { g_sms = ops; }

extern "C" uint8_t ostra_lwm2m_utils_sms_is_init(void) {
  return getTaskLwm2mHandle(0, LWM2M_HND_SMS) && getTaskLwm2mHandle(0, LWM2M_HND_SMS_EV);
}

extern "C" int32_t ostra_lwm2m_utils_sms_init(void) {
  if (ostra_lwm2m_utils_sms_is_init()) return 0;
  if (!g_sms) return -1;
  if (!getTaskLwm2mHandle(0, LWM2M_HND_SMS_EV)) {
    nimb_os_ev_t ev = nullptr;
    if (ostra_lwm2m_utils_os_ev_init(&ev) != 0) return -1;
    if (setTaskLwm2mHandle(0, LWM2M_HND_SMS_EV, reinterpret_cast<uint32_t>(ev)) != 0) {
      ostra_lwm2m_utils_os_ev_deinit(ev);
      return -1;
    }
  }
  if (!getTaskLwm2mHandle(0, LWM2M_HND_SMS)) {
    uint32_t h = 0;
    if (g_sms->init(&h, lwm2m_smsCallback, getTaskDetails(0)) != 1 || !h) return -1;
    if (setTaskLwm2mHandle(0, LWM2M_HND_SMS, h) != 0) {
      g_sms->deinit(h);
      return -1;
    }
  }
  return 0;
}

extern "C" int32_t ostra_lwm2m_utils_sms_deinit(void) {
  int32_t r = 0;
  auto ev = reinterpret_cast<nimb_os_ev_t>(getTaskLwm2mHandle(0, LWM2M_HND_SMS_EV));
  if (ev && ostra_lwm2m_utils_os_ev_deinit(ev) != 0) r = -1;
  setTaskLwm2mHandle(0, LWM2M_HND_SMS_EV, 0);
  uint32_t h = getTaskLwm2mHandle(0, LWM2M_HND_SMS);
  if (h && (!g_sms || g_sms->deinit(h) != 1)) r = -1;
  setTaskLwm2mHandle(0, LWM2M_HND_SMS, 0);
  return r;
}

extern "C" void lwm2m_smsCallback(uint32_t handle, uint32_t event, uint32_t size, const void *response,
                                  void *user_data) {
  auto *d = static_cast<lwm2m_task_details *>(user_data);
  if (!d) {
    LWM2M_ERR("Error updating SMS Data %x", (unsigned)handle);
    return;
  }
  uint32_t task = d->task_handle;
  if (setTaskLwm2mSMSHandleLastResult(task, -1) != 0) LWM2M_ERR("Error in setTaskLwm2mSMSHandleLastResult");
  auto *r = static_cast<const uint8_t *>(response);
  if (event == LWM2M_SMS_EV_SET_SCA && r && size >= 2) {
    LWM2M_LOG("H %x - SMS SET SCA resp is err %d, response %d", (unsigned)handle, r[0], r[1]);
    setTaskLwm2mSMSHandleLastResult(task, r[0] == 0 && r[1] == 1 ? 0 : r[1] == 255 ? -2 : -1);
  } else if (event == LWM2M_SMS_EV_GET_SCA && r && size >= 4) {
    uint16_t sca_size = static_cast<uint16_t>(r[2] | (r[3] << 8));
    const char *sca = reinterpret_cast<const char *>(r + 4);
    uint32_t room = size - 4;
    // The address must be inside the answer, of the length the answer gives.
    if (sca_size == 0 || sca_size > room) {
      LWM2M_ERR("H %x - SMS GET SCA resp is err %d, sca_size %d, sca not available", (unsigned)handle, r[0], sca_size);
    } else if (strnlen(sca, sca_size) != sca_size - 1u || sca_size - 1u >= LWM2M_SCA_SIZE) {
      LWM2M_ERR("H %x - SMS GET SCA resp is err %d, sca_size %d, sca inconsistent", (unsigned)handle, r[0], sca_size);
    } else {
      LWM2M_LOG("H %x - SMS GET SCA resp is err %d, sca_size %d, sca %s", (unsigned)handle, r[0], sca_size, sca);
      if (r[0] == 0) {
        if (setTaskLwm2mSMSHandleSCA(task, sca) != 0) LWM2M_ERR("Error in setTaskLwm2mSMSHandleSCA");
        else setTaskLwm2mSMSHandleLastResult(task, 0);
      }
    }
  } else {
    LWM2M_ERR("Error updating SMS Data %x", (unsigned)handle);
  }
  auto ev = reinterpret_cast<nimb_os_ev_t>(d->handles[LWM2M_HND_SMS_EV]);
  if (ev) nimb_os_ev_set(ev, LWM2M_SIGNAL_MASK_SMS, TX_OR);
}

extern "C" int32_t ostra_lwm2m_utils_sms_get_sca(char *out) {
  if (!out) return -2;
  if (sms_exchange("ostra_lwm2m_utils_sms_get_sca failed to disable sms family",
                   [](uint32_t h) { return g_sms->get_sca(h); }) != 0)
    return -1;
  return getTaskLwm2mSMSHandleSCA(0, out);
}

extern "C" int32_t ostra_lwm2m_utils_sms_set_sca(const char *address) {
  if (!address || strnlen(address, LWM2M_SCA_SIZE) >= LWM2M_SCA_SIZE) return -2;
  strcpy(g_sca_request, address);
  int32_t r = sms_exchange("ostra_lwm2m_utils_sms_set_sca failed to disable sms family",
                           [](uint32_t h) { return g_sms->set_sca(h, g_sca_request); });
  if (r != 0) return r;
  return setTaskLwm2mSMSHandleSCA(0, address);
}
