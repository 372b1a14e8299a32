/* The power-saving-mode (PSM) daemon and its client library: clients vote
 * for how long the module may stay off, the daemon agrees the entry with
 * the modem, keeps its files under "/ril/psm", arms the RTC alarm and
 * powers the chip off. Records shared with loaded applications are laid
 * out as the applications see them. */
#ifndef PSM_H
#define PSM_H

#include <stdint.h>

#include "pm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PSM_MAX_CLIENTS 20

/* Statuses the daemon sends its clients, and the reasons of a reject. */
enum {
  PSM_STATUS_NONE = 0,
  PSM_STATUS_REJECT = 1,
  PSM_STATUS_READY = 2,
  PSM_STATUS_NOT_READY = 3,
  PSM_STATUS_COMPLETE = 4,
  PSM_STATUS_DISCONNECTED = 5,
  PSM_STATUS_MODEM_LOADED = 6,
  PSM_STATUS_MODEM_NOT_LOADED = 7,
  PSM_STATUS_NW_OOS = 8,
  PSM_STATUS_NW_LIMITED_SERVICE = 9,
  PSM_STATUS_HEALTH_CHECK = 10,
  PSM_STATUS_FEATURE_ENABLED = 11,
  PSM_STATUS_FEATURE_DISABLED = 12,
};
enum {
  PSM_REJECT_REASON_NONE = 0,
  PSM_REJECT_REASON_NOT_ENABLED = 1,
  PSM_REJECT_REASON_MODEM_NOT_READY = 2,
  PSM_REJECT_REASON_DURATION_TOO_SHORT = 3,
  PSM_REJECT_REASON_INCORRECT_USAGE = 4,
};

/* Result codes of the client API. */
enum {
  PSM_ERR_NONE = 0,
  PSM_ERR_FAIL = 1,
  PSM_ERR_GENERIC_FAILURE = 2,
  PSM_ERR_APP_NOT_REGISTERED = 3,
  PSM_ERR_WRONG_ARGUMENTS = 4,
  PSM_ERR_IPC_FAILURE = 5,
  PSM_ERR_INVALID_ACTIVE_TIME = 6,
  PSM_ERR_INVALID_INTERVAL = 7,
};

typedef struct {
  int32_t client_id;
  int32_t status;
  int32_t reason;
} psm_status_msg;

typedef struct {
  uint8_t in_seconds; /* 0: julian holds a calendar time */
  uint8_t pad;
  pm_rtc_julian julian;
  uint32_t seconds;
} psm_time_record;

typedef struct {
  int32_t active_time;
  uint8_t wakeup_type;
  uint8_t pad[3];
  psm_time_record psm_time;
} psm_info;

typedef struct {
  int32_t active_time;
  psm_time_record start_time;
  psm_time_record end_time;
  uint8_t wakeup_type;
  uint8_t pad[3];
} psm_info_with_range;

typedef struct {
  psm_time_record start_time;
  psm_time_record end_time;
  uint8_t wakeup_type;
  uint8_t pad[3];
} psm_interval;

typedef struct {
  int32_t count;
  psm_interval *intervals;
} psm_interval_group;

#ifdef __cplusplus
static_assert(sizeof(psm_time_record) == 20 && sizeof(psm_info) == 28 && sizeof(psm_info_with_range) == 48 &&
              sizeof(psm_interval) == 44 && sizeof(psm_interval_group) == 8);
#endif

/* A firmware client's status call-back. */
typedef void (*psm_client_cb_type)(psm_status_msg *status);

int psm_client_register(int32_t *client_id, psm_client_cb_type callback);
/* callback: a firmware function, or for a loaded application the handle of
 * its module call-back object; status_buffer: 12 bytes in the client's
 * memory, required for an application. */
int psm_client_register_with_msg(int32_t *client_id, void *callback, psm_status_msg *status_buffer);
int psm_client_unregister(int32_t client_id);
int psm_client_enter_power_save(int32_t client_id, psm_info *info);
int psm_client_enter_psm_with_range(int32_t client_id, psm_info_with_range *info);
int psm_cancel_power_save(int32_t client_id);
int psm_client_enter_backoff(int32_t client_id);
int psm_client_load_modem(int32_t client_id);
int psm_client_health_check_ack(int32_t client_id);
int psm_client_optimal_interval(int32_t client_id, psm_interval_group *group, psm_interval *result);
/* 0 for an active time the modem's timer encoding can carry, else -1. */
int psm_client_is_active_time_compliant(uint32_t seconds);

/* Start-up (group 1): the tasks "psmd", "psm_event_task" and "psm_client_cb". */
void psmd_task_entry(uint32_t argument);
void psm_event_task_entry(uint32_t argument);
void psm_client_callback_entry(uint32_t argument);
/* Start-up (group 7): the test applications, idle without their marker
 * files in "/ril/psm". */
void psm_test_task_entry(uint32_t argument);
void psm_data_test_task_entry(uint32_t argument);

/* The module-call handler of ids 0x1041A to 0x1042D. */
#define ZUBO_PSM_ID_BASE 0x1041Au
#define ZUBO_PSM_ID_COUNT 20u
#define ZUBO_PSM_REGISTER 0x1041Bu
#define ZUBO_PSM_UNREGISTER 0x1041Cu
#define ZUBO_PSM_ENTER_POWER_SAVE 0x1041Du
#define ZUBO_PSM_ENTER_BACKOFF 0x1041Eu
#define ZUBO_PSM_CANCEL_POWER_SAVE 0x1041Fu
#define ZUBO_PSM_LOAD_MODEM 0x10420u
#define ZUBO_PSM_HEALTH_CHECK_ACK 0x10421u
#define ZUBO_PSM_OPTIMAL_INTERVAL 0x10422u
#define ZUBO_PSM_ENTER_PSM_WITH_RANGE 0x10423u
#define ZUBO_PSM_CALLBACK_TYPE 108u
int32_t zubo_psm_map_result(int code);
int32_t zubo_PSM_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3,
                         uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9);

/* Forwarders for firmware tasks: the client API with the mapped result. */
int32_t zubo_PSM_Client_Register(int32_t *client_id, void *callback, psm_status_msg *status_buffer);
int32_t zubo_PSM_Client_Unregister(int32_t client_id);
int32_t zubo_PSM_Client_Enter_Power_Save(int32_t client_id, psm_info *info);
int32_t zubo_PSM_Client_Enter_Backoff(int32_t client_id);
int32_t zubo_PSM_Client_Cancel_Power_Save(int32_t client_id);
int32_t zubo_PSM_Client_Load_Modem(int32_t client_id);
int32_t zubo_PSM_Client_Health_Check_Ack(int32_t client_id);
int32_t zubo_PSM_Client_Optimal_Interval(int32_t client_id, psm_interval_group *group, psm_interval *result);
int32_t zubo_PSM_Client_Enter_Psm_With_Range(int32_t client_id, psm_info_with_range *info);

/* The module manager's stop of an application: its clients are unregistered. */
void psm_client_module_stopped(const void *module);

/* A fresh boot for tests. */
void psm_reset_state(void);

#ifdef __cplusplus
}
#endif

#endif
