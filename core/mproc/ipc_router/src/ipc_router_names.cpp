// The router's name table: every server heard of, on this node and behind
// each link, in four buckets by service. A remote server of a service goes
// in front of its bucket when the service's first entry is remote too, so
// that lookups keep the servers of one kind together.
#include <string.h>

#include "ipc_router_internal.h"
#include "ipc_router_os.h"

namespace {

// Guards the buckets and the entries linked in them; lists handed out are copies and need no lock.
void *g_mutex;
ipc_router_server_entry *g_buckets[4];

bool same(const ipc_router_address &a, const ipc_router_address &b) {
  return a.node_id == b.node_id && a.port_id == b.port_id;
}

// Appends a copy of e to a list being built; a failed allocation ends the
// list there, as the callers treat a short answer.
bool copy_to(ipc_router_server_entry **head, ipc_router_server_entry **tail, const ipc_router_server_entry *e) {
  auto *c = static_cast<ipc_router_server_entry *>(ipc_router_os_calloc(sizeof(ipc_router_server_entry)));
  if (!c) {
    ipc_router_log_event("name list short", e->name.service);
    return false;
  }
  *c = *e;
  c->next = nullptr;
  if (*tail) (*tail)->next = c;
  else *head = c;
  *tail = c;
  return true;
}

// Copies the entries that match, bucket by bucket. The predicate runs under the table's mutex, so
// keep it to plain comparisons. Null means no match or no memory for the first copy.
template <typename Match>
ipc_router_server_entry *collect(Match match) {
  ipc_router_server_entry *head = nullptr, *tail = nullptr;
  ipc_router_os_mutex_lock(g_mutex);
  for (ipc_router_server_entry *bucket : g_buckets)
    for (ipc_router_server_entry *e = bucket; e; e = e->next)
      if (match(*e) && !copy_to(&head, &tail, e)) goto out;
out:
  ipc_router_os_mutex_unlock(g_mutex);
  return head;
}

}  // namespace

void ipc_router_names_init(void) {
  // A repeated call keeps the existing mutex, which others may be holding.
  if (!g_mutex) g_mutex = ipc_router_os_mutex_create();
}

void ipc_router_names_forget(void) {
  for (ipc_router_server_entry *&bucket : g_buckets) bucket = nullptr;
  g_mutex = nullptr;
}

// Frees the entries and the mutex, unlike ipc_router_names_forget, which drops the pointers.
// ipc_router_names_init has to run before the table is used again.
void ipc_router_names_reset(void) {
  for (ipc_router_server_entry *&bucket : g_buckets) {
    ipc_router_names_free(bucket);
    bucket = nullptr;
  }
  if (g_mutex) ipc_router_os_mutex_destroy(g_mutex);
  g_mutex = nullptr;
}

int ipc_router_names_add(const ipc_router_name *name, const ipc_router_address *addr, ipc_router_xport *xport) {
  ipc_router_os_mutex_lock(g_mutex);
  // The low two bits pick the bucket, so services 5 and 9 share bucket 1 and the service still has
  // to be compared.
  ipc_router_server_entry **bucket = &g_buckets[name->service & 3];
  ipc_router_server_entry *first_of_service = nullptr;
  for (ipc_router_server_entry *e = *bucket; e; e = e->next) {
    if (e->name.service == name->service && e->name.instance == name->instance && same(e->addr, *addr)) {
      ipc_router_os_mutex_unlock(g_mutex);
      // Here this status means that the same name and address are already listed; the link is not
      // part of the comparison.
      return IPC_ROUTER_STATUS_NO_ROUTE;
    }
    if (!first_of_service && e->name.service == name->service) first_of_service = e;
  }
  auto *n = static_cast<ipc_router_server_entry *>(ipc_router_os_calloc(sizeof(ipc_router_server_entry)));
  if (!n) {
    ipc_router_os_mutex_unlock(g_mutex);
    return IPC_ROUTER_STATUS_NO_MEM;
  }
  n->name = *name;
  n->addr = *addr;
  n->xport = xport;
  // The place depends on the first entry already there for the service. With a remote R1 in the
  // bucket, adding remote R2 gives R2, R1; with a local L1 first, adding R1 gives L1, R1. A
  // service not yet present goes to the end.
  if (first_of_service && first_of_service->xport) {
    n->next = *bucket;
    *bucket = n;
  } else {
    ipc_router_server_entry **at = bucket;
    while (*at) at = &(*at)->next;
    *at = n;
  }
  ipc_router_os_mutex_unlock(g_mutex);
  return 0;
}

bool ipc_router_names_remove(const ipc_router_name *name, const ipc_router_address *addr,
                             const ipc_router_xport *only_link) {
  ipc_router_os_mutex_lock(g_mutex);
  // Walking the links rather than the entries lets the first entry be unlinked like any other.
  for (ipc_router_server_entry **at = &g_buckets[name->service & 3]; *at; at = &(*at)->next) {
    ipc_router_server_entry *e = *at;
    // A null only_link removes the entry whichever link it came from.
    if (e->name.service == name->service && e->name.instance == name->instance && same(e->addr, *addr) &&
        (!only_link || e->xport == only_link)) {
      *at = e->next;
      ipc_router_os_mutex_unlock(g_mutex);
      // Already unlinked, so no other thread can reach it and it can be freed outside the lock.
      ipc_router_os_free(e);
      return true;
    }
  }
  ipc_router_os_mutex_unlock(g_mutex);
  return false;
}

// Only instance bits set in the mask count: with mask 0xFF, instance 0x105 matches 0x205; mask 0
// takes all instances of the service.
ipc_router_server_entry *ipc_router_names_by_name(const ipc_router_name *name, uint32_t instance_mask) {
  return collect([&](const ipc_router_server_entry &e) {
    return e.name.service == name->service && (e.name.instance & instance_mask) == (name->instance & instance_mask);
  });
}

ipc_router_server_entry *ipc_router_names_by_address(const ipc_router_address *addr) {
  return collect([&](const ipc_router_server_entry &e) { return same(e.addr, *addr); });
}

ipc_router_server_entry *ipc_router_names_all(void) {
  return collect([](const ipc_router_server_entry &) { return true; });
}

// For lists from the lookups, and for whole buckets on reset; null is an empty list.
void ipc_router_names_free(ipc_router_server_entry *list) {
  while (list) {
    ipc_router_server_entry *next = list->next;
    ipc_router_os_free(list);
    list = next;
  }
}
