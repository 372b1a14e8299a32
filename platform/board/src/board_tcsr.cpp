// The CORE_TOP_CSR register block: the hardware mutexes the processors share
// (their registers live in the page the modem link shares with the modem
// peer), the target-info register that leads to shared memory and its
// record, and the chip version register.
#include "board_tcsr.h"

#include <errno.h>
#include <string.h>

#include "board_internal.h"
#include "board_modem.h"

namespace {

struct tcsr_state {
  uint32_t soc_hw_version;
  uint32_t dload_cookie;  // secure: the secure world's accesses only
};
tcsr_state g_tcsr;

// The registers are words another process changes too: each take and free
// is one atomic exchange, as the hardware arbitrates them.
volatile uint32_t &mutex_word(uint32_t n) { return board_modem_mutex_words()[n]; }

bool exchange(uint32_t n, uint32_t from, uint32_t to) {
  uint32_t expected = from;
  return __atomic_compare_exchange_n(&mutex_word(n), &expected, to, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

bool mutex_at(uint32_t offset, uint32_t *n) {
  if (offset < BOARD_TCSR_MUTEX_OFFSET || offset % BOARD_TCSR_MUTEX_STRIDE != 0) return false;
  *n = (offset - BOARD_TCSR_MUTEX_OFFSET) / BOARD_TCSR_MUTEX_STRIDE;
  return *n < BOARD_TCSR_MUTEX_COUNT;
}

uint32_t tcsr_read(void *, uint32_t offset, unsigned) {
  uint32_t n;
  if (mutex_at(offset, &n)) return mutex_word(n) & 0xFFu;
  switch (offset) {
  case BOARD_TCSR_SMEM_TARG_INFO_OFFSET: return BOARD_SMEM_TARG_INFO_ADDR;
  case BOARD_TCSR_SOC_HW_VERSION_OFFSET: return g_tcsr.soc_hw_version;
  default: return 0;
  }
}

// Every write through the register path comes from this processor: it takes
// a free mutex with its id and frees only a mutex it holds.
void tcsr_write(void *, uint32_t offset, uint32_t value, unsigned) {
  uint32_t n;
  if (!mutex_at(offset, &n)) return;
  uint8_t id = (uint8_t)value;
  if (id != 0) {
    exchange(n, 0, id);
  } else {
    exchange(n, BOARD_TCSR_APPS_PROC_ID, 0);
  }
}

const board_mmio_ops kTcsrOps = {.read = tcsr_read, .write = tcsr_write};

void put32(uint8_t *base, uint32_t offset, uint32_t value) { memcpy(base + offset, &value, 4); }

// What the boot chain leaves for the target-info register: the record that
// says where shared memory is. The region itself is the modem link's.
void targ_info_prepare() {
  if (board_ram_add("SMEM_TARG_INFO", BOARD_SMEM_TARG_INFO_ADDR, 0x1000) != 0)
    board_fatal("board: the shared-memory target info cannot be mapped at 0x%08x: %s", BOARD_SMEM_TARG_INFO_ADDR,
                strerror(errno));
  uint8_t *info = static_cast<uint8_t *>(board_phys_to_host(BOARD_SMEM_TARG_INFO_ADDR, 16));
  put32(info, 0, BOARD_SMEM_TARG_INFO_MAGIC);
  put32(info, 4, BOARD_SMEM_SIZE);
  put32(info, 8, BOARD_SMEM_BASE);
}

}  // namespace

static void board_tcsr_init(void) {
  g_tcsr = tcsr_state{};
  g_tcsr.soc_hw_version = BOARD_TCSR_SOC_HW_VERSION_DEFAULT;
  board_mmio_add("CORE_TOP_CSR", BOARD_CORE_TOP_CSR_BASE, BOARD_CORE_TOP_CSR_SIZE, &kTcsrOps, nullptr);
  targ_info_prepare();
}

uint32_t *board_tcsr_secure_word(uint32_t phys) {
  if (phys == BOARD_CORE_TOP_CSR_BASE + BOARD_TCSR_DLOAD_COOKIE_OFFSET) return &g_tcsr.dload_cookie;
  return nullptr;
}

uint32_t board_tcsr_dload_cookie(void) { return __atomic_load_n(&g_tcsr.dload_cookie, __ATOMIC_SEQ_CST); }

extern "C" void board_tcsr_set_chip_version(uint32_t value) {
  board_lock_guard lock;
  g_tcsr.soc_hw_version = value;
}

extern "C" void board_tcsr_mutex_force(uint32_t n, uint32_t owner) {
  if (n >= BOARD_TCSR_MUTEX_COUNT) return;
  board_lock_guard lock;
  mutex_word(n) = owner & 0xFFu;
}

extern "C" uint32_t board_tcsr_mutex_owner(uint32_t n) {
  if (n >= BOARD_TCSR_MUTEX_COUNT) return 0;
  board_lock_guard lock;
  uint32_t owner = mutex_word(n) & 0xFFu;
  return owner;
}

extern const board_model board_model_tcsr = {.name = "TCSR", .init = board_tcsr_init, .fini = nullptr};
