// The NEXO client's transports: their registration and the service look-ups
// that ask each of them.
#include "memheap.h"
#include "nexo_client_internal.h"

void nexo_client_register_xport(const nexo_client_xport_ops *ops, void *xport_data) {
  if (!ops || !nexo_client_g.up) return;
  bool ok;
  {
    vekt_mutex_guard hold(&nexo_client_g.xport_mutex);
    ok = nexo_client_g.xport_count < NEXO_CLIENT_MAX_XPORTS;
    for (uint32_t i = 0; ok && i < nexo_client_g.xport_count; i++) ok = !(nexo_client_g.xports[i].ops == ops && nexo_client_g.xports[i].data == xport_data);
    if (ok) {
      // The next id no registered transport uses.
      for (;;) {
        bool used = false;
        for (uint32_t i = 0; i < nexo_client_g.xport_count; i++) used = used || nexo_client_g.xports[i].id == nexo_client_g.next_xport_id;
        if (!used) break;
        nexo_client_g.next_xport_id++;
      }
      nexo_client_g.xports[nexo_client_g.xport_count++] = {ops, xport_data, nexo_client_g.next_xport_id++};
    }
  }
}

void nexo_client_unregister_xport(const nexo_client_xport_ops *ops, void *xport_data) {
  if (!nexo_client_g.up) return;
  {
    vekt_mutex_guard hold(&nexo_client_g.xport_mutex);
    for (uint32_t i = 0; i < nexo_client_g.xport_count; i++) {
      if (nexo_client_g.xports[i].ops == ops && nexo_client_g.xports[i].data == xport_data) {
        for (uint32_t j = i + 1; j < nexo_client_g.xport_count; j++) nexo_client_g.xports[j - 1] = nexo_client_g.xports[j];
        nexo_client_g.xport_count--;
        break;
      }
    }
  }
}

int32_t nexo_client_get_service_list(const nexo_idl_service_object *service, nexo_service_info *info,
                                     uint32_t *num_entries, uint32_t *num_services) {
  if (!num_services) return NEXO_CLIENT_PARAM_ERR;
  if (!nexo_client_g.up) return NEXO_CLIENT_FW_NOT_UP;
  uint32_t svc = 0, ver = 0;
  int32_t rc = nexo_svc_obj_service_id(service, &svc);
  if (rc == 0) rc = nexo_svc_obj_idl_version(service, &ver);
  if (rc != 0) return rc;
  const uint32_t room = (info && num_entries) ? *num_entries : 0;
  uint32_t written = 0, total = 0;
  {
    vekt_mutex_guard hold(&nexo_client_g.xport_mutex);
    for (uint32_t i = 0; i < nexo_client_g.xport_count; i++) {
      uint32_t n = room - written;
      total += nexo_client_g.xports[i].ops->lookup(nexo_client_g.xports[i].data, nexo_client_g.xports[i].id, svc, ver, &n, n ? info + written : nullptr);
      written += n <= room - written ? n : room - written;
    }
  }
  if (num_entries) *num_entries = written;
  *num_services = total;
  return total ? 0 : NEXO_SERVICE_ERR;
}

int32_t nexo_client_get_any_service(const nexo_idl_service_object *service, uint32_t instance,
                                    nexo_service_info *info) {
  if (!info) return NEXO_CLIENT_PARAM_ERR;
  uint32_t n = 0, total = 0;
  int32_t rc = nexo_client_get_service_list(service, nullptr, &n, &total);
  if (rc != 0) return rc;
  auto *all = static_cast<nexo_service_info *>(sys_calloc(total, sizeof(nexo_service_info)));
  if (!all) return NEXO_CLIENT_ALLOC_FAILURE;
  n = total;
  rc = nexo_client_get_service_list(service, all, &n, &total);
  if (rc == 0) {
    rc = NEXO_SERVICE_ERR;
    for (uint32_t i = 0; i < n; i++) {
      if (instance == NEXO_ANY_INSTANCE || all[i].instance == instance) {
        *info = all[i];
        rc = 0;
        break;
      }
    }
  }
  sys_free(all);
  return rc;
}

int32_t nexo_service_info_instance(const nexo_service_info *info, uint32_t *instance) {
  if (!info || !instance) return NEXO_CLIENT_PARAM_ERR;
  *instance = info->instance;
  return 0;
}
