// Device records the core uses to attach controller and function drivers.
#include <stdio.h>
#include <string.h>

#include "err.h"
#include "hsu_os.h"
#include "hsu_os_internal.h"
#include "jos_mem.h"

// Keeps one heap record per device, linked to its parent, with the driver, softc, ivars and name
// that other code stores there through small accessors. A null device is fatal in the accessors,
// while jdevice_delete accepts it. Detaching goes through a registered hook and does nothing until
// both a driver and the hook are set.
struct jdevice_s {
  void *driver;
  jdevice_s *parent;
  void *softc;
  uint32_t ivars[2];
  int16_t unit;
  char *nameunit;
  char *desc;
  uint32_t pad[3];
};
// Holds with 4-byte pointers: 12 for three pointers, 8 for ivars, 4 for the padded unit, 8 for two
// strings and 12 for pad.
static_assert(sizeof(jdevice_s) == 44, "a device record is 44 bytes");

namespace {

// The longest name has 245 characters, which with the 10 added for the unit makes a 255-byte
// buffer.
constexpr size_t kNameMax = 246;
void (*g_detach)(jdevice_t);

jdevice_s &dev_of(jdevice_t dev) {
  if (dev == nullptr) ERR_FATAL(0, 0, 0);
  return *dev;
}

} // namespace

extern "C" jdevice_t jdevice_add(jdevice_t parent) {
  auto *d = static_cast<jdevice_s *>(JOS_MALLOC(sizeof(jdevice_s)));
  if (d != nullptr) d->parent = parent;
  return d;
}

// Frees the strings and the record only: the softc stays with its owner and the detach hook is not
// called.
extern "C" void jdevice_delete(jdevice_t dev) {
  if (dev == nullptr) return;
  if (dev->nameunit) JOS_FREE(dev->nameunit);
  if (dev->desc) JOS_FREE(dev->desc);
  JOS_FREE(dev);
}

extern "C" void j_device_set_nameunit(jdevice_t dev, const char *name, int32_t unit) {
  jdevice_s &d = dev_of(dev);
  if (name == nullptr) ERR_FATAL(0, 0, 0);
  size_t len = strlen(name);
  if (len >= kNameMax) ERR_FATAL(len, 0, 0);
  // Pointers got earlier from j_device_get_nameunit end here. If the allocation below fails, the
  // name reads as "" and the unit keeps its old value.
  if (d.nameunit) JOS_FREE(d.nameunit);
  uint32_t size = static_cast<uint32_t>(len + 10);
  d.nameunit = static_cast<char *>(JOS_MALLOC(size));
  if (d.nameunit == nullptr) return;
  snprintf(d.nameunit, size, "%s%ld", name, static_cast<long>(unit));
  d.unit = static_cast<int16_t>(unit);
}

extern "C" const char *j_device_get_nameunit(jdevice_t dev) {
  jdevice_s &d = dev_of(dev);
  return d.nameunit ? d.nameunit : "";
}
extern "C" jdevice_t j_device_get_parent(jdevice_t dev) { return dev_of(dev).parent; }
extern "C" int16_t j_device_get_unit(jdevice_t dev) { return dev_of(dev).unit; }
extern "C" void *j_device_get_softc(jdevice_t dev) {
  // The softc has to be set before it is first asked for; a null one is fatal.
  jdevice_s &d = dev_of(dev);
  if (d.softc == nullptr) ERR_FATAL(0, 0, 0);
  return d.softc;
}
extern "C" void j_device_set_softc(jdevice_t dev, void *softc) { dev_of(dev).softc = softc; }
extern "C" uint32_t j_device_get_ivars(jdevice_t dev, uint32_t which) { return dev_of(dev).ivars[which & 1]; }
extern "C" void j_device_set_ivars(jdevice_t dev, uint32_t which, uint32_t value) { dev_of(dev).ivars[which & 1] = value; }
extern "C" int j_device_is_attached(jdevice_t dev) { return dev_of(dev).driver != nullptr; }
extern "C" void j_device_set_driver(jdevice_t dev, void *driver) { dev_of(dev).driver = driver; }
extern "C" void j_device_detach_hook_set(void (*detach)(jdevice_t)) { g_detach = detach; }
extern "C" void j_device_detach(jdevice_t dev) {
  // the driver framework's detach, which the stack's start registers
  if (dev_of(dev).driver != nullptr && g_detach != nullptr) g_detach(dev);
}

extern "C" void hsu_os_reset(void) {
  hsu_os_sync_reset();
  hsu_timer_reset();
  jos_task_reset();
}
