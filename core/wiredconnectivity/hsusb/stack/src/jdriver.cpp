// The driver framework: registered drivers, newest first, each with the
// devices attached to it and their private state.
#include <string.h>

#include "err.h"
#include "hsu_log.h"
#include "jos_mem.h"
#include "jstart.h"

namespace {

#define JD_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

struct jdev_link {
  jdevice_t dev;
  uint8_t how;
  uint32_t context;
  jdev_link *next;
};

struct jdriver {
  const jdriver_ops *ops;
  uint8_t type;
  const char *name;
  uint32_t type_id;
  uint8_t devices, attempts;
  uint16_t private_size;
  jdriver *next;
  jdev_link *list;
};

jdriver *g_drivers;

jdev_link *find_link(jdevice_t dev, jdriver **owner) {
  for (jdriver *d = g_drivers; d; d = d->next)
    for (jdev_link *l = d->list; l; l = l->next)
      if (l->dev == dev) {
        if (owner) *owner = d;
        return l;
      }
  return nullptr;
}

int attach_to(jdriver *drv, jdevice_t dev, uint8_t how, uint32_t context) {
  void *softc = drv->private_size ? JOS_MALLOC(drv->private_size) : nullptr;
  if (drv->private_size && !softc) {
    JD_LOG("%s, JDRIVER, cannot_create_softc_size %u", (unsigned)drv->private_size);
    return HSU_OS_ENOMEM;
  }
  jdev_link *link = static_cast<jdev_link *>(JOS_MALLOC(sizeof(jdev_link)));
  if (!link) {
    if (softc) JOS_FREE(softc);
    return HSU_OS_ENOMEM;
  }
  j_device_set_softc(dev, softc);
  drv->attempts++;
  j_device_set_nameunit(dev, drv->name, drv->attempts - 1);
  *link = {dev, how, context, nullptr};
  // The link is in place first: the driver's attach may ask for its context.
  jdev_link **at = &drv->list;
  while (*at) at = &(*at)->next;
  *at = link;
  const int rc = drv->ops->attach(dev);
  if (rc) {
    *at = nullptr;
    JOS_FREE(link);
    j_device_set_softc(dev, nullptr);
    if (softc) JOS_FREE(softc);
    return rc;
  }
  j_device_set_driver(dev, drv);
  drv->devices++;
  return 0;
}

}  // namespace

extern "C" int jdriver_register(uint8_t type, const jdriver_ops *ops, const char *name, uint32_t type_id,
                                uint16_t private_size) {
  if (!name) {
    JD_LOG("%s, JDRIVER, name_is_null");
    return HSU_OS_EINVAL;
  }
  if (!ops) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "JDRIVER, jdriver_register %s, methods_is_null");
    return HSU_OS_EINVAL;
  }
  if (!ops->attach || !ops->detach) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "JDRIVER, jdriver_register %s, some_methods_is_null");
    return HSU_OS_EINVAL;
  }
  if (type != JDRIVER_CONTROLLER && type != JDRIVER_USB) {
    HSU_ULOG_FN(HSU_LOG_DBG_E, "JDRIVER, jdriver_register %s, unknown_driver_type %d", (int)type);
    return HSU_OS_EINVAL;
  }
  jdriver *d = static_cast<jdriver *>(JOS_MALLOC(sizeof(jdriver)));
  if (!d) return HSU_OS_ENOMEM;
  *d = jdriver{ops, type, name, type_id, 0, 0, private_size, g_drivers, nullptr};
  g_drivers = d;
  return 0;
}

extern "C" int jdriver_controller_attach(jdevice_t dev, uint32_t type_id, uint32_t context) {
  if (!dev) {
    JD_LOG("%s, JDRIVER, device_is_null");
    return HSU_OS_EINVAL;
  }
  for (jdriver *d = g_drivers; d; d = d->next)
    if (d->type == JDRIVER_CONTROLLER && d->type_id == type_id) return attach_to(d, dev, JDEV_ATTACHED_CONTROLLER, context);
  return -2;
}

extern "C" int jdriver_usb_attach(jdevice_t dev) {
  if (!dev) return HSU_OS_EINVAL;
  jdriver *best = nullptr;
  int best_score = 0;
  for (jdriver *d = g_drivers; d; d = d->next) {
    if (d->type != JDRIVER_USB || !d->ops->match) continue;
    // Each probe sees a private state of its own, gone right after.
    void *probe = d->private_size ? JOS_MALLOC(d->private_size) : nullptr;
    if (d->private_size && !probe) {
      JD_LOG("%s, JDRIVER, cannot_create_softc_size %u", (unsigned)d->private_size);
      continue;
    }
    j_device_set_softc(dev, probe);
    const int score = d->ops->match(dev);
    j_device_set_softc(dev, nullptr);
    if (probe) JOS_FREE(probe);
    if (score > best_score) {
      best_score = score;
      best = d;
    }
  }
  if (!best) {
    j_device_set_nameunit(dev, "unknown", 0);
    return -2;
  }
  const int rc = attach_to(best, dev, JDEV_ATTACHED_USB, 0);
  if (rc) HSU_ULOG_FN(HSU_LOG_DBG_E, "JDRIVER, cannot_attach %s, rc %u", (unsigned)rc);
  return rc;
}

