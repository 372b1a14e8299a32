/* The agent utilities the module maker's objects stand on: the device data
 * they publish (nimb info texts), the per-agent API handles (info, NV, AT
 * instance, FOTA) in the agent's handle slots, the NV items, the application-data
 * blocks, the firmware-update hooks and marker files, the radio-disable
 * period, the clean-up of an agent's state and the debug URC lines.
 * Results: 0 success, -1 failure, -2 missing arguments, unless stated. */
#ifndef OSTRA_LWM2M_UTILS_H
#define OSTRA_LWM2M_UTILS_H

#include <stdint.h>

#include "nimb_ati.h"
#include "nimb_fota.h"
#include "nimb_lwm2m_xml.h"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_generic.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_APPDATA_INSTANCES 10u
#define LWM2M_APPDATA_BLOCK_MAX 512u
#define LWM2M_AT_INSTANCE_FIRST (-16657)
#define LWM2M_UTILS_PATH_SIZE 114u

/* Index 0 to 9 of the calling agent, 10 when the caller is no agent task. */
uint32_t ostra_lwm2m_current_agent_index(void);

/* The agents' shared data mutex (nested taking allowed for its holder). */
nimb_os_mtx_t Lwm2mData_GetMutex(void);
int32_t Lwm2mData_Lock(nimb_os_mtx_t mtx, const char *file, uint32_t line);
int32_t Lwm2mData_Unlock(nimb_os_mtx_t mtx, const char *file, uint32_t line);

/* Device data (nimb info selectors). The texts come from the agent's info
 * handle; a test sets a source of its own (1 and the text, or 0). */
typedef uint32_t (*lwm2m_info_source_fn)(uint32_t selector, const char **text);
void ostra_lwm2m_utils_info_source_set(lwm2m_info_source_fn fn);
int32_t ostra_lwm2m_utils_get_info(char *buffer, uint32_t size, uint32_t selector, const uint32_t *agent);
int32_t ostra_lwm2m_utils_get_imei(char *buffer, uint32_t size);
int32_t ostra_lwm2m_utils_get_factory_imei(char *buffer, uint32_t size);
int32_t ostra_lwm2m_utils_get_model(char *buffer, uint32_t size);
int32_t ostra_lwm2m_utils_get_manufacturer(char *buffer, uint32_t size);
int32_t ostra_lwm2m_utils_get_fw_version(char *buffer, uint32_t size);
int32_t ostra_lwm2m_utils_get_sw_version(char *buffer, uint32_t size);
int32_t ostra_lwm2m_utils_get_hw_version(char *buffer, uint32_t size);
int32_t ostra_lwm2m_utils_get_imsi(char *buffer, uint32_t size);
int32_t ostra_lwm2m_utils_get_iccid(char *buffer);
int32_t ostra_lwm2m_utils_get_smss(uint32_t agent, char *buffer, uint32_t size);
int32_t ostra_lwm2m_utils_get_svn(char *buffer, uint32_t size);
int32_t ostra_lwm2m_utils_get_smss_value(uint32_t agent, uint32_t *value);
int32_t ostra_lwm2m_utils_get_tid_type(uint8_t *type);
int32_t ostra_lwm2m_utils_get_tid_value(char *buffer, uint32_t size);
int32_t ostra_lwm2m_utils_get_msisdn(char *buffer, uint32_t size, uint32_t retry);

/* The calling agent's handles. */
int32_t ostra_lwm2m_utils_info_init(void);
int32_t ostra_lwm2m_utils_info_deinit(void);
int32_t ostra_lwm2m_utils_ati_init(nimb_ati_cb callback);
int32_t ostra_lwm2m_utils_ati_deinit(void);
int32_t ostra_lwm2m_utils_fota_init(nimb_fota_cb callback);
int32_t ostra_lwm2m_utils_fota_deinit(void);
int32_t ostra_lwm2m_utils_xml_init(nimb_lwm2m_xml_cb callback, void *user);
int32_t ostra_lwm2m_utils_xml_deinit(void);
int32_t ostra_lwm2m_utils_stub(void);

/* NV items 50155 (portfolio identities, three 65-byte slots) and 50200
 * (host device texts: section s, instance i at s x 130 + i x 65) through
 * the calling agent's NV handle (slot 3) and NV event (slot 4). Each
 * request blocks until its answer, so an agent has one in flight. */
int32_t ostra_lwm2m_utils_nv_init(void);
int32_t ostra_lwm2m_utils_nv_deinit(void);
void lwm2m_nvCallback(uint32_t handle, uint32_t event, uint32_t size, const void *event_data, void *user_data);
/* The whole item: a buffer of at most 4 bytes already in the place is
 * filled, else the place gets a nimb pool block of the item's size (the
 * caller frees it). */
int32_t ostra_lwm2m_utils_nv_read_item(uint8_t **place, uint32_t item);
int32_t ostra_lwm2m_utils_nv_write_item(const uint8_t *buffer, uint32_t item);
/* Buffers of at least 66 bytes; instance 0 to 2, section 0 to 2. */
int32_t ostra_lwm2m_utils_nv_get_identity(char *buffer, uint32_t instance);
int32_t ostra_lwm2m_utils_nv_set_identity(const char *text, uint32_t instance);
int32_t ostra_lwm2m_utils_nv_get_host_text(char *buffer, uint32_t instance, uint32_t section);
int32_t ostra_lwm2m_utils_nv_set_host_text(const char *text, uint32_t instance, uint32_t section);

