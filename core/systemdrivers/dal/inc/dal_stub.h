// What every driver's DAL stub shares: the attach protocol with a static or
// heap client, slots 0 to 8 of the interface table and the property handle
// that Init fetches, so that a driver's stub is one descriptor and a table.
#ifndef DAL_STUB_H
#define DAL_STUB_H

#include <stdint.h>

#include "dal.h"

// One per driver, constant.
struct dal_stub_desc {
  DalDriverContext *driver;
  DalClientContext *client;  // the one client every attach shares; null: one heap client per attach
  uint32_t client_size;      // heap clients: bytes (cleared), the client record first
  const DalInterface *iface; // the table the handles point at
  uint32_t version;          // DAL_VERSION(major, minor), written by Info
  int (*device_init)(DalDeviceHandle *h);   // the first client's Init, after the property fetch; may be null
  int (*device_deinit)(DalDeviceHandle *h); // the last client's DeInit; may be null
  int sys_request_status;                   // what SysRequest answers (-1 for most drivers)
  bool no_props;                            // Init fetches no property handle
};

// Finds the device by id (or by name when the id is 0), binds the client and
// hands out its handle with one more reference. A heap client that cannot
// be allocated is a fatal error; one whose device is not found is freed.
int dal_stub_attach(const dal_stub_desc &s, const char *name, DalDeviceId id, DalDeviceHandle **handle);
// For stubs that find their device themselves: fills the handle header of a
// bound client, adds its reference and stores the handle.
int dal_stub_bind(const dal_stub_desc &s, DalClientContext *client, DalDeviceHandle **handle);
// Drops the client's reference; a heap client goes when its count reaches 0.
uint32_t dal_stub_detach(const dal_stub_desc &s, DalDeviceHandle *h);
// Fetches the device's property handle (by its id, or its name when it was
// found by name) into the device context, then runs device_init.
int dal_stub_init(const dal_stub_desc &s, DalDeviceHandle *h);
int dal_stub_deinit(const dal_stub_desc &s, DalDeviceHandle *h);
// Writes the interface version into word 1 of a 40-byte info record.
int dal_stub_info(const dal_stub_desc &s, DalDeviceHandle *h, void *info, uint32_t size);

inline DalDeviceContext *dal_stub_device(DalDeviceHandle *h) { return h->client->device; }
template <typename Client>
Client *dal_stub_client(DalDeviceHandle *h) {
  return reinterpret_cast<Client *>(h->client);
}

// Slots 0 to 8 for the descriptor S:
//   const MyInterface kInterface = {.base = dal_stub<kStub>::base, .MyOp = my_op9, ...};
//   const DalDriverInfo my_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 1, .ids = kIds};
// with kStub declared before it (extern) since it points back at the table.
template <const dal_stub_desc &S>
struct dal_stub {
  static int attach(const char *name, DalDeviceId id, DalDeviceHandle **h) { return dal_stub_attach(S, name, id, h); }
  static uint32_t detach(DalDeviceHandle *h) { return dal_stub_detach(S, h); }
  static int init(DalDeviceHandle *h) { return dal_stub_init(S, h); }
  static int deinit(DalDeviceHandle *h) { return dal_stub_deinit(S, h); }
  static int open(DalDeviceHandle *, uint32_t) { return DAL_SUCCESS; }
  static int close(DalDeviceHandle *) { return DAL_SUCCESS; }
  static int info(DalDeviceHandle *h, void *buf, uint32_t size) { return dal_stub_info(S, h, buf, size); }
  static int power_event(DalDeviceHandle *, uint32_t, void *) { return DAL_SUCCESS; }
  static int sys_request(DalDeviceHandle *, uint32_t, const void *, uint32_t, void *, uint32_t, uint32_t *) {
    return S.sys_request_status;
  }
  static constexpr DalInterface base = {
      .Attach = attach,
      .Detach = detach,
      .Init = init,
      .DeInit = deinit,
      .Open = open,
      .Close = close,
      .Info = info,
      .PowerEvent = power_event,
      .SysRequest = sys_request,
  };
  // The same slots with the driver's own attach function in slot 0.
  static constexpr DalInterface with_attach(int (*own)(const char *, DalDeviceId, DalDeviceHandle **)) {
    return {.Attach = own, .Detach = detach, .Init = init, .DeInit = deinit, .Open = open, .Close = close,
            .Info = info, .PowerEvent = power_event, .SysRequest = sys_request};
  }
};

#endif
