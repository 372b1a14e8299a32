// What the parts of the modem's data-call services share: the services' ports,
// the data path's counters the control commands read, the 3GPP profiles and
// the calls one part makes into another.
#ifndef MODEM_NETSVCS_INTERNAL_H
#define MODEM_NETSVCS_INTERNAL_H

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "netmgr_nexo_msgs.h"

namespace modem_netsvcs_impl {

namespace m = nm_msgs;

extern modem_nexo_service *g_wds, *g_nipd, *g_dfs, *g_wda, *g_dpm;
// The data path's counters and settings (modem_netsvcs_data.cpp).
extern uint32_t g_ul_count;
extern std::string g_ul_last;
extern uint64_t g_ul_bytes, g_dl_count, g_dl_bytes, g_ul_dropped;
extern long g_wendel;
// The filters held: handle -> (client, IP version).
extern std::map<uint32_t, std::pair<std::pair<uint32_t, uint32_t>, uint8_t>> g_filters;

// The scenario's numbers, and the calls' clients (modem_netsvcs.cpp).
std::vector<unsigned long long> numbers(const std::string &key, const std::string &fallback);
unsigned long long at(const std::vector<unsigned long long> &v, size_t i);
std::pair<uint32_t, uint32_t> key_of(const ipc_router_address &a);

// The 3GPP profiles, in the order of their numbers.
struct profile {
  uint8_t index;
  std::string apn;
  uint32_t pdp_type = 0;
  uint8_t pdp_context = 0, apn_class = 0, apn_disabled = 0, auth_type = 0;
  std::string username, password, name;
  int number = -1;  // the number a client gave the profile, -1 none
};

// The profile messages (modem_netsvcs_profiles.cpp).
profile *profile_numbered(uint32_t index);
void iot_apn_request(modem_nexo_service *svc, const modem_nexo_request &req);
void profile_request(modem_nexo_service *svc, const modem_nexo_request &req);

// The data path's services (modem_netsvcs_data.cpp).
void nipd_request(modem_nexo_service *svc, const modem_nexo_request &req);
void dfs_request(modem_nexo_service *svc, const modem_nexo_request &req);
void wda_request(modem_nexo_service *svc, const modem_nexo_request &req);
void offer_dpm();

}  // namespace modem_netsvcs_impl

#endif
