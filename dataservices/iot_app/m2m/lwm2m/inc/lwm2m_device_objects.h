/* The client's device (3), firmware update (5) and software management (9)
 * objects. The device object serves the module's identity texts, memory,
 * battery, error codes and time and raises the client thread's reboot and
 * factory-reset signals; the other two keep their state machines and hand
 * every package, URI and trigger to the applications that observe them,
 * which report progress back through the objects' set value callbacks. */
#ifndef LWM2M_DEVICE_OBJECTS_H
#define LWM2M_DEVICE_OBJECTS_H

#include <stdint.h>

#include "lwm2m_core.h"
#include "timer.h"
#include "zubo_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the client thread's signal the device object raises. */
#ifndef LWM2M_SIG_BATTERY_READ
#define LWM2M_SIG_BATTERY_READ 0x100000u
#endif
#ifndef LWM2M_SIG_REBOOT
#define LWM2M_SIG_REBOOT 0x200000u
#endif

#define LWM2M_GPS_TO_UNIX_OFFSET 315964800u

#define DEVICE_OBJ_FILE "/datatx/lwm2m/device_obj_pr"
#define DEVICE_OBJ_DELETE_FILE "/datatx/lwm2m/device_obj_delete_pr"
#define FIRMWARE_OBJ_FILE "/datatx/lwm2m/firmware_obj_pr"
#define FIRMWARE_OBJ_DELETE_FILE "/datatx/lwm2m/firmware_obj_delete_pr"
#define SOFTWARE_MGNT_OBJ_FILE "/datatx/lwm2m/software_mgnt_obj_pr"
#define SOFTWARE_MGNT_RECORD_SIZE 1284u

/* ---- device (3) ---- */

typedef struct device_ext_info {
  struct device_ext_info *next;
  uint32_t link; /* object id in the high half, instance id in the low half */
} device_ext_info;

/* The texts, in the order of their application-set flags. */
enum {
  DEVICE_TXT_SERIAL = 0,
  DEVICE_TXT_HW_VERSION,
  DEVICE_TXT_SW_VERSION,
  DEVICE_TXT_FW_VERSION,
  DEVICE_TXT_MANUFACTURER,
  DEVICE_TXT_DEVICE_TYPE,
  DEVICE_TXT_MODEL,
  DEVICE_TXT_COUNT
};

typedef struct device_instance {
  struct device_instance *next;
  uint16_t instanceId;
  uint64_t memFree; /* kilobytes */
  uint64_t memTotal;
  int64_t errorCode;
  int64_t currentTime;
  uint8_t batteryLevel;
  uint8_t batteryStatus; /* 0 normal, 4 low, 5 not installed */
  char *text[DEVICE_TXT_COUNT]; /* owned unless the one-space placeholder */
  device_ext_info *extDevInfo;
  uint8_t appSet[DEVICE_TXT_COUNT];
  char utcOffset[7];
  char timezone[25];
} device_instance;

/* What the object reads of the modem, the battery and the clock; the
 * defaults are the IoT application's modem clients, the battery driver and
 * the system heap. Tests put their own in. */
typedef struct {
  char *(*text[DEVICE_TXT_COUNT])(void); /* new heap texts, null when unknown */
  int (*battery_level)(uint8_t *out);    /* 0, BATT_ERR_NOT_AVAILABLE or another error */
  int (*signal_strength)(const char *key);
  int (*network_time)(uint8_t *daylightSaving); /* offset in minutes */
  void (*heap_stats)(uint32_t *freeBytes, uint32_t *totalBytes);
  void (*set_time)(uint32_t secondsSince1980);
} lwm2m_device_sources_t;
extern lwm2m_device_sources_t lwm2m_device_sources;
void lwm2m_device_sources_defaults(void);

/* The low-battery level in percent (the client configuration's
 * battery_level_threshold, 20 unless configured). */
extern uint8_t lwm2m_battery_level_threshold;
/* Error-code thresholds (settings). */
extern uint32_t lwm2m_low_memory_threshold; /* bytes, 0: never */
extern int32_t lwm2m_low_signal_threshold;  /* dBm */

