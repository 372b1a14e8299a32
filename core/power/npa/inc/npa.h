/* NPA, the resource-vote framework: what a voter sees. Clients vote on named
 * resources, events report their state, queries read it. Resource owners
 * also include npa_resource.h. */
#ifndef NPA_H
#define NPA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t npa_resource_state;
typedef int32_t npa_resource_state_delta;
typedef void *npa_user_data;

/* The framework-wide callback shape. */
typedef void (*npa_callback)(void *context, unsigned int event_type, void *data, unsigned int data_size);

typedef struct npa_resource npa_resource;
typedef struct npa_client npa_client;
typedef struct npa_event npa_event;
typedef struct npa_link npa_link;

typedef npa_client *npa_client_handle;
typedef npa_event *npa_event_handle;
typedef npa_link *npa_query_handle;

/* Names are shorter than this, and compared over at most this many bytes. */
#define NPA_MAX_STR_LEN 64u

/* ---- client types -------------------------------------------------------- */

#define NPA_CLIENT_RESERVED1 0x1u /* the framework's initialise client */
#define NPA_CLIENT_RESERVED2 0x2u
#define NPA_CLIENT_CUSTOM1 0x4u
#define NPA_CLIENT_CUSTOM2 0x8u
#define NPA_CLIENT_CUSTOM3 0x10u
#define NPA_CLIENT_CUSTOM4 0x20u
#define NPA_CLIENT_REQUIRED 0x40u
#define NPA_CLIENT_ISOCHRONOUS 0x80u
#define NPA_CLIENT_IMPULSE 0x100u
#define NPA_CLIENT_LIMIT_MAX 0x200u
#define NPA_CLIENT_VECTOR 0x400u
#define NPA_CLIENT_SUPPRESSIBLE 0x800u
#define NPA_CLIENT_SUPPRESSIBLE_VECTOR 0x1000u
#define NPA_CLIENT_CUSTOM5 0x2000u
#define NPA_CLIENT_CUSTOM6 0x4000u
#define NPA_CLIENT_SUPPRESSIBLE2 0x8000u
#define NPA_CLIENT_SUPPRESSIBLE2_VECTOR 0x10000u
#define NPA_CLIENT_INITIALIZE NPA_CLIENT_RESERVED1

/* A node dependency with this type waits for its resource but gets no client. */
#define NPA_NO_CLIENT 0x7fffffffu

/* ---- request attributes (one request each) ------------------------------- */

#define NPA_REQUEST_FIRE_AND_FORGET 0x1u
#define NPA_REQUEST_NEXT_AWAKE 0x2u
#define NPA_REQUEST_CHANGED_TYPE 0x4u
#define NPA_REQUEST_DROP_VOTE 0x10u /* set by complete and cancel */

/* ---- event trigger types and callback codes ------------------------------ */

#define NPA_TRIGGER_RESERVED_EVENT_0 0u
#define NPA_TRIGGER_RESERVED_EVENT_1 1u /* listener */
#define NPA_TRIGGER_RESERVED_EVENT_2 2u
#define NPA_TRIGGER_CHANGE_EVENT 3u
#define NPA_TRIGGER_WATERMARK_EVENT 4u
#define NPA_TRIGGER_THRESHOLD_EVENT 5u
#define NPA_TRIGGER_CUSTOM_EVENT_FIRST 16u /* from here on: a mask of custom codes */

#define NPA_EVENT_AVAILABLE 0u
#define NPA_EVENT_LISTENER 1u
#define NPA_EVENT_RESERVED_2 2u
#define NPA_EVENT_HI_WATERMARK 3u
#define NPA_EVENT_LO_WATERMARK 4u
#define NPA_EVENT_CHANGE 5u
#define NPA_EVENT_THRESHOLD_LO 6u
#define NPA_EVENT_THRESHOLD_NOMINAL 7u
#define NPA_EVENT_THRESHOLD_HI 8u
#define NPA_EVENT_PRE_CHANGE 0x100u
#define NPA_EVENT_POST_CHANGE 0x200u

/* Data of the state notifications (codes 3 to 8). */
typedef struct {
  const char *resource_name;
  npa_resource_state state;
  int32_t headroom;
} npa_event_data;

/* Data of the pre- and post-change notifications. */
typedef struct {
  const char *resource_name;
  npa_resource_state from_state;
  npa_resource_state to_state;
} npa_prepost_change_data;

/* ---- queries ------------------------------------------------------------- */

#define NPA_QUERY_CURRENT_STATE 0u
#define NPA_QUERY_CLIENT_ACTIVE_REQUEST 1u
#define NPA_QUERY_ACTIVE_MAX 2u
#define NPA_QUERY_RESOURCE_MAX 3u
#define NPA_QUERY_RESOURCE_DISABLED 4u
#define NPA_QUERY_REQUEST_STATE 6u
#define NPA_QUERY_RESOURCE_ATTRIBUTES 0x400u
#define NPA_QUERY_NODE_ATTRIBUTES 0x401u

#define NPA_QUERY_SUCCESS 0
#define NPA_QUERY_UNSUPPORTED_QUERY_ID 1
#define NPA_QUERY_UNKNOWN_RESOURCE 2
#define NPA_QUERY_NULL_POINTER 3
typedef int npa_query_status;

#define NPA_QUERY_TYPE_STATE 0u
#define NPA_QUERY_TYPE_VALUE 1u
#define NPA_QUERY_TYPE_NONE 3u
#define NPA_QUERY_TYPE_VECTOR 5u

