// The objects an agent carries, by its client customisation.
#include "ostra_objects.h"

#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils.h"

#define LWM2M_SRC "ostra_objects"
#include "ostra_lwm2m_utils_debug.h"

extern "C" {

void ostra_lwm2m_objects_define(Lwm2mStaticClient *client) {
  if (!client) return;
  uint8_t c = getClientCustomization();
  lwm2m_client_config *cfg = getClientConfig();
  bool acl_test = cfg && cfg->acl_test_active;
  bool host_flag = cfg && cfg->agent_dev_info;
  bool vzw = c == LWM2M_CUSTOM_VZW, att = c == LWM2M_CUSTOM_ATT, tmo = c == LWM2M_CUSTOM_TMO,
       ostra = c == LWM2M_CUSTOM_OSTRA, testfest = c == LWM2M_CUSTOM_TESTFEST || c == LWM2M_CUSTOM_CUSTOM;
  ostra_lwm2m_utils_info_init();
  // The NV items are read by the portfolio and host device objects only.
  bool portfolio = att || testfest || acl_test, host_info = (vzw || testfest) && host_flag;
  if ((portfolio || host_info) && ostra_lwm2m_utils_nv_init() != 0)
    LWM2M_ERR("No NV handle: the NV items cannot be read");
  ostra_device_object_define(client);
  ostra_device_object_create_default(client);
  ostra_conn_mon_object_define(client);
  ostra_conn_mon_object_create_default(client);
  if (vzw || ostra || testfest) {
    ostra_firmware_object_define(client);
    ostra_firmware_object_create_default(client);
    if ((ostra || vzw) && ostra_lwm2m_utils_fota_init(ostra_firmware_object_fota_cb) != 0)
      LWM2M_ERR("No FOTA handle: the firmware object cannot download");
  }
  ostra_location_object_define(client);
  ostra_location_object_create_default(client);
  if (portfolio) {
    ostra_portfolio_object_define(client);
    ostra_portfolio_object_create_default(client);
  }
  if (host_info) {
    ostra_host_device_info_object_define(client);
    ostra_host_device_info_object_create_default(client);
  }
  if (ostra || tmo || testfest) {
    ostra_cell_net_conn_object_define(client);
    ostra_cell_net_conn_object_create_default(client);
  }
  if (ostra || att || tmo) {
    ostra_conn_stats_object_define(client);
    ostra_conn_stats_object_create_default(client);
    ostra_apn_conn_profile_object_define(client);
    ostra_apn_conn_profile_object_create_default(client);
  }
  if (att) {
    ostra_att_connectivity_extension_object_define(client);
    ostra_att_connectivity_extension_object_create_default(client);
  }
  if (tmo) {
    ostra_cell_based_location_object_define(client);
    ostra_cell_based_location_object_create_default(client);
  }
  if (ostra) {
    ostra_application_data_object_define(client);
    ostra_application_data_object_create_default(client);
    ostra_at_command_object_define(client);
    ostra_at_command_object_create_default(client);
    if (ostra_lwm2m_utils_ati_init(Ostra_ATCommand_Callback) != 0)
      LWM2M_ERR("No AT instance: the AT command object cannot run commands");
    ostra_ids_object_define(client);
    ostra_ids_object_create_default(client);
    ostra_service_mgmt_object_define(client);
    ostra_service_mgmt_object_create_default(client);
  }
}

void ostra_lwm2m_objects_release(Lwm2mStaticClient *client) {
  if (!client) return;
  ostra_lwm2m_utils_ati_deinit();
  ostra_lwm2m_utils_fota_deinit();
  ostra_lwm2m_utils_info_deinit();
  ostra_lwm2m_utils_nv_deinit();
  setTaskLwm2mHandleData(0, LWM2M_HND_ATI, 0);
  setTaskLwm2mHandleData(0, LWM2M_HND_FOTA, 0);
  ostra_at_command_object_release(client);
  ostra_cell_net_conn_object_release(client);
  ostra_conn_stats_object_release(client);
  mgmt_forget_client(client);
}

}  // extern "C"