lwm2m_object_t *object_device_new(void);
void free_object_device(lwm2m_object_t *object);
uint8_t device_change(lwm2m_data_t *value, lwm2m_object_t *object);
/* The application's set value: one instance with one resource record. */
int device_app_set(lwm2m_object_info_v2 *data, lwm2m_object_t *object);
/* The application's get value: selector flags in the low byte (2 instance,
 * 4 resource); 0 or -1. */
int device_app_get(uint32_t unused, uint32_t selector, uint16_t instanceId, uint16_t resourceId,
                   lwm2m_object_info_v2 *out, lwm2m_object_t *object);
void device_ext_info_remove(uint16_t objectId, uint16_t instanceId);
void device_observe_cancelled(const lwm2m_uri_t *uri);
void device_update_utc_offset(device_instance *instance);
void device_update_timezone(device_instance *instance, uint8_t daylightSaving);
int device_store_persistence(device_instance *instance);
int device_load_persistence(device_instance *instance);
/* The refresh timers' work (also what their callbacks do). */
void device_battery_timer_cb(timer_cb_data_type data);
void device_time_timer_cb(timer_cb_data_type data);
void device_memory_timer_cb(timer_cb_data_type data);

/* ---- firmware update (5) ---- */

typedef struct firmware_protocol {
  struct firmware_protocol *next;
  uint16_t resInstId;
  uint16_t protocol; /* 0 CoAP, 1 CoAPS, 2 HTTP 1.1, 3 HTTPS 1.1 */
} firmware_protocol;

typedef struct firmware_instance {
  uint16_t instanceId;
  char packageUri[128];
  uint8_t state;  /* 0 idle, 1 downloading, 2 downloaded, 3 updating */
  uint8_t result; /* 0 to 9 */
  char packageName[128];
  char packageVersion[128];
  firmware_protocol *protocols;
  uint8_t deliveryMethod; /* 0 pull, 1 push, 2 both */
} firmware_instance;

extern firmware_instance *lwm2m_firmware_instance; /* the one in use */
extern uint8_t lwm2m_fw_package_complete;

lwm2m_object_t *object_firmware_new(void);
void free_object_firmware(lwm2m_object_t *object);
uint8_t firmware_change(lwm2m_data_t *value, lwm2m_object_t *object);
int firmware_app_set(lwm2m_object_info_v2 *data, lwm2m_object_t *object);
int firmware_app_get(uint32_t selector, uint16_t instanceId, lwm2m_object_info_v2 *out, lwm2m_object_t *object);
void firmware_protocol_set(firmware_instance *instance, uint16_t protocol, int on);
int firmware_store_persistence(firmware_instance *instance);
int firmware_load_persistence(firmware_instance *instance);

/* ---- software management (9) ---- */

typedef struct software_mgnt_instance {
  struct software_mgnt_instance *next;
  uint16_t instanceId;
  char packageName[255];
  char packageVersion[255];
  char packageUri[256];
  int8_t updateState; /* 0 initial, 1 downloading, 2 downloaded, 3 delivered, 4 installed */
  int16_t updateResult;
  uint8_t activationState;
  char userName[255];
  char password[255];
  char statusReason[255];
} software_mgnt_instance;

extern uint8_t lwm2m_sw_uri_download_pending;
extern uint8_t lwm2m_sw_last_block_received;

lwm2m_object_t *softwaremgnt_object_new(void);
void free_object_softwaremgnt(lwm2m_object_t *object);
int softwaremgnt_app_set(lwm2m_object_info_v2 *data, lwm2m_object_t *object);
int softwaremgnt_app_get(uint32_t selector, uint16_t instanceId, lwm2m_object_info_v2 *out, lwm2m_object_t *object);
int store_software_mgnt_persistent_info(software_mgnt_instance *instance, uint8_t valid);
int load_software_mgnt_persistent_info(lwm2m_object_t *object);

/* Fills the core's package-complete slot and the device object's
 * end-of-observation hook. */
void lwm2m_device_objects_install(void);

#ifdef __cplusplus
}
#endif

#endif
