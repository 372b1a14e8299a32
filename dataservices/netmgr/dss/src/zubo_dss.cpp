// The data-service API over the network manager's service layer: argument
// checks, the service operation, one log line naming it when it fails.
#include "zubo_dss.h"

#include <string.h>

#include "ds_log.h"
#include "memheap.h"

namespace {

int failed(const char *what) {
  DS_LOG("%s failed.", what);
  return -1;
}

// The service layer's callback record keeps the API's callback types.
using event_fn = decltype(dss_client_record::event_cb);
using nipd_fn = decltype(dss_client_record::nipd_rx_cb);

}  // namespace

extern "C" int zubo_DSS_Init(uint32_t) { return 0; }
extern "C" int zubo_DSS_Release(uint32_t) { return 0; }

extern "C" int zubo_DSS_Get_Data_Srvc_Hndl(zubo_DSS_Net_Cb callback, void *user_data, zubo_DSS_Hndl *handle) {
  if (!callback || !handle) return -2;
  auto *rec = static_cast<dss_client_record *>(sys_malloc(sizeof(dss_client_record)));
  if (!rec) return -3;
  memset(rec, 0, sizeof *rec);
  rec->event_cb = static_cast<event_fn>(callback);
  rec->user_data = user_data;
  netmgr_hndl h = 0;
  netmgr_srvc_hndls pair{rec, &h};
  if (netmgr_service_get_data_srvc_hndl(&pair) != 0 || rec->handle == 0) {
    DS_LOG("netmgr_service_get_data_srvc_hndl() failed.");
    // A record the service took stays its own; one it refused is ours.
    bool kept = false;
    for (const auto &e : g_netmgr_ctx.stores) kept = kept || (e.in_use && e.store && e.store->client == rec);
    if (!kept) sys_free(rec);
    return -1;
  }
  *handle = rec->handle;
  DS_LOG("zubo_DSS_Get_Data_Srvc_Hndl(): generated handle [%p]", (void *)(uintptr_t)*handle);
  return 0;
}

extern "C" int zubo_DSS_Rel_Data_Srvc_Hndl(zubo_DSS_Hndl handle) {
  if (!handle) return -2;
  if (netmgr_service_rel_data_srvc_hndl(handle) != 0) return failed("netmgr_service_rel_data_srvc_hndl()");
  DS_LOG("De-allocate DSS store information[%p] ", (void *)(uintptr_t)handle);
  return 0;
}

extern "C" int zubo_DSS_Set_Data_Call_Param(zubo_DSS_Hndl handle, uint8_t identifier, const netmgr_param_info *value) {
  if (!handle || !value) return -2;
  return netmgr_service_set_data_call_param(handle, identifier, value) == 0
             ? 0
             : failed("netmgr_service_set_data_call_param()");
}

extern "C" int zubo_DSS_Start_Data_Call(zubo_DSS_Hndl handle) {
  if (!handle) return -2;
  return netmgr_service_start_data_call(handle) == 0 ? 0 : failed("netmgr_service_start_data_call()");
}

extern "C" int zubo_DSS_Stop_Data_Call(zubo_DSS_Hndl handle) {
  if (!handle) return -2;
  return netmgr_service_stop_data_call(handle) == 0 ? 0 : failed("netmgr_service_stop_data_call()");
}

extern "C" int zubo_DSS_Get_Pkt_Stats(zubo_DSS_Hndl handle, netmgr_data_stats *stats) {
  if (!handle || !stats) return -2;
  memset(stats, 0, sizeof *stats);
  return netmgr_service_get_pkt_stats(handle, stats) == 0 ? 0 : failed("netmgr_service_get_pkt_stats()");
}

extern "C" int zubo_DSS_Reset_Pkt_Stats(zubo_DSS_Hndl handle) {
  if (!handle) return -2;
  return netmgr_service_reset_pkt_stats(handle) == 0 ? 0 : failed("netmgr_service_reset_pkt_stats()");
}

extern "C" int zubo_DSS_Get_Call_End_Reason(zubo_DSS_Hndl handle, zubo_DSS_Call_End_Reason *reason, uint8_t family) {
  if (!handle || !reason) return -2;
  netmgr_end_reason_query q{};
  q.family_index = family == 2 ? 0 : family;
  if (netmgr_service_get_call_end_reason(handle, &q) != 0) return failed("netmgr_service_get_call_end_reason()");
  reason->type = q.type;
  reason->code = (uint32_t)q.code;
  return 0;
}

extern "C" int zubo_DSS_Get_Call_Tech(zubo_DSS_Hndl handle, uint8_t *tech) {
  if (!handle || !tech) return -2;
  return netmgr_service_get_call_tech(handle, tech) == 0 ? 0 : failed("netmgr_service_get_call_tech()");
}

extern "C" int zubo_DSS_Get_Current_Data_Bearer_Tech(zubo_DSS_Hndl handle, uint8_t *bearer) {
  if (!handle || !bearer) return -2;
  return netmgr_service_get_current_data_bearer_tech(handle, bearer) == 0
             ? 0
             : failed("netmgr_service_get_current_data_bearer_tech()");
}

extern "C" int zubo_DSS_Get_Device_Name(zubo_DSS_Hndl handle, char *buffer, uint32_t length) {
  if (!handle || !buffer) return -2;
  return netmgr_service_get_device_name(handle, buffer, length) == 0 ? 0 : failed("netmgr_service_get_device_name()");
}

extern "C" int zubo_DSS_Get_Nexo_Port_Name(zubo_DSS_Hndl handle, char *buffer, uint32_t length) {
  if (!handle || !buffer) return -2;
  if (netmgr_service_get_nexo_port_name(handle, buffer, length) == 0) return 0;
  DS_LOG("netmgr_service_get_nexo_port_name() failed");
  return -1;
}

