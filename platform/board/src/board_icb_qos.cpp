// The bus QoS register blocks: plain registers that keep what software
// writes, behind the memory-controller bus's identification registers
// (version, port counts, address width) and its slaves' arbitration-enable
// bytes, which read the board's values.
#include <map>

#include "board_icb_qos.h"
#include "board_internal.h"

namespace {

// Both register windows share one pair of handlers, and the ctx pointer given at registration
// tells them which block is accessed. Registers live in sparse maps keyed by offset, so an
// unwritten one reads as zero. Identification and arbitration offsets are answered before the map
// is consulted. Init builds the state afresh, and fini frees it.
struct block {
  uint32_t base;
  std::map<uint32_t, uint32_t> regs;
  std::map<uint32_t, uint32_t> writes;
};

struct qos_state {
  uint32_t hw_version = BOARD_BIMC_HW_VERSION;
  block bimc{BOARD_BIMC_BASE, {}, {}};
  block pcnoc{BOARD_PCNOC_BASE, {}, {}};
};
qos_state *g_qos;

bool bimc_slave_arbitration_enable(uint32_t offset) {
  // Enable registers repeat every 0x8000 bytes: 0x51020 gives (0x51020 - 0x49020) / 0x8000 = 1,
  // the second port.
  return offset >= 0x49020 && (offset - 0x49020) % 0x8000 == 0 &&
         (offset - 0x49020) / 0x8000 < BOARD_BIMC_SLAVE_PORTS;
}

uint32_t read_op(void *ctx, uint32_t offset, unsigned) {
  auto *b = static_cast<block *>(ctx);
  if (b == &g_qos->bimc) {
    if (offset == 0) return g_qos->hw_version;
    if (offset == 0x1020)
      return (BOARD_BIMC_ADDR_WIDTH << 24) | (BOARD_BIMC_SLAVE_PORTS << 8) | BOARD_BIMC_MASTER_PORTS;
    if (bimc_slave_arbitration_enable(offset)) return 1;
  }
  auto it = b->regs.find(offset);
  return it == b->regs.end() ? 0 : it->second;
}

void write_op(void *ctx, uint32_t offset, uint32_t value, unsigned) {
  auto *b = static_cast<block *>(ctx);
  // Counted before the read-only test, so a discarded write still shows in the count.
  b->writes[offset]++;
  if (b == &g_qos->bimc && (offset == 0 || offset == 0x1020 || bimc_slave_arbitration_enable(offset))) return;
  b->regs[offset] = value;
}

const board_mmio_ops kOps = {.read = read_op, .write = write_op};

}  // namespace

static void board_icb_qos_init(void) {
  // A repeated init starts with empty maps, zero counts and the default version.
  delete g_qos;
  g_qos = new qos_state;
  // The windows keep pointers into g_qos, so it must be allocated first.
  board_mmio_add("BIMC", BOARD_BIMC_BASE, BOARD_BIMC_SIZE, &kOps, &g_qos->bimc);
  board_mmio_add("PC_NOC", BOARD_PCNOC_BASE, BOARD_PCNOC_SIZE, &kOps, &g_qos->pcnoc);
}

static void board_icb_qos_fini(void) {
  delete g_qos;
  g_qos = nullptr;
}

extern "C" void board_icb_qos_set_hw_version(uint32_t version) {
  board_lock_guard lock;
  // A version set before init is dropped.
  if (g_qos) g_qos->hw_version = version;
}

extern "C" uint32_t board_icb_qos_write_count(uint32_t phys) {
  board_lock();
  uint32_t n = 0;
  if (!g_qos) {
    board_unlock();
    return 0;
  }
  for (block *b : {&g_qos->bimc, &g_qos->pcnoc}) {
    uint32_t size = b == &g_qos->bimc ? BOARD_BIMC_SIZE : BOARD_PCNOC_SIZE;
    // The base comparison comes first so that the unsigned subtraction cannot wrap.
    if (phys >= b->base && phys - b->base < size) {
      auto it = b->writes.find(phys - b->base);
      n = it == b->writes.end() ? 0 : it->second;
    }
  }
  board_unlock();
  return n;
}

extern const board_model board_model_icb_qos = {
    .name = "ICB_QOS",
    .init = board_icb_qos_init,
    .fini = board_icb_qos_fini,
};
