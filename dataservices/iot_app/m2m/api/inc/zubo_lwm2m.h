/* The zubo LwM2M family: an application registers with the LwM2M client,
 * owns objects of its own (ids outside the standard set), answers the
 * server requests the client hands it, notifies, observes standard objects
 * and steers the client's relation with its servers. Plain C: loaded
 * applications compile against it (ILP32: pointers are words); the records
 * below cross the module boundary with fixed layouts. */
#ifndef ZUBO_LWM2M_H
#define ZUBO_LWM2M_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Module-call ids: two ranges, 20 ids from 0x10303 and 10 from 0x10322. */
#define ZUBO_LWM2M_ID_BASE 0x10303u
#define ZUBO_LWM2M_ID_COUNT 20u
#define ZUBO_LWM2M_V2_ID_BASE 0x10322u
#define ZUBO_LWM2M_V2_ID_COUNT 10u
#define ZUBO_LWM2M_REGISTER_APP 0x10303u
#define ZUBO_LWM2M_REGISTER_APP_EXTENDED 0x10304u
#define ZUBO_LWM2M_DEREGISTER_APP 0x10305u
#define ZUBO_LWM2M_OBSERVE 0x10306u
#define ZUBO_LWM2M_CANCEL_OBSERVE 0x10307u
#define ZUBO_LWM2M_CREATE_OBJECT_INSTANCE 0x10308u
#define ZUBO_LWM2M_DELETE_OBJECT_INSTANCE 0x10309u
#define ZUBO_LWM2M_GET 0x1030Au
#define ZUBO_LWM2M_SET 0x1030Bu
#define ZUBO_LWM2M_SEND_MESSAGE 0x1030Cu
#define ZUBO_LWM2M_ENCODE_APP_PAYLOAD 0x1030Du /* withdrawn */
#define ZUBO_LWM2M_DECODE_APP_PAYLOAD 0x1030Eu /* withdrawn */
#define ZUBO_LWM2M_WAKEUP 0x1030Fu
#define ZUBO_LWM2M_CONFIG_CLIENT 0x10310u
#define ZUBO_LWM2M_GET_SERVER_PERIODS 0x10311u
#define ZUBO_LWM2M_SET_SERVER_LIFETIME 0x10312u
#define ZUBO_LWM2M_GET_SERVER_LIFETIME 0x10313u
#define ZUBO_LWM2M_ENCODE_DATA 0x10314u
#define ZUBO_LWM2M_DECODE_DATA 0x10315u
#define ZUBO_LWM2M_OBSERVE_V2 0x10322u
#define ZUBO_LWM2M_CANCEL_OBSERVE_V2 0x10323u
#define ZUBO_LWM2M_CREATE_OBJECT_INSTANCE_V2 0x10324u
#define ZUBO_LWM2M_DELETE_OBJECT_INSTANCE_V2 0x10325u
#define ZUBO_LWM2M_GET_V2 0x10326u
#define ZUBO_LWM2M_SET_V2 0x10327u

/* Callback-object types of the application, observe and second-generation
 * observe callbacks. */
#define ZUBO_LWM2M_APP_CB_TYPE 79u
#define ZUBO_LWM2M_OBSERVE_CB_TYPE 80u
#define ZUBO_LWM2M_OBSERVE_V2_CB_TYPE 83u

/* Results. */
#define ZUBO_LWM2M_OK 0
#define ZUBO_LWM2M_FAILURE (-1)
#define ZUBO_LWM2M_INVALID_PARAM (-2)
#define ZUBO_LWM2M_NO_MEMORY (-3)
#define ZUBO_LWM2M_NOT_FOUND (-7)
#define ZUBO_LWM2M_NOT_SUPPORTED (-8)
#define ZUBO_LWM2M_INSTANCE_EXISTS (-12)
#define ZUBO_LWM2M_NOT_READY (-13)
#define ZUBO_LWM2M_WITHDRAWN (-14)

/* Message types of lwm2m_app_info. */
#define ZUBO_LWM2M_MSG_NONE 0u
#define ZUBO_LWM2M_MSG_READ 1u
#define ZUBO_LWM2M_MSG_WRITE_REPLACE 2u
#define ZUBO_LWM2M_MSG_WRITE_PARTIAL 3u
#define ZUBO_LWM2M_MSG_WRITE_ATTR 4u
#define ZUBO_LWM2M_MSG_DISCOVER 5u
#define ZUBO_LWM2M_MSG_EXECUTE 6u
#define ZUBO_LWM2M_MSG_DELETE 7u
#define ZUBO_LWM2M_MSG_OBSERVE 8u
#define ZUBO_LWM2M_MSG_CANCEL_OBSERVE 9u
#define ZUBO_LWM2M_MSG_ACK 10u
#define ZUBO_LWM2M_MSG_EVENT 11u
#define ZUBO_LWM2M_MSG_CREATE 12u
#define ZUBO_LWM2M_MSG_DELETE_ALL 13u