extern "C" int zubo_DSS_Get_IP_Addr_Count(zubo_DSS_Hndl handle, uint32_t *count) {
  if (!handle || !count) return -2;
  return netmgr_service_get_ip_addr_count(handle, count) == 0 ? 0 : failed("netmgr_service_get_ip_addr_count()");
}

extern "C" int zubo_DSS_Get_IP_Addr(zubo_DSS_Hndl handle, netmgr_addr_record *records, uint32_t count) {
  if (!handle || !records || count == 0) return -2;
  return netmgr_service_get_ip_addr(handle, records, count) == 0 ? 0 : failed("netmgr_service_get_ip_addr()");
}

extern "C" int zubo_DSS_Get_Link_Mtu(zubo_DSS_Hndl handle, uint32_t *mtu) {
  if (!handle || !mtu) return -2;
  return netmgr_service_get_link_mtu(handle, mtu) == 0 ? 0 : failed("netmgr_service_get_link_mtu()");
}

extern "C" int zubo_DSS_Get_IP_Addr_per_family(zubo_DSS_Hndl handle, netmgr_addr_record *record, int32_t family) {
  if (!handle || !record) return -2;
  return netmgr_service_get_ip_addr_per_family(handle, record, family) == 0
             ? 0
             : failed("netmgr_service_get_ip_addr_per_family()");
}

extern "C" int zubo_DSS_Nipd_Send(zubo_DSS_Hndl handle, const void *data, uint32_t length, uint8_t kind) {
  if (!handle || !data) return -2;
  const int rc = netmgr_service_nipd_send(handle, data, length, kind);
  if (rc == 0) return 0;
  DS_LOG("netmgr_service_nipd_send() failed.");
  return rc == -2 ? ZUBO_DSS_ERR_FLOW_SUSPENDED : -1;
}

extern "C" int zubo_DSS_Get_Link_Mtu_per_family(zubo_DSS_Hndl handle, uint32_t family, uint32_t *mtu) {
  if (!handle || !mtu) return -2;
  if (netmgr_service_get_link_mtu_per_family(handle, mtu, family) == 0) return 0;
  DS_LOG("zubo_DSS_Get_Link_Mtu_per_family() failed");
  return -1;
}

extern "C" int zubo_DSS_Nipd_Register_Callback(zubo_DSS_Hndl handle, void *user_data, zubo_DSS_Nipd_Cb callback) {
  if (!handle || !callback) return -2;
  auto *rec = static_cast<dss_client_record *>(sys_malloc(sizeof(dss_client_record)));
  if (!rec) return -3;
  memset(rec, 0, sizeof *rec);
  rec->nipd_rx_cb = static_cast<nipd_fn>(callback);
  rec->nipd_user_data = user_data;
  dss_client_record *const pair = rec;
  const int rc = netmgr_nipd_register_callback(handle, &pair);
  sys_free(rec);
  if (rc == 0) return 0;
  DS_LOG("netmgr_nipd_register_callback() failed.");
  return -1;
}

extern "C" int zubo_DSS_Add_MO_Exception_IPData_Filters(zubo_DSS_Hndl handle, const netmgr_filter_req *request,
                                                        netmgr_filter_rsp *response) {
  if (!handle || !request || !response) return -2;
  return netmgr_service_add_mo_exception_ipdata_filters(handle, request, response) == 0
             ? 0
             : failed("netmgr_service_add_mo_exception_ipdata_filters()");
}

extern "C" int zubo_DSS_Remove_MO_Exception_IPData_Filters(zubo_DSS_Hndl handle,
                                                           const netmgr_filter_remove_req *request) {
  if (!handle || !request) return -2;
  return netmgr_service_remove_mo_exception_ipdata_filters(handle, request) == 0
             ? 0
             : failed("netmgr_service_remove_mo_exception_ipdata_filters()");
}

extern "C" int zubo_DSS_Set_Data_Transfer_Status(zubo_DSS_Hndl handle, uint32_t status) {
  if (!handle) return -2;
  if (status > 2) {
    DS_LOG("Invalid status \n ");
    return -2;
  }
  return netmgr_service_set_data_transfer_status(handle, status) == 0
             ? 0
             : failed("netmgr_service_set_data_transfer_status()");
}

extern "C" int zubo_DSS_Get_Apn_Rate_Control(zubo_DSS_Hndl handle, netmgr_apn_rate_control *out) {
  if (!handle || !out) return -2;
  return netmgr_service_get_apn_rate_control(handle, out) == 0 ? 0 : failed("netmgr_service_get_apn_rate_control()");
}

extern "C" int zubo_DSS_Get_Splmn_Rate_Control(zubo_DSS_Hndl handle, uint32_t *out) {
  if (!handle || !out) return -2;
  return netmgr_service_get_splmn_rate_control(handle, out) == 0 ? 0
                                                                 : failed("netmgr_service_get_splmn_rate_control()");
}

extern "C" zubo_DSS_Hndl zubo_dss_get_data_srvc_hndl_sync(zubo_DSS_Net_Cb callback, void *user_data) {
  zubo_DSS_Hndl h = 0;
  return zubo_DSS_Get_Data_Srvc_Hndl(callback, user_data, &h) == 0 ? h : 0;
}

extern "C" uint8_t zubo_dss_get_bearer_tech_sync(zubo_DSS_Hndl handle) {
  uint8_t bearer = 0;
  zubo_DSS_Get_Current_Data_Bearer_Tech(handle, &bearer);
  return bearer;
}

extern "C" uint32_t zubo_dss_get_ip_addr_count_sync(zubo_DSS_Hndl handle) {
  uint32_t count = 0;
  zubo_DSS_Get_IP_Addr_Count(handle, &count);
  return count;
}
