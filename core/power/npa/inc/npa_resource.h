/* NPA for resource owners: the node, resource and plug-in definitions handed
 * to the framework, the run-time records the framework keeps for them, and
 * the calls a driver or plug-in makes. */
#ifndef NPA_RESOURCE_H
#define NPA_RESOURCE_H

#include <stdint.h>

#include "core_mutex.h"
#include "npa.h"
#include "ulog.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef npa_resource_state (*npa_resource_driver_fcn)(npa_resource *resource, npa_client *client,
                                                      npa_resource_state state);
typedef npa_query_status (*npa_resource_query_fcn)(npa_resource *resource, unsigned int query_id,
                                                   npa_query_type *result);
typedef npa_query_status (*npa_link_query_fcn)(npa_link *link, unsigned int query_id, npa_query_type *result);

/* ---- plug-ins ------------------------------------------------------------ */

typedef struct npa_resource_plugin {
  /* Runs under the node lock with the new request in slot index ^ 1 and the
   * previous one in slot index; returns the aggregate (for a vector resource
   * the element count). */
  npa_resource_state (*update_fcn)(npa_resource *resource, npa_client *client);
  uint32_t supported_clients;
  void (*create_client_fcn)(npa_client *client);
  void (*destroy_client_fcn)(npa_client *client);
  /* 0, or an error code that refuses the client; never beside create_client_fcn. */
  unsigned int (*create_client_ex_fcn)(npa_client *client, unsigned int client_value, void *client_ref);
  void (*cancel_client_fcn)(npa_client *client);
} npa_resource_plugin;

extern const npa_resource_plugin npa_plugin_min;
extern const npa_resource_plugin npa_plugin_max;
extern const npa_resource_plugin npa_plugin_sum;
extern const npa_resource_plugin npa_plugin_binary;
extern const npa_resource_plugin npa_plugin_or;
extern const npa_resource_plugin npa_plugin_and;
extern const npa_resource_plugin npa_plugin_identity;
extern const npa_resource_plugin npa_plugin_always_on;
extern const npa_resource_plugin npa_plugin_impulse;
extern const npa_resource_plugin npa_plugin_no_client;

/* ---- definitions (caller-owned; they must outlive the node) -------------- */

/* Node attributes. */
#define NPA_NODE_NO_LOCK 0x1u
#define NPA_NODE_DISABLEABLE 0x2u

/* Resource attributes; those marked framework are set by the framework. */
#define NPA_RESOURCE_DRIVER_UNCONDITIONAL 0x1u
#define NPA_RESOURCE_SINGLE_CLIENT 0x2u
#define NPA_RESOURCE_VECTOR_STATE 0x4u
#define NPA_RESOURCE_GLOBAL_MARKER 0x8u
#define NPA_RESOURCE_REMOTE 0x10u              /* framework */
#define NPA_RESOURCE_REMOTE_NO_INIT 0x40u
#define NPA_RESOURCE_SUPPRESSIBLE_AGGREGATE 0x80u /* framework */
#define NPA_RESOURCE_FORCE_DRIVER 0x200u       /* framework: one driver call on the next request */
#define NPA_RESOURCE_ALLOW_CLIENT_TYPE_CHANGE 0x800u
#define NPA_RESOURCE_ENABLE_PREPOST_CHANGE_EVENTS 0x1000u
#define NPA_RESOURCE_IMPULSE_UNCONDITIONAL 0x2000u

typedef struct npa_node_dependency {
  const char *name;
  uint32_t client_type; /* NPA_NO_CLIENT: wait, create no client */
  npa_client_handle handle;
} npa_node_dependency;

typedef struct npa_resource_definition {
  const char *name;
  const char *units;
  npa_resource_state max;
  const npa_resource_plugin *plugin;
  uint32_t attributes;
  npa_user_data data;
  npa_resource_query_fcn query_fcn;
  npa_link_query_fcn link_query_fcn;
  npa_resource *handle;
} npa_resource_definition;

typedef struct npa_node_definition {
  const char *name;
  npa_resource_driver_fcn driver_fcn;
  uint32_t attributes;
  npa_user_data data;
  uint32_t dependency_count;
  npa_node_dependency *dependencies;
  uint32_t resource_count;
  npa_resource_definition *resources;
} npa_node_definition;

/* ---- run-time records ---------------------------------------------------- */

struct npa_link {
  npa_link *next;
  npa_link *prev;
  const char *name;
  npa_resource *resource;
};

typedef struct npa_resource_internal {
  uint32_t flags;
  uint64_t max_request_ticks; /* longest request processing, system-timer ticks */
  uint64_t request_count;
} npa_resource_internal;

/* npa_resource_internal flags. */
#define NPA_INTERNAL_SUPPRESSIBLE_DEPENDENCY 0x1u
#define NPA_INTERNAL_SUPPRESSIBLE2_DEPENDENCY 0x2u
#define NPA_INTERNAL_SUPPRESSIBLE2_PLUGIN 0x4u

typedef struct npa_event_header npa_event_header;