/* Client events (message type 11). */
#define ZUBO_LWM2M_EV_STATE_INITIAL 0u
#define ZUBO_LWM2M_EV_BOOTSTRAP_REQUIRED 1u
#define ZUBO_LWM2M_EV_BOOTSTRAP_COMPLETED 2u
#define ZUBO_LWM2M_EV_BOOTSTRAP_FAILED 3u
#define ZUBO_LWM2M_EV_REGISTRATION_COMPLETED 4u
#define ZUBO_LWM2M_EV_REGISTRATION_FAILED 5u
#define ZUBO_LWM2M_EV_DEVICE_REBOOT 6u
#define ZUBO_LWM2M_EV_FACTORY_RESET 7u
#define ZUBO_LWM2M_EV_REBOOTSTRAPPING 8u
#define ZUBO_LWM2M_EV_SEND_FAILED 9u
#define ZUBO_LWM2M_EV_RECEIVE_FAILED 10u
#define ZUBO_LWM2M_EV_SLEEP 11u
#define ZUBO_LWM2M_EV_WAKEUP 12u
#define ZUBO_LWM2M_EV_CLIENT_RESET 13u
#define ZUBO_LWM2M_EV_LIFETIME_UPDATE 14u
#define ZUBO_LWM2M_EV_REGISTRATION_UPDATE 15u
#define ZUBO_LWM2M_EV_BOOTSTRAP_START 16u

/* Bits of obj_mask and id_set. */
#define ZUBO_LWM2M_MASK_OBJECT 0x01u
#define ZUBO_LWM2M_MASK_INSTANCE 0x02u
#define ZUBO_LWM2M_MASK_RESOURCE 0x04u
#define ZUBO_LWM2M_MASK_RES_INSTANCE 0x08u

/* Messages of lwm2m_app_data. */
#define ZUBO_LWM2M_SEND_RESPONSE 1u
#define ZUBO_LWM2M_SEND_NOTIFY 2u
#define ZUBO_LWM2M_SEND_CREATE_RESPONSE 3u

#define ZUBO_LWM2M_MSG_ID_MAX 10u

/* Value types of a resource (those of the client's typed values). */
#define ZUBO_LWM2M_TYPE_MULTIPLE 3u
#define ZUBO_LWM2M_TYPE_STRING 4u
#define ZUBO_LWM2M_TYPE_OPAQUE 5u
#define ZUBO_LWM2M_TYPE_INTEGER 6u
#define ZUBO_LWM2M_TYPE_FLOAT 7u
#define ZUBO_LWM2M_TYPE_BOOLEAN 8u
#define ZUBO_LWM2M_TYPE_OBJLINK 9u

/* The record of a server request or client event handed to an application
 * (44 bytes). msg_id is the request's token followed by the short server id
 * (two bytes) of the server that sent it; an answer hands it back. */
typedef struct {
  uint8_t msg_type;
  uint8_t reserved0;
  uint8_t obj_mask;
  uint8_t pad0;
  uint16_t obj_id;
  uint16_t inst_id;
  uint16_t res_id;
  uint16_t res_inst_id;
  uint8_t msg_id_len;
  uint8_t msg_id[ZUBO_LWM2M_MSG_ID_MAX];
  uint8_t reserved1;
  uint16_t message_id;
  uint16_t content_type;
  uint32_t payload_len;
  uint8_t *payload;
  struct lwm2m_write_attr_info *attributes;
  uint8_t event;
  uint8_t reserved2[3];
} lwm2m_app_info;

/* A write-attribute record (64 bytes). */
typedef struct lwm2m_write_attr_info {
  uint8_t id_set;
  uint8_t pad0;
  uint16_t obj_id;
  uint16_t inst_id;
  uint16_t res_id;
  uint16_t res_inst_id;
  uint8_t set_attr;
  uint8_t clear_attr;
  uint8_t dim;
  uint8_t pad1[3];
  uint32_t min_period;
  uint32_t max_period;
  double greater_than;
  double less_than;
  uint8_t reserved[8];
  double step;
  struct lwm2m_write_attr_info *next;
  uint8_t pad2[4];
} __attribute__((aligned(8))) lwm2m_write_attr_info;