extern "C" int jdriver_attach(uint8_t kind, jdevice_t dev, uint32_t type_id, uint32_t context) {
  if (kind == JDEV_ATTACHED_CONTROLLER) return jdriver_controller_attach(dev, type_id, context);
  if (kind == JDEV_ATTACHED_USB) return jdriver_usb_attach(dev);
  JD_LOG("%s, JDRIVER, unknown_dev_type %u", (unsigned)kind);
  return HSU_OS_EINVAL;
}

extern "C" void jdriver_detach(jdevice_t dev) {
  jdriver *drv = nullptr;
  jdev_link *link = dev ? find_link(dev, &drv) : nullptr;
  if (!link) {
    JD_LOG("%s, JDRIVER, driver_is_null");
    return;
  }
  drv->ops->detach(dev);
  void *softc = j_device_get_softc(dev);
  if (softc) JOS_FREE(softc);
  j_device_set_softc(dev, nullptr);
  j_device_set_driver(dev, nullptr);
  drv->devices--;
  for (jdev_link **at = &drv->list; *at; at = &(*at)->next)
    if (*at == link) {
      *at = link->next;
      break;
    }
  JOS_FREE(link);
}

extern "C" uint32_t jdriver_device_context(jdevice_t dev) {
  jdev_link *l = find_link(dev, nullptr);
  return l ? l->context : 0;
}

extern "C" void jdrivers_uninit(void) {
  while (g_drivers) {
    jdriver *d = g_drivers;
    if (d->devices) {
      HSU_ULOG_FN(HSU_LOG_DBG_E, "JDRIVER, unloading_driver $s (cont)");
      JD_LOG("%s, JDRIVER, type $d, used_by %d device", (int)d->devices);
    }
    if (d->ops->unload) d->ops->unload();
    while (d->list) {
      jdev_link *l = d->list;
      d->list = l->next;
      JOS_FREE(l);
    }
    g_drivers = d->next;
    JOS_FREE(d);
  }
}

extern "C" uint32_t jdriver_count(void) {
  uint32_t n = 0;
  for (jdriver *d = g_drivers; d; d = d->next) n++;
  return n;
}

extern "C" uint32_t jdriver_devices(const char *name) {
  for (jdriver *d = g_drivers; d; d = d->next)
    if (name && d->name && strcmp(d->name, name) == 0) return d->devices;
  return 0;
}

extern "C" int add_generic_controller_ex(uint32_t resource, uint32_t type_id, jdevice_t *out, uint32_t context) {
  (void)resource;
  jdevice_t dev = jdevice_add(nullptr);
  if (!dev) return HSU_OS_ENOMEM;
  const int rc = jdriver_attach(JDEV_ATTACHED_CONTROLLER, dev, type_id, context);
  if (rc) {
    JD_LOG("%s, DJOS_INIT, err_driver_attach, rc %u", (unsigned)rc);
    jdevice_delete(dev);
    return rc;
  }
  if (out) *out = dev;
  return 0;
}

extern "C" int add_generic_controller_locked(uint32_t resource, uint32_t type_id, jdevice_t *out, uint32_t context) {
  jos_mutex_lock();
  const int rc = add_generic_controller_ex(resource, type_id, out, context);
  jos_mutex_unlock();
  return rc;
}

extern "C" int jdevice_suspend_locked(jdevice_t dev) {
  jdriver *drv = nullptr;
  if (!find_link(dev, &drv) || !drv->ops->suspend) return 0;
  jos_mutex_lock();
  const int rc = drv->ops->suspend(dev);
  jos_mutex_unlock();
  return rc;
}

extern "C" int jdevice_resume_locked(jdevice_t dev) {
  jdriver *drv = nullptr;
  if (!find_link(dev, &drv) || !drv->ops->resume) return 0;
  jos_mutex_lock();
  const int rc = drv->ops->resume(dev);
  jos_mutex_unlock();
  return rc;
}

extern "C" void del_generic_controller_locked(jdevice_t dev) {
  jos_mutex_lock();
  jdriver_detach(dev);
  jdevice_delete(dev);
  jos_mutex_unlock();
}
