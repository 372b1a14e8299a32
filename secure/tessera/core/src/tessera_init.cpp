// Library start-up and release: takes over the application's environment and
// application objects, starts its heap, copies its properties and registers
// the library's own objects with the application.
#include <cstddef>
#include <cstring>

#include "koru_selftest.h"
#include "prov.h"
#include "tessera_internal.h"

// The start record crosses between two deliverables: its layout is fixed.
static_assert(sizeof(ta_properties) == 80);
static_assert(sizeof(tessera_start_record) == 108);
static_assert(offsetof(tessera_start_record, props) == 28);
static_assert(offsetof(ta_properties, TA_APP_NAME) == 68);

namespace {

// The open-directory record of the POSIX-style file API: {count, list head}.
struct tessera_dir_list {
  uint32_t count;
  ObjectList head;
};
static_assert(sizeof(tessera_dir_list) == 12);

void tessera_register_local(Object app, uint32_t id, ObjectInvoke invoke) {
  if (app.invoke == nullptr) return;
  ObjectArg args[2];
  args[0] = tessera_buf(&id, sizeof id);
  args[1].o = Object{invoke, 0};
  Object_invoke(app, 3, args, ObjectCounts_pack(1, 0, 1, 0));
}

}  // namespace

extern "C" {

uint32_t tessera_init(tessera_start_record *rec) {
  if ((rec->version >> 16) != 2) return 1;
  tessera_thread_record *t = tessera_record();
  t->log_mask = KORU_LOG_ERROR | KORU_LOG_FAILURE;

  t->env = rec->env;
  if (t->env.invoke) {
    Object_retain(t->env);
    Object_release(rec->env);
  }
  t->app = rec->app;
  if (t->app.invoke) {
    Object_retain(t->app);
    Object_release(rec->app);
  }

  koru_heap_start(rec->heap, rec->heap_cookies,
                  reinterpret_cast<void *>(static_cast<uintptr_t>(rec->props.ta_heapAddr)),
                  rec->props.ta_heapSize);
  t->heap = rec->heap;
  t->heap_cookies = rec->heap_cookies;

  t->props = static_cast<ta_properties *>(koru_malloc(sizeof(ta_properties)));
  if (!t->props) return 1;
  std::memcpy(t->props, &rec->props, sizeof(ta_properties));
  if (rec->version == TESSERA_VERSION_MAJOR_WORD) {
    t->props->ta_minExecTimeout = 800;
    t->props->ta_minWaitTimeout = 50;
  }

  ObjectList_init(&t->singletons);
  ObjectList_init(&t->services);

  auto *dirs = static_cast<tessera_dir_list *>(koru_malloc(sizeof(tessera_dir_list)));
  if (!dirs) return 1;
  dirs->count = 0;
  ObjectList_init(&dirs->head);
  t->dir_list = dirs;

  tessera_register_local(t->app, TESSERA_APP_OBJECT_ID_SERVICE_SINK, CServiceSink_invoke);
  tessera_register_local(t->app, TESSERA_APP_OBJECT_ID_GP_OPENER, CGPSessionOpener_invoke);

  t->selftest_state = 0;
  prov_env *env = prov_default_env();
  env->selftest_gate = selftest_gate;
  env->strict_mode = strict_mode;
  // A library whose own cryptography fails its known answers does not start.
  if (selftest_required() && selftest_full() != SELFTEST_FULL_PASSED) return 1;
  return 0;
}

uint32_t tessera_release(void) {
  tessera_thread_record *t = tessera_record();
  ObjectList_clear(&t->singletons);
  ObjectList_clear(&t->services);
  koru_free(t->props);
  t->props = nullptr;
  koru_free(t->dir_list);
  t->dir_list = nullptr;
  if (t->cy_stamp) {
    koru_free(t->cy_stamp);
    t->cy_stamp = nullptr;
  }
  return koru_heap_release(t->heap, t->heap_cookies);
}

}  // extern "C"
