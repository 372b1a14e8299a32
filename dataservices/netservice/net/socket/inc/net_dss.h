/* The data-call layer as the stack reaches it: a non-IP socket's uplink and
 * downlink through its data-call handle, and whether a handle is the calling
 * module's own. The data-call layer is above the stack; the image registers
 * its operations. */
#ifndef NET_DSS_H
#define NET_DSS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t net_dss_hndl;

/* An event's payload: the data and its length, both 0 without data. */
typedef struct {
  void *data;
  uint32_t length;
} dss_evt_payload;

/* The event that carries a handle's downlink non-IP data. */
#define NET_DSS_EVT_NIPD_DL_DATA 6

typedef void (*net_dss_nipd_cb)(net_dss_hndl handle, void *user_data, int32_t event, dss_evt_payload *payload);

typedef struct {
  /* 0 once the handle's downlink goes to callback with user_data. */
  int (*nipd_register_callback)(net_dss_hndl handle, void *user_data, net_dss_nipd_cb callback);
  /* 0 once the data went up; kind 2 marks exception data. */
  int (*nipd_send)(net_dss_hndl handle, const void *data, uint32_t length, uint8_t kind);
  /* 1 when the handle is the calling module's. */
  int (*caller_owns)(net_dss_hndl handle);
} net_dss_ops;

void net_dss_set(const net_dss_ops *ops);

/* The stack's calls through the registered operations. */
int net_dss_nipd_register_callback(net_dss_hndl handle, void *user_data, net_dss_nipd_cb callback);
int net_dss_nipd_send(net_dss_hndl handle, const void *data, uint32_t length, uint8_t kind);
int net_dss_caller_owns(net_dss_hndl handle);

#ifdef __cplusplus
}
#endif

#endif
