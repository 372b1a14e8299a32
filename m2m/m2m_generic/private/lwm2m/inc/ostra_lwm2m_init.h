/* The agent's task registry and common record: whatever belongs to one
 * agent lives in its task's slot, found by the calling task's handle (0 =
 * the calling task); whatever all agents share lives in four blocks of the
 * common record, each behind its own mutex. Results are 0 for success and
 * -1 for failure unless an operation says otherwise. */
#ifndef OSTRA_LWM2M_INIT_H
#define OSTRA_LWM2M_INIT_H

#include <stdint.h>

#include "nimb_os.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_TASK_SLOTS 10u
/* Equal to LWM2M_TASK_SLOTS, so it lies one past the last valid slot: indexes run 0 to 9, and
   using 10 unchecked would read beyond a ten-slot table. */
#define LWM2M_TASK_INDEX_NONE 10u /* getTaskIndex: no slot */
/* The same number as LWM2M_TASK_INDEX_NONE but a different meaning: this one is a task handle. It
   can't be 0, because 0 as a task argument already stands for the calling task. */
#define LWM2M_TASK_HANDLE_NONE 10u /* getCurrentTaskHandle: no nimb task */
#define LWM2M_AGENT_IDS 6u
#define LWM2M_AGENT_NONE 7u
/* Sizes both the handles and the handle_data arrays of a task. The highest slot, LWM2M_HND_ATP, is
   18, so a new slot in the enum below needs this raised with it. */
#define LWM2M_HANDLE_SLOTS 19u
#define LWM2M_DIR_PATH_SIZE 80u
#define LWM2M_PDP_CIDS 6u
/* Has to match the network data enum, whose last index, LWM2M_NET_BER, is 10. */
#define LWM2M_NET_DATA 11u
#define LWM2M_EDRX_RATS 12u
#define LWM2M_SCA_SIZE 22u
#define LWM2M_ACTIONS 5u

/* Handle slots of a task (the same index selects the handle-data word). */
enum lwm2m_handle_slot {
  LWM2M_HND_INFO = 0, LWM2M_HND_NET = 1, LWM2M_HND_NET_EV = 2, LWM2M_HND_NV = 3, LWM2M_HND_NV_EV = 4,
  LWM2M_HND_PDP = 5, LWM2M_HND_SMS_PUSH = 6, LWM2M_HND_TASK_EV = 7, LWM2M_HND_ATI = 8, LWM2M_HND_FOTA = 9,
  LWM2M_HND_SMS = 10, LWM2M_HND_SMS_EV = 11, LWM2M_HND_SYS = 12, LWM2M_HND_SYS_EV = 13, LWM2M_HND_XML = 14,
  LWM2M_HND_PSM = 15, LWM2M_HND_PSM_EV = 16, LWM2M_HND_GNSS = 17, LWM2M_HND_ATP = 18
};

/* Network data indices of the common record. */
enum lwm2m_net_data {
  /* The values count up from 0 without gaps and index net_data directly, for example LWM2M_NET_RAT
     is 6, so their order is part of the interface. */
  LWM2M_NET_SIGNAL = 0, LWM2M_NET_RSRQ, LWM2M_NET_CELL_ID, LWM2M_NET_MNC, LWM2M_NET_MCC, LWM2M_NET_LAC,
  LWM2M_NET_RAT, LWM2M_NET_REG_STATUS, LWM2M_NET_SRXLEV, LWM2M_NET_SINR, LWM2M_NET_BER
};

/* The four common blocks. */
enum lwm2m_common_block { LWM2M_BLOCK_NET = 0, LWM2M_BLOCK_SMS, LWM2M_BLOCK_SYS, LWM2M_BLOCK_PSM, LWM2M_BLOCKS };

/* A terminate or init function of an object; what it is called with is
 * the management data's (object removal, dynamic objects). */
typedef int32_t (*lwm2m_object_fn)(uint16_t object_id);
/* Takes no argument and returns nothing: the callback is not told which task it runs for, and it
   cannot report a failure. */
typedef void (*lwm2m_destroy_cb)(void);

/* A node of a singly linked list. A task keeps two such lists, one for terminate and one for init
   functions, and the object id tells the nodes apart. */
typedef struct lwm2m_fn_entry {
  lwm2m_object_fn fn;
  uint16_t object_id;
  struct lwm2m_fn_entry *next;
} lwm2m_fn_entry;

/* Declared without its body so that this header need not include the configuration header. Code
   that looks inside the record must include ostra_lwm2m_appconfig.h. */
struct lwm2m_client_record;

/* One agent's slot in the registry. Several members work in pairs under one index or as one fact:
   handles with handle_data, nv_value with nv_length, an action with its time, and pdp_activated
   with pdp_activated_time. Change both halves together. */
