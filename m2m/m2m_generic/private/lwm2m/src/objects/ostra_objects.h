/* The module maker's objects of an agent: each unit's entry points, and
 * the set an agent carries by its customisation. */
#ifndef OSTRA_OBJECTS_H
#define OSTRA_OBJECTS_H

#include <stdbool.h>
#include <stdint.h>

#include "nimb_ati.h"
#include "nimb_fota.h"
#include "nimb_os.h"
#include "ostra_object_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the objects of the client's customisation and creates their
 * default instances, opening the agent's AT instance and FOTA handle for
 * the objects that need them. */
void ostra_lwm2m_objects_define(Lwm2mStaticClient *client);
/* Before the client goes: the objects' records and the agent's handles. */
void ostra_lwm2m_objects_release(Lwm2mStaticClient *client);

/* Device (3). */
void ostra_device_object_define(Lwm2mStaticClient *client);
int32_t ostra_device_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_device_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_device_object_create_default(Lwm2mStaticClient *client);
int ostra_device_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                bool *changed);
int32_t ostra_device_object_schedule_reboot(void);
void ostra_device_object_reset_state(void);

/* Firmware update (5). */
enum { OstraFwState_Idle = 0, OstraFwState_Downloading = 1, OstraFwState_Downloaded = 2, OstraFwState_Updating = 3 };
enum { OstraFwResult_Initial = 0, OstraFwResult_Success = 1, OstraFwResult_NoFlash = 2, OstraFwResult_Lost = 4,
       OstraFwResult_Integrity = 5, OstraFwResult_InvalidUri = 7, OstraFwResult_Failed = 8,
       OstraFwResult_Unsupported = 9 };
void ostra_firmware_object_define(Lwm2mStaticClient *client);
int32_t ostra_firmware_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_firmware_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_firmware_object_create_default(Lwm2mStaticClient *client);
int ostra_firmware_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                  int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                  bool *changed);
void ostra_firmware_object_fota_cb(nimb_fota_handle handle, uint32_t event, uint32_t size, void *response,
                                   void *user);
int32_t Ostra_Firmware_DeltaCheck(Lwm2mStaticClient *client);
/* The instance's state and result (tests and the agent's checks). */
int32_t ostra_firmware_object_get_state_result(Lwm2mStaticClient *client, uint32_t *state, uint32_t *result);
void ostra_firmware_object_reset_state(void);

/* AT command (33206). */
void ostra_at_command_object_define(Lwm2mStaticClient *client);
int32_t ostra_at_command_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_at_command_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_at_command_object_create_default(Lwm2mStaticClient *client);
int ostra_at_command_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                    int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                    bool *changed);
int32_t ostra_atcommand_send_cmd(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_atcommand_flush_ati(nimb_ati_handle ati);
void Ostra_ATCommand_Callback(nimb_ati_handle ati, uint32_t event, uint32_t size, void *data, void *user);
/* The command and responses of the client's instances released. */
void ostra_at_command_object_release(Lwm2mStaticClient *client);

/* APN connection profile (11): one instance per PDP context. */
void ostra_apn_conn_profile_object_define(Lwm2mStaticClient *client);
int32_t ostra_apn_conn_profile_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId, uint8_t cid);
int32_t ostra_apn_conn_profile_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_apn_conn_profile_object_create_default(Lwm2mStaticClient *client);
int ostra_apn_conn_profile_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                          int32_t resourceId, int32_t resourceInstanceId, void **data,
                                          uint32_t *size, bool *changed);
int32_t ostra_apn_conn_profile_object_set_enable(void *record, uint8_t value);
uint32_t ostra_apn_conn_profile_object_max_instances(void);
/* The ids of the profiles (at most max). */
int32_t ostra_apn_conn_profile_object_get_instances(Lwm2mStaticClient *client, uint16_t *ids, uint32_t max,
                                                    uint32_t *count);
int32_t ostra_apn_conn_profile_object_get_enable(Lwm2mStaticClient *client, int32_t instanceId, uint8_t *value);

/* Connectivity statistics (7). */
nimb_os_mtx_t Lwm2mStats_GetMutex(void);
void ostra_conn_stats_object_define(Lwm2mStaticClient *client);
int32_t ostra_conn_stats_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_conn_stats_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_conn_stats_object_create_default(Lwm2mStaticClient *client);
int ostra_conn_stats_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                    int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                    bool *changed);
void ostra_conn_stats_object_reset(Lwm2mStaticClient *client);
int32_t StartTimerCollector(Lwm2mStaticClient *client);
void ostra_conn_stats_object_timer_cb(nimb_hw_timer_t timer, uint32_t argument);
int32_t ostra_conn_stats_object_start_collector(uint32_t task);
/* The body of "TaskUtility": a sample at every wake-up. */
void ostra_conn_stats_object_collector(unsigned long argument);
void ostra_conn_stats_object_release(Lwm2mStaticClient *client);
/* Tests: the module-wide record, timer and collector forgotten (a fresh kernel). */
void ostra_conn_stats_object_reset_state(void);