/* internal_state words the plug-ins keep. */
#define NPA_REQUIRED_INDEX 0u
#define NPA_SUPPRESSIBLE_INDEX 1u
#define NPA_SUPPRESSIBLE2_INDEX 2u
#define NPA_COMBINED_INDEX 3u
#define NPA_VOTE_COUNT_INDEX 4u /* binary: [4] to [6], one per class */

/* Disabled-resource bit of sequence; every processed request adds 0x100. */
#define NPA_SEQUENCE_DISABLED 0x2u
#define NPA_SEQUENCE_INCREMENT 0x100u

struct npa_resource {
  npa_resource_definition *definition; /* null until constructed */
  npa_node_definition *node;
  uint32_t index;
  npa_client *clients;
  union {
    npa_event_header *header; /* constructed */
    npa_event *waiting;       /* placeholder: its availability callbacks */
  } events;
  const npa_resource_plugin *active_plugin;
  npa_resource_state request_state;
  npa_resource_state active_state;
  npa_resource_state internal_state[8];
  npa_resource_state *state_vector;
  npa_resource_state *required_state_vector;
  npa_resource_state *suppressible_state_vector;
  npa_resource_state *suppressible2_state_vector;
  npa_resource_state *semiactive_state_vector;
  npa_resource_state active_max;
  int32_t active_headroom;
  CoreMutex *node_lock;
  CoreMutex *event_lock;
  npa_resource_internal *internal;
  uint32_t sequence;
  ULogHandle log;
};

typedef struct {
  npa_resource_state state;
  npa_resource_state *vector; /* vector requests: state is the element count */
} npa_work_request;

typedef struct npa_client_async npa_client_async;

struct npa_client {
  npa_client *prev;
  npa_client *next;
  const char *name;
  const char *resource_name;
  npa_resource *resource;
  npa_user_data resource_data;
  uint32_t type;
  npa_work_request work[2];
  npa_work_request pending;
  uint32_t index;
  uint32_t sequence; /* bit 0x1: the last request was dropped as unchanged */
  npa_client_async *async;
  ULogHandle log;
  uint32_t request_attr;
  void (*issue_fcn)(npa_client *client, int changed);
};

/* The client's active request, and the one being processed. */
#define NPA_ACTIVE_REQUEST(client) ((client)->work[(client)->index])
#define NPA_PENDING_REQUEST(client) ((client)->work[(client)->index ^ 1u])

/* npa_event type bits above the trigger type. */
#define NPA_EVENT_TYPE_MASK 0xFFFFu
#define NPA_EVENT_DESTROYED 0x80000000u
#define NPA_EVENT_INACTIVE 0x40000000u

struct npa_event {
  npa_event *prev;
  npa_event *next;
  uint32_t type;
  const char *name;
  npa_resource *resource;
  int32_t lo;
  int32_t hi;
  npa_callback callback;
  void *context;
  void *custom_data;
  void *post_item;
};

/* ---- nodes, aliases, markers --------------------------------------------- */

/* initial_states: one per resource, or null for all 0. callback (may be
 * null) runs with (context, 0, node name, length) once the node is built.
 * An inconsistent definition is a fatal error. */
void npa_define_node(npa_node_definition *node, const npa_resource_state *initial_states, npa_callback callback,
                     void *context);
void npa_alias_resource(const char *resource_name, const char *alias_name, npa_callback callback, void *context);
void npa_define_marker(const char *marker_name);
void npa_define_marker_with_attributes(const char *marker_name, uint32_t attributes);
void npa_enable_node(npa_node_definition *node, const npa_resource_state *initial_states);
void npa_disable_node(npa_node_definition *node);
/* Null restores the definition's plug-in. */
void npa_change_resource_plugin(const char *resource_name, const npa_resource_plugin *plugin);

/* The node identity that marks an alias placeholder. */
extern npa_node_definition npa_aliased_node_def;

/* ---- lookups ------------------------------------------------------------- */

npa_link *npa_find_resource_link(const char *resource_name);
/* The record behind a name in any class, or null. */
npa_resource *npa_find_resource(const char *resource_name);
/* The record behind a name only when it is constructed. */
npa_resource *npa_find_defined_resource_record(const char *resource_name);

/* ---- what drivers and plug-ins call -------------------------------------- */

void npa_resource_lock(npa_resource *resource);
int npa_resource_trylock(npa_resource *resource); /* 0 when taken */
void npa_resource_unlock(npa_resource *resource);
void npa_assign_resource_state(npa_resource *resource, npa_resource_state state);
int npa_resource_has_client(npa_resource *resource, npa_client *client);

void npa_issue_dependency_request(npa_client_handle current, npa_client_handle required_client,
                                  npa_resource_state required_state, npa_client_handle suppressible_client,
                                  npa_resource_state suppressible_state);
void npa_issue_dependency_vector_request(npa_client_handle current, npa_client_handle required_client,
                                         unsigned int required_count, npa_resource_state *required_vector,
                                         npa_client_handle suppressible_client, unsigned int suppressible_count,
                                         npa_resource_state *suppressible_vector);

#ifdef __cplusplus
}
#endif

#endif
