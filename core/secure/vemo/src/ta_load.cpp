// Trusted-application loading through the object interface: the client
// environment's opener gives the application loader, which takes a whole
// image and answers the application's controller.
#include <stdlib.h>
#include <string.h>

#include "memheap.h"
#include "f3_msg.h"
#include "fs_app.h"
#include "vekt.h"
#include "vemo_invoke.h"
#include "zubo_registry.h"

#define TLOG(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_MED, fmt, ##__VA_ARGS__)
#define TERR(fmt, ...) F3_MSG_SPRINTF(F3_SSID_DFLT, F3_LVL_ERROR, fmt, ##__VA_ARGS__)

namespace {
// Every open through the client environment's opener goes under it; made
// before the first and kept for the run.
vekt_mutex_t ta_sync;
bool ta_sync_made = false;
Object g_lockbox;  // kept for the whole run: the application stays loaded
constexpr uint32_t kAppLoaderId = 3;
}  // namespace

extern "C" int IOpener_open(Object opener, uint32_t id, Object *out) {
  if (!ta_sync_made) ta_sync_made = vekt_pimutex_init(&ta_sync) == 0;
  ObjectArg a[2];
  a[0].b = {&id, sizeof id};
  a[1].o = Object{nullptr, nullptr};
  if (ta_sync_made) vekt_pimutex_lock(&ta_sync);
  int32_t rc = Object_invoke(opener, 0, a, ObjectCounts_pack(1, 0, 0, 1));
  if (ta_sync_made) vekt_pimutex_unlock(&ta_sync);
  if (rc != 0) {
    TERR("IOpener_open(%u) returned %d\n", id, rc);
    *out = Object{nullptr, nullptr};
    return rc;
  }
  *out = a[1].o;
  return 0;
}

extern "C" int32_t IAppLoader_loadFromBuffer(IAppLoader loader, const void *image, uint32_t len, Object *controller) {
  ObjectArg a[2];
  a[0].b = {const_cast<void *>(image), len};
  a[1].o = Object{nullptr, nullptr};
  const int32_t rc = Object_invoke(loader, IAppLoader_OP_loadFromBuffer, a, ObjectCounts_pack(1, 0, 0, 1));
  *controller = rc == 0 ? a[1].o : Object{nullptr, nullptr};
  return rc;
}

extern "C" void get_app_loader(IAppLoader *loader) {
  *loader = Object{nullptr, nullptr};
  Object opener;
  if (zubo_VEMOInvoke_GetOpener(&opener) != 0) {
    TERR("GetClientEnv failed\n");
    return;
  }
  if (IOpener_open(opener, kAppLoaderId, loader) == 0) TLOG("Successfully opened CAppLoader(3)\n");
  else TERR("Failed to open CAppLoader");
  Object_release(opener);
}

extern "C" void *read_file_whole(const char *path, uint32_t *size) {
  efs_stat_type st;
  if (zubo_FS_Stat(path, &st) != 0 || (int32_t)st.st_size < 1) return nullptr;
  uint8_t *buf = static_cast<uint8_t *>(sys_malloc(st.st_size));
  if (!buf) {
    TERR("Failed to malloc %zu bytes", (size_t)st.st_size);
    return nullptr;
  }
  int32_t fd = -1;
  int32_t rc = zubo_FS_Open(path, 0, &fd);
  if (rc != 0) {
    TERR("Failed to open file %s: (%d)", path, rc);
    sys_free(buf);
    return nullptr;
  }
  uint32_t done = 0;
  while (done < st.st_size) {
    int32_t n = 0;
    rc = zubo_FS_Read(fd, buf + done, st.st_size - done, &n);
    if (rc != 0 || n <= 0) break;
    done += (uint32_t)n;
  }
  zubo_FS_Close(fd);
  if (done != st.st_size) {
    TERR("Error reading file %s: %zu vs %zu bytes: (%d)", path, (size_t)done, (size_t)st.st_size, rc);
    sys_free(buf);
    return nullptr;
  }
  *size = st.st_size;
  return buf;
}

extern "C" void load_ta(Object *controller, const char *path) {
  *controller = Object{nullptr, nullptr};
  IAppLoader loader;
  get_app_loader(&loader);
  if (!loader.invoke) return;
  uint32_t size = 0;
  void *image = read_file_whole(path, &size);
  if (image) {
    TLOG("Passing %ld bytes to loadFromBuffer\n", (long)size);
    int32_t rc = IAppLoader_loadFromBuffer(loader, image, size, controller);
    if (rc != 0) TERR("IAppLoader_loadFromBuffer failed: %d\n", rc);
    else TLOG("Loaded TA (%s)\n", path);
    sys_free(image);
  }
  Object_release(loader);
}

extern "C" void get_app_object(Object *app, const char *path, Object *controller) {
  *app = Object{nullptr, nullptr};
  load_ta(controller, path);
  if (!controller->invoke) {
    TERR("getAppObject for %s failed\n", path);
    return;
  }
  ObjectArg a[1];
  a[0].o = Object{nullptr, nullptr};
  int32_t rc = Object_invoke(*controller, 2, a, ObjectCounts_pack(0, 0, 0, 1));
  if (rc != 0 || !a[0].o.invoke) {
    TERR("getAppObject for %s failed\n", path);
    Object_release(*controller);
    *controller = Object{nullptr, nullptr};
    return;
  }
  *app = a[0].o;
  TLOG("Retrieved TA handle for %s\n", path);
}

extern "C" void vemo_invoke_init(void) {
  if (drv_obj_init() != 0) {
    TERR("Driver object init failed\n");
    return;
  }
  zubo_register_handler_range(VEMO_CMD_FIRST, VEMO_CMD_COUNT, vemo_invoke_handler_user);
  load_ta(&g_lockbox, "/firmware/image/lockboxapp32.mbn");
  if (!g_lockbox.invoke)
    TERR("Failed to load the key-management application (another client may have opened it)");
}
