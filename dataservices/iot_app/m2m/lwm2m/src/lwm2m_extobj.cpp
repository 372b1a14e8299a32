// Which applications' objects and instances each server was last told of,
// kept in "/datatx/lwm2m/registed_ext_obj_pr" across restarts, and the
// start-up window in which applications create their objects again before
// the client compares and, on a change, sends a registration update.
#include <string.h>

#include "efs.h"
#include "lwm2m_core.h"

#define EXT_FILE "lwm2m_extobj.c"

namespace {
timer_type window_timer;
bool window_defined;
constexpr uint16_t kMaxInstances = 50;

lwm2m_extobj_info_t *find_info(lwm2m_extobj_info_t *list, uint16_t objectId) {
  return reinterpret_cast<lwm2m_extobj_info_t *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(list), objectId));
}

// Adds (objectId, instanceId) to list; false when memory runs out.
bool add_info(lwm2m_extobj_info_t **list, uint16_t objectId, uint16_t instanceId, bool withInstance) {
  lwm2m_extobj_info_t *info = find_info(*list, objectId);
  if (info == nullptr) {
    info = static_cast<lwm2m_extobj_info_t *>(lwm2m_calloc(1, sizeof *info));
    if (info == nullptr) return false;
    info->objectId = objectId;
    *list = reinterpret_cast<lwm2m_extobj_info_t *>(
        lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(*list), reinterpret_cast<lwm2m_list_t *>(info)));
  }
  if (!withInstance || lwm2m_list_find(info->instances, instanceId) != nullptr) return true;
  lwm2m_list_t *inst = static_cast<lwm2m_list_t *>(lwm2m_calloc(1, sizeof(lwm2m_list_t)));
  if (inst == nullptr) return false;
  inst->id = instanceId;
  info->instances = lwm2m_list_add(info->instances, inst);
  return true;
}
}  // namespace

extern "C" {

int lwm2m_is_extensible_object(uint16_t objectId) {
  return objectId > 7 && objectId != 9 && objectId != 10 && objectId != 11 && objectId != 15;
}

static void window_cb(timer_cb_data_type data) { extObjCreateWindowTimercb(static_cast<uint32_t>(data)); }

void StartExtObjCreateWindow(lwm2m_context_t *ctx) {
  if (ctx == nullptr) {
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_ERROR, "%s, NULL input parameter", "StartExtObjCreateWindow");
    return;
  }
  if (lwm2m_config.REG_UPDATE_ON_RECONNECT == 1) return;
  for (lwm2m_server_t *s = ctx->bootstrapServerList; s != nullptr; s = s->next) {
    if (!s->isBootstrapped) {
      lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s don't start since same timer will run during bootstrap",
                "StartExtObjCreateWindow");
      return;
    }
  }
  // A window of 0 seconds holds nothing back.
  if (lwm2m_config.MAX_BOOTSTRAP_WAIT_TIME == 0) return;
  if (!window_defined) {
    // Not deferrable: registration is held back until the window closes,
    // so an idle board must wake for its end.
    if (timer_def(&window_timer, &timer_non_defer_group, TIMER_NOTIFY_DATA_CB, reinterpret_cast<void *>(window_cb),
                  0) != TIMER_OK) {
      lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_ERROR, "%s failure", "StartExtObjCreateWindow");
      return;
    }
    window_defined = true;
  }
  timer_set(&window_timer, lwm2m_config.MAX_BOOTSTRAP_WAIT_TIME, 0, TIMER_UNIT_SEC);
  lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s", "StartExtObjCreateWindow");
}

int IsInExtObjCreateWindow(void) {
  int running = window_defined && timer_is_active(&window_timer) ? 1 : 0;
  lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "IsInExtObjCreateWindow, %d\n", running);
  return running;
}

void StopExtObjCreateWindow(void) {
  if (!window_defined || !timer_is_active(&window_timer)) return;
  timer_clr(&window_timer, TIMER_UNIT_SEC, nullptr);
  lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "StopExtObjCreateWindow\n");
}

void extObjCreateWindowTimercb(uint32_t data) {
  (void)data;
  lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s", "extObjCreateWindowTimercb");
  if (lwm2m_services.app_lock != nullptr) lwm2m_services.app_lock();
  lwm2m_context_t *ctx = lwm2m_client_context;
  if (ctx == nullptr) {
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_ERROR, "%s is called while context is not initilized",
              "extObjCreateWindowTimercb");
  } else {
    for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
      if (s->status == STATE_REGISTERED)
        extObjRegUpdateCheck(s);
      else
        lwm2m_raise_signal(LWM2M_SIG_STEP);
    }
  }
  if (lwm2m_services.app_unlock != nullptr) lwm2m_services.app_unlock();
}

