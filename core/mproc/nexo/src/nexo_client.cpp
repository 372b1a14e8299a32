// The NEXO client's life cycle: a client of one server or a notifier of a
// service, its callbacks, and its release.
#include <string.h>

#include "memheap.h"
#include "nexo_client_internal.h"

int32_t nexo_client_init(const nexo_service_info *info, const nexo_idl_service_object *service,
                         nexo_client_ind_cb ind_cb, void *ind_cb_data, void *, nexo_client_type *handle) {
  if (!info || !handle) return NEXO_CLIENT_PARAM_ERR;
  if (!nexo_client_g.up) return NEXO_CLIENT_FW_NOT_UP;
  uint32_t svc = 0, ver = 0, max = 0;
  int32_t rc = nexo_svc_obj_service_id(service, &svc);
  if (rc == 0) rc = nexo_svc_obj_idl_version(service, &ver);
  if (rc == 0) rc = nexo_svc_obj_max_msg_len(service, &max);
  if (rc != 0) return rc;
  nexo_client_xport_entry x{};
  {
    vekt_mutex_guard hold(&nexo_client_g.xport_mutex);
    for (uint32_t i = 0; i < nexo_client_g.xport_count && !x.ops; i++)
      if (nexo_client_g.xports[i].id == info->xport_id) x = nexo_client_g.xports[i];
  }
  if (!x.ops) return NEXO_CLIENT_TRANSPORT_ERR;

  auto *c = static_cast<nexo_client *>(sys_calloc(1, sizeof(nexo_client)));
  if (!c) return NEXO_CLIENT_ALLOC_FAILURE;
  c->refs = 1;
  c->service = service;
  c->ops = x.ops;
  c->state = kConnected;
  c->ind_cb = ind_cb;
  c->ind_data = ind_cb_data;
  c->next_txn_id = 1;
  c->tx_enabled = true;
  const uint32_t len = x.ops->addr_len();
  c->addr_len = len < NEXO_CLIENT_ADDR_LEN ? len : NEXO_CLIENT_ADDR_LEN;
  memcpy(c->server_addr, info->addr, c->addr_len);
  vekt_pimutex_init(&c->mutex);
  vekt_pimutex_init(&c->pending_mutex);
  vekt_pimutex_init(&c->tx_mutex);
  c->conn = x.ops->open(x.data, c, svc, ver, c->server_addr, max);
  if (!c->conn) {
    c->refs = 0;
    nexo_client_destroy(c);
    return NEXO_CLIENT_TRANSPORT_ERR;
  }
  c->refs++; // the connection's, until the transport reports it closed

  // The server must still be there now that the connection is open.
  bool present = false;
  uint32_t n = 0, total = 0;
  if (nexo_client_get_service_list(service, nullptr, &n, &total) == 0) {
    auto *all = static_cast<nexo_service_info *>(sys_calloc(total, sizeof(nexo_service_info)));
    n = total;
    if (all && nexo_client_get_service_list(service, all, &n, &total) == 0) {
      for (uint32_t i = 0; i < n && !present; i++)
        present = all[i].xport_id == info->xport_id && memcmp(all[i].addr, info->addr, c->addr_len) == 0;
    }
    if (all) sys_free(all);
  }
  nexo_client_table_insert(c);
  if (!present) {
    nexo_client_release_with_cb(c->handle, nullptr, nullptr);
    return NEXO_SERVICE_ERR;
  }
  *handle = c->handle;
  return 0;
}

int32_t nexo_client_notifier_init(const nexo_idl_service_object *service, nexo_client_os_params *os_params,
                                  nexo_client_type *handle) {
  if (!handle) return NEXO_CLIENT_PARAM_ERR;
  if (!nexo_client_g.up) return NEXO_CLIENT_FW_NOT_UP;
  uint32_t svc = 0, ver = 0;
  int32_t rc = nexo_svc_obj_service_id(service, &svc);
  if (rc == 0) rc = nexo_svc_obj_idl_version(service, &ver);
  if (rc != 0) return rc;
  if (os_params && nexo_client_os_init(os_params) != 0) return NEXO_CLIENT_INVALID_SIG;
  auto *c = static_cast<nexo_client *>(sys_calloc(1, sizeof(nexo_client)));
  if (!c) {
    nexo_client_os_deinit(os_params);
    return NEXO_CLIENT_ALLOC_FAILURE;
  }
  c->refs = 1;
  c->service = service;
  c->state = kNotifier;
  c->os = os_params;
  vekt_pimutex_init(&c->mutex);
  vekt_pimutex_init(&c->pending_mutex);
  vekt_pimutex_init(&c->tx_mutex);
  nexo_client_xport_entry xs[NEXO_CLIENT_MAX_XPORTS];
  uint32_t n;
  {
    vekt_mutex_guard hold(&nexo_client_g.xport_mutex);
    n = nexo_client_g.xport_count;
    memcpy(xs, nexo_client_g.xports, sizeof xs);
  }
  bool present = false;
  for (uint32_t i = 0; i < n; i++) {
    void *conn = xs[i].ops->open(xs[i].data, c, svc, ver, nullptr, 0);
    if (!conn) continue;
    c->n_ops[c->n_count] = xs[i].ops;
    c->n_conn[c->n_count++] = conn;
    c->refs++; // the connection's
    uint32_t none = 0;
    present = xs[i].ops->lookup(xs[i].data, xs[i].id, svc, ver, &none, nullptr) > 0 || present;
  }
  nexo_client_table_insert(c);
  if (c->n_count == 0) {
    nexo_client_release_with_cb(c->handle, nullptr, nullptr);
    return NEXO_CLIENT_TRANSPORT_ERR;
  }
  if (present) {
    c->pending_event = 1;
    nexo_client_os_set(os_params);
  }
  *handle = c->handle;
  return 0;
}

