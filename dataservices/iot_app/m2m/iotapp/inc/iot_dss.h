/* The IoT application's data calls: up to 12 calls of the LwM2M client,
 * each an APN with its credentials, family and retry time-outs, started and
 * stopped on request by the thread "iot_dss", which paces the retries,
 * waits for full network service and reports the calls' events; and the
 * logger of the IoT application code. */
#ifndef IOT_DSS_H
#define IOT_DSS_H

#include <stdint.h>

#include "netmgr_service.h"
#include "zubo_dss.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IOT_DSS_MAX_ENTRIES 12u

/* Events given to the client's callback. */
#define IOT_DSS_EV_CONNECTED 1u
#define IOT_DSS_EV_STOPPED 2u
#define IOT_DSS_EV_NO_SERVICE 4u
#define IOT_DSS_EV_SERVICE 8u
#define IOT_DSS_EV_LOST 16u
#define IOT_DSS_EV_MAX_RETRIES 32u

#define IOT_DSS_FAMILY_V4 2u
#define IOT_DSS_FAMILY_V6 3u
#define IOT_DSS_FAMILY_NONIP 11u

struct iot_dss_entry;
typedef void (*iot_dss_event_fn)(struct iot_dss_entry *entry, void *user_data, uint32_t event);

typedef struct iot_dss_request {
  iot_dss_event_fn callback;
  const char *apn; /* required; "" for the default context */
  const char *user;
  const char *secret;
  uint8_t auth_type;
  uint8_t setting;
  void *user_data;
  const uint32_t *retry_timeouts; /* seconds */
  uint32_t retry_count;
  uint8_t family;
} iot_dss_request;

typedef struct iot_dss_entry {
  uint32_t index;
  uint8_t valid;
  iot_dss_event_fn callback;
  zubo_DSS_Hndl dss_hndl;
  uint8_t last_event;
  uint8_t requests; /* bit 0 start, bit 1 stop */
  char *apn;
  char *user;
  char *secret;
  uint8_t auth_type;
  uint8_t setting;
  void *user_data;
  uint32_t retry_timeout;
  uint32_t *retry_list;
  uint32_t retry_len;
  uint32_t retry_cntr;
  uint32_t last_retry;
  uint8_t family;
  uint8_t stopped_on_request;
  uint8_t empty_apn;
} iot_dss_entry;

typedef struct {
  uint32_t pkts_tx;
  uint32_t pkts_rx;
  uint64_t bytes_tx;
  uint64_t bytes_rx;
} iot_dss_pkt_stats;

int iot_dss_init(void);
iot_dss_entry *iot_dss_register(const iot_dss_request *request);
int iot_dss_release(iot_dss_entry *entry);
int iot_dss_start(iot_dss_entry *entry);
int iot_dss_stop(iot_dss_entry *entry);
zubo_DSS_Hndl iot_dss_get_handle(const iot_dss_entry *entry);
netmgr_addr_record *iot_dss_get_ip_info(iot_dss_entry *entry, uint32_t *count);
netmgr_addr_record *iot_dss_get_ip_info_by_apn(const char *apn, uint32_t *count, uint8_t family);
int iot_dss_get_iface_name(iot_dss_entry *entry, char *buffer, int32_t size);
int iot_dss_get_pkt_stats(iot_dss_pkt_stats *totals);
void iot_dss_network_status(int available);
void iot_dss_event_cb(zubo_DSS_Hndl handle, void *user_data, int32_t event, dss_evt_payload *payload,
                      int32_t link_index);
/* One visit of the table by the thread "iot_dss" (the thread's loop body,
 * after its wait), and the wait it asks for next in seconds (0: forever). */
uint32_t iot_dss_visit(void);

#define IOTAPP_LOG_INFO 1u
#define IOTAPP_LOG_ERROR 8u
void iotapp_log_printf(const char *file, int line, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* The network-access client's service status: 1 in service, 0 not, -1 no
 * client. The modem clients' (iotapp_nexo_get_service_status) unless a
 * test sets its own; null goes back to theirs. */
typedef int (*iot_dss_service_status_fn)(void);
void iot_dss_set_service_status(iot_dss_service_status_fn fn);
/* Forgets the module (tests: a new run of the kernel). */
void iot_dss_reset(void);

#ifdef __cplusplus
}
#endif

#endif
