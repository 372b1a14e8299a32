/* The LwM2M client core of the application service: the client context and
 * its server records, typed values, paths and ordered lists, the dispatch of
 * requests to object callbacks with their access checks, bootstrap, and the
 * files that keep registration state across restarts. Everything runs on the
 * client thread "LWM2M" unless said otherwise. */
#ifndef LWM2M_CORE_H
#define LWM2M_CORE_H

#include <stdint.h>
#include <stdio.h>

#include "coap_packet.h"
#include "timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CoAP codes as one byte: class in the top three bits, detail in the low five. */
#define COAP_NO_ERROR 0x00u
#define COAP_201_CREATED 0x41u
#define COAP_202_DELETED 0x42u
#define COAP_204_CHANGED 0x44u
#define COAP_205_CONTENT 0x45u
#define COAP_231_CONTINUE 0x5Fu
#define COAP_400_BAD_REQUEST 0x80u
#define COAP_401_UNAUTHORIZED 0x81u
#define COAP_402_BAD_OPTION 0x82u
#define COAP_403_FORBIDDEN 0x83u
#define COAP_404_NOT_FOUND 0x84u
#define COAP_405_METHOD_NOT_ALLOWED 0x85u
#define COAP_406_NOT_ACCEPTABLE 0x86u
#define COAP_415_UNSUPPORTED_CONTENT_FORMAT 0x8Fu
#define COAP_500_INTERNAL_SERVER_ERROR 0xA0u
#define COAP_503_SERVICE_UNAVAILABLE 0xA3u
/* A request handler's "send no response". */
#define COAP_IGNORE 0x01u

#define LWM2M_LOG_INFO 4u
#define LWM2M_LOG_ERROR 8u

#define LWM2M_MAX_ID 0xFFFFu
#define LWM2M_NO_RES_INST 0xFFu

/* ---- paths, lists, numbers (utils) ---- */

#define LWM2M_URI_FLAG_OBJECT_ID 0x01u
#define LWM2M_URI_FLAG_INSTANCE_ID 0x02u
#define LWM2M_URI_FLAG_RESOURCE_ID 0x04u
#define LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID 0x08u
#define LWM2M_URI_FLAG_DELETE_ALL 0x10u
#define LWM2M_URI_FLAG_REGISTRATION 0x20u
#define LWM2M_URI_FLAG_BOOTSTRAP 0x40u
#define LWM2M_URI_MASK_TYPE 0x70u

typedef struct lwm2m_uri_record {
  uint32_t flag;
  uint16_t objectId;
  uint16_t instanceId;
  uint16_t resourceId;
  uint16_t resourceInstanceId;
} lwm2m_uri_record;
typedef lwm2m_uri_record lwm2m_uri_t;

#define LWM2M_URI_IS_SET_INSTANCE(u) (((u)->flag & LWM2M_URI_FLAG_INSTANCE_ID) != 0)
#define LWM2M_URI_IS_SET_RESOURCE(u) (((u)->flag & LWM2M_URI_FLAG_RESOURCE_ID) != 0)
#define LWM2M_URI_IS_SET_RES_INST(u) (((u)->flag & LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID) != 0)

/* Every list of the client begins its records with these two fields and
 * stays in ascending id order. */
typedef struct lwm2m_list_t {
  struct lwm2m_list_t *next;
  uint16_t id;
} lwm2m_list_t;

typedef struct resinst_u16_t {
  struct resinst_u16_t *next;
  uint16_t id;
  uint16_t value;
} resinst_u16_t;
typedef struct resinst_u32_t {
  struct resinst_u32_t *next;
  uint16_t id;
  uint32_t value;
} resinst_u32_t;
typedef struct resinst_string_t {
  struct resinst_string_t *next;
  uint16_t id;
  char value[64];
} resinst_string_t;

/* Binding bits. */
#define LWM2M_BINDING_U 0x01u
#define LWM2M_BINDING_S 0x02u
#define LWM2M_BINDING_Q 0x04u
#define LWM2M_BINDING_N 0x08u
#define LWM2M_BINDING_T 0x10u

/* Content formats. */
#define LWM2M_CONTENT_TEXT 0u
#define LWM2M_CONTENT_LINK 40u
#define LWM2M_CONTENT_OPAQUE 42u
#define LWM2M_CONTENT_TLV 11542u
#define LWM2M_CONTENT_UNSUPPORTED 0xFFFEu