typedef struct lwm2m_task_details {
  uint32_t task_handle;
  uint8_t agent_id;
  uint8_t customization_id;
  uint32_t handles[LWM2M_HANDLE_SLOTS];
  char *nv_value;
  uint32_t nv_length;
  int32_t nv_status;
  uint32_t handle_data[LWM2M_HANDLE_SLOTS];
  uint8_t current_action;
  uint8_t required_action;
  uint64_t required_action_time;
  uint64_t current_action_time;
  struct lwm2m_client_record *client;
  void *state_machine;
  lwm2m_fn_entry *terminate_fns;
  lwm2m_fn_entry *init_fns;
  lwm2m_destroy_cb destroy_cb;
  /* As a C string the path has room for 79 characters and its terminator. */
  char dir_path[LWM2M_DIR_PATH_SIZE];
  int32_t context;
  uint32_t context_notify;
  uint32_t apn_updates;
  uint32_t polling_cycle;
  uint8_t delta_info;
  uint8_t pdp_activated[LWM2M_PDP_CIDS];
  uint64_t pdp_activated_time[LWM2M_PDP_CIDS];
} lwm2m_task_details;

/* Every block has its own last_result beside its mutex, so the outcome of an SMS request does not
   overwrite that of a network request. */
typedef struct lwm2m_common_block_head {
  nimb_os_mtx_t mtx;
  int32_t last_result;
} lwm2m_common_block_head;

/* One copy serves all agents, so a value stored on behalf of one task is what the others read
   next. */
typedef struct lwm2m_common_details {
  lwm2m_common_block_head block[LWM2M_BLOCKS];
  int32_t net_data[LWM2M_NET_DATA];
  /* Indexed by access technology together with edrx_mode: entry n of both describes the same one,
     with n from 0 to 11. */
  uint8_t edrx_value[LWM2M_EDRX_RATS];
  uint8_t edrx_mode[LWM2M_EDRX_RATS];
  char sca[LWM2M_SCA_SIZE];
  uint16_t operating_mode;
  uint8_t psm_enabled;
  uint32_t psm_active_timer;
  uint32_t psm_periodic_timer;
  uint32_t default_customization_id;
  uint8_t urc_enabled;
  uint8_t net_registered;
} lwm2m_common_details;

/* The agent's global mutexes: "myMtxAppConfig" (the registry's, nested
 * locking allowed), "myMtxAgentObjInit" (configuration parsing) and
 * "myMtxConnConfig" (PDP action times). */
nimb_os_mtx_t lwm2m_mtx_app_config(void);
nimb_os_mtx_t lwm2m_mtx_agent_obj_init(void);
nimb_os_mtx_t lwm2m_mtx_conn_config(void);

void initTaskDetails(void);
uint32_t getCurrentTaskHandle(void);
/* Compare the result with LWM2M_TASK_INDEX_NONE before using it as an index. */
uint32_t getTaskIndex(uint32_t task);
lwm2m_task_details *getTaskDetails(uint32_t task);
int32_t resetTaskDetails(uint32_t task);
int32_t TerminateTask(uint32_t task);
uint8_t getTaskIdentifier(uint32_t task);
int32_t setTaskIdentifier(uint32_t task, uint8_t id);
uint8_t getTaskCustomizationID(uint32_t task);
/* Takes a customisation name, while the getter above returns the numeric id.
   getCustomizationIDByName and getCustomizationName are the two directions of that mapping. */
int32_t setTaskCustomizationIDForTask(uint32_t task, const char *name);
int32_t setDefaultCustomizationID(const char *name);
uint8_t getCustomizationIDByName(const char *name);
const char *getCustomizationName(uint32_t id);
const char *getTaskCustomizationName(uint32_t task);
const char *getDefaultCustomizationName(void);
/* Goes by agent id, not by task handle; the two number spaces must not be mixed. */
int32_t isAgentRunning(uint8_t agent_id);
uint32_t countActiveAgents(void);
int32_t signalAllAgentTasks(uint32_t bits);
/* The trace's agent name of the calling task without claiming a slot:
 * null when the task has none. */
const char *lwm2m_trace_agent_name(void);

/* The value itself is returned, so there is no separate channel for an error. */
uint32_t getTaskLwm2mHandle(uint32_t task, uint32_t index);
int32_t setTaskLwm2mHandle(uint32_t task, uint32_t index, uint32_t value);
/* Returns the address of a data word, unlike the handle getter above, which returns the value. */
uint32_t *getTaskLwm2mHandleData(uint32_t task, uint32_t index);
int32_t setTaskLwm2mHandleData(uint32_t task, uint32_t index, uint32_t value);
struct lwm2m_client_record *getTaskClientRecord(uint32_t task, uint32_t *slot);
int32_t setTaskClientRecord(uint32_t task, struct lwm2m_client_record *record);
struct lwm2m_client_record *getActiveAgentClientRecord(uint8_t agent_id);
struct lwm2m_client_record **getActiveAgentClientRecords(uint32_t *count);
/* No task argument here or in the setter: both concern the calling task. Another agent's state
   machine is reached by agent id through getAgentStateMachine. */
