// The trace packet generators: datasets (DSB, CMB, the counters) switched on
// and off, their register banks and the DSB and CMB parameters.
#include <string.h>

#include "kelp_hal_internal.h"

namespace {

using namespace kelp_hal;

// The device configuration ("tpdm_device_attributes" and its length).
constexpr uint32_t kMaxTpdms = 8;
constexpr uint32_t kBcCtl = 0x280, kTcCtl = 0x500, kDsbCtl = 0x780, kDsbTs = 0x784, kDsbPattern = 0x7A8,
                   kDsbEdge = 0x848, kDsbBank = 0x980, kCmbCtl = 0xA00, kCmbTs = 0xA04, kCmbPattern = 0xA08,
                   kCmbBank = 0xA80;

// g[i] goes with g_list[i], so the index from find() serves both. The two flags record that the
// first-use set-up of a dataset has been done since device_init().
struct tpdm_state {
  uint32_t base;
  bool dsb_set_up, cmb_set_up;
};
tpdm_state g[kMaxTpdms];
const tpdm_entry *g_list;
uint32_t g_count;

// Matches nothing until device_init() has succeeded, because g_count is raised last.
int find(const char *name) {
  for (uint32_t i = 0; name && i < g_count; i++)
    if (g_list[i].name && strcmp(g_list[i].name, name) == 0) return int(i);
  return -1;
}

void update(uint32_t base, uint32_t off, uint32_t clear, uint32_t set) {
  unlock(base);
  wr(base, off, (rd(base, off) & ~clear) | set);
  lock(base);
}
// Writes the whole register without reading it first, unlike update().
void put(uint32_t base, uint32_t off, uint32_t v) {
  unlock(base);
  wr(base, off, v);
  lock(base);
}

// The mask may name several datasets. If the TPDM lacks even one of them the call returns 3 before
// changing anything; an unknown name returns 2.
int dataset_enable(DalDeviceHandle *, const char *name, uint32_t mask, uint8_t on) {
  int i = find(name);
  if (i < 0) return 2;
  if (mask & ~g_list[i].datasets) return 3;
  tpdm_state &t = g[i];
  const uint32_t bit = on ? 1u : 0u;
  // CMB and MCMB share one control register, so either bit in the mask switches the same enable.
  if (mask & (TPDM_DATASET_CMB | TPDM_DATASET_MCMB)) {
    // The set-up runs once, ahead of the enable bit, even if the first call switches the dataset
    // off. Later cmb_set() choices therefore survive a new enable, but values given to these same
    // bits before the first call are overwritten.
    if (!t.cmb_set_up) {
      update(t.base, kCmbCtl, 0, 1u << 1);
      update(t.base, kCmbTs, 0, 1u << 1);
      t.cmb_set_up = true;
    }
    update(t.base, kCmbCtl, 1, bit);
  }
  if (mask & TPDM_DATASET_DSB) {
    if (!t.dsb_set_up) {
      update(t.base, kDsbTs, 0, 1u << 0 | 1u << 2);
      // Fills the eight pattern words, 0x7A8 to 0x7C4, with ones.
      for (uint32_t w = 0; w < 8; w++) put(t.base, kDsbPattern + 4 * w, 0xFFFFFFFFu);
      t.dsb_set_up = true;
    }
    update(t.base, kDsbCtl, 1, bit);
  }
  if (mask & TPDM_DATASET_TC) update(t.base, kTcCtl, 1, bit);
  if (mask & TPDM_DATASET_BC) update(t.base, kBcCtl, 1, bit);
  return 0;  // the implementation-defined dataset has no register
}

// Fills a slot of the interface table that always fails.
int unsupported(DalDeviceHandle *) { return -1; }

int datasets(DalDeviceHandle *, const char *name, uint32_t *mask) {
  int i = find(name);
  if (i < 0 || !mask) return 2;
  *mask = g_list[i].datasets;
  return 0;
}

// Hands out the configuration's own string, which the caller must not free. It is not null, since
// device_init() refuses such an entry.
int tpda_of(DalDeviceHandle *, const char *name, const char **tpda) {
  int i = find(name);
  if (i < 0 || !tpda) return 2;
  *tpda = g_list[i].tpda;
  return 0;
}

// The limits keep an index inside its bank: 160 GPRs end at 0x27C, just below kBcCtl, and 32 DSB
// registers end at 0x9FC, just below kCmbCtl. *off is written even for a bad index, so use it only
// when 0 is returned. An unknown kind gives 3, a bad index -1.
int bank_offset(uint32_t index, uint32_t kind, uint32_t *off) {
  switch (kind) {
  case TPDM_REG_GPR: *off = 4 * index; return index < 160 ? 0 : -1;
  case TPDM_REG_DSB: *off = kDsbBank + 4 * index; return index < 32 ? 0 : -1;
  case TPDM_REG_CMB: *off = kCmbBank + 4 * index; return index < 128 ? 0 : -1;
  default: return 3;
  }
}

int reg_read(DalDeviceHandle *, const char *name, uint32_t index, uint32_t kind, uint32_t *value) {
  int i = find(name);
  if (i < 0 || !value) return 2;
  uint32_t off = 0;
  if (int rc = bank_offset(index, kind, &off)) return rc;
  *value = rd(g[i].base, off);
  return 0;
}

int reg_write(DalDeviceHandle *, const char *name, uint32_t index, uint32_t kind, uint32_t value) {
  int i = find(name);
  if (i < 0) return 2;
  uint32_t off = 0;
  if (int rc = bank_offset(index, kind, &off)) return rc;
  const uint32_t base = g[i].base;
  // The DSB bank takes writes only while the DSB runs.
  const bool dsb_off = kind == TPDM_REG_DSB && !(rd(base, kDsbCtl) & 1);
  // Switched on just for this write and off again afterwards; a DSB that was already running is
  // left running.
  if (dsb_off) update(base, kDsbCtl, 0, 1);
  put(base, off, value);
  if (dsb_off) update(base, kDsbCtl, 1, 0);
  return 0;
}

// The DSB or CMB operations need that dataset; the control's enable bit is
// off for the duration of a change and restored after it.
int with_dataset(const char *name, uint32_t dataset, uint32_t ctl, int (*work)(uint32_t base, void *arg), void *arg) {
  // Takes a plain function and an untyped argument, so the lambdas passed in capture nothing and
  // get their data through arg, which needs to live only until the call returns.
  int i = find(name);
  if (i < 0 || !(g_list[i].datasets & dataset)) return 2;
  const uint32_t base = g[i].base;
  // Only a dataset that was running is paused and resumed; one that was off stays off.
  const uint32_t was = rd(base, ctl) & 1;
  if (was) update(base, ctl, 1, 0);
  int rc = work(base, arg);
  if (was) update(base, ctl, 0, 1);
  return rc;
}

struct edge_arg {
  uint8_t first, last, on;
};
int dsb_edge_range(DalDeviceHandle *, const char *name, uint8_t first, uint8_t last, uint8_t on) {
  // A reversed range is refused with 3, but an unknown name still comes first with 2.
  if (first > last) return find(name) < 0 ? 2 : 3;
  edge_arg a{first, last, on};
  return with_dataset(name, TPDM_DATASET_DSB, kDsbCtl, [](uint32_t base, void *p) {
    auto *e = static_cast<edge_arg *>(p);
    // The counter is wider than the 8-bit limits, so a last of 255 ends the loop instead of
    // wrapping. Each edge has one bit, 32 to a register: edge 40 is bit 8 of 0x84C.
    for (uint32_t b = e->first; b <= e->last; b++) update(base, kDsbEdge + 4 * (b / 32), 1u << (b % 32), e->on ? 1u << (b % 32) : 0);
    return 0;
  }, &a);
}

// Where a parameter lives: register offset, lowest bit and number of bits.
struct field {
  uint32_t off, shift, width;
};
// False for an unknown number, and *f is then left as it was.
bool dsb_field(uint8_t param, field *f) {
  switch (param) {
  case 1: *f = {kDsbCtl, 1, 1}; return true;
  case 2: *f = {kDsbTs, 0, 1}; return true;
  case 3: *f = {kDsbTs, 1, 1}; return true;
  default: return false;
  }
}
bool cmb_field(uint8_t param, field *f) {
  switch (param) {
  case 1: *f = {kCmbCtl, 1, 1}; return true;
  case 2: *f = {kCmbCtl, 2, 1}; return true;
  case 3: *f = {kCmbTs, 0, 1}; return true;
  case 4: *f = {kCmbTs, 1, 1}; return true;
  // Parameters 5 to 8 are four whole pattern words, at 0xA08, 0xA0C, 0xA10 and 0xA14.
  case 5: case 6: case 7: case 8: *f = {kCmbPattern + 4u * (param - 5u), 0, 32}; return true;
  case 9: *f = {kCmbCtl, 10, 8}; return true;
  case 10: *f = {kCmbCtl, 8, 2}; return true;
  case 11: *f = {kCmbTs, 2, 1}; return true;
  case 12: *f = {kCmbCtl, 18, 3}; return true;
  default: return false;
  }
}
// A full-width field is handled apart because shifting a 32-bit one by 32 is undefined. Width 8 at
// shift 10 gives 0x3FC00.
uint32_t mask_of(const field &f) { return f.width == 32 ? 0xFFFFFFFFu : ((1u << f.width) - 1) << f.shift; }

// Packs what param_set() passes through the single arg pointer of with_dataset().
struct param_arg {
  field f;
  uint32_t value;
  uint32_t *out;
};
// An unknown name or missing dataset gives 2 before a bad parameter gives -1. Reading needs no
// pause, so the dataset keeps running.
int param_get(const char *name, uint32_t dataset, uint32_t ctl, bool ok, const field &f, uint32_t *value) {
  int i = find(name);
  if (i < 0 || !(g_list[i].datasets & dataset)) return 2;
  if (!ok || !value) return -1;
  *value = (rd(g[i].base, f.off) & mask_of(f)) >> f.shift;
  (void)ctl;
  return 0;
}
int param_set(const char *name, uint32_t dataset, uint32_t ctl, bool ok, const field &f, uint32_t value) {
  int i = find(name);
  if (i < 0 || !(g_list[i].datasets & dataset)) return 2;
  if (!ok) return -1;
  param_arg a{f, value, nullptr};
  return with_dataset(name, dataset, ctl, [](uint32_t base, void *p) {
    auto *x = static_cast<param_arg *>(p);
    // The value is masked after the shift, so excess bits cannot spill into neighbouring fields: 5
    // written to CMB parameter 10, two bits wide at bit 8, becomes 0x500 & 0x300 and is stored as
    // 1.
    update(base, x->f.off, mask_of(x->f), (x->value << x->f.shift) & mask_of(x->f));
    return 0;
  }, &a);
}

int dsb_get(DalDeviceHandle *, const char *n, uint8_t p, uint32_t *v) {
  // f is passed by reference, so param_get() sees what dsb_field() filled in, whatever order the
  // arguments are evaluated in. Passing it by value would lose that. The three accessors below
  // depend on it too.
  field f{};
  return param_get(n, TPDM_DATASET_DSB, kDsbCtl, dsb_field(p, &f), f, v);
}
int dsb_set(DalDeviceHandle *, const char *n, uint8_t p, uint32_t v) {
  field f{};
  return param_set(n, TPDM_DATASET_DSB, kDsbCtl, dsb_field(p, &f), f, v);
}
int cmb_get(DalDeviceHandle *, const char *n, uint8_t p, uint32_t *v) {
  field f{};
  return param_get(n, TPDM_DATASET_CMB, kCmbCtl, cmb_field(p, &f), f, v);
}
int cmb_set(DalDeviceHandle *, const char *n, uint8_t p, uint32_t v) {
  field f{};
  return param_set(n, TPDM_DATASET_CMB, kCmbCtl, cmb_field(p, &f), f, v);
}

int device_init(DalDeviceHandle *h) {
  const props p(h);
  uint32_t count = 0, bytes = 0;
  if (!p.u32("tpdm_device_attributes_len", &count) || count > kMaxTpdms) return -1;
  const auto *list = static_cast<const tpdm_entry *>(p.data("tpdm_device_attributes", &bytes));
  if (!list || bytes < count * sizeof *list) return -1;
  // Zero while the entries are being mapped, so a failure half way leaves every lookup empty
  // rather than pointing at a partly filled table.
  g_count = 0;
  g_list = list;
  for (uint32_t i = 0; i < count; i++) {
    // Clears the set-up flags as well, so the next dataset_enable() programs the defaults again.
    g[i] = tpdm_state{};
    if (!list[i].name || !list[i].tpda || map_page(list[i].phys, &g[i].base) != 0) return -1;
  }
  g_count = count;
  return 0;
}

DalDeviceContext g_device;
// The DAL runs it at the driver's first use in a boot: the registers it
// knew, its mutex and its one-time set-ups went with the last boot.
int driver_init(DalDriverContext *) {
  for (tpdm_state &t : g) t = tpdm_state{};
  return 0;
}
DalDriverContext g_driver = {driver_init, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;
extern const TpdmInterface kInterface;
constexpr dal_stub_desc kStub = {&g_driver, &g_client, 0, &kInterface.base, KELP_HAL_VERSION, device_init, nullptr,
                                 DAL_ERROR, false};
constexpr TpdmInterface kInterface = {
    .base = dal_stub<kStub>::base,
    .DatasetEnable = dataset_enable,
    .Unsupported = unsupported,
    .Datasets = datasets,
    .TpdaOf = tpda_of,
    .RegRead = reg_read,
    .RegWrite = reg_write,
    .DsbEdgeRange = dsb_edge_range,
    .DsbParamGet = dsb_get,
    .DsbParamSet = dsb_set,
    .CmbParamGet = cmb_get,
    .CmbParamSet = cmb_set,
};

// Tells this driver's handles by the address of their table; the wrappers return -1 for others.
const TpdmInterface *ops(DalDeviceHandle *h) {
  const DalInterface *t = DalDev_Iface(h, 0);
  return t == &kInterface.base ? &kInterface : nullptr;
}

}  // namespace

const DalDriverInfo kelp_tpdm_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 0, .ids = nullptr};

