/* The client's connectivity objects: connectivity monitoring (4), its
 * values fetched from the modem at each read and its carrier APN names kept
 * in "/datatx/lwm2m/conn_mon_obj_pr"; connectivity statistics (7), the
 * data calls' byte and packet counters between a Start and a Stop; and
 * cellular network connectivity (10), the SMS centre, the power-saving
 * timers, eDRX and the radio-off period, kept in
 * "/datatx/lwm2m/cell_nw_conn_obj_pr". Callbacks run on the thread that
 * drives the core. */
#ifndef LWM2M_CONNECTIVITY_OBJECTS_H
#define LWM2M_CONNECTIVITY_OBJECTS_H

#include <stdint.h>

#include "lwm2m_core.h"
#include "timer.h"
#include "zubo_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONN_M_FILE "/datatx/lwm2m/conn_mon_obj_pr"
#define CONN_M_DELETE_FILE "/datatx/lwm2m/conn_mon_obj_obj_delete_pr"
#define CONN_S_DELETE_FILE "/datatx/lwm2m/conn_stat_obj_delete_pr"
#define CELL_NW_FILE "/datatx/lwm2m/cell_nw_conn_obj_pr"

#define CONN_M_SLOT_SIZE 150u
#define CONN_M_FILE_SIZE 600u
#define CELL_NW_RECORD_SIZE 44u

/* Client signal bits these objects raise. */
#define LWM2M_SIG_DETACH 0x2u
#define LWM2M_SIG_CLASS6_APN 0x40000u
#define LWM2M_SIG_CLASS3_APN 0x80000u
#define LWM2M_SIG_CLASS7_APN 0x8000000u
#define LWM2M_SIG_ATTACH 0x40000000u

/* The text lists of object 4 (entries of an id and up to 63 characters). */
typedef resinst_string_t lwm2m_string_list;

typedef struct {
  lwm2m_string_list *ipList;
  lwm2m_string_list *routerList;
  int64_t cellId;
  int32_t signalStrength;
  int32_t linkQuality;
  int32_t smcc;
  int32_t smnc;
  uint16_t bearer;
  uint8_t availableCount;
  uint16_t available[3];
  lwm2m_string_list *classApnList; /* id 0 class 2, 1 class 3, 2 class 6, 3 class 7 */
  lwm2m_string_list *apnList;
} conn_mon_instance;

typedef struct {
  uint16_t instanceId;
  uint64_t baseTxBytes;
  int64_t txData;
  uint64_t baseRxBytes;
  int64_t rxData;
  int64_t avgMessageSize;
  int64_t baseMessageCount;
  int64_t messageCount;
  uint32_t collectionPeriod;
  uint8_t collecting;
} conn_stat_instance;

typedef struct cell_nw_link {
  struct cell_nw_link *next;
  uint16_t id;
  uint32_t link;
} cell_nw_link;

typedef struct cell_nw_instance {
  struct cell_nw_instance *next;
  uint16_t instanceId;
  char smsc[22];
  uint32_t disableRadioPeriod; /* minutes */
  uint32_t vendorExtensions;
  uint32_t psmTimer;
  uint32_t activeTimer;
  uint32_t splmnRate;
  uint8_t edrx;
  cell_nw_link *profileLinks;
  timer_type detachTimer;
  uint8_t detachTimerDefined;
} cell_nw_instance;

/* The client's run flag "carrier" (CARRIER_TYPE not 0); the client thread
 * sets it from its configuration before the objects are built. */
extern uint8_t conn_m_carrier;
/* The class-3, class-6 and class-7 APN names a server wrote, for the data
 * calls; each is written whole before its signal bit is raised. */
extern char conn_m_class_apn_name[3][150];

/* Connectivity monitoring (4). */
lwm2m_object_t *object_conn_m_new(void);
void free_object_conn_m(lwm2m_object_t *object);
uint8_t prv_conn_m_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                        uint16_t resInstId, lwm2m_server_t *server);
uint8_t conn_m_change(const lwm2m_data_t *value, lwm2m_object_t *object);
int conn_m_store_apn(const conn_mon_instance *instance);
int conn_m_restore_apn(lwm2m_context_t *ctx);
int conn_m_load_apn_list(lwm2m_context_t *ctx);
int conn_m_update_apn_list(lwm2m_context_t *ctx);
int conn_m_update_bearer(lwm2m_context_t *ctx);

/* Connectivity statistics (7). */
lwm2m_object_t *object_conn_s_new(void);
void free_object_conn_s(lwm2m_object_t *object);
uint8_t conn_s_change(const lwm2m_data_t *value, lwm2m_object_t *object);
/* Set by Stop and by the end of the collection period, cleared by Start. */
extern volatile uint8_t conn_s_collection_stopped;

/* The SMS client's service centre address (its get gives a heap text the
 * caller frees, or null; its set 0 when the modem took it). The client
 * thread fills the slots at start; a null slot fails: the read answers
 * 5.00, the write 4.00. */
typedef struct {
  char *(*get_smsc)(void);
  int (*set_smsc)(const char *address);
} cell_nw_sms_client;
extern cell_nw_sms_client cell_nw_sms;

/* Cellular network connectivity (10). */
lwm2m_object_t *object_cell_nw_conn_new(void);
void free_object_cell_nw_conn(lwm2m_object_t *object);
int cell_nw_load(lwm2m_object_t *object);
int cell_nw_store(const cell_nw_instance *instance, uint8_t present);
uint8_t cell_nw_change(const lwm2m_data_t *value, lwm2m_object_t *object);
int cell_nw_get_splmn_rate(uint32_t handle, uint32_t *out);
/* An application's set of one resource (an object record with one instance
 * and one resource): 1 when it was applied, else 0. */
uint8_t cell_nw_app_set(const lwm2m_object_info *data, lwm2m_object_t *object);
/* The application's get value, the object record's slot: selector flags in
 * the low byte (2 instance, 4 resource), the instance id in the low half of
 * ids and the resource id in its high half; 0 or -1. */
int cell_nw_app_get(uint32_t unused, uint32_t selector, uint32_t ids, lwm2m_object_info_v2 *out, lwm2m_object_t *object);
/* The detach on signal 0x2: arms the instance's timer for its disable
 * radio period, whose expiry raises 0x40000000. Yields the period in
 * minutes, or -1 without an instance. */
int cell_nw_start_detach_timer(lwm2m_object_t *object);

#ifdef __cplusplus
}
#endif

#endif
