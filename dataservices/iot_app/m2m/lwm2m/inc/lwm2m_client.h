/* The LwM2M client application of the application service: the client
 * thread "LWM2M" (start-up, build, step loop, shutdown and restart), the
 * set of standard objects, the receive task "lwm2m_cmdq_task" with its
 * command queue, the module-call entry's registration and the services
 * that objects, the core and applications call on the running client. */
#ifndef LWM2M_CLIENT_H
#define LWM2M_CLIENT_H

#include <stdint.h>

#include "lwm2m_core.h"
#include "queue.h"
#include "vekt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_AUTOSTART_FILE "/datatx/lwm2m_app_autostart"
#define LWM2M_OBJECT_COUNT 12u
#define LWM2M_CLIENT_STACK 16384u
#define LWM2M_CLIENT_PRIORITY 180u

/* ---- the client thread's signal set ---- */
#define LWM2M_SIG_CALL_GAVE_UP 0x1u
#define LWM2M_SIG_DETACH 0x2u
/* LWM2M_SIG_LOCATION_FETCH 0x4 (lwm2m_core.h) */
#define LWM2M_SIG_V4_PRIMARY_UP 0x10u
#define LWM2M_SIG_V4_PRIMARY_DOWN 0x20u
#define LWM2M_SIG_V4_SECONDARY_UP 0x40u
#define LWM2M_SIG_V4_SECONDARY_DOWN 0x80u
#define LWM2M_SIG_V6_PRIMARY_UP 0x100u
#define LWM2M_SIG_V6_PRIMARY_DOWN 0x200u
#define LWM2M_SIG_V6_SECONDARY_UP 0x400u
#define LWM2M_SIG_V6_SECONDARY_DOWN 0x800u
/* LWM2M_SIG_STEP 0x1000, LWM2M_SIG_PAUSE 0x2000 (lwm2m_core.h) */
#define LWM2M_SIG_TIMER 0x4000u
#define LWM2M_SIG_SMS 0x8000u
#define LWM2M_SIG_ROAMING 0x10000u
#define LWM2M_SIG_OUT_OF_ROAMING 0x20000u
#define LWM2M_SIG_APN_CLASS6 0x40000u
#define LWM2M_SIG_APN_CLASS3 0x80000u
#define LWM2M_SIG_BATTERY 0x100000u
#define LWM2M_SIG_REBOOT 0x200000u
/* LWM2M_SIG_FACTORY_RESET 0x400000 (lwm2m_core.h) */
#define LWM2M_SIG_SERVICE_UP 0x800000u
#define LWM2M_SIG_START 0x1000000u
#define LWM2M_SIG_LOCATION_READ 0x2000000u
/* LWM2M_SIG_LOCATION_PERIODS 0x4000000 (lwm2m_core.h) */
#define LWM2M_SIG_APN_CLASS7 0x8000000u
#define LWM2M_SIG_BEARER_CHANGE 0x10000000u
#define LWM2M_SIG_RESTART 0x20000000u
#define LWM2M_SIG_ATTACH 0x40000000u
/* Every bit but those only the dedicated waits take. */
#define LWM2M_SIG_EVENT_MASK 0x7E7DFFF6u

extern vekt_signal_t lwm2m_client_signals;

/* ---- run flags (each a byte or word written whole) ---- */
typedef struct {
  uint8_t initialised;
  uint8_t carrier;
  uint8_t psmEnabled;
  uint8_t factoryReset;
  uint8_t locationEnabled;
  uint8_t locationAfterLte;
  uint8_t startedByApp;
  uint8_t roamingWait;
  uint8_t sleep;
  uint8_t reboot;
  uint8_t exit;
  uint8_t restartRequest;
  uint8_t autostart;
  uint8_t psmRegistered;
  uint32_t lastActivity;
  uint32_t inactivityLimit;
} lwm2m_client_flags;
extern volatile lwm2m_client_flags lwm2m_run;

/* The configuration keys the thread itself reads; the rest of the client
 * configuration belongs to the configuration file's reader. */
typedef struct {
  uint8_t STARTUP_MODE; /* 1: an application's start request starts the client */
  uint8_t CARRIER_TYPE;
  uint8_t ROAMING_FEAT;
  uint8_t ENABLE_LOCATION_AFTER_LTE;
  uint8_t BATTERY_LEVEL_THRESHOLD; /* percent */
} lwm2m_client_keys;

/* The application-interface block of the client state. */
typedef struct {
  uint8_t ready;
  uint16_t nextHandleId;
  vekt_mutex_t mutex;
  void *apps;
} lwm2m_client_app_block;

