// What the parts of the IoT application's modem clients share: the five
// clients and the state their operations and indication handlers keep, the
// one synchronous request, and the service and bearer checks more than one
// service's part makes.
#ifndef IOTAPP_NEXO_INTERNAL_H
#define IOTAPP_NEXO_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "iot_dss.h"
#include "iotapp_nexo.h"
#include "netmgr_nexo_msgs.h"
#include "nimb_net_nexo.h"
#include "psm_nas.h"
#include "vekt.h"

// Every part of the clients logs as iotapp_nexo.
#define FILE_NAME "iotapp_nexo"
#define LOG_INFO(...) iotapp_log_printf(FILE_NAME, __LINE__, IOTAPP_LOG_INFO, __VA_ARGS__)
#define LOG_ERR(...) iotapp_log_printf(FILE_NAME, __LINE__, IOTAPP_LOG_ERROR, __VA_ARGS__)

namespace iotapp_nexo_impl {

struct client {
  nexo_client_type handle;
  uint32_t refs;
};

struct shared_state {
  client dms, nas, dsd, wds, uim;
  uint8_t rat;
  uint8_t bearer_hint;
  // None reported yet: the first report is told whatever its bearer (GSM's
  // is 0).
  uint32_t last_bearer = UINT32_MAX;
  uint8_t roaming;
  uint8_t roaming_feature;
  bool nas_mutex_made;
  vekt_mutex_t nas_mutex;
};
extern shared_state g;

// The clients and their one request (iotapp_nexo.cpp).
char *dup_text(const char *s, size_t n);
int32_t send(const client &c, uint32_t msg, const void *req, uint32_t req_len, void *resp, uint32_t resp_len,
             const char *fn);
bool ok(int32_t sent, const void *resp);

// The serving system (iotapp_nexo_nas.cpp).
bool in_packet_service(const nas_srv_status &s, const nimb_nas_rat_sys &sys, uint8_t sys_valid);
uint32_t digit_count(const char d[3], bool mnc);

// The data system's bearer (iotapp_nexo_data.cpp).
int bearer_of(const nm_ext_bearer &s, bool exact_tdd);
uint8_t rat_of_tech(int32_t tech);

}  // namespace iotapp_nexo_impl

#endif
