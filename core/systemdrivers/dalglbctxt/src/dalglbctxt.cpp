// The DAL global context: named entries in a 4 KB area of shared memory,
// guarded across processors by a hardware mutex and a spin word in the
// area's first entry, and on this processor by a local mutex.
#include "dalglbctxt.h"

#include <stddef.h>
#include <string.h>

#include "board.h"
#include "chipinfo.h"
#include "dal.h"
#include "dalglbctxt_internal.h"
#include "dalprop.h"
#include "err.h"
#include "f3_msg.h"
#include "hwio.h"
#include "smem.h"
#include "timer.h"
#include "vekt.h"
#include "vekt_intlock.h"

// Fatal errors of this component name the file the other processors' tools
// know it by.
#define GLBCTXT_FATAL(p1, p2, p3)                                                                  \
  do {                                                                                             \
    static const err_fatal_const site_ = {__LINE__, ERR_FATAL_FORMAT, "DALGlbCtxt.c"};             \
    err_fatal_raise(&site_, (uint32_t)(p1), (uint32_t)(p2), (uint32_t)(p3));                       \
  } while (0)

namespace {

static_assert(sizeof(DALGLBCTXT_HDR) == 32);
static_assert(offsetof(DALGLBCTXT_HDR, lock) == 16);

constexpr uint32_t kHdrSize = sizeof(DALGLBCTXT_HDR);
constexpr uint32_t kNameChars = DALGLBCTXT_NAME_LEN - 1;
constexpr uint32_t kMutexOffset = 0x5000;
constexpr uint32_t kMutexStride = 0x1000;
constexpr uint32_t kThisProc = 1;
constexpr uint32_t kRetries = 501;  // 1 ms apart: about half a second

struct glbctxt_state {
  uint32_t csr_base;
  uint8_t *area;
  uint32_t hw_mutex;
  bool initialised;
  int (*lock)();
  void (*unlock)();
  DalDeviceHandle *chipinfo;
  DalDeviceHandle *hwio;
};
glbctxt_state g;

vekt_mutex_t g_local;
bool g_local_ready;

void local_ready() {
  // Created once with interrupts masked, so two first callers cannot both
  // create it.
  uint32_t posture = vekt_int_lock();
  if (!g_local_ready) {
    vekt_pimutex_init(&g_local);
    g_local_ready = true;
  }
  vekt_int_unlock(posture);
}

DALGLBCTXT_HDR *entry_at(uint32_t offset) { return reinterpret_cast<DALGLBCTXT_HDR *>(g.area + offset); }
volatile uint32_t *spin_word() { return &entry_at(0)->lock; }

void sleep_1ms() { timer_sleep(1, TIMER_UNIT_MSEC, 1); }

int spin_lock() {
  volatile uint32_t *w = spin_word();
  for (uint32_t tries = 0;; tries++) {
    if (*w == 0) {
      *w = 1;
      return 0;
    }
    if (tries == kRetries) return -1;
    sleep_1ms();
  }
}

void spin_unlock() { *spin_word() = 0; }

uint32_t mutex_reg() { return g.csr_base + kMutexOffset + g.hw_mutex * kMutexStride; }

int combined_lock() {
  uint32_t r = mutex_reg();
  for (uint32_t tries = 0;; tries++) {
    board_reg_write32(r, kThisProc);
    if ((board_reg_read32(r) & 0xFFu) == kThisProc) break;
    if (tries == kRetries) return -1;
    sleep_1ms();
  }
  if (spin_lock() != 0) {
    board_reg_write32(r, 0);
    return -1;
  }
  return 0;
}

void combined_unlock() {
  spin_unlock();
  board_reg_write32(mutex_reg(), 0);
}

void report_owner() {
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "DALGLBCTXT: lock not taken, owner word 0x%x", *spin_word());
}

// Older chips of families 35 and 32 lack the mutex; everything else uses the
// one the system device names, when it names one.
void choose_lock() {
  if (DalDev_AttachById(DALDEVICEID_CHIPINFO, &g.chipinfo) != DAL_SUCCESS || !g.chipinfo)
    GLBCTXT_FATAL(DALDEVICEID_CHIPINFO, 0, 0);
  const ChipInfoInterface *ci = reinterpret_cast<const ChipInfoInterface *>(g.chipinfo->iface);
  uint32_t family = 0, version = 0;
  ci->GetChipFamily(g.chipinfo, &family);
  ci->GetChipVersion(g.chipinfo, &version);
  g.lock = spin_lock;
  g.unlock = spin_unlock;
  g.hw_mutex = 0;
  if ((family == 35 && version <= 0x00020000) || (family == 32 && version < 0x00020000)) return;

  DalPropHandle props;
  if (DalProp_GetHandleById(0, &props) != 0) GLBCTXT_FATAL(family, version, 0);
  DalPropValue number;
  if (DalProp_GetValue(&props, "GlbCtxtHWMutexNumber", 0, &number) != 0) return;
  g.hw_mutex = number.value;
  g.lock = combined_lock;
  g.unlock = combined_unlock;
  // Without the block the hardware mutex cannot be reached, and taking the
  // spin word alone would let the other processors in.
  if (DalDev_AttachById(DALDEVICEID_HWIO, &g.hwio) != DAL_SUCCESS || !g.hwio) {
    g.hwio = nullptr;
    GLBCTXT_FATAL(DALDEVICEID_HWIO, g.hw_mutex, 0);
  }
  uint32_t virt = 0;
  int st = reinterpret_cast<const HWIOInterface *>(g.hwio->iface)->MapRegion(g.hwio, "CORE_TOP_CSR", &virt);
  if (st != DAL_SUCCESS || virt == 0) GLBCTXT_FATAL(st, virt, 0);
  g.csr_base = virt;
}

