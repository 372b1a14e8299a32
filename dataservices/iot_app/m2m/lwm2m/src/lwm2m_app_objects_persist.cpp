// The files that let application objects survive a restart: the object file's
// (object, instance) records and the stored request for a re-bootstrap.
#include "lwm2m_app_objects_internal.h"

#include "efs.h"

using namespace lwm2m_app_objects_impl;

namespace lwm2m_app_objects_impl {

void free_loaded(lwm2m_app_object *list) {
  while (list != nullptr) {
    lwm2m_app_object *o = list;
    list = o->next;
    lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(o->instances));
    lwm2m_free(o);
  }
}

}  // namespace lwm2m_app_objects_impl

extern "C" {

int lwm2m_app_store_object(uint16_t objectId, uint16_t instanceId, int flags) {
  int fd = efs_open(LWM2M_APP_OBJ_FILE, flags, 0x1A4);
  if (fd < 0 && (flags & EFS_O_CREAT)) {
    // A host may create its objects before the client's first start made
    // the client's folder.
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/lwm2m", 0755);
    fd = efs_open(LWM2M_APP_OBJ_FILE, flags, 0x1A4);
  }
  if (fd < 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed to open application object persistence [%s] file",
                  LWM2M_APP_OBJ_FILE);
    return -1;
  }
  const uint8_t rec[4] = {static_cast<uint8_t>(objectId), static_cast<uint8_t>(objectId >> 8),
                          static_cast<uint8_t>(instanceId), static_cast<uint8_t>(instanceId >> 8)};
  int n = efs_write(fd, rec, sizeof rec);
  efs_close(fd);
  if (n != static_cast<int>(sizeof rec)) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed to persist the application object[%d/%d]", objectId, instanceId);
    return -1;
  }
  lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Successfully stored the application object[%d/%d]", objectId, instanceId);
  return 0;
}

int lwm2m_app_load_objects(lwm2m_app_object **out) {
  *out = nullptr;
  int fd = efs_open(LWM2M_APP_OBJ_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_INFO, "Failed to open application object persistence [%s] file\n",
                  LWM2M_APP_OBJ_FILE);
    return 0;
  }
  int rc = 0;
  for (;;) {
    uint8_t rec[4];
    int n = efs_read(fd, rec, sizeof rec);
    if (n == 0) break;
    // A short last record is a write cut off: the file ends before it.
    if (n < 0) {
      rc = -1;
      break;
    }
    if (n != 4) break;
    const uint16_t objectId = static_cast<uint16_t>(rec[0] | rec[1] << 8);
    const uint16_t instanceId = static_cast<uint16_t>(rec[2] | rec[3] << 8);
    auto *o = reinterpret_cast<lwm2m_app_object *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(*out), objectId));
    if (o == nullptr) {
      o = static_cast<lwm2m_app_object *>(lwm2m_calloc(1, sizeof(lwm2m_app_object)));
      if (o == nullptr) {
        rc = -3;
        break;
      }
      o->id = objectId;
      *out = reinterpret_cast<lwm2m_app_object *>(
          lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(*out), reinterpret_cast<lwm2m_list_t *>(o)));
    }
    if (find_instance(o, instanceId) != nullptr) continue;
    auto *i = static_cast<lwm2m_app_instance *>(lwm2m_calloc(1, sizeof(lwm2m_app_instance)));
    if (i == nullptr) {
      rc = -3;
      break;
    }
    i->id = instanceId;
    o->instances = reinterpret_cast<lwm2m_app_instance *>(
        lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(o->instances), reinterpret_cast<lwm2m_list_t *>(i)));
  }
  efs_close(fd);
  if (rc != 0) {
    free_loaded(*out);
    *out = nullptr;
  }
  return rc;
}

int lwm2m_app_store_rebootstrap(uint32_t value) {
  int fd = efs_open(LWM2M_APP_REBOOTSTRAP_FILE, EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0x1A4);
  if (fd < 0) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed to open application re-bootstrap persistence [%s] file",
                  LWM2M_APP_REBOOTSTRAP_FILE);
    return -1;
  }
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 24)};
  int n = efs_write(fd, b, 4);
  efs_close(fd);
  if (n != 4) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed to persist the application re-bootstrap information");
    return -1;
  }
  return 0;
}

int lwm2m_app_load_rebootstrap(uint32_t *value) {
  *value = 0;
  int fd = efs_open(LWM2M_APP_REBOOTSTRAP_FILE, EFS_O_RDONLY);
  if (fd < 0) return 0;
  uint8_t b[4];
  int n = efs_read(fd, b, 4);
  efs_close(fd);
  if (n != 4) {
    lwm2m_app_log(__LINE__, LWM2M_LOG_ERROR, "Failed to read the persisted application re-bootstrap information");
    return -1;
  }
  *value = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  return 0;
}

}  // extern "C"
