// Log routing: further ULogs added to, or removed from, the handle a resource
// and its clients log into. Handles are never changed in place: each change
// makes a fresh combination, because clients share their resource's handle.
#include <string.h>

#include "err.h"
#include "npa_internal.h"

namespace npa {

ULogHandle tee_add(ULogHandle h, ULogHandle other, const char *other_name) {
  if (!other) return h;
  if (!h) return other;
  if (h == other || ULogCore_IsLogPresent(h, other_name)) return h;
  ULogHandle fresh = ULogCore_Connect(nullptr, h);
  return ULogCore_Connect(fresh, other);
}

ULogHandle tee_remove(ULogHandle h, ULogHandle other, const char *other_name) {
  if (h == other) return nullptr;
  if (!h || !other || !ULogCore_IsLogPresent(h, other_name)) return h;
  return ULogCore_Disconnect(ULogCore_Connect(nullptr, h), other);
}

}  // namespace npa

using namespace npa;

namespace {

typedef ULogHandle (*tee_op)(ULogHandle h, ULogHandle other, const char *other_name);

int route_resource(const char *log_name, npa_resource *r, tee_op op) {
  if (!log_name || !is_constructed(r)) return -1;
  ULogHandle named = ULogCore_FindLog(log_name);
  if (!named) return -1;
  ULogHandle fresh = op(r->log, named, log_name);
  lock(r->node_lock);
  for (npa_client *c = r->clients; c; c = c->next) c->log = c->log == r->log ? fresh : op(c->log, named, log_name);
  r->log = fresh;
  unlock(r->node_lock);
  return 0;
}

// An exact name, or a prefix ending in '/' or '\' followed by "..." that
// ends the pattern; -1 for anything else with dots in it.
int prefix_length(const char *pattern, bool *is_prefix) {
  const char *dots = strstr(pattern, "...");
  *is_prefix = dots != nullptr;
  if (!dots) return 0;
  if (dots == pattern || (dots[-1] != '/' && dots[-1] != '\\') || dots[3] != '\0') return -1;
  return static_cast<int>(dots - pattern);
}

}  // namespace

extern "C" int npa_resource_log_add(const char *log_name, npa_resource *resource) {
  return route_resource(log_name, resource, tee_add);
}

extern "C" int npa_resource_log_remove(const char *log_name, npa_resource *resource) {
  return route_resource(log_name, resource, tee_remove);
}

extern "C" int npa_resource_log_remove_matching(const char *log_name, const char *pattern) {
  if (!log_name || !pattern || strncmp(log_name, "NPA Log", ULOG_NAME_MAX + 1) == 0) return -1;
  bool is_prefix;
  const int prefix = prefix_length(pattern, &is_prefix);
  if (prefix < 0) return -1;
  int rc = 0;
  lock(g.graph_lock);
  for (npa_link *l = g.links; l && rc == 0; l = l->next) {
    if (is_prefix) {
      if (strncmp(l->name, pattern, static_cast<size_t>(prefix)) != 0) continue;
      rc = route_resource(log_name, l->resource, tee_remove);
    } else if (same_name(l->name, pattern)) {
      rc = route_resource(log_name, l->resource, tee_remove);
      break;
    }
  }
  unlock(g.graph_lock);
  return rc;
}

extern "C" int npa_client_log_remove(const char *log_name, npa_client_handle client) {
  if (!log_name || !client) return -1;
  npa_resource *r = client->resource;
  if (!r) ERR_FATAL(client, 0, 0);
  ULogHandle named = ULogCore_FindLog(log_name);
  if (!named) return -1;
  if (r->log && ULogCore_IsLogPresent(r->log, log_name)) return -1;
  // tee_remove never changes a handle in place, so a client that shares its
  // resource's handle cannot alter the resource's through this.
  lock(r->node_lock);
  client->log = tee_remove(client->log, named, log_name);
  unlock(r->node_lock);
  return 0;
}
