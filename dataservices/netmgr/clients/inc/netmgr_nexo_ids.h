// The five services' ids, the messages of each and their limits, and the two
// records every service's messages share: the standard response and an endpoint.
#ifndef NETMGR_NEXO_IDS_H
#define NETMGR_NEXO_IDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NM_WDS_SERVICE_ID 1u
#define NM_NIPD_SERVICE_ID 72u
#define NM_DFS_SERVICE_ID 48u
#define NM_WDA_SERVICE_ID 26u
#define NM_DPM_SERVICE_ID 47u

/* WDS messages. */
#define NM_WDS_SET_EVENT_REPORT 0x01u /* also the event-report indication */
#define NM_WDS_ABORT 0x02u
#define NM_WDS_START_NETWORK 0x20u
#define NM_WDS_STOP_NETWORK 0x21u
#define NM_WDS_PKT_SRVC_STATUS_IND 0x22u
#define NM_WDS_GET_PKT_STATS 0x24u
#define NM_WDS_GET_CURRENT_BEARER 0x37u
#define NM_WDS_RESET_PKT_STATS 0x86u
#define NM_WDS_EXT_IP_CONFIG_IND 0x8Cu
#define NM_WDS_GET_EXT_BEARER 0x91u
#define NM_WDS_BIND_MUX_DATA_PORT 0xA2u
#define NM_WDS_THROTTLE_IND 0xBBu
#define NM_WDS_SET_DATA_TRANSFER_STATUS 0xD5u
#define NM_WDS_GET_SPLMN_RATE_CONTROL 0xF9u
#define NM_WDS_GET_APN_RATE_CONTROL 0xFAu
#define NM_WDS_GET_EXT_IPV6_ADDR 0xE3u
/* The modem's profiles: creation, the settings of a profile by number or by
 * its list entry, a change to one, the list, and the LTE attach APN. */
#define NM_WDS_CREATE_PROFILE 0x27u
#define NM_WDS_GET_PROFILE_SETTINGS 0x2Bu
#define NM_WDS_GET_LTE_ATTACH_PARAMS 0x85u
#define NM_WDS_MODIFY_PROFILE_BY_APN 0xEEu
#define NM_WDS_GET_PROFILE_BY_APN 0xF0u
#define NM_WDS_GET_PROFILE_LIST 0xF1u
/* The IoT application's profile walk: the list of one profile type, and a
 * change to the settings of a profile named by its number. */
#define NM_WDS_MODIFY_PROFILE_SETTINGS 0x28u
#define NM_WDS_LIST_PROFILES 0x2Au
/* The IoT application's APN profiles: a creation, a change and a new APN
 * name, each for a profile named by its number or index (0xEE is also the
 * network manager's change by APN, in another shape: the IoT application's
 * description is kWdsIot). */
#define NM_WDS_CREATE_APN_PROFILE 0xEDu
#define NM_WDS_MODIFY_APN_PROFILE 0xEEu
#define NM_WDS_UPDATE_APN_NAME 0xEFu
/* The IoT application's profile search and state query: the network
 * manager's profile list and read by list entry, in the IoT application's
 * shapes (told apart by their requests: the search names a profile type,
 * the query a PDN code and an APN). */
#define NM_WDS_FIND_APN_PROFILES 0xF1u
#define NM_WDS_APN_PROFILE_STATE 0xF0u
/* The data-system service (42): the available systems, their changes. */
#define NM_DSD_SERVICE_ID 42u
#define NM_DSD_GET_SYSTEM_STATUS 0x24u
#define NM_DSD_SYSTEM_STATUS_REGISTER 0x25u
#define NM_DSD_SYSTEM_STATUS_IND 0x26u
#define NM_DSD_SYSTEMS_MAX 15u
/* A system's technology in the data-system reports, and the LTE service
 * options that tell FDD from TDD. */
#define NM_DSD_TECH_WCDMA 1
#define NM_DSD_TECH_GSM 2
#define NM_DSD_TECH_LTE 3
#define NM_DSD_SO_LTE_FDD 0x1000u
#define NM_DSD_SO_LTE_TDD 0x2000u
/* NIPD messages. */
#define NM_NIPD_REGISTER_DL 0x03u
#define NM_NIPD_BIND_CLIENT 0x20u
#define NM_NIPD_GET_BINDING_STATS 0x21u
#define NM_NIPD_GET_CAPABILITY 0x22u
#define NM_NIPD_DL_DATA_IND 0x23u
#define NM_NIPD_SEND_UL 0x24u
/* DFS, WDA and DPM messages. */
#define NM_DFS_BIND_CLIENT 0x21u
#define NM_DFS_REMOVE_FILTERS 0x37u
#define NM_DFS_ADD_FILTERS 0x38u
#define NM_WDA_SET_WENDEL 0x2Bu
#define NM_WDA_SET_DATA_FORMAT 0x20u
#define NM_WDA_GET_DATA_FORMAT 0x21u
#define NM_DPM_OPEN_PORT 0x20u

#define NM_ERR_NO_EFFECT 22      /* an abort with nothing to abort */
#define NM_ERR_FLOW_SUSPENDED 44 /* the non-IP uplink is flow-controlled */
#define NM_NIPD_DATA_MAX 16384u
#define NM_APN_MAX 150u
#define NM_TEXT_MAX 127u
#define NM_DPM_PORTS_MAX 8u
#define NM_DFS_FILTERS_MAX 255u
#define NM_EXT_IPV6_MAX 16u
#define NM_ERR_EXTENDED 81      /* the extended error TLV names the cause */
#define NM_EXT_ERR_NO_PROFILE 5 /* with NM_ERR_EXTENDED: no such profile */
#define NM_PROFILES_MAX 24u
#define NM_PROFILE_NAME_MAX 50u
#define NM_APN_PROFILES_MAX 30u
/* A profile-list entry's IP type is the IP family a call on it takes (4,
 * 6 or 10 for both); a non-IP profile's is 0. */

/* Every response begins with the result (0 success, 1 failure) and the error. */
typedef struct {
  int32_t result;
  int32_t error;
} nm_std_resp;

typedef struct {
  uint32_t ep_type;
  uint32_t iface_id;
} nm_ep;

#ifdef __cplusplus
}
#endif

#endif