/* Services management (33211) and the observation polling. */
#define OSTRA_CRITICAL_SLOTS 10u
typedef struct ostra_critical_observation {
  uint16_t ObjectId;
  uint16_t InstanceId;
  uint16_t ResourceId;
  uint16_t ResourceInstanceId;
} ostra_critical_observation;
void ostra_service_mgmt_object_define(Lwm2mStaticClient *client);
int32_t ostra_service_mgmt_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_service_mgmt_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_service_mgmt_object_create_default(Lwm2mStaticClient *client);
int ostra_service_mgmt_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                      bool *changed);
const ostra_critical_observation *ostra_service_mgmt_object_get_critical(Lwm2mStaticClient *client,
                                                                         uint32_t *count);
int32_t ostra_lwm2m_utils_polling_cycle(Lwm2mStaticClient *client);
int32_t ostra_lwm2m_utils_polling_critical(Lwm2mStaticClient *client);
int32_t ostra_lwm2m_utils_polling_init(void);
int32_t ostra_lwm2m_utils_polling_deinit(void);

/* Cellular network connectivity (10). */
void ostra_cell_net_conn_object_define(Lwm2mStaticClient *client);
int32_t ostra_cell_net_conn_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_cell_net_conn_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_cell_net_conn_object_create_default(Lwm2mStaticClient *client);
int genericCellNetConnInfoHandler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                  int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                  bool *changed);
int32_t ostra_cell_net_conn_object_build_profiles(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_cell_net_conn_object_free_profiles(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_cell_net_conn_object_has_unread(Lwm2mStaticClient *client, int32_t instanceId);
void Ostra_CellNetConnObject_DisableRadioPeriod_cb(nimb_hw_timer_t timer, uint32_t argument);
void ostra_cell_net_conn_object_release(Lwm2mStaticClient *client);

/* Connectivity monitoring (4), location (6), cell-based location (33209). */
void ostra_conn_mon_object_define(Lwm2mStaticClient *client);
int32_t ostra_conn_mon_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_conn_mon_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_conn_mon_object_create_default(Lwm2mStaticClient *client);
int ostra_conn_mon_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                  int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                  bool *changed);
int ostra_conn_mon_object_apn_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                      bool *changed);
void ostra_location_object_define(Lwm2mStaticClient *client);
int32_t ostra_location_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_location_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_location_object_create_default(Lwm2mStaticClient *client);
int ostra_location_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                  int32_t resourceId, int32_t resourceInstanceId, void **data, uint32_t *size,
                                  bool *changed);
/* The record's velocity in 4 bytes: 4, or -1 for a velocity type other than 0. */
int32_t ostra_location_object_encode_velocity(void *record, uint8_t *out);
void ostra_cell_based_location_object_define(Lwm2mStaticClient *client);
int32_t ostra_cell_based_location_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_cell_based_location_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_cell_based_location_object_create_default(Lwm2mStaticClient *client);
int ostra_cell_based_location_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                             int32_t resourceId, int32_t resourceInstanceId, void **data,
                                             uint32_t *size, bool *changed);

/* Application data (33205), ids (33207), host device info (10241 or
 * 10255), portfolio (16), AT&T connectivity extension (10308). */
void ostra_application_data_object_define(Lwm2mStaticClient *client);
int32_t ostra_application_data_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_application_data_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_application_data_object_create_default(Lwm2mStaticClient *client);
int ostra_application_data_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId, int32_t resourceId,
    int32_t resourceInstanceId, void **data, uint32_t *size, bool *changed);
void ostra_ids_object_define(Lwm2mStaticClient *client);
int32_t ostra_ids_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_ids_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_ids_object_create_default(Lwm2mStaticClient *client);
int ostra_ids_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId, int32_t resourceId,
    int32_t resourceInstanceId, void **data, uint32_t *size, bool *changed);
void ostra_host_device_info_object_define(Lwm2mStaticClient *client);
int32_t ostra_host_device_info_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_host_device_info_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_host_device_info_object_create_default(Lwm2mStaticClient *client);
int ostra_host_device_info_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId, int32_t resourceId,
    int32_t resourceInstanceId, void **data, uint32_t *size, bool *changed);
void ostra_portfolio_object_define(Lwm2mStaticClient *client);
int32_t ostra_portfolio_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_portfolio_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_portfolio_object_create_default(Lwm2mStaticClient *client);
int ostra_portfolio_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId, int32_t resourceId,
    int32_t resourceInstanceId, void **data, uint32_t *size, bool *changed);
void ostra_att_connectivity_extension_object_define(Lwm2mStaticClient *client);
int32_t ostra_att_connectivity_extension_object_create_instance(Lwm2mStaticClient *client, int32_t instanceId);
int32_t ostra_att_connectivity_extension_object_init_cb(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId);
int32_t ostra_att_connectivity_extension_object_create_default(Lwm2mStaticClient *client);
int ostra_att_connectivity_extension_object_handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId, int32_t resourceId,
    int32_t resourceInstanceId, void **data, uint32_t *size, bool *changed);

/* The static client's side the objects use (bootstrapping: 1). */
int StaticClient_IsBootstrapping(Lwm2mStaticClient *client);
int StaticClient_ResourceChanged(Lwm2mStaticClient *client, int32_t objectId, int32_t instanceId, int32_t resourceId);
int StaticClient_NotifyAllObservers(Lwm2mStaticClient *client);
int StaticClient_GetResourceInstanceCount(Lwm2mStaticClient *client, int32_t objectId, int32_t resourceId,
                                          uint16_t *count);

#ifdef __cplusplus
}
#endif

#endif