/* A resource (40 bytes, both generations). */
typedef struct lwm2m_resource_info {
  struct lwm2m_resource_info *next;
  uint16_t resource_id;
  uint8_t type;
  uint8_t pad0;
  union {
    int64_t as_integer;
    double as_float;
    uint8_t as_boolean;
    uint32_t as_objlink; /* object id in the high 16 bits */
    struct {
      uint32_t length;
      uint8_t *buffer;
    } as_buffer;
    struct {
      uint32_t count;
      struct lwm2m_resource_info *array;
    } as_multi;
  } value;
  uint8_t rest[24];
} __attribute__((aligned(8))) lwm2m_resource_info;

/* Instances and objects, first generation (8-bit ids and counts). */
typedef struct lwm2m_instance_info {
  struct lwm2m_instance_info *next;
  uint8_t instance_ID;
  uint8_t no_resources;
  uint8_t pad0[2];
  lwm2m_resource_info *resource_info;
} lwm2m_instance_info;

typedef struct lwm2m_object_info {
  struct lwm2m_object_info *next;
  uint16_t object_ID;
  uint8_t no_instances;
  uint8_t pad0;
  lwm2m_instance_info *instance_info;
} lwm2m_object_info;

/* Second generation (16-bit ids and counts). */
typedef struct lwm2m_instance_info_v2 {
  struct lwm2m_instance_info_v2 *next;
  uint16_t instance_ID;
  uint16_t no_resources;
  lwm2m_resource_info *resource_info;
} lwm2m_instance_info_v2;

typedef struct lwm2m_object_info_v2 {
  struct lwm2m_object_info_v2 *next;
  uint16_t object_ID;
  uint16_t no_instances;
  lwm2m_instance_info_v2 *instance_info;
} lwm2m_object_info_v2;

/* A URI entry of an object request. */
typedef struct lwm2m_id_info {
  struct lwm2m_id_info *next;
  uint8_t id_set;
  uint8_t pad0;
  uint16_t object_ID;
  uint8_t instance_ID;
  uint8_t resource_ID;
  uint8_t pad1[2];
} lwm2m_id_info;

typedef struct lwm2m_id_info_v2 {
  struct lwm2m_id_info_v2 *next;
  uint8_t id_set;
  uint8_t pad0;
  uint16_t object_ID;
  uint16_t instance_ID;
  uint16_t resource_ID;
} lwm2m_id_info_v2;

/* Object requests (observe, cancel, delete, get). */
typedef struct {
  uint8_t no_obj_info;
  uint8_t pad0[3];
  lwm2m_id_info *id_info;
} lwm2m_object_req;

typedef struct {
  uint16_t no_obj_info;
  uint8_t pad0[2];
  lwm2m_id_info_v2 *id_info;
} lwm2m_object_req_v2;

/* An application's message to a server (44 bytes). */
typedef struct {
  uint8_t msg_type; /* ZUBO_LWM2M_SEND_* */
  uint8_t pad0;
  uint8_t obj_mask;
  uint8_t pad1;
  uint16_t obj_id;
  uint16_t inst_id;
  uint16_t res_id;
  uint16_t res_inst_id;
  uint8_t status;      /* the CoAP code, 0x45 for 2.05 Content */
  uint8_t confirmable; /* not 0: confirmable */
  uint8_t msg_id_len;
  uint8_t msg_id[ZUBO_LWM2M_MSG_ID_MAX];
  uint8_t pad2[3];
  uint32_t observe_seq;
  uint16_t message_id; /* out: the CoAP message id of a non-confirmable notification */
  uint16_t content_type;
  uint32_t payload_len;
  uint8_t *payload;
} lwm2m_app_data;

/* The configuration handed to the client (type 3: bootstrap information). */
typedef struct {
  uint32_t reserved;
  uint8_t config_type;
  uint8_t pad0[3];
  void *bootstrap_info;
} lwm2m_client_config_data;

/* A URI of the encode and decode operations (10 bytes). */
typedef struct {
  uint8_t id_set;
  uint8_t pad0;
  uint16_t obj_id;
  uint16_t inst_id;
  uint16_t res_id;
  uint16_t res_inst_id;
} lwm2m_obj_uri;

/* A typed value of the encode and decode operations as a loaded
 * application lays it out (40 bytes; the value at offset 8): type is one of
 * the client's value types (1 object, 2 instance and 3 multiple resource
 * hold children, 4 string and 5 opaque a buffer; 0 none). Records the
 * decode hands a module, their buffers and child arrays lie in its pool,
 * each block released on its own. */
