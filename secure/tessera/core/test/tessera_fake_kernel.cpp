// The fake secure kernel of tessera's unit tests.
#include "tessera_fake_kernel.h"

#include <cstring>

#include "koru_services.h"
#include "sw_entry.h"
#include "tessera_internal.h"

fake_kernel *g_fake = nullptr;

namespace {

alignas(16) thread_local uint8_t t_area[SW_THREAD_AREA_SIZE];

int32_t random_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if ((op & 0xffff) >= 0xfffe) return 0;
  if (op != 0 || counts != 0x10) return 2;
  auto *p = static_cast<uint8_t *>(args[0].b.ptr);
  for (uint32_t i = 0; i < args[0].b.size; ++i) p[i] = static_cast<uint8_t>(0x5A ^ (i * 37));
  if (g_fake && g_fake->random_short) {
    args[0].b.size = args[0].b.size > g_fake->random_short ? args[0].b.size - g_fake->random_short : 0;
  }
  return 0;
}

int32_t env_invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  switch (op & 0xffff) {
  case 0xfffe:
  case 0xffff: return 0;
  case 0: {
    if (counts != 0x1001 || args[0].b.size != 4) return 2;
    uint32_t id;
    std::memcpy(&id, args[0].b.ptr, 4);
    g_fake->opens[id] += 1;
    auto forced = g_fake->open_result.find(id);
    if (forced != g_fake->open_result.end()) {
      args[1].o = Object{nullptr, 0};
      return forced->second;
    }
    auto it = g_fake->services.find(id);
    if (it != g_fake->services.end()) {
      args[1].o = it->second;
      if (it->second.invoke) Object_retain(it->second);
      return 0;
    }
    if (id == KORU_SVC_RANDOM) {
      args[1].o = Object{random_invoke, 0};
      return 0;
    }
    args[1].o = Object{nullptr, 0};
    return 10;
  }
  case 1:
    if (counts != 0x1) return 2;
    g_fake->log.emplace_back(static_cast<const char *>(args[0].b.ptr), args[0].b.size);
    return 0;
  case 2:
    if (counts != 0x1 || args[0].b.size != 4) return 2;
    std::memcpy(&g_fake->exit_code, args[0].b.ptr, 4);
    g_fake->ended += 1;
    if (g_fake->on_end) std::longjmp(*g_fake->on_end, 1);
    return 0;
  default: return 2;
  }
}

int32_t counted_invoke(uint32_t ctx, uint32_t op, ObjectArg *, ObjectCounts) {
  auto *c = reinterpret_cast<counted_obj *>(static_cast<uintptr_t>(ctx));
  if (op == 0xfffe) {
    c->refs += 1;
  } else if (op == 0xffff) {
    c->refs -= 1;
  } else {
    c->ops.push_back(op);
  }
  return 0;
}

}  // namespace

extern "C" uint64_t sw_svc(int32_t number, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                           uint32_t a5) {
  uint32_t a[6] = {a0, a1, a2, a3, a4, a5};
  if (g_fake && g_fake->svc) return g_fake->svc(number, a);
  return static_cast<uint64_t>(static_cast<uint32_t>(-1));
}

extern "C" void *sw_thread_area(void) { return t_area; }

void fake_thread_area_reset() { std::memset(t_area, 0, sizeof t_area); }

Object fake_env() { return Object{env_invoke, 0}; }

Object counted_obj::obj() { return Object{counted_invoke, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this))}; }

tessera_app::tessera_app(uint32_t heap_size, uint32_t v) : heap_area(heap_size + 16), version(v) {
  fake_thread_area_reset();
  rec.version = version;
  rec.heap = &ctl;
  rec.heap_cookies = &cookies;
  rec.env = fake_env();
  rec.app = app.obj();
  rec.props.ta_heapAddr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap_area.data()));
  rec.props.ta_heapSize = heap_size;
  rec.props.TA_APP_NAME = "testapp";
  rec.props.ta_minExecTimeout = 1234;
  rec.props.ta_minWaitTimeout = 77;
}

uint32_t tessera_app::start() { return tessera_init(&rec); }

tessera_app::~tessera_app() { fake_thread_area_reset(); }

bool ends_application(const std::function<void()> &f) {
  std::jmp_buf jb;
  int before = g_fake->ended;
  g_fake->on_end = &jb;
  if (setjmp(jb) == 0) f();
  g_fake->on_end = nullptr;
  return g_fake->ended > before;
}

void TesseraStarted::SetUp() {
  g_fake = &fk;
  ASSERT_EQ(a.start(), 0u);
}

void TesseraStarted::TearDown() {
  ObjectList_clear(&tessera_record()->singletons);
  ObjectList_clear(&tessera_record()->services);
  g_fake = nullptr;
}