typedef struct {
  uint32_t type;
  union {
    npa_resource_state state;
    uint32_t value;
    void *reference;
    npa_resource_state *vector;
  } data;
} npa_query_type;

/* ---- clients and requests ------------------------------------------------ */

/* Null when the resource does not exist (yet), the type is not a client type
 * or the resource refuses it. */
/* client_value and client_ref go to the plug-in's extended create hook. */
npa_client_handle npa_create_sync_client(const char *resource_name, const char *client_name, uint32_t client_type,
                                         uint32_t client_value, void *client_ref);
/* The callback runs with (context, 0, client, 4) after each processed request. */
npa_client_handle npa_create_async_client(const char *resource_name, const char *client_name, uint32_t client_type,
                                          npa_callback callback, void *context, uint32_t client_value,
                                          void *client_ref);
void npa_destroy_client(npa_client_handle client);

void npa_issue_request(npa_client_handle client, npa_resource_state state);
void npa_issue_request_unconditional(npa_client_handle client, npa_resource_state state);
void npa_modify_request(npa_client_handle client, npa_resource_state_delta delta);
void npa_issue_impulse_request(npa_client_handle client);
void npa_issue_vector_request(npa_client_handle client, unsigned int num_elems, npa_resource_state *vector);
void npa_issue_internal_request(npa_client_handle client);
void npa_issue_limit_max_request(npa_client_handle client, npa_resource_state max);
void npa_complete_request(npa_client_handle client);
void npa_cancel_request(npa_client_handle client);

void npa_set_client_type_required(npa_client_handle client);
void npa_set_client_type_suppressible(npa_client_handle client);

void npa_request_attr_set(npa_client_handle client, uint32_t attributes);
uint32_t npa_request_attr_test(npa_client_handle client, uint32_t mask);
uint32_t npa_request_attr_get(npa_client_handle client);
npa_client_handle npa_request_attr_pass(npa_client_handle current, npa_client_handle dependency);
void npa_request_attr_clear(npa_client_handle client, uint32_t mask);

/* ---- availability -------------------------------------------------------- */

/* Calls back with (context, 0, name, length) once the name is available: at
 * once when it already is, else from the thread that makes it available. */
void npa_resource_available(const char *resource_name, npa_callback callback, void *context);
/* Once every name is available: (context, 0, names, count). */
void npa_resources_available(unsigned int count, const char *const *names, npa_callback callback, void *context);
void npa_add_resource_listener(npa_callback callback, void *context);

/* ---- events -------------------------------------------------------------- */

npa_event_handle npa_create_event(const char *resource_name, const char *event_name, uint32_t trigger_type,
                                  npa_callback callback, void *context);
npa_event_handle npa_create_custom_event(const char *resource_name, const char *event_name, uint32_t type_mask,
                                         void *custom_data, npa_callback callback, void *context);
void npa_destroy_event_handle(npa_event_handle event);
void npa_destroy_custom_event(npa_event_handle event);
void npa_set_event_watermarks(npa_event_handle event, int32_t hi_watermark, int32_t lo_watermark);
void npa_set_event_thresholds(npa_event_handle event, npa_resource_state lo_threshold,
                              npa_resource_state hi_threshold);
int npa_add_event_listener(const char *resource_name, npa_callback callback, void *context);
int npa_remove_event_listener(const char *resource_name, npa_callback callback, void *context);
void npa_post_custom_event(npa_event_handle event, npa_resource *resource, uint32_t code, void *data);
void npa_post_event_handle(npa_event_handle event, uint32_t code, void *data);
void npa_post_event_code2(npa_event_handle event, int has_value, uint32_t value);
void npa_dispatch_custom_events(npa_resource *resource, uint32_t code, void *data);
npa_event_handle npa_find_custom_event(npa_resource *resource, uint32_t mask);
npa_event_handle npa_next_custom_event(npa_event_handle event, uint32_t mask);

/* ---- queries ------------------------------------------------------------- */

npa_query_status npa_query_resource(npa_resource *resource, uint32_t query_id, npa_query_type *result);
npa_query_status npa_query(npa_query_handle link, uint32_t query_id, npa_query_type *result);
npa_query_status npa_query_by_name(const char *resource_name, uint32_t query_id, npa_query_type *result);
npa_query_status npa_query_by_client(npa_client_handle client, uint32_t query_id, npa_query_type *result);
npa_query_status npa_query_by_event(npa_event_handle event, uint32_t query_id, npa_query_type *result);
npa_query_handle npa_find_defined_resource(const char *resource_name);
npa_resource *npa_query_get_resource(npa_query_handle link);
void npa_close_query_handle(npa_query_handle link);
npa_query_status npa_query_resource_available(const char *resource_name);

/* ---- start-up and log routing -------------------------------------------- */

/* The start-up entry "npa" (group 0, before every NPA user). */
void npa_init(void);
/* Defines the marker "/init/timer". */
void npa_timer_init(void);

/* 0, or -1 (null arguments, no such ULog, resource not constructed, a bad
 * pattern, a refused removal). */
int npa_resource_log_add(const char *log_name, npa_resource *resource);
int npa_resource_log_remove(const char *log_name, npa_resource *resource);
int npa_resource_log_remove_matching(const char *log_name, const char *pattern);
int npa_client_log_remove(const char *log_name, npa_client_handle client);

#ifdef __cplusplus
}
#endif

#endif