void *lwm2m_malloc(size_t size);
void *lwm2m_calloc(size_t count, size_t size);
void lwm2m_free(void *p);
char *lwm2m_strdup(const char *text);
int lwm2m_strncmp(const char *a, const char *b, size_t n);
uint32_t lwm2m_gettime(void);
/* The same clock in milliseconds. */
uint64_t lwm2m_gettime_ms(void);
int lwm2m_isspace(int c);
int lwm2m_isprint(int c);
void lwm2m_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The client's logger: file, line, level 4 information or 8 error. */
void lwm2m_log(const char *file, int line, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

lwm2m_list_t *lwm2m_list_add(lwm2m_list_t *head, lwm2m_list_t *node);
lwm2m_list_t *lwm2m_list_find(lwm2m_list_t *head, uint16_t id);
lwm2m_list_t *lwm2m_list_remove_id(lwm2m_list_t *head, uint16_t id, lwm2m_list_t **removed);
uint16_t lwm2m_list_newId(lwm2m_list_t *head);
void lwm2m_list_free(lwm2m_list_t *head);
uint16_t lwm2m_list_count(lwm2m_list_t *head);

int resinst_set_u16(resinst_u16_t **list, uint16_t id, uint16_t value);
int resinst_set_u32(resinst_u32_t **list, uint16_t id, uint32_t value);
int resinst_set_string(resinst_string_t **list, uint16_t id, const char *value);
int resinst_add_string(resinst_string_t **list, const char *value);
int resinst_remove_u16(resinst_u16_t **list, uint16_t id);
int resinst_remove_u32(resinst_u32_t **list, uint16_t id);
int resinst_remove(resinst_string_t **list, uint16_t id);
int resinst_remove_string(resinst_string_t **list, const char *value);

int utils_textToInt(const uint8_t *text, size_t length, int64_t *out);
int utils_textToFloat(const uint8_t *text, size_t length, double *out);
size_t utils_intToText(int64_t value, uint8_t *buffer, size_t size);
size_t utils_floatToText(double value, uint8_t *buffer, size_t size);
size_t utils_int64ToPlainText(int64_t value, uint8_t **out);
size_t utils_float64ToPlainText(double value, uint8_t **out);
size_t utils_boolToPlainText(uint8_t value, uint8_t **out);
int utils_intCopy(char *buffer, size_t size, int32_t value);
int utils_stringCopy(char *buffer, size_t size, const char *text);
void utils_uintToText(char *buffer, uint32_t value);
void utils_copyValue(void *dst, const void *src, size_t length);
int utils_opaqueToInt(const uint8_t *buffer, size_t length, int64_t *out);
int utils_opaqueToFloat(const uint8_t *buffer, size_t length, double *out);
int utils_encodeInt(int64_t value, uint8_t out[8]);
int utils_encodeObjLink(uint32_t value, uint8_t out[4]);
int utils_encodeFloat(double value, uint8_t out[8]);
size_t utils_base64GetSize(size_t length);
size_t utils_base64Encode(const uint8_t *data, size_t length, uint8_t *buffer, size_t size);
size_t utils_opaqueToBase64(const uint8_t *data, size_t length, uint8_t **out);
size_t utils_base64ToOpaque(const uint8_t *text, size_t length, uint8_t **out);
uint8_t utils_stringToBinding(const uint8_t *letters, size_t length);
uint16_t utils_convertMediaType(uint16_t format);
uint8_t utils_depthToDatatype(int level);
int utils_isSameSession(const void *a, const void *b);
int utils_isAltPathValid(const char *path);
/* One persistent value record: tag (32 bits), length (8 bits), value. */
int write_stringTlv_to_file(int fd, uint32_t tag, uint8_t length, const uint8_t *value);
int read_stringTlv_from_file(int fd, uint32_t *tag, uint8_t *length, uint8_t **value);

/* A request's Uri-Path segments (after the alternate path, when one is
 * given) as an LwM2M path: at most four numeric segments below 65535, or
 * "bs" / "rd" as the interface. Yields 0 with the path, or 0x80 (4.00) for
 * too many segments, a segment that is no number, an id out of range, a
 * path outside the alternate path, or 0x84 (4.04) for an unknown name. */
uint8_t lwm2m_decode_uri(const char *altPath, const coap_multi_option *segments, lwm2m_uri_t *uri);
/* The path as "/o/i/r/ri"; yields its length and the depth, -1 when it does
 * not fit. */
int lwm2m_uri_toString(const lwm2m_uri_t *uri, char *buffer, size_t size, int *depth);

/* ---- typed values (data) ---- */

typedef enum {
  LWM2M_TYPE_UNDEFINED = 0,
  LWM2M_TYPE_OBJECT = 1,
  LWM2M_TYPE_OBJECT_INSTANCE = 2,
  LWM2M_TYPE_MULTIPLE_RESOURCE = 3,
  LWM2M_TYPE_STRING = 4,
  LWM2M_TYPE_OPAQUE = 5,
  LWM2M_TYPE_INTEGER = 6,
  LWM2M_TYPE_FLOAT = 7,
  LWM2M_TYPE_BOOLEAN = 8,
  LWM2M_TYPE_OBJECT_LINK = 9
} lwm2m_data_type_t;

typedef struct lwm2m_data_record {
  uint8_t type;
  uint16_t id;
  union {
    int64_t asInteger;
    double asFloat;
    uint8_t asBoolean;
    uint32_t asObjLink;
    struct {
      uint32_t length;
      uint8_t *buffer;
    } asBuffer;
    struct {
      uint32_t count;
      struct lwm2m_data_record *array;
    } asChildren;
  } value;
  /* Block1 state of a write, in the first record handed to a write callback. */
  uint8_t block1More;
  uint32_t block1Num;
  uint16_t block1Size;
  uint32_t block1Offset;
  uint32_t block1Total;
} lwm2m_data_record;
typedef lwm2m_data_record lwm2m_data_t;

lwm2m_data_t *lwm2m_data_new(int count);
void lwm2m_data_free(int count, lwm2m_data_t *array);
void lwm2m_data_encode_string(const char *text, lwm2m_data_t *record);
void lwm2m_data_encode_opaque(const uint8_t *buffer, size_t length, lwm2m_data_t *record);
void lwm2m_data_encode_nstring(const char *text, size_t length, lwm2m_data_t *record);
void lwm2m_data_encode_int(int64_t value, lwm2m_data_t *record);
void lwm2m_data_encode_float(double value, lwm2m_data_t *record);
void lwm2m_data_encode_bool(uint8_t value, lwm2m_data_t *record);
void lwm2m_data_encode_objlink(uint32_t link, lwm2m_data_t *record);
void lwm2m_data_encode_instances(lwm2m_data_t *children, size_t count, lwm2m_data_t *record);
void lwm2m_data_include(lwm2m_data_t *children, size_t count, lwm2m_data_t *record);
int lwm2m_data_decode_int(const lwm2m_data_t *record, int64_t *out);
int lwm2m_data_decode_float(const lwm2m_data_t *record, double *out);
int lwm2m_data_decode_bool(const lwm2m_data_t *record, uint8_t *out);
int lwm2m_data_decode_objlink(const lwm2m_data_t *record, uint32_t *out);

struct lwm2m_context_t;
int lwm2m_data_parse(const lwm2m_uri_t *uri, const uint8_t *buffer, size_t length, uint16_t format,
                     lwm2m_data_t **out);
size_t lwm2m_data_serialize(const lwm2m_uri_t *uri, int count, lwm2m_data_t *array, uint16_t *format,
                            uint8_t **buffer);

/* ---- server records and the context ---- */

typedef enum {
  STATE_DEREGISTERED = 0,
  STATE_REG_PENDING = 1,
  STATE_REGISTERED = 2,
  STATE_REG_FAILED = 3,
  STATE_REG_UPDATE_PENDING = 4,
  STATE_DEREG_PENDING = 5,
  STATE_BS_HOLD_OFF = 6,
  STATE_BS_INITIATED = 7,
  STATE_BS_PENDING = 8,
  STATE_BS_FINISHED = 9,
  STATE_BS_FAILED = 10,
  STATE_REG_CONN_RETRYING = 11,
  STATE_REG_RETRY_SCHEDULED = 12,
  STATE_BS_CONN_RETRYING = 13,
  STATE_BS_RETRY_SCHEDULED = 14
} lwm2m_status_t;

typedef enum {
  STATE_INITIAL = 0,
  STATE_BOOTSTRAP_REQUIRED = 1,
  STATE_BOOTSTRAPPING = 2,
  STATE_REGISTER_REQUIRED = 3,
  STATE_REGISTERING = 4,
  STATE_READY = 5
} lwm2m_client_state_t;

/* updateFlags */
#define LWM2M_UPDATE_LIFETIME 0x01u
#define LWM2M_UPDATE_BINDING 0x02u
#define LWM2M_UPDATE_DISABLED 0x04u
#define LWM2M_UPDATE_REGISTRATION 0x08u
#define LWM2M_UPDATE_WITH_OBJECTS 0x10u
#define LWM2M_UPDATE_APN_PROFILE 0x20u

/* An extensible object a server was told of, with its instances. */
typedef struct lwm2m_extobj_info_t {
  struct lwm2m_extobj_info_t *next;
  uint16_t objectId;
  lwm2m_list_t *instances;
} lwm2m_extobj_info_t;

typedef struct lwm2m_server_t {
  struct lwm2m_server_t *next;
  uint16_t shortID;
  uint16_t secObjInstID;
  float version;
  uint32_t lifetime;
  uint32_t registration;
  uint8_t binding;
  uint8_t preferredTransport;
  uint32_t apnLink;
  uint32_t sessionH;
  uint16_t addressFamily;
  uint8_t status;
  char *location;
  uint8_t toDelete;
  uint8_t updateFlags;
  uint32_t disableTimeout;
  uint32_t disabledAt;
  uint8_t storeNotifications;
  uint32_t retryStart;
  uint32_t retryTimeout;
  timer_type retryTimer;
  uint8_t retryTimerDefined;
  void *coapSession; /* the CoAP client id of the server's session, as a word */
  uint32_t defaultMinPeriod;
  uint32_t defaultMaxPeriod;
  uint8_t sleepRegUpdateSent;
  uint8_t isBootstrapped;
  uint8_t bootstrapOnRegFailure;
  uint8_t ipv6Failed;
  uint32_t apnIpFamily;
  uint32_t nextRegCycle;
  uint32_t bsPendingStart;
  lwm2m_extobj_info_t *registeredExtObjs;
  lwm2m_extobj_info_t *registeringExtObjs;
  /* registration's own bookkeeping */
  uint8_t progressReport;   /* the next outcome raises the registration-progress signal */
  uint8_t directUpdate;     /* a direct update request is out, until it succeeds */
  uint16_t registeredMarker; /* the server object's registered marker is set (carrier mode) */
  uint8_t connRetry;        /* a connection retry is armed */
  uint8_t reRegister;       /* the next step sends a new Register */
  uint8_t updateSent;       /* a lifetime-driven update is out and unanswered */
  uint32_t holdOffEnd;      /* the initial registration hold-off ends then */
} lwm2m_server_t;

/* Other tasks raise update flags while the client thread takes them across
 * a send: both go through one atomic operation, so that a request made
 * meanwhile is kept for the next step. */
static inline void lwm2m_update_flags_raise(lwm2m_server_t *s, uint8_t bits) {
  __atomic_fetch_or(&s->updateFlags, bits, __ATOMIC_ACQ_REL);
}
/* Clears bits and returns those of them that were set. */
static inline uint8_t lwm2m_update_flags_take(lwm2m_server_t *s, uint8_t bits) {
  return (uint8_t)(__atomic_fetch_and(&s->updateFlags, (uint8_t)~bits, __ATOMIC_ACQ_REL) & bits);
}

/* The per-server APN configuration of transport selection: the fields the
 * core reads (the rest belong to the transport selection). */
typedef struct carrier_apn_cfg {
  struct carrier_apn_cfg *next;
  uint16_t short_server_id;
  uint8_t isBootstrap;
  uint8_t isServer;
  char apnName[151];
  uint32_t apnLink;
  uint32_t ipv4Handle; /* iot_dss handles, 0 for none */
  uint32_t ipv6Handle;
  uint32_t transport; /* 2 IPv4, 3 IPv6, 4 both, 11 non-IP */
  uint8_t bootstrapOnRegFailure; /* the factory key BS_IF_REG_FAILS */
  uint8_t authType;
  uint8_t authTypeSet;
  uint8_t pdnType; /* 0xFF IP and non-IP, 0x0B non-IP, else an IP family */
  uint8_t pdnTypeSet;
  uint8_t apnNameFromProfile;
  char username[128];
  uint8_t usernameSet;
  char secret[128];
  uint8_t secretSet;
  uint8_t apnClass;
  uint8_t ipFamily;
  uint8_t nonIpSupported;
  uint8_t ipSupported;
  uint32_t *reconnectSchedule; /* seconds, owned by the entry */
  uint32_t reconnectCount;
  uint8_t connState[2]; /* kept across rebuilds */
  uint16_t serviceType;
} carrier_apn_cfg;

/* Access control data (the access control object keeps them). */
#define ACL_RIGHT_READ 0x01u
#define ACL_RIGHT_WRITE 0x02u
#define ACL_RIGHT_EXECUTE 0x04u
#define ACL_RIGHT_DELETE 0x08u
#define ACL_RIGHT_CREATE 0x10u
typedef resinst_u16_t acc_ctrl_ri_t;
typedef struct acc_ctrl_oi_t {
  struct acc_ctrl_oi_t *next;
  uint16_t objInstId;
  uint16_t objectId;
  uint16_t objectInstId;
  uint16_t accCtrlOwner;
  acc_ctrl_ri_t *accCtrlValList;
} acc_ctrl_oi_t;

/* The write callback's two request arguments: the bootstrap flag (set for
 * the bootstrap interface and client-internal writes) and the write type;
 * the create callback's argument is the bootstrap flag. */
#define LWM2M_WRITE_BOOTSTRAP 1u
#define LWM2M_WRITE_PARTIAL 2u
#define LWM2M_WRITE_REPLACE 3u

struct lwm2m_object_record;
typedef uint8_t (*lwm2m_read_callback_t)(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray,
                                         struct lwm2m_object_record *object, uint16_t resInstId,
                                         lwm2m_server_t *server);
typedef uint8_t (*lwm2m_write_callback_t)(uint16_t instanceId, int numData, lwm2m_data_t *dataArray,
                                          struct lwm2m_object_record *object, uint16_t resInstId, uint32_t arg1,
                                          uint32_t arg2);
typedef uint8_t (*lwm2m_execute_callback_t)(uint16_t instanceId, uint16_t resourceId, uint8_t *buffer, int length,
                                            struct lwm2m_object_record *object);
typedef uint8_t (*lwm2m_create_callback_t)(uint16_t instanceId, int numData, lwm2m_data_t *dataArray,
                                           struct lwm2m_object_record *object, uint32_t arg);
typedef uint8_t (*lwm2m_delete_callback_t)(uint16_t instanceId, struct lwm2m_object_record *object);
typedef uint8_t (*lwm2m_discover_callback_t)(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray,
                                             struct lwm2m_object_record *object);

/* The object record, 13 words. */
typedef struct lwm2m_object_record {
  struct lwm2m_object_record *next;
  uint16_t objID;
  lwm2m_list_t *instanceList;
  lwm2m_read_callback_t readFunc;
  lwm2m_write_callback_t writeFunc;
  lwm2m_execute_callback_t executeFunc;
  lwm2m_create_callback_t createFunc;
  lwm2m_delete_callback_t deleteFunc;
  lwm2m_discover_callback_t discoverFunc;
  void *valueQueryFunc;
  void *setValueFunc;
  void *getValueFunc;
  void *userData;
} lwm2m_object_record;
typedef lwm2m_object_record lwm2m_object_t;

#define LWM2M_DATA_CALL_SLOTS 4
typedef struct {
  char apn[151];
  uint8_t useCount;
} lwm2m_data_call_slot;

struct lwm2m_psm_context_t;
typedef struct lwm2m_psm_context_t lwm2m_psm_context_t;

typedef struct lwm2m_context_t {
  uint8_t state;
  char *endpointName;
  char *bootstrapEndpointName;
  char *msisdn;
  char *altPath;
  lwm2m_server_t *bootstrapServerList;
  lwm2m_server_t *serverList;
  lwm2m_object_t *objectList;
  void *observedList;
  void *pendingNotifications;
  acc_ctrl_oi_t *acObjInstList;
  acc_ctrl_oi_t *acObjInstFirst;
  lwm2m_server_t *currentServer;
  uint16_t bootstrapReuseShortID;
  lwm2m_data_call_slot dataCalls[LWM2M_DATA_CALL_SLOTS];
  carrier_apn_cfg *apnConfigList;
  carrier_apn_cfg *factoryApnConfigList;
  void *userData;
  uint32_t bootstrapRetryTime;
  lwm2m_psm_context_t *psmContext;
} lwm2m_context_t;

/* Configuration keys the core reads, with their defaults. */
typedef struct {
  uint8_t REG_EP_NAME;
  uint8_t BOOTSTRAP_EP_NAME;
  uint8_t USE_10_DIGIT_MSISDN;
  uint8_t ENABLE_LOCATION;
  uint8_t REG_UPDATE_ON_RECONNECT;
  uint32_t REG_RETRY_TIMEOUT;
  uint32_t REG_RETRY_EXPONENT;
  uint32_t REG_RETRY_MAXTIMEOUT;
  uint32_t WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE;
  uint8_t PER_REGSTATUS_FEAT;
  uint8_t PER_BOOTSTRAP_FEAT;
  uint8_t MAX_BOOTSTRAP_WAIT_TIME;
  float VERSION; /* the client default LwM2M version */
} lwm2m_client_config;
extern lwm2m_client_config lwm2m_config;
void lwm2m_core_config_defaults(void);

/* Process-wide flags, cleared together by lwm2m_reset_flags. */
extern uint8_t bootstrapDone;
extern uint8_t namesBuilt;

/* Bits of the client thread's signal that the core raises. */
#define LWM2M_SIG_LOCATION_FETCH 0x4u
#define LWM2M_SIG_STEP 0x1000u
#define LWM2M_SIG_PAUSE 0x2000u
#define LWM2M_SIG_FACTORY_RESET 0x400000u
#define LWM2M_SIG_LOCATION_PERIODS 0x4000000u

/* Client events handed to the applications. */
#define LWM2M_EVENT_BOOTSTRAP_REQUIRED 1u
#define LWM2M_EVENT_BOOTSTRAP_COMPLETED 2u
#define LWM2M_EVENT_REGISTRATION_COMPLETED 4u
#define LWM2M_EVENT_REGISTRATION_FAILED 5u
#define LWM2M_EVENT_REBOOTSTRAPPING 8u
#define LWM2M_EVENT_RECEIVE_FAILURE 10u
#define LWM2M_EVENT_BOOTSTRAP_START 16u

/* Operation codes of an application request message. */
#define LWM2M_APP_READ 1u
#define LWM2M_APP_WRITE_REPLACE 2u
#define LWM2M_APP_WRITE_PARTIAL 3u
#define LWM2M_APP_WRITE_ATTR 4u
#define LWM2M_APP_DISCOVER 5u
#define LWM2M_APP_EXECUTE 6u
#define LWM2M_APP_DELETE 7u
#define LWM2M_APP_OBSERVE 8u
#define LWM2M_APP_CANCEL_OBSERVE 9u
#define LWM2M_APP_CREATE 12u

/* Message types of lwm2m_info. */
#define LWM2M_MSG_SERVER_REQUEST 1u
#define LWM2M_MSG_DELETE_INSTANCE 7u
#define LWM2M_MSG_CLIENT_EVENT 11u
#define LWM2M_MSG_DELETE_ALL 13u

/* Write-attributes (the observation machinery owns them). */
#define LWM2M_ATTR_FLAG_MIN_PERIOD 0x01u
#define LWM2M_ATTR_FLAG_MAX_PERIOD 0x02u
#define LWM2M_ATTR_FLAG_GREATER_THAN 0x04u
#define LWM2M_ATTR_FLAG_LESS_THAN 0x08u
#define LWM2M_ATTR_FLAG_STEP 0x10u
typedef struct {
  uint8_t toSet;
  uint8_t toClear;
  uint32_t minPeriod;
  uint32_t maxPeriod;
  double greaterThan;
  double lessThan;
  double step;
} lwm2m_attributes_t;

/* The notification record handed to the applications. */
typedef struct {
  uint8_t msgType;
  uint8_t operation;
  uint8_t eventCode;
  lwm2m_uri_t uri;
  uint8_t tokenLen; /* counts the token and the two bytes of the short server id */
  uint8_t token[COAP_TOKEN_MAX + 2];
  uint16_t shortID;
  uint16_t contentFormat;
  uint16_t mid;
  uint32_t payloadLen;
  const uint8_t *payload;
  lwm2m_attributes_t *attributes;
} lwm2m_info;

/* A server request's notification record for the applications: its path,
 * the request's token followed by the server's short id (so that the answer
 * finds its server), the content format and the payload. */
void lwm2m_info_for_request(lwm2m_info *info, const lwm2m_uri_t *uri, const coap_packet *message,
                            const lwm2m_server_t *server);

/* A read of object 6 queued for the location thread. */
typedef struct {
  void *link[2];
  uint8_t observe;
  lwm2m_uri_t uri;
  uint16_t responseFormat;
  uint16_t acceptFormat;
  uint16_t shortID;
  uint8_t tokenLen;
  uint8_t token[COAP_TOKEN_MAX];
} lwm2m_location_request;

/* The neighbours the core calls: registration, server connections, content
 * formats, the security and server objects, the application interface,
 * observation, the access control object and the modem's identities. The
 * client thread fills the table at start; a null slot is a neighbour that
 * is not there, and the core answers as the neighbour's failure would. */
typedef struct {
  /* registration */
  int (*registration_start)(lwm2m_context_t *ctx, lwm2m_server_t *server, uint32_t *timeout);
  int (*registration_step)(lwm2m_context_t *ctx, uint32_t now, uint32_t *timeout);
  int (*registration_getStatus)(lwm2m_context_t *ctx);
  void (*registration_deregister)(lwm2m_context_t *ctx, lwm2m_server_t *server);
  int (*update_registration)(lwm2m_context_t *ctx, uint16_t shortID, int withObjects);
  /* data calls and connections */
  int (*connect_server)(lwm2m_server_t *server, lwm2m_context_t *ctx);
  int (*start_data_calls)(lwm2m_context_t *ctx, int kind);
  void (*stop_data_calls)(lwm2m_context_t *ctx, int kind, const uint16_t *shortID, int keepShared);
  char *(*server_ip_text)(uint32_t handle, uint32_t family); /* heap text of the call's address, or null */
  uint32_t (*data_call_mtu)(uint32_t handle);
  /* content formats */
  int (*tlv_parse)(const uint8_t *buffer, size_t length, lwm2m_data_t **out);
  size_t (*tlv_serialize)(int isResourceInstance, int count, lwm2m_data_t *array, uint8_t **buffer);
  size_t (*discover_serialize)(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, int count, lwm2m_data_t *array,
                               uint8_t **buffer);
  /* security and server objects */
  char *(*get_server_uri)(lwm2m_object_t *securityObject, uint16_t instanceId);
  uint8_t (*get_serverobj_isbootstrapped)(lwm2m_object_t *securityObject, uint16_t instanceId);
  void (*update_isbootstrap_feild_for_security_instance)(lwm2m_object_t *securityObject, uint16_t instanceId);
  void (*read_persisted_version)(uint16_t shortID, float *version);
  uint8_t (*delete_object_instance)(uint16_t objectId, uint16_t instanceId);
  void (*mark_package_complete)(uint16_t objectId);
  /* the application interface */
  int (*lwm2m_client_application_notification)(lwm2m_info *info);
  void (*app_lock)(void);
  void (*app_unlock)(void);
  void (*set_client_state_copy)(uint8_t state);
  void (*set_creation_window)(uint8_t value);
  void (*set_persistence_reset)(uint8_t value);
  /* walks the applications' objects: fn(arg, object id, instance ids, count) */
  void (*for_each_app_object)(void (*fn)(void *arg, uint16_t objectId, const uint16_t *instances, uint16_t count),
                              void *arg);
  /* observation */
  uint8_t (*observe_handleRequest)(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_server_t *server, int count,
                                   lwm2m_data_t *data, coap_packet *message, coap_packet *response);
  void (*observe_cancel)(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_server_t *server, coap_packet *message);
  uint8_t (*observe_setParameters)(lwm2m_context_t *ctx, const lwm2m_uri_t *uri, lwm2m_server_t *server,
                                   lwm2m_attributes_t *attributes);
  void (*observe_delete)(lwm2m_context_t *ctx, const lwm2m_uri_t *uri);
  void (*observe_step)(lwm2m_context_t *ctx, uint32_t now, uint32_t *timeout);
  void (*resource_value_changed)(lwm2m_context_t *ctx, const lwm2m_uri_t *uri);
  void (*persist_observations)(lwm2m_context_t *ctx);
  void (*remove_watchers_of)(lwm2m_context_t *ctx, uint16_t shortID);
  /* the access control object */
  void (*acc_ctrl_refresh_cursors)(lwm2m_context_t *ctx, lwm2m_object_t *aclObject);
  int (*acc_ctrl_create_instance)(lwm2m_context_t *ctx, uint16_t objectId, uint16_t instanceId, uint16_t owner);
  /* the location thread */
  int (*queue_location_request)(lwm2m_location_request *request);
  /* the modem's identities (heap texts, null when unavailable) */
  char *(*get_msisdn)(void);
  char *(*get_imei)(void);
  char *(*get_imsi)(void);
  int (*sms_report_register)(void);
  /* the client thread's signal and the clock */
  void (*signal)(uint32_t bits);
  uint32_t (*gettime)(void);
  /* the same clock in milliseconds; without it, gettime's seconds */
  uint64_t (*gettime_ms)(void);
} lwm2m_core_services;
extern lwm2m_core_services lwm2m_services;

/* ---- the context and the step loop ---- */

extern lwm2m_context_t *lwm2m_client_context; /* the one context, published by the client thread */

lwm2m_context_t *lwm2m_init(void *userData);
uint8_t lwm2m_configure(lwm2m_context_t *ctx, const char *altPath, uint16_t numObject, lwm2m_object_t *objectList[]);
uint8_t lwm2m_add_object(lwm2m_context_t *ctx, lwm2m_object_t *object);
uint8_t lwm2m_remove_object(lwm2m_context_t *ctx, uint16_t objectId);
uint8_t lwm2m_step(lwm2m_context_t *ctx, uint32_t *timeout);
void lwm2m_close(lwm2m_context_t *ctx);
void lwm2m_notify_client_event(uint8_t code);
void lwm2m_reset_flags(uint8_t value);
const char *lwm2m_state_name(uint8_t state);
const char *lwm2m_status_name(uint8_t status);
void lwm2m_raise_signal(uint32_t bits);
/* The bootstrap retry time kept in "/datatx/lwm2m/m2m_bststus" (0 when none). */
uint32_t lwm2m_load_bootstrap_retry_time(void);

/* ---- server lists ---- */
void lwm2m_deregister(lwm2m_context_t *ctx);
void lwm2m_close_servers_context(lwm2m_context_t *ctx);
uint32_t lwm2m_refresh_server_lists(lwm2m_context_t *ctx);
void prv_deleteServer(lwm2m_server_t *server, lwm2m_context_t *ctx);
void prv_deleteServerList(lwm2m_context_t *ctx);
void prv_deleteBootstrapServerList(lwm2m_context_t *ctx);
void prv_deleteObservedList(lwm2m_context_t *ctx);
void remove_observed_for_server(lwm2m_server_t *server, lwm2m_context_t *ctx);
void update_acl_for_removed_server(lwm2m_server_t *server, lwm2m_context_t *ctx);
void lwm2m_close_server_session(lwm2m_server_t *server);
uint16_t lwm2m_server_count(lwm2m_context_t *ctx);
lwm2m_server_t *lwm2m_find_server(lwm2m_server_t *list, uint16_t shortID);
void lwm2m_schedule_registration_retry(lwm2m_server_t *server);
uint8_t lwm2m_get_server_address(carrier_apn_cfg *apnConfigList, lwm2m_server_t *server, char *addressText);
char *lwm2m_build_endpoint_name(lwm2m_context_t *ctx, uint8_t form);
/* Retry timers: they only wake the client thread. */
void lwm2m_retry_timer_start(lwm2m_server_t *server, uint32_t seconds);
void lwm2m_retry_timer_stop(lwm2m_server_t *server);

lwm2m_server_t *utils_findServer(lwm2m_context_t *ctx, void *session);
lwm2m_server_t *utils_findBootstrapServer(lwm2m_context_t *ctx, void *session);

/* ---- server records and the registration payload ---- */
extern uint16_t lwm2m_changed_server_id;
extern uint8_t lwm2m_changed_server_bits;
int object_getServers(lwm2m_context_t *ctx);
lwm2m_list_t *prv_findServerInstance(lwm2m_object_t *serverObject, uint16_t shortID);
int prv_getMandatoryInfo(lwm2m_object_t *serverObject, uint16_t instanceId, lwm2m_server_t *server);
int prv_getDefMinMaxPeriod(lwm2m_object_t *serverObject, uint16_t instanceId, lwm2m_server_t *server);
int object_UpdateServerList(lwm2m_context_t *ctx);
int object_getRegisterPayload(lwm2m_context_t *ctx, lwm2m_server_t *server, uint8_t *buffer, size_t length);
int prv_writeObjectLinkPrefix(uint8_t *buffer, size_t length, uint16_t objectId);

/* ---- object dispatch ---- */
lwm2m_object_t *lwm2m_find_object(lwm2m_context_t *ctx, uint16_t objectId);
uint8_t object_read(lwm2m_context_t *ctx, lwm2m_uri_t *uri, uint16_t *format, uint8_t **buffer, size_t *length,
                    int *count, lwm2m_data_t **records, lwm2m_server_t *server);
uint8_t object_readData(lwm2m_context_t *ctx, lwm2m_uri_t *uri, int *count, lwm2m_data_t **records,
                        lwm2m_server_t *server);
uint8_t object_write(lwm2m_context_t *ctx, lwm2m_uri_t *uri, uint16_t format, uint8_t *buffer, size_t length,
                     const coap_packet *message, uint32_t arg1, uint32_t arg2);
uint8_t object_execute(lwm2m_context_t *ctx, lwm2m_uri_t *uri, uint8_t *buffer, size_t length);
uint8_t object_create(lwm2m_context_t *ctx, lwm2m_uri_t *uri, uint16_t format, uint8_t *buffer, size_t length,
                      const coap_packet *message);
uint8_t object_delete(lwm2m_context_t *ctx, lwm2m_uri_t *uri);
uint8_t object_delete_bootstrap(lwm2m_context_t *ctx, lwm2m_uri_t *uri);
/* The deletes of object_delete and object_delete_bootstrap, after their checks. */
uint8_t lwm2m_object_delete_instances(lwm2m_context_t *ctx, lwm2m_object_t *object, lwm2m_uri_t *uri);
uint8_t object_discover(lwm2m_context_t *ctx, lwm2m_uri_t *uri, uint8_t **buffer, size_t *length,
                        lwm2m_server_t *server);
uint8_t object_createInstance(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_data_t *record);
uint8_t object_writeInstance(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_data_t *record);
int object_isInstanceNew(lwm2m_context_t *ctx, uint16_t objectId, uint16_t instanceId);
uint8_t object_checkReadable(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server);
uint8_t object_checkNumeric(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server);
uint8_t checkAuthForRead(lwm2m_context_t *ctx, lwm2m_uri_t *uri);
uint8_t validate_ex_object_permissions(lwm2m_context_t *ctx, lwm2m_uri_t *uri, uint8_t operation);
acc_ctrl_oi_t *get_acc_cl_objectinst(lwm2m_context_t *ctx, const lwm2m_uri_t *uri);
acc_ctrl_oi_t *get_acc_cl_object(lwm2m_context_t *ctx, const lwm2m_uri_t *uri);
acc_ctrl_ri_t *get_acc_cl_resourceinst(lwm2m_context_t *ctx, acc_ctrl_oi_t *aclInstance);
int lwm2m_is_standard_object(uint16_t objectId);

/* ---- device management ---- */
uint8_t dm_handleRequest(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server, coap_packet *message,
                         coap_packet *response);
uint8_t dm_handleExtObjRequest(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server,
                               coap_packet *message, coap_packet *response);
int prv_readAttributes(const coap_multi_option *query, lwm2m_attributes_t *attributes);

/* ---- bootstrap ---- */
void bootstrap_start(lwm2m_context_t *ctx);
void bootstrap_step(lwm2m_context_t *ctx, uint32_t now, uint32_t *timeout);
uint8_t bootstrap_getStatus(lwm2m_context_t *ctx);
void prv_requestBootstrap(lwm2m_context_t *ctx, lwm2m_server_t *server);
void prv_handleBootstrapReply(uint32_t clientId, void *report, void *response);
uint8_t bootstrap_handleCommand(lwm2m_context_t *ctx, lwm2m_uri_t *uri, lwm2m_server_t *server,
                                coap_packet *message, coap_packet *response);
uint8_t bootstrap_handleDeleteAll(lwm2m_context_t *ctx, void *session);
uint8_t bootstrap_handleFinish(lwm2m_context_t *ctx, void *session);
uint8_t object_bs_discover(lwm2m_context_t *ctx, uint16_t objectId, uint8_t **buffer, size_t *length);
void bootstrap_schedule_retry(lwm2m_server_t *server);
void bootstrap_fail(lwm2m_server_t *server);
void prv_processBootstrapReply(lwm2m_server_t *server, uint8_t code);
uint8_t prv_checkServerStatus(lwm2m_server_t *server);
void bootstrap_mark_server(lwm2m_context_t *ctx, uint16_t shortID);
void bootstrap_mark_other_servers(lwm2m_context_t *ctx, lwm2m_server_t *bootstrapServer);

/* ---- registration status file ---- */
#define LWM2M_REGSTATUS_FILE "/datatx/lwm2m/m2m_regstatus"
#define LWM2M_BSSTATUS_FILE "/datatx/lwm2m/m2m_bststus"
#define LWM2M_EXTOBJ_FILE "/datatx/lwm2m/registed_ext_obj_pr"
#define LWM2M_REGSTATUS_RECORD_SIZE 160u
void lwm2m_carrier_update_regstatus(lwm2m_server_t *server);
int lwm2m_carrier_load_regstatus(lwm2m_context_t *ctx);

/* ---- application object registration tracking ---- */
void StartExtObjCreateWindow(lwm2m_context_t *ctx);
int IsInExtObjCreateWindow(void);
void StopExtObjCreateWindow(void);
void extObjCreateWindowTimercb(uint32_t data);
int storeRegisteringExtObj(lwm2m_server_t *server, uint16_t objectId, uint16_t instanceId, int withInstance);
void storeRegisteredExtObj(lwm2m_server_t *server, int registerSuccess);
void cleanExtObjInfoList(lwm2m_server_t *server);
void deleteExtObjInfoList(lwm2m_extobj_info_t *list);
int persistRegisterdExtObj(void);
int loadRegisterdExtObj(lwm2m_context_t *ctx);
void extObjRegUpdateCheck(lwm2m_server_t *server);
int lwm2m_is_extensible_object(uint16_t objectId);

#ifdef __cplusplus
}
#endif

#endif