void deleteExtObjInfoList(lwm2m_extobj_info_t *list) {
  if (list != nullptr)
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "deleteExtObjInfoList, %x\n",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(list)));
  while (list != nullptr) {
    lwm2m_extobj_info_t *next = list->next;
    lwm2m_list_free(list->instances);
    lwm2m_free(list);
    list = next;
  }
}

int storeRegisteringExtObj(lwm2m_server_t *server, uint16_t objectId, uint16_t instanceId, int withInstance) {
  StopExtObjCreateWindow();
  lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "storeRegisteringExtObj, /%d/%d\n", objectId, instanceId);
  if (server == nullptr) return -1;
  return add_info(&server->registeringExtObjs, objectId, instanceId, withInstance != 0) ? 0 : -1;
}

void storeRegisteredExtObj(lwm2m_server_t *server, int registerSuccess) {
  lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "storeRegisteredExtObj, registersuccess=%d\n", registerSuccess);
  if (server == nullptr) return;
  if (registerSuccess == 0) {
    deleteExtObjInfoList(server->registeringExtObjs);
    server->registeringExtObjs = nullptr;
    return;
  }
  if (server->registeringExtObjs == nullptr) {
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO,
              "storeRegisteredExtObj, register update without ExtObjects, no need persist extobj\n");
    return;
  }
  deleteExtObjInfoList(server->registeredExtObjs);
  server->registeredExtObjs = server->registeringExtObjs;
  server->registeringExtObjs = nullptr;
  persistRegisterdExtObj();
}

void cleanExtObjInfoList(lwm2m_server_t *server) {
  lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "cleanExtObjInfoList\n");
  if (server == nullptr) return;
  deleteExtObjInfoList(server->registeredExtObjs);
  server->registeredExtObjs = nullptr;
  persistRegisterdExtObj();
}

static int fail_persist(int fd) {
  lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to store persistent value of RegsiterdExtObj\n");
  efs_close(fd);
  efs_unlink(LWM2M_EXTOBJ_FILE);
  return -1;
}

int persistRegisterdExtObj(void) {
  lwm2m_context_t *ctx = lwm2m_client_context;
  if (ctx == nullptr) return -1;
  lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s\n", "persistRegisterdExtObj");
  int fd = efs_open(LWM2M_EXTOBJ_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) {
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to open registered extend obj persistence file\n");
    return -1;
  }
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
    uint8_t head[3] = {static_cast<uint8_t>(s->shortID), static_cast<uint8_t>(s->shortID >> 8), 0};
    if (efs_write(fd, head, 3) != 3) return fail_persist(fd);
    uint32_t total = 0;
    for (lwm2m_extobj_info_t *o = s->registeredExtObjs; o != nullptr; o = o->next) {
      lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s objid=%d\n", "persistRegisterdExtObj", o->objectId);
      lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s insid=:", "persistRegisterdExtObj");
      uint8_t ids[2 * kMaxInstances];
      uint16_t n = 0;
      for (lwm2m_list_t *i = o->instances; i != nullptr && n < kMaxInstances; i = i->next, n++) {
        lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%d,", i->id);
        ids[2 * n] = static_cast<uint8_t>(i->id);
        ids[2 * n + 1] = static_cast<uint8_t>(i->id >> 8);
      }
      // The block's length byte holds at most 255: later objects of this
      // server are left out rather than the length wrapping.
      if (total + 5u + 2u * n > 255u) break;
      if (!write_stringTlv_to_file(fd, o->objectId, static_cast<uint8_t>(2 * n), ids)) return fail_persist(fd);
      total += 5u + 2u * n;
    }
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s total lenth of current server=%d", "persistRegisterdExtObj",
              static_cast<int>(total));
    uint8_t len = static_cast<uint8_t>(total);
    if (efs_lseek(fd, -static_cast<int32_t>(total) - 1, 1) < 0 || efs_write(fd, &len, 1) != 1 ||
        efs_lseek(fd, 0, 2) < 0)
      return fail_persist(fd);
  }
  efs_close(fd);
  return 0;
}

static int fail_load(int fd, lwm2m_extobj_info_t *list) {
  deleteExtObjInfoList(list);
  efs_close(fd);
  efs_unlink(LWM2M_EXTOBJ_FILE);
  return -1;
}