typedef struct lwm2m_flat_data {
  uint8_t type;
  uint8_t pad0;
  uint16_t id;
  uint8_t pad1[4];
  union {
    int64_t as_integer;
    double as_float;
    uint8_t as_boolean;
    uint32_t as_objlink; /* object id in the high 16 bits */
    struct {
      uint32_t length;
      uint8_t *buffer;
    } as_buffer;
    struct {
      uint32_t count;
      struct lwm2m_flat_data *array;
    } as_children;
  } value;
  uint8_t block1_more;
  uint8_t pad2[3];
  uint32_t block1_num;
  uint16_t block1_size;
  uint8_t pad3[2];
  uint32_t block1_offset;
  uint32_t block1_total;
  uint8_t pad4[4];
} __attribute__((aligned(8))) lwm2m_flat_data;

/* Callbacks: the application's (handle, record, user data), an observe
 * callback's (handle, first-generation object data) and a second-generation
 * one's (handle, object data, status word out). */
typedef int32_t (*zubo_lwm2m_app_cb)(uint32_t handle, lwm2m_app_info *info, void *user_data);
typedef int32_t (*zubo_lwm2m_observe_cb)(uint32_t handle, lwm2m_object_info *data);
typedef void (*zubo_lwm2m_observe_v2_cb)(uint32_t handle, lwm2m_object_info_v2 *data, int32_t *status);

#ifndef __arm__
/* The firmware's side; a module reaches the same through its kernel calls. */
int32_t zubo_Net_LWM2M_Register_App(uint32_t *handle);
int32_t zubo_Net_LWM2M_Register_App_Extended(uint32_t *handle, void *user_data, zubo_lwm2m_app_cb app_cb);
int32_t zubo_Net_LWM2M_DeRegister_App(uint32_t handle);
int32_t zubo_Net_LWM2M_Create_Object_Instance(uint32_t handle, lwm2m_object_info *data);
int32_t zubo_Net_LWM2M_Create_Object_Instance_v2(uint32_t handle, lwm2m_object_info_v2 *data);
int32_t zubo_Net_LWM2M_Delete_Object_Instance(uint32_t handle, lwm2m_object_req *request);
int32_t zubo_Net_LWM2M_Delete_Object_Instance_v2(uint32_t handle, lwm2m_object_req_v2 *request);
int32_t zubo_Net_LWM2M_Get(uint32_t handle, lwm2m_object_req *request, lwm2m_object_info **data);
int32_t zubo_Net_LWM2M_Get_v2(uint32_t handle, lwm2m_object_req_v2 *request, lwm2m_object_info_v2 **data);
int32_t zubo_Net_LWM2M_Set(uint32_t handle, lwm2m_object_info *data);
int32_t zubo_Net_LWM2M_Set_v2(uint32_t handle, lwm2m_object_info_v2 *data);
int32_t zubo_Net_LWM2M_Observe(uint32_t handle, zubo_lwm2m_observe_cb cb, lwm2m_object_req *request);
int32_t zubo_Net_LWM2M_Observe_v2(uint32_t handle, zubo_lwm2m_observe_v2_cb cb, lwm2m_object_req_v2 *request);
int32_t zubo_Net_LWM2M_Cancel_Observe(uint32_t handle, lwm2m_object_req *request);
int32_t zubo_Net_LWM2M_Cancel_Observe_v2(uint32_t handle, lwm2m_object_req_v2 *request);
int32_t zubo_Net_LWM2M_Send_Message(uint32_t handle, lwm2m_app_data *message);
int32_t zubo_Net_LWM2M_Wakeup(uint32_t handle, const uint8_t *msg_id, uint8_t msg_id_len);
int32_t zubo_Net_LWM2M_Config_Client(uint32_t handle, lwm2m_client_config_data *config);
int32_t zubo_Net_LWM2M_Get_Server_Periods(uint32_t handle, uint16_t short_server_id, uint32_t *pmin, uint32_t *pmax);
int32_t zubo_Net_LWM2M_Set_ServerLifeTime(uint32_t handle, const char *url, uint32_t lifetime);
int32_t zubo_Net_LWM2M_Get_ServerLifeTime(uint32_t handle, const char *url, uint32_t *lifetime);

/* The module-call handler of both ranges. */
int32_t zubo_lwm2m_dispatch(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                            uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                            uint32_t w9);
/* Registers the handler for both ranges: 0, or the registry's refusal. */
int zubo_lwm2m_kcall_register(void);
/* A stopped module's handles go with it (their objects leave the next
 * registration update). */
void zubo_lwm2m_module_stopped(const void *module);
#endif

#ifdef __cplusplus
}
#endif

#endif