/* Application-data blocks: kind 0 or 1, instance 0 to 9. */
int32_t ostra_lwm2m_utils_get_appdata(uint32_t kind, lwm2m_generic_data *out, uint32_t instance);
int32_t ostra_lwm2m_utils_set_appdata(uint32_t kind, const void *data, uint32_t length, uint32_t instance);
void ostra_lwm2m_utils_set_agent_flag(uint8_t flag);
uint8_t ostra_lwm2m_utils_get_agent_flag(void);
uint8_t ostra_lwm2m_utils_is_bool(uint32_t value);

/* Firmware update through the agent's FOTA handle: 1 when started or
 * passed (the FOTA API's own result), 0 without a handle. */
uint32_t ostra_lwm2m_utils_fota_package_download(uint32_t agent, uint8_t protocol, void *request);
uint32_t ostra_lwm2m_utils_fota_package_check_setup(uint32_t agent);
uint32_t ostra_lwm2m_utils_fota_start(void);
/* Marker files: kind 0 the module maker's server, 1 a carrier's, 2 both. */
int32_t ostra_lwm2m_utils_fota_success_check(uint8_t *flag, uint32_t kind);
int32_t ostra_lwm2m_utils_fota_success_remove(uint32_t kind);

/* The real-time clock (seconds). */
int32_t ostra_lwm2m_utils_rtc_init(void);
int32_t ostra_lwm2m_utils_rtc_deinit(void);
int32_t ostra_lwm2m_utils_rtc_get_timeval(uint32_t *seconds);

/* The radio-disable period a server orders (minutes; 0 switches the radio
 * on again). The check answers 1 when the period just ended, 2 while it
 * runs, 3 before its start, 4 when none is active. */
int32_t ostra_lwm2m_utils_set_disable_radio_period(uint32_t agent, uint16_t minutes);
int32_t ostra_lwm2m_utils_get_disable_radio_period(uint16_t *minutes);
int32_t ostra_lwm2m_utils_set_disable_radio_deadline(uint16_t minutes);
int32_t ostra_lwm2m_utils_check_disable_radio_state(uint32_t agent);
int32_t ostra_lwm2m_utils_disable_radio_timer_start(uint32_t agent);
void ostra_lwm2m_utils_disable_radio_timer_cbk(nimb_hw_timer_t timer, uint32_t context);
/* How the radio is switched (mode 1 off, 0 on): the agent's system
 * service by default; tests set their own. */
typedef int32_t (*lwm2m_operating_mode_fn)(uint32_t agent, uint8_t mode, uint8_t persistent);
void ostra_lwm2m_utils_operating_mode_set(lwm2m_operating_mode_fn fn);

/* Clean-up of an agent's state. */
int32_t ostra_lwm2m_utils_remove_state_dirs(const char *directory);
int32_t ostra_lwm2m_utils_is_msisdn_changed(const char *agent, uint32_t retry, uint8_t *changed);
int32_t ostra_lwm2m_utils_factory_reset(uint32_t under_lwm2m, const char *agent, uint32_t scope, uint32_t keep_status);
int32_t ostra_lwm2m_utils_check_factory_reset(uint32_t under_lwm2m, const char *agent);

/* Debug URC lines ("LWM2M-<agent>:..."). */
int32_t ostra_lwm2m_utils_debug_urc_server(const char *text, uint32_t short_server_id, const char *uri);
int32_t ostra_lwm2m_utils_debug_urc_text(uint32_t agent, const char *text);
/* The line the two calls above build, for their tests. */
int32_t ostra_lwm2m_utils_debug_urc_line(char *out, uint32_t size, const char *agent, const char *text,
                                         int32_t short_server_id, const char *uri);

/* The GNSS position service (slot 17) and its last location record: the
 * nimb GNSS report (144 bytes: latitude, longitude, altitude and
 * uncertainty each as a valid byte and a double at 0, 16, 32, 48; the
 * velocity's valid byte at 64, its type at 72, horizontal speed at 80,
 * bearing at 88; the timestamp's valid byte at 96, milliseconds at 104;
 * the speed's valid byte at 112, the speed at 120) and the two velocity
 * components with the speed computed from them. */
#define LWM2M_GNSS_REPORT_BYTES 144u
typedef struct lwm2m_gnss_position {
  uint8_t Report[LWM2M_GNSS_REPORT_BYTES];
  double VelocityEast;
  double VelocityNorth;
  double Speed;
  uint8_t Valid;
} lwm2m_gnss_position;
int32_t ostra_lwm2m_utils_gnss_start(void);
int32_t ostra_lwm2m_utils_gnss_stop(void);
int32_t ostra_lwm2m_utils_gnss_get_data(lwm2m_gnss_position **out);
int32_t ostra_lwm2m_utils_gnss_copy(lwm2m_gnss_position *out);
void ostra_lwm2m_utils_gnss_reset_state(void);
/* Tests: a report as the GNSS service delivers it. */
void ostra_lwm2m_utils_gnss_set_report(const void *report);

/* Tests: the blocks, flag and radio state dropped. */
void ostra_lwm2m_utils_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
