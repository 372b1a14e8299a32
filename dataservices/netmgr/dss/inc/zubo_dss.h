/* The data-service API: the one door through which the layers above the
 * network manager start and stop a data call and read what it has. Each
 * operation checks its arguments and calls the network manager's service
 * layer: 0 success, -1 the service operation failed, -2 an argument is
 * missing or out of range, -3 no memory, -20027 non-IP data refused while
 * the modem has suspended the uplink. */
#ifndef ZUBO_DSS_H
#define ZUBO_DSS_H

#include <stdint.h>

#include "netmgr_service.h"
#include "zubo_dss_kcall.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t zubo_DSS_Hndl;

/* The handle's callback record, as the service layer keeps it. */
typedef dss_client_record dss_hndl_cb_rec;

typedef enum {
  DSS_EVT_NET_IS_CONN = 1,
  DSS_EVT_NET_NO_NET = 2,
  DSS_EVT_NET_RECONFIGURED = 3,
  DSS_EVT_NET_NEWADDR = 4,
  DSS_EVT_NET_DELADDR = 5,
  DSS_EVT_NIPD_DL_DATA = 6
} zubo_DSS_Net_Evt;

#define ZUBO_DSS_ERR_FLOW_SUSPENDED (-20027)

typedef void (*zubo_DSS_Net_Cb)(zubo_DSS_Hndl handle, void *user_data, int32_t event, dss_evt_payload *payload,
                                int32_t link_index);
typedef void (*zubo_DSS_Nipd_Cb)(zubo_DSS_Hndl handle, void *user_data, int32_t event, dss_evt_payload *payload);

typedef struct {
  int16_t type;
  uint32_t code;
} zubo_DSS_Call_End_Reason;

int zubo_DSS_Init(uint32_t mode);
int zubo_DSS_Release(uint32_t mode);
int zubo_DSS_Get_Data_Srvc_Hndl(zubo_DSS_Net_Cb callback, void *user_data, zubo_DSS_Hndl *handle);
int zubo_DSS_Rel_Data_Srvc_Hndl(zubo_DSS_Hndl handle);
int zubo_DSS_Set_Data_Call_Param(zubo_DSS_Hndl handle, uint8_t identifier, const netmgr_param_info *value);
int zubo_DSS_Start_Data_Call(zubo_DSS_Hndl handle);
int zubo_DSS_Stop_Data_Call(zubo_DSS_Hndl handle);
int zubo_DSS_Get_Pkt_Stats(zubo_DSS_Hndl handle, netmgr_data_stats *stats);
int zubo_DSS_Reset_Pkt_Stats(zubo_DSS_Hndl handle);
/* family 0 IPv4, 1 IPv6 (2 reads as 0). */
int zubo_DSS_Get_Call_End_Reason(zubo_DSS_Hndl handle, zubo_DSS_Call_End_Reason *reason, uint8_t family);
int zubo_DSS_Get_Call_Tech(zubo_DSS_Hndl handle, uint8_t *tech);
int zubo_DSS_Get_Current_Data_Bearer_Tech(zubo_DSS_Hndl handle, uint8_t *bearer);
int zubo_DSS_Get_Device_Name(zubo_DSS_Hndl handle, char *buffer, uint32_t length);
int zubo_DSS_Get_Nexo_Port_Name(zubo_DSS_Hndl handle, char *buffer, uint32_t length);
int zubo_DSS_Get_IP_Addr_Count(zubo_DSS_Hndl handle, uint32_t *count);
int zubo_DSS_Get_IP_Addr(zubo_DSS_Hndl handle, netmgr_addr_record *records, uint32_t count);
int zubo_DSS_Get_Link_Mtu(zubo_DSS_Hndl handle, uint32_t *mtu);
int zubo_DSS_Get_IP_Addr_per_family(zubo_DSS_Hndl handle, netmgr_addr_record *record, int32_t family);
/* kind 2 marks exception data. */
int zubo_DSS_Nipd_Send(zubo_DSS_Hndl handle, const void *data, uint32_t length, uint8_t kind);
int zubo_DSS_Get_Link_Mtu_per_family(zubo_DSS_Hndl handle, uint32_t family, uint32_t *mtu);
/* The response records which filter the modem took (its handle) and which
 * it refused (its error), by the request's filter index. */
int zubo_DSS_Add_MO_Exception_IPData_Filters(zubo_DSS_Hndl handle, const netmgr_filter_req *request,
                                             netmgr_filter_rsp *response);
int zubo_DSS_Remove_MO_Exception_IPData_Filters(zubo_DSS_Hndl handle, const netmgr_filter_remove_req *request);
/* status 0, 1 or 2. */
int zubo_DSS_Set_Data_Transfer_Status(zubo_DSS_Hndl handle, uint32_t status);
/* Kernel callers only (the non-IP data sockets). */
int zubo_DSS_Nipd_Register_Callback(zubo_DSS_Hndl handle, void *user_data, zubo_DSS_Nipd_Cb callback);
/* Kernel callers only. */
int zubo_DSS_Get_Apn_Rate_Control(zubo_DSS_Hndl handle, netmgr_apn_rate_control *out);
int zubo_DSS_Get_Splmn_Rate_Control(zubo_DSS_Hndl handle, uint32_t *out);

/* By-value forms for kernel callers. */
zubo_DSS_Hndl zubo_dss_get_data_srvc_hndl_sync(zubo_DSS_Net_Cb callback, void *user_data);
uint8_t zubo_dss_get_bearer_tech_sync(zubo_DSS_Hndl handle);
uint32_t zubo_dss_get_ip_addr_count_sync(zubo_DSS_Hndl handle);

int32_t zubo_dss_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                          uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);
/* Registers the family; run by the network manager's start-up. */
int zubo_dss_kcall_init(void);
/* A stopped module's handles are released, their calls stopped. */
void zubo_dss_module_stopped(const void *module);
/* 1 when the calling module made the handle through the kernel calls. */
int zubo_dss_caller_owns(zubo_DSS_Hndl handle);

#ifdef __cplusplus
}
#endif

#endif
