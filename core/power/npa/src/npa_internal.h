// What the NPA sources share: the framework globals, its pools and locks,
// the work-queue posts, and the internal steps one file offers another.
#ifndef NPA_INTERNAL_H
#define NPA_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "atomic_ops.h"
#include "core_mutex.h"
#include "core_pool.h"
#include "core_workqueue.h"
#include "dal.h"
#include "npa_list.h"
#include "npa_resource.h"
#include "ulog.h"

// Every framework message goes through one of these: the handle is the
// resource's or client's, so log routing decides where it lands.
#define NPA_LOG(handle, count, ...) ULogFront_Printf((handle), (count), __VA_ARGS__)

// Created with a resource's first event; from then on the resource has an
// event lock of its own.
struct npa_event_header {
  npa_event *triggers;  // types 2 to 5 and custom events
  npa_event *listeners; // type 1
  uint32_t trigger_count; // change, watermark and threshold events; atomic
  uint32_t listener_count;
  uint32_t type2;
  uint32_t custom_count;  // atomic
};

// An asynchronous client's record. It outlives a destroyed client while work
// items still refer to it, so those items can be dropped safely.
struct npa_client_async {
  npa_callback callback;
  void *context;
  uint32_t attributes; // of the next request
  npa_client *client;  // null once the client is destroyed
  npa_resource *resource;
  uint32_t queued;     // items on the work queue
  npa_client *orphan;  // the destroyed client's record, freed with the last item
};

namespace npa {

struct pool_counts {
  uint32_t initial;
  uint32_t grow;
};

// The constant framework configuration.
struct config {
  uint32_t log_size;
  pool_counts resources; // also sizes the resources' internal records
  pool_counts clients;
  pool_counts events;    // events, event headers, continuations, availability waiters
  pool_counts links;
  pool_counts list_nodes;
  const config *self;    // validity mark: the record's own address
};

extern const config kConfig;

// A pending completion.
struct continuation {
  npa_callback callback;
  void *context;
  uintptr_t word2;
  uintptr_t word3;
  uintptr_t word4;
};

struct globals {
  npa_link *links;   // newest first
  npa_link *pending; // links whose old record still has to be processed
  CoreMutex *graph_lock;
  CoreMutex *event_lock; // shared by every resource without events
  ULogHandle log;
  CoreWorkQueue *event_queue;
  CoreWorkQueue *async_queue;
  npa_list listeners; // continuation records {callback, context}
  npa_resource *in_stm;
  DalDeviceHandle *timer;
  CorePool resource_pool;
  CorePool internal_pool;
  CorePool client_pool;
  CorePool event_pool;
  CorePool link_pool;
  bool ready;
  unsigned long run; // the kernel run whose heap holds the graph
};

extern globals g;

inline void lock(CoreMutex *m) { Core_MutexLock(m); }
inline void unlock(CoreMutex *m) { Core_MutexUnlock(m); }

// Pool takes that may not fail; every record is handed out zeroed.
void *take(CorePool *pool, uint32_t bytes);
void give(CorePool *pool, void *element);
inline continuation *take_continuation() {
  return static_cast<continuation *>(take(&g.event_pool, sizeof(continuation)));
}

inline bool same_name(const char *a, const char *b) { return strncmp(a, b, NPA_MAX_STR_LEN) == 0; }
inline uint32_t name_length(const char *s) { return static_cast<uint32_t>(strlen(s)); }

// Resource classes.
inline bool is_constructed(const npa_resource *r) { return r && r->definition; }
inline bool is_placeholder(const npa_resource *r) { return r && !r->definition && !r->node; }
bool is_marker(const npa_resource *r);
bool is_vector(const npa_resource *r);

// Graph (npa_graph.cpp).
npa_link *find_link(const char *name);
void process_pending();
// Adds an availability waiter to a name that is not constructed (making a
// placeholder for an unknown name), or calls back at once when it is.
void wait_for_name(const char *name, npa_callback callback, void *context);
npa_event *add_waiter(npa_resource *r, npa_callback callback, void *context);
void reset_markers();
npa_query_status disabled_query_placeholder(npa_resource *, unsigned int, npa_query_type *);

// Clients and requests (npa_client.cpp).
void assign_state(npa_resource *r, npa_resource_state state);
void report_processed(npa_client *c);
int async_dispatch(void *item);
const char *client_type_name(uint32_t type);
uint32_t timer_now();

// Events (npa_event.cpp).
int event_dispatch(void *item);
void post_change(npa_resource *r, npa_resource_state old_state, npa_resource_state new_state, int32_t old_headroom,
                 int32_t new_headroom);
const char *trigger_type_name(uint32_t type);

// Work-queue posts; a failed post is a fatal error. Items are heap blocks the
// queue frees after delivery; an event item's first word is its handler.
typedef int (*item_handler)(void *item);
void post_event_item(void *item);
void post_async_item(void *item);
void *alloc_item(uint32_t bytes);

// Log routing (npa_log.cpp).
ULogHandle tee_add(ULogHandle h, ULogHandle other, const char *other_name);
ULogHandle tee_remove(ULogHandle h, ULogHandle other, const char *other_name);

// Test support: forget the previous boot's framework so npa_init runs again.
void forget_boot();
// The graph of an earlier kernel run (a test booting a fresh board) went
// with its heap: the first look at the graph in a new run forgets it.
void forget_earlier_run();

}  // namespace npa

#endif