int32_t nexo_client_register_notify_cb(nexo_client_type handle, nexo_client_notify_cb notify_cb, void *data) {
  nexo_client *c = nexo_client_lookup(handle);
  if (!c || c->state != kNotifier) {
    if (c) nexo_client_unref(c);
    return NEXO_CLIENT_INVALID_CLNT;
  }
  bool pending;
  {
    vekt_mutex_guard hold(&c->mutex);
    c->notify_cb = notify_cb;
    c->notify_data = data;
    pending = c->pending_event != 0;
    c->pending_event = 0;
  }
  if (pending && notify_cb) notify_cb(handle, c->service, NEXO_CLIENT_SERVICE_NEW, data);
  nexo_client_unref(c);
  return 0;
}

int32_t nexo_client_init_instance(const nexo_idl_service_object *service, uint32_t instance,
                                  nexo_client_ind_cb ind_cb, void *ind_cb_data, nexo_client_os_params *os_params,
                                  uint32_t timeout_ms, nexo_client_type *handle) {
  auto attempt = [&]() -> int32_t {
    nexo_service_info info{};
    int32_t rc = nexo_client_get_any_service(service, instance, &info);
    return rc == 0 ? nexo_client_init(&info, service, ind_cb, ind_cb_data, os_params, handle) : rc;
  };
  int32_t rc = attempt();
  if (rc != NEXO_SERVICE_ERR) return rc;
  // Not there yet: a notifier of the service wakes each new look.
  nexo_client_os_params wait{};
  wait.sig = 1;
  wait.timer_sig = 2;
  nexo_client_type notifier = 0;
  rc = nexo_client_notifier_init(service, &wait, &notifier);
  if (rc != 0) return rc;
  for (;;) {
    nexo_client_os_clear(&wait);
    rc = attempt();
    if (rc != NEXO_SERVICE_ERR) break;
    nexo_client_os_wait(&wait, timeout_ms);
    if (wait.timed_out) {
      rc = NEXO_TIMEOUT_ERR;
      break;
    }
  }
  nexo_client_release(notifier);
  return rc;
}

int32_t nexo_client_release_with_cb(nexo_client_type handle, nexo_client_release_cb release_cb, void *data) {
  nexo_client *c = nexo_client_lookup(handle);
  if (!c) return NEXO_CLIENT_INVALID_CLNT;
  bool listed;
  {
    vekt_mutex_guard hold(&nexo_client_g.table_mutex);
    listed = nexo_client_table_remove_locked(c);
  }
  if (!listed) {
    nexo_client_unref(c);
    return NEXO_CLIENT_INVALID_CLNT;
  }
  {
    vekt_mutex_guard hold(&c->tx_mutex);
    c->tx_enabled = false;
  }
  nexo_client_fail_all(c, NEXO_INTERNAL_ERR);
  {
    vekt_mutex_guard hold(&c->mutex);
    c->release_cb = release_cb;
    c->release_data = data;
  }
  void *conn = c->conn;
  c->conn = nullptr;
  if (conn) c->ops->close(conn);
  for (uint32_t i = 0; i < c->n_count; i++) {
    void *n = c->n_conn[i];
    c->n_conn[i] = nullptr;
    if (n) c->n_ops[i]->close(n);
  }
  nexo_client_unref(c); // its own
  nexo_client_unref(c); // the lookup's
  return 0;
}

int32_t nexo_client_release(nexo_client_type handle) {
  vekt_signal_t done;
  if (vekt_signal_init(&done) != VEKT_OK) return NEXO_CLIENT_INVALID_SIG;
  int32_t rc = nexo_client_release_with_cb(
      handle, [](void *d) { vekt_signal_set(static_cast<vekt_signal_t *>(d), kRespBit); }, &done);
  if (rc == 0) vekt_signal_wait(&done, kRespBit, VEKT_SIGNAL_ANY);
  vekt_signal_destroy(&done);
  return rc;
}

int32_t nexo_client_set_trace_cb(nexo_client_type handle, nexo_client_trace_cb trace_cb, void *data) {
  nexo_client *c = nexo_client_lookup(handle);
  if (!c) return NEXO_CLIENT_INVALID_CLNT;
  int32_t rc = 0;
  {
    vekt_mutex_guard hold(&c->mutex);
    if (c->state != kConnected) {
      rc = NEXO_CLIENT_INVALID_CLNT;
    } else if (!trace_cb) {
      rc = NEXO_CLIENT_PARAM_ERR;
    } else {
      c->trace_cb = trace_cb;
      c->trace_data = data;
    }
  }
  nexo_client_unref(c);
  return rc;
}

int32_t nexo_client_register_error_cb(nexo_client_type handle, nexo_client_error_cb err_cb, void *data) {
  nexo_client *c = nexo_client_lookup(handle);
  if (!c || c->state == kNotifier) {
    if (c) nexo_client_unref(c);
    return NEXO_CLIENT_INVALID_CLNT;
  }
  if (!err_cb) {
    nexo_client_unref(c);
    return NEXO_CLIENT_PARAM_ERR;
  }
  bool gone;
  {
    vekt_mutex_guard hold(&c->mutex);
    c->err_cb = err_cb;
    c->err_data = data;
    gone = c->pending_event != 0;
  }
  if (gone) err_cb(handle, NEXO_SERVICE_ERR, data);
  nexo_client_unref(c);
  return gone ? NEXO_SERVICE_ERR : 0;
}
