// The parts every driver stub shares: how a client is obtained and bound,
// the reference it holds, and the property handle its device gets at Init.
#include "dal_stub.h"

#include "dal_drivers.h"
#include "dalprop.h"
#include "err.h"
#include "memheap.h"

int dal_stub_bind(const dal_stub_desc &s, DalClientContext *client, DalDeviceHandle **handle) {
  client->handle.magic = DAL_HANDLE_MAGIC;
  client->handle.iface = s.iface;
  client->handle.client = client;
  DalDev_AddRef(client);
  *handle = &client->handle;
  return DAL_SUCCESS;
}

int dal_stub_attach(const dal_stub_desc &s, const char *name, DalDeviceId id, DalDeviceHandle **handle) {
  DalClientContext *client = s.client;
  // The shared client of an earlier boot is bound and counted for it.
  if (client && dal_first_use_this_boot(client)) {
    client->refs = 0;
    client->bound[0] = client->bound[1] = 0;
    client->device = nullptr;
  }
  if (!client) {
    uint32_t size = s.client_size < sizeof(DalClientContext) ? sizeof(DalClientContext) : s.client_size;
    client = static_cast<DalClientContext *>(sys_calloc(1, size));
    if (!client) ERR_FATAL(size, id, 0);
  }
  int status = DAL_ERROR;
  if (id != 0) {
    status = DalDev_FindDeviceById(id, s.driver, client);
  } else if (name) {
    status = DalDev_FindDeviceByName(name, s.driver, client);
  }
  if (status != DAL_SUCCESS) {
    if (!s.client) sys_free(client);
    return status;
  }
  return dal_stub_bind(s, client, handle);
}

uint32_t dal_stub_detach(const dal_stub_desc &s, DalDeviceHandle *h) {
  DalClientContext *client = h->client;
  uint32_t left = DalDev_Release(client);
  if (!s.client && left == 0) sys_free(client);
  return left;
}

int dal_stub_init(const dal_stub_desc &s, DalDeviceHandle *h) {
  DalDeviceContext *dev = dal_stub_device(h);
  if (!s.no_props) {
    // A device without properties keeps an empty handle; its driver decides
    // what a missing property means.
    if (dev->id != 0) {
      DalProp_GetHandleById(dev->id, &dev->prop);
    } else if (dev->name) {
      DalProp_GetHandleByName(dev->name, &dev->prop);
    }
  }
  return s.device_init ? s.device_init(h) : DAL_SUCCESS;
}

int dal_stub_deinit(const dal_stub_desc &s, DalDeviceHandle *h) {
  return s.device_deinit ? s.device_deinit(h) : DAL_SUCCESS;
}

int dal_stub_info(const dal_stub_desc &s, DalDeviceHandle *, void *info, uint32_t size) {
  if (info && size >= 2 * sizeof(uint32_t)) static_cast<uint32_t *>(info)[1] = s.version;
  return DAL_SUCCESS;
}