typedef struct {
  lwm2m_object_t *securityObject;
  lwm2m_context_t *context;
  lwm2m_client_app_block app;
  lwm2m_client_keys cfg;
} lwm2m_client_state;
extern lwm2m_client_state lwm2m_client;
/* The standard objects, in the order the core is configured with. */
extern lwm2m_object_t *lwm2m_objects[LWM2M_OBJECT_COUNT];

/* What the thread calls of its neighbours: a null slot is a neighbour that
 * is not there. Each returns 0 on success unless said otherwise. */
typedef struct {
  int (*load_config)(void);             /* the client configuration file */
  void (*purge_persistence)(void);      /* the persistence files */
  void (*purge_credentials)(lwm2m_context_t *ctx);
  int (*load_bootstrap)(lwm2m_object_t *objects[LWM2M_OBJECT_COUNT]); /* the bootstrap file into 0, 1, 2, 11 */
  int (*load_carrier_apn)(lwm2m_context_t *ctx);                     /* -1 fails the build */
  int (*service_available)(void);       /* 1 when the network has service */
  int (*roaming)(void);                 /* 1 while the device roams */
  int (*nas_attach)(int attach);        /* system selection 46 attach, 45 detach */
  void (*stop_data_calls)(lwm2m_context_t *ctx);
  void (*update_security_credentials)(lwm2m_object_t *securityObject);
  int (*battery_level)(uint8_t *percent);
  int (*change_value_by_path)(const char *path, const char *value, size_t length);
  void (*handle_location)(uint32_t bits);
  void (*handle_call_events)(lwm2m_context_t *ctx, uint32_t bits);
  void (*handle_apn_change)(lwm2m_context_t *ctx, uint32_t bits); /* the class 3, 6 and 7 APN-name bits */
  void (*handle_sms)(lwm2m_context_t *ctx);
  void (*reset_device)(void);
  int (*uri_from_text)(const char *text, size_t length, lwm2m_uri_t *uri); /* 0 when the text parses */
  void (*start_modem_clients)(void); /* the NEXO clients and the data-call module */
  void (*register_device_info)(void); /* lwm2m_device_info_ind_cb for the device-information indications */
  int (*detach_period)(void); /* arms object 10's attach timer: its minutes, -1 without an instance */
  int (*start_location_client)(void); /* the IoT application's location client */
  void (*stop_location_client)(void);
  int (*start_location_thread)(void); /* the bridge's thread "LWM2M_LOCATION" */
  void (*stop_location_thread)(void);
} lwm2m_client_neighbour_table;
extern lwm2m_client_neighbour_table lwm2m_client_neighbours;

/* Start-up initialiser (group 4): the module-call ranges, then the thread. */
int lwm2m_client_start(void);
/* Joins the client's neighbours: every part's slots and the joins between
 * two parts (lwm2m_client_start calls it). */
void lwm2m_client_wire(void);
void *lwm2m_client_main(void *arg);
/* One cycle of the thread body: 0 to go on with the next cycle, -1 when
 * the thread ends. */
int lwm2m_client_cycle(void);
lwm2m_context_t *lwm2m_client_init(void);
void lwm2m_client_handle_events(lwm2m_context_t *ctx, uint32_t timeout);
void lwm2m_client_signal(uint32_t bits);
int lwm2m_client_app_ready(void);
uint8_t lwm2m_client_battery_threshold(void);
/* A device-information indication: id in byte 0, value from byte 8. */
void lwm2m_device_info_ind_cb(const uint8_t *indication, size_t length);

/* ---- the object set ---- */
typedef lwm2m_object_t *(*lwm2m_object_ctor)(void);
typedef void (*lwm2m_object_dtor)(lwm2m_object_t *object);
typedef struct {
  uint16_t id;
  lwm2m_object_ctor create;
  lwm2m_object_dtor destroy;
  const char *failure;
} lwm2m_object_entry;
/* The constructors of the 12 standard objects, in the order of the array. */
extern lwm2m_object_entry lwm2m_object_table[LWM2M_OBJECT_COUNT];
int lwm2m_objects_create(lwm2m_object_t *objects[LWM2M_OBJECT_COUNT]);
void lwm2m_objects_free(lwm2m_object_t *objects[LWM2M_OBJECT_COUNT]);
/* Object and instance lists: ascending ids, an equal id after the others. */
lwm2m_object_t *lwm2m_object_list_add(lwm2m_object_t *head, lwm2m_object_t *object);
lwm2m_object_t *lwm2m_object_list_find(lwm2m_object_t *head, uint16_t id);
lwm2m_list_t *lwm2m_instance_list_add(lwm2m_list_t *head, lwm2m_list_t *instance);
lwm2m_list_t *lwm2m_instance_list_find(lwm2m_list_t *head, uint16_t id);

