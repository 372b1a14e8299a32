// The devices manager: mitigation devices by name, their clients' requests
// combined by the device's kind, and the action called when the combined
// value changes.
#include <string.h>

#include "memheap.h"
#include "thermal_internal.h"

namespace {

struct manager {
  thermal_device *list;
  uint32_t count;
  vekt_mutex_t mutex;
  bool ready;
};
manager g;


void free_device(thermal_device *d) { sys_free(d); }

thermal_device *find(const char *name) {
  for (thermal_device *d = g.list; d; d = d->next)
    if (strncmp(d->name, name, THERMAL_NAME_LEN) == 0) return d;
  return nullptr;
}

bool listed(const thermal_device *dev) {
  for (thermal_device *d = g.list; d; d = d->next)
    if (d == dev) return true;
  return false;
}

int validate_clnt(device_client *c) {
  if (!c || !c->device) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "validate_clnt");
    return THERMAL_ERR_INVALID;
  }
  if (!listed(c->device)) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid dev.", "validate_clnt");
    return THERMAL_ERR_FAULT;
  }
  for (device_client *x = c->device->clients; x; x = x->next)
    if (x == c) return 0;
  thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid clnt.", "validate_clnt");
  return THERMAL_ERR_FAULT;
}

void describe(const thermal_device *d, tmd_description *out) {
  memset(out, 0, sizeof *out);
  memcpy(out->name, d->name, THERMAL_NAME_LEN);
  out->num_lvls = d->num_lvls;
  out->kind = d->kind;
  out->op_valid = d->op_valid;
  out->max_op_value = d->max_op_value;
}

// Mutex held.
int update_dev_state(thermal_device *d) {
  int32_t v;
  if (d->kind == DEV_KIND_LEVEL) {
    v = 0;
    for (device_client *c = d->clients; c; c = c->next)
      if (c->request_active && c->request > v) v = c->request;
  } else if (d->kind == DEV_KIND_OP_VALUE) {
    v = d->max_op_value;
    for (device_client *c = d->clients; c; c = c->next)
      if (c->request_active && c->request < v) v = c->request;
  } else {
    return THERMAL_ERR_FAULT;
  }
  if (v == d->value) return 0;
  d->value = v;
  if (d->action) d->action(d);
  for (device_client *c = d->clients; c; c = c->next)
    if (c->notify) c->notify(c, &d->value, c->notify_data);
  return 0;
}

int set_lvl(thermal_device *d, device_client *c, int32_t level) {
  if (level < 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "devices_manager_set_lvl");
    return THERMAL_ERR_INVALID;
  }
  if (level >= d->num_lvls - 1) level = d->num_lvls - 1;
  vekt_mutex_guard l(&g.mutex);
  c->request = level;
  c->request_active = 1;
  thermal_log_printf(THERMAL_LOG_DEBUG, 3, "%s: DEV %s, lvl %d", "devices_manager_set_lvl", d->name, (int)level);
  update_dev_state(d);
  return d->value;
}

int set_op_value(thermal_device *d, device_client *c, int32_t value) {
  if (value < 0) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "devices_manager_set_op_value");
    return THERMAL_ERR_BAD_REQUEST;
  }
  if (!d->op_valid) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: dev_op invalid.", "devices_manager_set_op_value");
    return THERMAL_ERR_FAULT;
  }
  if (value > d->max_op_value) value = d->max_op_value;
  if (d->lvl_info && d->num_lvls > 0) {
    int32_t chosen = d->lvl_info[d->num_lvls - 1];
    for (int32_t i = 0; i < d->num_lvls; i++)
      if (d->lvl_info[i] <= value) {
        chosen = d->lvl_info[i];
        break;
      }
    value = chosen;
  }
  vekt_mutex_guard l(&g.mutex);
  c->request = value;
  c->request_active = 1;
  thermal_log_printf(THERMAL_LOG_DEBUG, 3, "%s: DEV %s, op_value %d", "devices_manager_set_op_value", d->name,
                     (int)value);
  update_dev_state(d);
  return d->value;
}

int set_direct_action(device_client *c, const int32_t *request) {
  thermal_device *d = c->device;
  if (d->kind != DEV_KIND_DIRECT) {
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Unsupported for %s.", "devices_manager_set_direct_action", d->name);
    return THERMAL_ERR_FAULT;
  }
  if (d->action) {
    vekt_mutex_guard l(&g.mutex);
    d->value = *request;
    d->action(d);
  }
  thermal_log_printf(THERMAL_LOG_DEBUG, 2, "%s: DEV %s", "devices_manager_set_direct_action", d->name);
  return 0;
}

}  // namespace

int devices_manager_init(void) {
  if (!g.ready) vekt_pimutex_init(&g.mutex);
  g.ready = true;
  thermal_log_printf(THERMAL_LOG_INFO, 1, "%s: Init", "devices_manager_init");
  return 0;
}

void devices_manager_release(void) { thermal_log_printf(THERMAL_LOG_INFO, 1, "%s: Release", "devices_manager_release"); }

int generic_dev_add(const tmd_row *row) {
  thermal_device *d = static_cast<thermal_device *>(sys_calloc(1, sizeof(thermal_device)));
  if (!d) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: malloc failed.", "generic_dev_add");
    return THERMAL_ERR_DEVICE_ALLOC;
  }
  size_t n = strnlen(row->name, THERMAL_NAME_LEN - 1);
  memcpy(d->name, row->name, n);
  d->num_lvls = row->num_lvls;
  d->kind = row->kind;
  if (d->kind == DEV_KIND_OP_VALUE) {
    d->op_valid = 1;
    d->max_op_value = d->value = row->num_lvls;
  }
  d->action = row->action;
  d->release = free_device;
  vekt_mutex_guard l(&g.mutex);
  d->next = g.list;
  g.list = d;
  g.count++;
  return 0;
}