void *getTaskStateMachine(void);
int32_t setTaskStateMachine(void *record);
void *getAgentStateMachine(uint8_t agent_id);
int32_t setDestroyCB(uint32_t task, lwm2m_destroy_cb cb);
lwm2m_destroy_cb getTaskDestroyCB(uint32_t task);
int32_t addTerminateFn(uint32_t task, lwm2m_object_fn fn, uint16_t object_id);
int32_t addInitFn(uint32_t task, lwm2m_object_fn fn, uint16_t object_id);
lwm2m_object_fn getInitFn(uint32_t task, uint16_t object_id);
int32_t setTaskLwm2mHandleNVData(uint32_t task, const void *data, uint32_t length);
int32_t getTaskLwm2mHandleNVData(uint32_t task, char *out, uint32_t size);
int32_t setTaskLwm2mNVStatus(uint32_t task, int32_t status);
/* Returns the stored status directly, so a stored -1 looks the same as a failed call. */
int32_t getTaskLwm2mNVStatus(uint32_t task);
int32_t setTaskRequiredAction(uint32_t task, uint8_t action);
int32_t setTaskCurrentAction(uint32_t task, uint8_t action);
uint8_t getTaskRequiredAction(uint32_t task);
uint8_t getTaskCurrentAction(uint32_t task);
uint64_t getTaskCurrentActionTime(uint32_t task);
int32_t getTaskContext(uint32_t task);
int32_t setTaskContext(uint32_t task, int32_t cid);
uint32_t getTaskContextNotify(uint32_t task);
int32_t setTaskContextNotify(uint32_t task, uint32_t flag);
void notifyContextUsers(int32_t cid);
int32_t setTaskApnUpdates(uint32_t task, uint32_t flag);
uint32_t getTaskApnUpdates(uint32_t task);
uint32_t nextTaskPollingCycle(void);
int32_t setTaskDeltaInfo(uint32_t task, uint8_t value);
/* The value goes through the pointer and the result tells success, so a stored 0 stays distinct
   from a failure. */
int32_t getTaskDeltaInfo(uint32_t task, uint8_t *out);
const char *getTaskDirPath(uint32_t task);
int32_t setTaskPdpLwm2mActivated(uint32_t task, uint8_t cid, uint8_t flag, uint64_t time);
/* Flag and time come back from one call, as they are set by one call, and so describe the same
   change of the context. */
int32_t getTaskPdpLwm2mActivated(uint32_t task, uint8_t cid, uint8_t *flag, uint64_t *time);
/* The working directory, written by setTaskDirPath (files and folders). */
int32_t lwm2m_task_dir_store(uint32_t task, const char *path);

/* The task argument does not select a separate copy: network data sits in the common record. The
   value is signed and leaves through the pointer, so a negative reading is not mistaken for -1. */
int32_t getTaskLwm2mNetHandleData(uint32_t task, uint32_t index, int32_t *value);
int32_t setTaskLwm2mNetHandleData(uint32_t task, uint32_t index, int32_t value);
int32_t getTaskLwm2mNetHandleLastResult(uint32_t task, int32_t *value);
int32_t setTaskLwm2mNetHandleLastResult(uint32_t task, int32_t value);
int32_t getTaskLwm2mNetHandleEdrx(uint32_t task, uint32_t rat, uint8_t *value, uint8_t *mode);
int32_t setTaskLwm2mNetHandleEdrx(uint32_t task, uint32_t rat, uint8_t value, uint8_t mode);
/* No size is passed, so the caller's buffer should hold LWM2M_SCA_SIZE bytes, 22 with the
   terminator. */
int32_t getTaskLwm2mSMSHandleSCA(uint32_t task, char *address);
int32_t setTaskLwm2mSMSHandleSCA(uint32_t task, const char *address);
int32_t getTaskLwm2mSMSHandleLastResult(uint32_t task, int32_t *value);
int32_t setTaskLwm2mSMSHandleLastResult(uint32_t task, int32_t value);
int32_t getTaskLwm2mSYSHandleOperatingMode(uint32_t task, uint16_t *mode);
int32_t setTaskLwm2mSYSHandleOperatingMode(uint32_t task, uint16_t mode);
int32_t getTaskLwm2mSYSHandleLastResult(uint32_t task, int32_t *value);
int32_t setTaskLwm2mSYSHandleLastResult(uint32_t task, int32_t value);
/* One accessor for several settings, chosen by param. All travel as 32-bit values, although
   psm_enabled is a single byte in the record. */
int32_t getTaskLwm2mPSMHandleConfParam(uint32_t task, uint32_t param, uint32_t *value);
int32_t setTaskLwm2mPSMHandleConfParam(uint32_t task, uint32_t param, uint32_t value);
int32_t getTaskLwm2mPSMHandleLastResult(uint32_t task, int32_t *value);
int32_t setTaskLwm2mPSMHandleLastResult(uint32_t task, int32_t value);
/* No task argument: the flag is shared by all agents, so switching it for one switches it for the
   rest. */
int32_t setLwm2mUrcEnabled(uint8_t flag);
uint8_t getLwm2mUrcEnabled(void);
int32_t setNetRegisteredStatus(uint8_t status);
uint8_t getNetRegisteredStatus(void);

#ifdef __cplusplus
}
#endif

#endif