int loadRegisterdExtObj(lwm2m_context_t *ctx) {
  if (ctx == nullptr) return -1;
  int fd = efs_open(LWM2M_EXTOBJ_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_ERROR, "failed to open RegisterdExtObj persistence file \n");
    return -1;
  }
  for (;;) {
    uint8_t id[2];
    if (efs_read(fd, id, 2) != 2) {
      lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s reach end of file", "loadRegisterdExtObj");
      efs_close(fd);
      return 0;
    }
    uint16_t ssid = static_cast<uint16_t>(id[0] | id[1] << 8);
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s serverid=%d\n", "loadRegisterdExtObj", ssid);
    uint8_t length = 0;
    if (efs_read(fd, &length, 1) != 1) return fail_load(fd, nullptr);
    lwm2m_extobj_info_t *list = nullptr;
    int remaining = length;
    while (remaining > 0) {
      uint32_t tag = 0;
      uint8_t l = 0;
      uint8_t *value = nullptr;
      if (read_stringTlv_from_file(fd, &tag, &l, &value) != 1 || tag > 0xFFFFu || (l & 1) != 0 ||
          5 + l > remaining) {
        lwm2m_free(value);
        return fail_load(fd, list);
      }
      lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s objid=%d\n", "loadRegisterdExtObj", static_cast<int>(tag));
      lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "insid=:");
      bool ok = add_info(&list, static_cast<uint16_t>(tag), 0, false);
      for (uint8_t k = 0; ok && k < l; k += 2) ok = add_info(&list, static_cast<uint16_t>(tag), static_cast<uint16_t>(value[k] | value[k + 1] << 8), true);
      lwm2m_free(value);
      if (!ok) return fail_load(fd, list);
      remaining -= 5 + l;
    }
    lwm2m_server_t *s = lwm2m_find_server(ctx->serverList, ssid);
    if (s != nullptr && s->status == STATE_REGISTERED) {
      deleteExtObjInfoList(s->registeredExtObjs);
      s->registeredExtObjs = list;
    } else {
      lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "server %d is not registered, don't recover registered_extobj_info\n",
                ssid);
      deleteExtObjInfoList(list);
    }
  }
}

namespace {
struct compare_arg {
  lwm2m_server_t *server;
  uint16_t objects;
  bool trigger;
};

void compare_object(void *arg, uint16_t objectId, const uint16_t *instances, uint16_t count) {
  auto *a = static_cast<compare_arg *>(arg);
  if (!lwm2m_is_extensible_object(objectId)) return;
  a->objects++;
  lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s, find registered_extobj_info for obj %d", "extObjRegUpdateCheck",
            objectId);
  lwm2m_extobj_info_t *info = find_info(a->server->registeredExtObjs, objectId);
  if (info == nullptr) {
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s, new obj find, obj id %d", "extObjRegUpdateCheck", objectId);
    a->trigger = true;
    return;
  }
  for (uint16_t i = 0; i < count; i++) {
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s, find registered_extobj_info for ins %d", "extObjRegUpdateCheck",
              instances[i]);
    if (lwm2m_list_find(info->instances, instances[i]) == nullptr) {
      lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s, new instance find, obj id %d, ins id %d", "extObjRegUpdateCheck",
                objectId, instances[i]);
      a->trigger = true;
    } else {
      lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO,
                "%s, current extobj id: %d, instance id: %d, matched in regsitered_extobj_list.", "extObjRegUpdateCheck",
                objectId, instances[i]);
    }
  }
  if (lwm2m_list_count(info->instances) != count) {
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s, instance count not match for object %d", "extObjRegUpdateCheck",
              objectId);
    a->trigger = true;
  }
}
}  // namespace

void extObjRegUpdateCheck(lwm2m_server_t *server) {
  if (server == nullptr) return;
  lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s in with server id %d", "extObjRegUpdateCheck", server->shortID);
  compare_arg arg{server, 0, false};
  if (lwm2m_services.for_each_app_object != nullptr) lwm2m_services.for_each_app_object(compare_object, &arg);
  if (!arg.trigger &&
      lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(server->registeredExtObjs)) != arg.objects) {
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s, object count not match", "extObjRegUpdateCheck");
    arg.trigger = true;
  }
  if (!arg.trigger) {
    lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s, No need trigger Register Update since No ExtObj chagne",
              "extObjRegUpdateCheck");
    return;
  }
  cleanExtObjInfoList(server);
  lwm2m_log(EXT_FILE, __LINE__, LWM2M_LOG_INFO, "%s, trigger Register Update", "extObjRegUpdateCheck");
  if (lwm2m_services.update_registration != nullptr && lwm2m_client_context != nullptr)
    lwm2m_services.update_registration(lwm2m_client_context, server->shortID, 1);
}

}  // extern "C"