int devices_manager_rm_dev(thermal_device *d) {
  if (!d) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "devices_manager_rm_dev");
    return THERMAL_ERR_INVALID;
  }
  vekt_mutex_guard l(&g.mutex);
  for (thermal_device **p = &g.list; *p; p = &(*p)->next)
    if (*p == d) {
      *p = d->next;
      g.count--;
      if (d->release) d->release(d);
      return 0;
    }
  return THERMAL_ERR_INVALID;
}

int devices_manager_get_list(tmd_description *out, uint32_t *count) {
  if (!count) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "devices_manager_get_list");
    return THERMAL_ERR_INVALID;
  }
  vekt_mutex_guard l(&g.mutex);
  if (!out) {
    *count = g.count;
    return 0;
  }
  if (*count > g.count) *count = g.count;
  uint32_t i = 0;
  for (thermal_device *d = g.list; d && i < *count; d = d->next) describe(d, &out[i++]);
  return 0;
}

int devices_manager_get_info(const char *name, tmd_description *out) {
  if (!name || !out) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "devices_manager_get_info");
    return THERMAL_ERR_INVALID;
  }
  vekt_mutex_guard l(&g.mutex);
  thermal_device *d = find(name);
  if (!d) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid dev.", "devices_manager_get_info");
    return THERMAL_ERR_INVALID;
  }
  describe(d, out);
  return 0;
}

int devices_manager_get_lvl_list(const char *name, int32_t *levels, uint32_t *count) {
  if (!name || !count) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "devices_manager_get_lvl_list");
    return THERMAL_ERR_INVALID;
  }
  vekt_mutex_guard l(&g.mutex);
  thermal_device *d = find(name);
  if (!d) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid dev.", "devices_manager_get_lvl_list");
    return THERMAL_ERR_INVALID;
  }
  if (!levels) {
    *count = (uint32_t)d->num_lvls;
    return 0;
  }
  if (!d->lvl_info) return THERMAL_ERR_FAULT;
  uint32_t n = *count < (uint32_t)d->num_lvls ? *count : (uint32_t)d->num_lvls;
  memcpy(levels, d->lvl_info, n * sizeof(int32_t));
  return 0;
}

device_client *devices_manager_reg_clnt(const char *name) {
  if (!name) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "devices_manager_reg_clnt");
    return nullptr;
  }
  vekt_mutex_guard l(&g.mutex);
  thermal_device *d = find(name);
  if (!d) {
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Invalid dev %s.", "devices_manager_reg_clnt", name);
    return nullptr;
  }
  device_client *c = static_cast<device_client *>(sys_calloc(1, sizeof(device_client)));
  if (!c) return nullptr;
  c->device = d;
  c->next = d->clients;
  d->clients = c;
  return c;
}

int devices_manager_dereg_clnt(device_client *c) {
  if (!c) return THERMAL_ERR_INVALID;
  vekt_mutex_guard l(&g.mutex);
  int rc = validate_clnt(c);
  if (rc) return rc;
  thermal_device *d = c->device;
  for (device_client **p = &d->clients; *p; p = &(*p)->next)
    if (*p == c) {
      *p = c->next;
      break;
    }
  sys_free(c);
  update_dev_state(d);
  return 0;
}

int device_clnt_request(device_client *c, const int32_t *request) {
  if (!c || !request) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "device_clnt_request");
    return THERMAL_ERR_BAD_REQUEST;
  }
  int rc;
  {
    vekt_mutex_guard l(&g.mutex);
    rc = validate_clnt(c);
  }
  if (rc) return rc;
  switch (c->device->kind) {
  case DEV_KIND_LEVEL: return set_lvl(c->device, c, *request);
  case DEV_KIND_OP_VALUE: return set_op_value(c->device, c, *request);
  case DEV_KIND_DIRECT: return set_direct_action(c, request);
  default:
    thermal_log_printf(THERMAL_LOG_ERROR, 2, "%s: Unhandled dev_type %d", "device_clnt_request", (int)c->device->kind);
    return 0;
  }
}

int device_clnt_cancel_request(device_client *c) {
  if (!c) {
    thermal_log_printf(THERMAL_LOG_ERROR, 1, "%s: Invalid args.", "device_clnt_cancel_request");
    return THERMAL_ERR_INVALID;
  }
  vekt_mutex_guard l(&g.mutex);
  int rc = validate_clnt(c);
  if (rc) return rc;
  c->request_active = 0;
  thermal_log_printf(THERMAL_LOG_DEBUG, 2, "%s: DEV %s", "device_clnt_cancel_request", c->device->name);
  if (c->device->kind == DEV_KIND_LEVEL || c->device->kind == DEV_KIND_OP_VALUE) update_dev_state(c->device);
  return 0;
}

int devices_manager_get_state_info(device_client *c, device_state_info *out) {
  if (!c || !out) return THERMAL_ERR_INVALID;
  vekt_mutex_guard l(&g.mutex);
  out->active = c->request_active;
  out->value = c->device->value;
  out->request = c->request;
  return 0;
}

int devices_manager_reg_notify(device_client *c, void (*notify)(device_client *, int32_t *, void *), void *data) {
  if (!c || !notify) return THERMAL_ERR_INVALID;
  vekt_mutex_guard l(&g.mutex);
  c->notify = notify;
  c->notify_data = data;
  return 0;
}

void devices_manager_reset(void) { g = manager{}; }