// The wrapper must call its handle h and have no parameter named o, since the macro declares that
// itself; Tpdm_TpdaOf already uses t.
#define TPDM_CALL(...)               \
  const TpdmInterface *o = ops(h);   \
  return o ? __VA_ARGS__ : -1

extern "C" int Tpdm_DatasetEnable(DalDeviceHandle *h, const char *n, uint32_t m, uint8_t on) { TPDM_CALL(o->DatasetEnable(h, n, m, on)); }
extern "C" int Tpdm_Datasets(DalDeviceHandle *h, const char *n, uint32_t *m) { TPDM_CALL(o->Datasets(h, n, m)); }
extern "C" int Tpdm_TpdaOf(DalDeviceHandle *h, const char *n, const char **t) { TPDM_CALL(o->TpdaOf(h, n, t)); }
extern "C" int Tpdm_RegRead(DalDeviceHandle *h, const char *n, uint32_t i, uint32_t k, uint32_t *v) { TPDM_CALL(o->RegRead(h, n, i, k, v)); }
extern "C" int Tpdm_RegWrite(DalDeviceHandle *h, const char *n, uint32_t i, uint32_t k, uint32_t v) { TPDM_CALL(o->RegWrite(h, n, i, k, v)); }
extern "C" int Tpdm_DsbEdgeRange(DalDeviceHandle *h, const char *n, uint8_t f, uint8_t l, uint8_t on) { TPDM_CALL(o->DsbEdgeRange(h, n, f, l, on)); }
extern "C" int Tpdm_DsbParamGet(DalDeviceHandle *h, const char *n, uint8_t p, uint32_t *v) { TPDM_CALL(o->DsbParamGet(h, n, p, v)); }
extern "C" int Tpdm_DsbParamSet(DalDeviceHandle *h, const char *n, uint8_t p, uint32_t v) { TPDM_CALL(o->DsbParamSet(h, n, p, v)); }
extern "C" int Tpdm_CmbParamGet(DalDeviceHandle *h, const char *n, uint8_t p, uint32_t *v) { TPDM_CALL(o->CmbParamGet(h, n, p, v)); }
extern "C" int Tpdm_CmbParamSet(DalDeviceHandle *h, const char *n, uint8_t p, uint32_t v) { TPDM_CALL(o->CmbParamSet(h, n, p, v)); }
