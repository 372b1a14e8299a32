/* The data-service API's kernel calls, as loaded applications make them
 * (the firmware's side is zubo_dss.h). */
#ifndef ZUBO_DSS_KCALL_H
#define ZUBO_DSS_KCALL_H

#include <stdint.h>

/* The kernel-call family of loaded applications: 30 ids from 0x10259, of
 * which 0x10259 to 0x1026f are served (the others answer 0). The words
 * are the operation's arguments in order: a1, a2, then the block's words.
 * A handle is the calling module's own; a pointer outside its memory, or
 * another module's handle, is -2. An application's events come through its
 * callback (handle, user data, event, payload, link index) on its callback
 * thread; the payload, a {data, length} pair followed by the data, lies in
 * the region the application registered for the handle in the stack's
 * application memory registry (application type 0). */
#define ZUBO_DSS_ID_INIT 0x10259u
#define ZUBO_DSS_ID_RELEASE 0x1025Au
#define ZUBO_DSS_ID_GET_HNDL 0x1025Bu        /* callback, user data, out handle */
#define ZUBO_DSS_ID_REL_HNDL 0x1025Cu
#define ZUBO_DSS_ID_SET_PARAM 0x1025Du       /* handle, identifier, value */
#define ZUBO_DSS_ID_START 0x1025Eu
#define ZUBO_DSS_ID_STOP 0x1025Fu
#define ZUBO_DSS_ID_GET_PKT_STATS 0x10260u
#define ZUBO_DSS_ID_RESET_PKT_STATS 0x10261u
#define ZUBO_DSS_ID_GET_END_REASON 0x10262u  /* handle, out record, family */
#define ZUBO_DSS_ID_GET_CALL_TECH 0x10263u
#define ZUBO_DSS_ID_GET_BEARER_TECH 0x10264u
#define ZUBO_DSS_ID_GET_DEVICE_NAME 0x10265u /* handle, buffer, length */
#define ZUBO_DSS_ID_GET_PORT_NAME 0x10266u
#define ZUBO_DSS_ID_GET_ADDR_COUNT 0x10267u
#define ZUBO_DSS_ID_GET_ADDR 0x10268u        /* handle, records, count */
#define ZUBO_DSS_ID_GET_MTU 0x10269u
#define ZUBO_DSS_ID_GET_ADDR_FAMILY 0x1026Au /* handle, out record, family */
#define ZUBO_DSS_ID_NIPD_SEND 0x1026Bu       /* handle, data, length, kind */
#define ZUBO_DSS_ID_ADD_FILTERS 0x1026Cu     /* handle, request {valid, count, filters}, out response */
#define ZUBO_DSS_ID_REMOVE_FILTERS 0x1026Du  /* handle, request {count, handles} */
#define ZUBO_DSS_ID_SET_TRANSFER_STATUS 0x1026Eu /* handle, status 0 to 2 */
#define ZUBO_DSS_ID_GET_MTU_FAMILY 0x1026Fu  /* handle, family, out MTU */
#define ZUBO_DSS_ID_LAST ZUBO_DSS_ID_GET_MTU_FAMILY
#define ZUBO_DSS_ID_COUNT 30u

/* The identifiers of ZUBO_DSS_ID_SET_PARAM and what each takes. */
#define ZUBO_DSS_PARAM_PROFILE_3GPP 1u  /* a profile index (number) */
#define ZUBO_DSS_PARAM_APN 2u           /* a text of 1 to 150 characters */
#define ZUBO_DSS_PARAM_USERNAME 3u      /* a text of 1 to 127 characters */
#define ZUBO_DSS_PARAM_PASSWORD 4u      /* a text of 1 to 127 characters */
#define ZUBO_DSS_PARAM_AUTH_PREF 5u     /* 0 to 3 */
#define ZUBO_DSS_PARAM_PROFILE_3GPP2 6u /* a profile index (number) */
#define ZUBO_DSS_PARAM_TECHNOLOGY 7u    /* 0 automatic */
#define ZUBO_DSS_PARAM_IP_FAMILY 8u     /* ZUBO_DSS_IP_FAMILY_* */
#define ZUBO_DSS_PARAM_EXT_TECH_PREF 9u /* 1: a non-IP call */
#define ZUBO_DSS_PARAM_MO_EXCEPTION 10u /* 0, 1 or 2 */
/* The IP families of a call (ZUBO_DSS_PARAM_IP_FAMILY); a call started
 * without one is IPv4. */
#define ZUBO_DSS_IP_FAMILY_V4 4
#define ZUBO_DSS_IP_FAMILY_V6 6
#define ZUBO_DSS_IP_FAMILY_V4V6 10 /* dual stack: both families, each raising its own event */
/* The family of the end-reason query: 0 IPv4, 1 IPv6. */
#define ZUBO_DSS_FAMILY_INDEX_V4 0u
#define ZUBO_DSS_FAMILY_INDEX_V6 1u
/* The application type of a handle's event region in the application
 * memory registry (NET_SHM_ID_REGISTER). */
#define ZUBO_DSS_APP_TYPE 0u

/* The set-parameter call's value: a text's address and length, or 0 and a
 * number. */
typedef struct {
  uint32_t pointer;
  int32_t number;
} zubo_dss_param_value;

/* The exception-data filter calls' records: a filter (IP version 4 or 6
 * first, addresses in network order, IPv4 in the first four bytes, a
 * protocol or port range of 0 matching any); the add request names
 * `count` filters and needs only those in its memory; the response, by
 * filter index, a handle for each filter taken and an error entry for each
 * refused (written also when none was taken); the remove request `count`
 * handles. */
#define ZUBO_DSS_FILTERS_MAX 255
typedef struct {
  uint8_t ip_version;
  uint8_t protocol;
  uint8_t src_prefix_len;
  uint8_t dst_prefix_len;
  uint8_t src_addr[16];
  uint8_t dst_addr[16];
  uint16_t src_port;
  uint16_t src_port_range;
  uint16_t dst_port;
  uint16_t dst_port_range;
} zubo_dss_filter;

typedef struct {
  uint8_t list_valid;
  uint32_t count;
  zubo_dss_filter filters[ZUBO_DSS_FILTERS_MAX];
} zubo_dss_filter_req;

typedef struct {
  uint8_t handles_valid;
  uint32_t handle_count;
  uint32_t handles[ZUBO_DSS_FILTERS_MAX];
  uint8_t errors_valid;
  uint32_t error_count;
  struct {
    uint32_t filter_index;
    uint32_t error;
  } errors[ZUBO_DSS_FILTERS_MAX];
} zubo_dss_filter_rsp;

typedef struct {
  uint32_t count;
  uint32_t handles[ZUBO_DSS_FILTERS_MAX];
} zubo_dss_filter_remove_req;

/* An event's payload, as the application's callback finds it. */
typedef struct {
  uint32_t data;
  uint32_t length;
} zubo_dss_payload;

/* The event numbers (zubo_DSS_Net_Evt). */
#define ZUBO_DSS_EVT_NET_IS_CONN 1
#define ZUBO_DSS_EVT_NET_NO_NET 2
#define ZUBO_DSS_EVT_NET_NEWADDR 4
#define ZUBO_DSS_EVT_NIPD_DL_DATA 6

#endif
