/* The device-information API: one call reads a numbered item of device,
 * SIM, network, battery and time information into a 144-byte record, one
 * writes the few writable items, one resets the device, and a handle's
 * callback hears of changes of the notifiable items. At most five client
 * handles; the first opens the modem clients, the last release closes
 * them. Results: 0, -1 the source failed, -2 invalid argument or
 * unsupported item, -3 no memory, -4 no free client slot, -7 unknown
 * handle, -13 not initialised. */
#ifndef ZUBO_DEVICE_INFO_H
#define ZUBO_DEVICE_INFO_H

#include <stdint.h>

#include "time_jul.h"
#include "zubo_device_info_kcall.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Items. */
enum {
  DEVICE_INFO_BUILD_ID = 0,
  DEVICE_INFO_IMEI = 1,
  DEVICE_INFO_IMSI = 2,
  DEVICE_INFO_OS_VERSION = 3,
  DEVICE_INFO_MANUFACTURER = 4,
  DEVICE_INFO_MODEL = 5,
  DEVICE_INFO_BATTERY_STATUS = 6,
  DEVICE_INFO_BATTERY_LEVEL = 7,
  DEVICE_INFO_TIME_ZONE = 8,
  DEVICE_INFO_ICCID = 9,
  DEVICE_INFO_4G_SIG_STRENGTH = 10,
  DEVICE_INFO_BASE_STATION_ID = 11,
  DEVICE_INFO_MCC = 12,
  DEVICE_INFO_MNC = 13,
  DEVICE_INFO_SERVICE_STATE = 14,
  DEVICE_INFO_MDN = 15,
  DEVICE_INFO_TAC = 16,
  DEVICE_INFO_CELL_ID = 17,
  DEVICE_INFO_RCCS = 18,
  DEVICE_INFO_EMMS = 19,
  DEVICE_INFO_SERVING_PCI = 21,
  DEVICE_INFO_SERVING_RSRQ = 22,
  DEVICE_INFO_SERVING_EARFCN = 23,
  DEVICE_INFO_NETWORK_IND = 29,
  DEVICE_INFO_ROAMING = 30,
  DEVICE_INFO_LAST_POWER_ON = 31,
  DEVICE_INFO_CHIPID_STRING = 32,
  DEVICE_INFO_APN_PROFILE_ID = 33,
  DEVICE_INFO_SIM_STATE = 34,
  DEVICE_INFO_NETWORK_BEARER = 35,
  DEVICE_INFO_CIOT_LTE_MODE_PREF = 40,
  DEVICE_INFO_LTE_M1_BAND_PREF = 41,
  DEVICE_INFO_LTE_NB1_BAND_PREF = 42,
  DEVICE_INFO_MODE_PREF = 43,
  DEVICE_INFO_RAT_ACQ_ORDER = 44,
  DEVICE_INFO_PSM_TIMER = 47,
  DEVICE_INFO_ACTIVE_TIMER = 48,
  DEVICE_INFO_LTE_OP_MODE = 49,
  DEVICE_INFO_LAC = 50
};

/* A handle's change callback: (handle, record). */
/* The network access service's object (the messages the device
 * information reads) for exactly IDL 1.244 and library version 6, else null. */
const struct nexo_idl_service_object *nas_service_object_v01(uint32_t major, uint32_t minor, uint32_t library);

typedef void (*zubo_Device_Info_Cb)(zubo_Device_Info_Hndl handle, const device_info_rec *record);

int zubo_Device_Info_Init(zubo_Device_Info_Hndl *handle);
int zubo_Device_Info_Get2(zubo_Device_Info_Hndl handle, uint8_t item, device_info_rec *record);
int zubo_Device_Info_Release(zubo_Device_Info_Hndl handle);
int zubo_Device_Info_Set_Callback(zubo_Device_Info_Hndl handle, uint8_t item, zubo_Device_Info_Cb callback);
int zubo_Device_Info_Reset(zubo_Device_Info_Hndl handle);
int zubo_Device_Info_Set(zubo_Device_Info_Hndl handle, uint8_t item, const device_info_rec *record);

/* The last power-on time as the item gives it ("M-D-Y h:m:s"): now less
 * up seconds, with borrows across seconds, minutes, hours and days; the
 * text's length. */
uint32_t device_info_power_on_text(const time_julian_type *now, uint32_t up, char *out, uint32_t size);

/* 1 for the items whose changes are told. */
int device_info_notifiable(uint8_t item);

/* Kernel clients (the LwM2M application service). */
typedef void (*device_info_kernel_cb)(const device_info_rec *record);
int device_info_register_ind(uint8_t item, device_info_kernel_cb callback);
void device_info_notify_clients(const device_info_rec *record);
void device_info_dispatch_ind(uint8_t value);
void device_info_notify_app_clients(uint8_t value);
void device_info_notify_app_clients_ext(const device_info_rec *record);

/* Where a handle's number comes from (the secure world's generator by
 * default; tests put their own). */
void device_info_set_random(uint32_t (*random_u32)(void));
/* Forgets every handle and kernel callback (a fresh boot in tests). */
void device_info_reset_state(void);

int32_t zubo_device_info_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                                  uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                                  uint32_t w9);
/* The start-up initialiser "register_zubo_device_info_txm2". */
void register_zubo_device_info_txm2(void);
/* A stopped module's handles are released. */
void zubo_device_info_module_stopped(const void *module);

#ifdef __cplusplus
}
#endif

#endif