/* ---- the receive task and its command queue ---- */
#define LWM2M_CMD_COAP 0u
#define LWM2M_CMD_APN_PROFILE 3u
#define LWM2M_CMD_PSM 4u
#define LWM2M_CMDQ_LIMIT 50
#define LWM2M_BLOCK_MAX 512u

typedef struct {
  queue_link_type link;
  uint8_t kind;
  uint32_t session;
  void *message;
  void *context;
} lwm2m_rx_cmd;

typedef struct {
  vekt_signal_t signal;
  vekt_mutex_t mutex;
  vekt_mutex_t processing;
  queue_type *queue;
  uint8_t ready;
} lwm2m_rx_state;
extern lwm2m_rx_state lwm2m_rx;

int lwm2m_pkt_task_init(void);
int lwm2m_cmdq_init(lwm2m_rx_state *state);
void lwm2m_rx_task_entry(uint32_t arg);
lwm2m_rx_cmd *lwm2m_get_cmd_buffer(void);
void lwm2m_cmdq_put(lwm2m_rx_cmd *cmd);
lwm2m_rx_cmd *lwm2m_cmdq_get(void);
int lwm2m_cmdq_count(void);
void lwm2m_rx_signal(void);
/* The CoAP sessions' receive callback: 0 queued, 1 refused (null argument
 * or full queue: the caller keeps the message), 0xC0 no command. */
int lwm2m_enqueue_packet(uint32_t session, void *message, void *context);
/* One request's routing by its URI and session: the code for its response
 * r, or COAP_IGNORE when nothing is to be answered. */
uint8_t lwm2m_rx_route(lwm2m_context_t *ctx, uint32_t session, coap_packet *m, coap_packet *r);
/* Runs every waiting command on the caller's thread. */
void lwm2m_process_commands(void);
/* The neighbours' command kinds 3 and 4 (the core's queue slot). */
int lwm2m_queue_command(uint8_t kind, void *argument);

/* ---- services on the running client ---- */
lwm2m_context_t *lwm2m_client_context_get(void);
uint8_t lwm2m_client_state_get(void);
void handle_value_changed(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, const char *value, size_t length);
void lwm2m_client_resource_changed(const lwm2m_uri_t *uri);
void lwm2m_client_path_changed(const char *path);
void lwm2m_device_info_to_resource(uint8_t kind, const char *value);
int lwm2m_client_create_instance(lwm2m_data_t *values, int count, uint16_t objectId, uint16_t instanceId);
int lwm2m_client_delete_instance(uint16_t objectId, uint16_t instanceId);
int lwm2m_object_instance_remove(uint16_t objectId, uint16_t instanceId);
void lwm2m_app_rebootstrap_check(int requested);

/* Values crossing to applications (the application interface already owns
 * the names lwm2m_app_object / lwm2m_app_instance for its ownership lists). */
typedef struct lwm2m_app_value_resource {
  struct lwm2m_app_value_resource *next;
  uint16_t id;
  uint8_t type;
  union {
    int64_t asInteger;
    double asFloat;
    uint8_t asBoolean;
    uint32_t asObjLink;
    struct {
      uint32_t length;
      void *buffer;
    } asBuffer;
    uint8_t raw[32];
  } value;
} lwm2m_app_value_resource;
typedef struct lwm2m_app_value_instance {
  struct lwm2m_app_value_instance *next;
  uint16_t id;
  uint16_t resourceCount;
  lwm2m_app_value_resource *resources;
} lwm2m_app_value_instance;
typedef struct lwm2m_app_value_object {
  struct lwm2m_app_value_object *next;
  uint16_t id;
  uint16_t instanceCount;
  lwm2m_app_value_instance *instances;
} lwm2m_app_value_object;
typedef uint8_t (*lwm2m_set_value_callback_t)(lwm2m_app_value_object *data, lwm2m_object_t *object);
typedef uint8_t (*lwm2m_get_value_callback_t)(uint32_t zero, uint32_t selector, uint32_t ids,
                                              lwm2m_app_value_object *tree, lwm2m_object_t *object);
int lwm2m_client_set_value(lwm2m_app_value_object *data, uint16_t objectId);
/* path: flags and ids of the request's first entry. */
int lwm2m_client_get_value(const lwm2m_uri_t *path, lwm2m_app_value_object **out);
void lwm2m_app_resource_list_free(lwm2m_app_value_resource *first);
void lwm2m_app_value_instance_free(lwm2m_app_value_instance *instance);
void lwm2m_app_value_object_free(lwm2m_app_value_object *object);

#ifdef __cplusplus
}
#endif

#endif