// With a name: the first entry whose name starts with the name's first 11
// characters. Without: the free space after the last entry when it holds
// want bytes. Sizes come from every processor, so a size that runs past the
// area ends the walk with no room left.
DALGLBCTXT_HDR *search(const char *name, uint32_t want) {
  uint32_t walked = 0;
  bool overrun = false;
  while (walked + kHdrSize <= DALGLBCTXT_AREA_SIZE) {
    DALGLBCTXT_HDR *e = entry_at(walked);
    if (e->size == 0) break;
    if (name) {
      size_t n = strlen(name);
      if (strncmp(e->name, name, n < kNameChars ? n : kNameChars) == 0) return e;
    }
    if (e->size > DALGLBCTXT_AREA_SIZE - walked) {
      overrun = true;
      break;
    }
    walked += e->size;
  }
  if (name || overrun || walked > DALGLBCTXT_AREA_SIZE) return nullptr;
  return DALGLBCTXT_AREA_SIZE - walked >= want ? entry_at(walked) : nullptr;
}

void create(DALGLBCTXT_HDR *e, const char *name, uint32_t size) {
  e->size = size;
  size_t n = strnlen(name, kNameChars);
  memset(e->name, 0, sizeof e->name);
  memcpy(e->name, name, n);
  e->lock = 0;
  e->reserved = 0;
}

}  // namespace

extern "C" int DALGLBCTXT_Init(void) {
  local_ready();
  vekt_mutex_guard hold(&g_local);
  if (g.initialised) return 0;
  uint8_t *item = static_cast<uint8_t *>(smem_alloc_item(DALGLBCTXT_SMEM_ITEM, DALGLBCTXT_SMEM_SIZE));
  if (!item) return -1;
  uintptr_t at = reinterpret_cast<uintptr_t>(item);
  uintptr_t area = (at + DALGLBCTXT_AREA_SIZE - 1) & ~(uintptr_t)(DALGLBCTXT_AREA_SIZE - 1);
  if (area != at) *reinterpret_cast<volatile uint32_t *>(item) = (uint32_t)(area - at);
  g.area = reinterpret_cast<uint8_t *>(area);
  choose_lock();
  if (g.lock() != 0) {
    report_owner();
    return -1;
  }
  DALGLBCTXT_HDR *first = entry_at(0);
  if (strncmp(first->name, DALGLBCTXT_SPINLOCK_NAME, kNameChars) != 0) {
    memset(g.area, 0, DALGLBCTXT_AREA_SIZE);
    create(first, DALGLBCTXT_SPINLOCK_NAME, kHdrSize);
    first->lock = 1;  // still held: the release below clears it
  }
  g.unlock();
  g.initialised = true;
  return 0;
}

extern "C" int DALGLBCTXT_Lock(void) {
  if (DALGLBCTXT_Init() != 0) return -1;
  vekt_pimutex_lock(&g_local);
  if (g.lock() != 0) {
    vekt_pimutex_unlock(&g_local);
    return -1;
  }
  return 0;
}

extern "C" void DALGLBCTXT_Unlock(void) {
  g.unlock();
  vekt_pimutex_unlock(&g_local);
}

// An entry is never smaller than its own header: a smaller size would end
// the list or let the next entry overwrite this one's header.
extern "C" int DALGLBCTXT_AllocCtxt(const char *name, uint32_t size, uint32_t, void **entry) {
  if (!name || size > DALGLBCTXT_AREA_SIZE) return -1;
  if (DALGLBCTXT_Init() != 0) return -1;
  uint32_t rounded = (size + 15u) & ~15u;
  if (rounded < kHdrSize) rounded = kHdrSize;
  if (DALGLBCTXT_Lock() != 0) {
    report_owner();
    return -1;
  }
  DALGLBCTXT_HDR *e = search(name, 0);
  if (!e) {
    e = search(nullptr, rounded);
    if (!e) {
      DALGLBCTXT_Unlock();
      return -1;
    }
    create(e, name, rounded);
  }
  if (entry) *entry = e;
  DALGLBCTXT_Unlock();
  return 0;
}

extern "C" int DALGLBCTXT_FindCtxt(const char *name, void **entry) {
  if (DALGLBCTXT_Init() != 0) return -1;
  if (DALGLBCTXT_Lock() != 0) {
    report_owner();
    return -1;
  }
  DALGLBCTXT_HDR *e = name ? search(name, 0) : nullptr;
  if (entry) *entry = e;
  DALGLBCTXT_Unlock();
  return e ? 0 : -1;
}

void dalglbctxt_reset_state(void) {
  if (g.chipinfo) DalDev_Detach(g.chipinfo);
  if (g.hwio) DalDev_Detach(g.hwio);
  g = glbctxt_state{};
  g_local_ready = false;
}

uint32_t dalglbctxt_hw_mutex(void) { return g.hw_mutex; }
