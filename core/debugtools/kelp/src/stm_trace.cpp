// The STM stimulus-port allocator: ports go out in blocks of sixteen, one
// 4 KB page of the stimulus area each, mapped when the block is first used.
#include <array>

#include "kelp_hal_internal.h"
#include "vekt.h"

namespace {

using namespace kelp_hal;

constexpr uint32_t kPortsPerBlock = 16;
constexpr uint32_t kBlocks = 32;  // a range's bitmap of blocks is one word

struct sp_block {
  uint32_t first_port;
  uint32_t virt;
  uint16_t used;  // one bit a port
};

// One range (general or DMA): its blocks in use, in the order they were taken.
struct sp_range {
  uint32_t first_block, block_count;
  std::array<sp_block, kBlocks> list;
  uint32_t listed;
  uint32_t taken;  // bitmap of the range's blocks in the list (32 at most)
  std::array<uint32_t, kBlocks> mapped;  // a block's page stays mapped once it was used
};

struct sp_state {
  vekt_mutex_t lock;
  bool lock_made;
  uint32_t sp_base, base_port;  // "stm_sp_base_addr", "stm_base_port"
  sp_range general, dma;
};
sp_state g;

int alloc_from(sp_range &r, uint32_t *port) {
  sp_block *b = nullptr;
  for (uint32_t i = 0; i < r.listed && !b; i++)
    if (r.list[i].used != 0xFFFF) b = &r.list[i];
  if (!b) {
    uint32_t k = 0;
    while (k < r.block_count && (r.taken & (1u << k))) k++;
    if (k == r.block_count || r.listed == kBlocks) return -1;
    uint32_t first = (r.first_block + k) * kPortsPerBlock;
    uint32_t &virt = r.mapped[k];
    if (!virt && map_page(g.sp_base + (first - g.base_port) * 256, &virt) != 0) return -1;
    r.taken |= 1u << k;
    b = &r.list[r.listed++];
    *b = sp_block{first, virt, 0};
  }
  uint32_t bit = 0;
  while (b->used & (1u << bit)) bit++;
  b->used = uint16_t(b->used | (1u << bit));
  *port = b->virt + bit * 256;
  return 0;
}

bool free_in(sp_range &r, uint32_t port) {
  for (uint32_t i = 0; i < r.listed; i++) {
    sp_block &b = r.list[i];
    if (port < b.virt || port >= b.virt + kPage) continue;
    b.used = uint16_t(b.used & ~(1u << ((port - b.virt) / 256)));
    if (b.used == 0) {
      r.taken &= ~(1u << (b.first_port / kPortsPerBlock - r.first_block));
      for (uint32_t j = i; j + 1 < r.listed; j++) r.list[j] = r.list[j + 1];
      r.listed--;
    }
    return true;
  }
  return false;
}

int alloc_port(DalDeviceHandle *, uint32_t *dma, uint32_t *port) {
  if (!port) return -1;
  vekt_mutex_guard hold(&g.lock);
  return alloc_from(dma ? g.dma : g.general, port);
}

int free_port(DalDeviceHandle *, uint32_t port) {
  vekt_mutex_guard hold(&g.lock);
  return free_in(g.general, port) || free_in(g.dma, port) ? 0 : -1;
}

// "stm_num_ports" counts in whole blocks; without "stm_base_port_dma" the
// DMA range is empty and the general range runs to the end.
int device_init(DalDeviceHandle *h) {
  const props p(h);
  uint32_t sp_base = 0, base = 0, count = 0, dma_base = 0, dma_count = 0;
  if (!p.u32("stm_sp_base_addr", &sp_base) || !p.u32("stm_base_port", &base) || !p.u32("stm_num_ports", &count))
    return -1;
  const bool has_dma = p.u32("stm_base_port_dma", &dma_base) && p.u32("stm_num_ports_dma", &dma_count);
  const uint32_t first = base / kPortsPerBlock, blocks = (count + kPortsPerBlock - 1) / kPortsPerBlock;
  uint32_t dma_first = first + blocks, dma_blocks = 0;
  if (has_dma) {
    dma_first = dma_base / kPortsPerBlock;
    dma_blocks = (dma_count + kPortsPerBlock - 1) / kPortsPerBlock;
  }
  if (dma_first < first || dma_first - first > kBlocks || dma_blocks > kBlocks || dma_first + dma_blocks > first + blocks)
    return -1;
  if (!g.lock_made) {
    vekt_pimutex_init(&g.lock);
    g.lock_made = true;
  }
  vekt_mutex_guard hold(&g.lock);
  g.sp_base = sp_base;
  g.base_port = base;
  g.general = sp_range{};
  g.general.first_block = first;
  g.general.block_count = dma_first - first;
  g.dma = sp_range{};
  g.dma.first_block = dma_first;
  g.dma.block_count = dma_blocks;
  return 0;
}

DalDeviceContext g_device;
// The DAL runs it at the driver's first use in a boot: the registers it
// knew, its mutex and its one-time set-ups went with the last boot.
int driver_init(DalDriverContext *) {
  g = sp_state{};
  return 0;
}
DalDriverContext g_driver = {driver_init, nullptr, 1, sizeof(DalDeviceContext), 0, 0, &g_device};
DalClientContext g_client;
extern const StmTraceInterface kInterface;
constexpr dal_stub_desc kStub = {&g_driver, &g_client, 0, &kInterface.base, KELP_HAL_VERSION, device_init, nullptr,
                                 DAL_ERROR, false};
constexpr StmTraceInterface kInterface = {.base = dal_stub<kStub>::base, .AllocPort = alloc_port, .FreePort = free_port};
const DalDeviceId kIds[] = {DALDEVICEID_STM_TRACE};

const StmTraceInterface *ops(DalDeviceHandle *h) {
  return reinterpret_cast<const StmTraceInterface *>(DalDev_Iface(h, DALDEVICEID_STM_TRACE));
}

}  // namespace

const DalDriverInfo kelp_stm_trace_driver_info = {.attach = dal_stub<kStub>::attach, .id_count = 1, .ids = kIds};

extern "C" int StmTrace_AllocPort(DalDeviceHandle *h, uint32_t *dma, uint32_t *port) {
  const StmTraceInterface *t = ops(h);
  return t ? t->AllocPort(h, dma, port) : -1;
}

extern "C" int StmTrace_FreePort(DalDeviceHandle *h, uint32_t port) {
  const StmTraceInterface *t = ops(h);
  return t ? t->FreePort(h, port) : -1;
}
