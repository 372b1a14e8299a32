// From the reset vector to the kernel: processor modes and stacks, caches,
// floating point, the MMU, the warm-boot registration, and the way back in
// after a power collapse.
#include "boot_reset.h"

#include <string.h>

#include "board.h"
#include "tx_api.h"
#include "vekt_boot.h"
#include "vekt_mem.h"

namespace {

constexpr uint32_t kSctlrReset = 0x00C50078u;
constexpr uint32_t kSctlrM = 1u << 0;
constexpr uint32_t kSctlrC = 1u << 2;
constexpr uint32_t kSctlrZ = 1u << 11;
constexpr uint32_t kSctlrI = 1u << 12;
constexpr uint32_t kFpexcEnable = 0x40000000u;
constexpr uint32_t kWarmBootFlags = 4;
constexpr uint32_t kPsciPowerDown = 0x40000004u;
constexpr uint32_t kPsciPowerDownDeep = 0x40000008u;

// Boot-time words; they survive a power collapse in RAM.
volatile uint32_t g_warm_boot_flag;
volatile uint32_t g_collapse_mode;
volatile uint32_t g_secure_notify;
volatile uint32_t g_warm_boot_count;

// Stacks of the processor modes: supervisor, IRQ, FIQ, system, abort.
constexpr uint32_t kModes[5] = {BOARD_CPSR_MODE_SVC, BOARD_CPSR_MODE_IRQ, BOARD_CPSR_MODE_FIQ, BOARD_CPSR_MODE_SYS,
                                BOARD_CPSR_MODE_ABT};
alignas(8) uint8_t g_mode_stacks[5][1024];
uint32_t g_stack_tops[5];

// The vector table: eight slots at a 32-byte aligned address. The board
// delivers exceptions straight to the kernel, so only the reset slot is
// ever followed; the table's address is what VBAR must hold.
alignas(32) uint32_t g_vectors[8];

// Until the image registers the monitor the boot asks nothing of the secure
// world: no warm-boot entry is registered and no low-power notice is sent.
const boot_secure_monitor *g_monitor;

void barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

void set_sctlr_bits(uint32_t bits) {
  board_sysreg_write(BOARD_SYSREG_SCTLR, board_sysreg_read(BOARD_SYSREG_SCTLR) | bits);
}

void mmu_on() {
  board_sysreg_write(BOARD_SYSREG_TTBCR, 0);
  board_sysreg_write(BOARD_SYSREG_CONTEXTIDR, 0);
  board_sysreg_write(BOARD_SYSREG_TTBR0, VEKT_MEM_L1_TABLE_BASE | 9u);
  board_sysreg_write(BOARD_SYSREG_DACR, 0x55555555u);
  set_sctlr_bits(kSctlrM);
  barrier();
  board_sysreg_write(BOARD_SYSREG_VBAR, reinterpret_cast<uint32_t>(g_vectors));
}

void register_warm_boot() {
  if (!g_monitor) return;
  uint32_t entry = reinterpret_cast<uint32_t>(&boot_reset_handler);
  if (g_monitor->block_calls_supported()) {
    uint32_t block[BOOT_SECURE_ARG_BLOCK_WORDS];
    memset(block, 0, sizeof block);
    block[0] = 6;
    block[2] = entry;
    for (int i = 4; i <= 11; i++) block[i] = 0xFFFFFFFFu;
    block[12] = kWarmBootFlags;
    (void)g_monitor->call_block(BOARD_SMC_WARM_BOOT_ADDR, block);
  } else {
    static uint32_t request[2];
    request[0] = kWarmBootFlags;
    request[1] = entry;
    board_cache_maint(BOARD_MAINT_DCACHE_CLEAN_LINE, reinterpret_cast<uint32_t>(request));
    while (g_monitor->call_legacy(1, 0, reinterpret_cast<uint32_t>(request)) > 0) {
    }
  }
}

void warm_start() {
  mmu_on();
  board_cpsr_write((board_cpsr_read() & ~BOARD_CPSR_MODE_MASK) | BOARD_CPSR_MODE_SYS);
  g_warm_boot_count = g_warm_boot_count + 1;
  if (g_secure_notify && g_monitor && !g_monitor->block_calls_supported())
    g_monitor->call_legacy(0x4001000u, 0xDEADBEEFu, 0);
  g_warm_boot_flag = 0;
  // Returning here is the restore of the saved context: on this board the
  // power-collapse call resumes behind its suspend once this returns.
}

}  // namespace

extern "C" void boot_reset_handler(void) {
  board_cpsr_write(0xD3u);
  board_sysreg_write(BOARD_SYSREG_SCTLR, kSctlrReset);
  board_sysreg_write(BOARD_SYSREG_SCTLR, kSctlrReset & ~kSctlrM);
  board_cache_maint(BOARD_MAINT_ICACHE_INVALIDATE_ALL, 0);
  board_cache_maint(BOARD_MAINT_TLB_INVALIDATE_ALL, 0);
  set_sctlr_bits(kSctlrC);
  set_sctlr_bits(kSctlrI);
  set_sctlr_bits(kSctlrZ);
  barrier();
  board_sysreg_write(BOARD_SYSREG_ACTLR, board_sysreg_read(BOARD_SYSREG_ACTLR) | (1u << 2));
  board_sysreg_write(BOARD_SYSREG_CPACR, board_sysreg_read(BOARD_SYSREG_CPACR) | (0xFu << 20));
  barrier();
  board_sysreg_write(BOARD_SYSREG_FPEXC, kFpexcEnable);
  barrier();
  for (int i = 0; i < 5; i++) {
    g_stack_tops[i] = reinterpret_cast<uint32_t>(g_mode_stacks[i] + sizeof g_mode_stacks[i]);
    board_cpsr_write((board_cpsr_read() & ~BOARD_CPSR_MODE_MASK) | kModes[i]);
    board_banked_sp_write(kModes[i], g_stack_tops[i]);
  }
  board_cpsr_write((board_cpsr_read() & ~BOARD_CPSR_MODE_MASK) | BOARD_CPSR_MODE_SVC);
  g_vectors[0] = reinterpret_cast<uint32_t>(&boot_reset_handler);

  if (g_warm_boot_flag) {
    warm_start();
    return;
  }
  vekt_mem_init(nullptr);
  mmu_on();
  register_warm_boot();
  boot_main();
}

extern "C" void boot_secure_monitor_set(const boot_secure_monitor *monitor) { g_monitor = monitor; }

extern "C" void boot_reset_entry(void) {
  g_warm_boot_flag = 0;
  g_warm_boot_count = 0;
  boot_reset_handler();
}

extern "C" int vekt_power_collapse(uint32_t mode, uint32_t, uint32_t deep) {
  if (mode == 0) {
    board_cpu_wfi();
    return 0;
  }
  if (mode != 1 && mode != 2) return -4;
  g_warm_boot_flag = 1;
  g_collapse_mode = mode == 1 ? 1 : 0;
  vekt_mem_cache_clean(0, 0, 3, 1);
  const uint32_t args[2] = {deep ? kPsciPowerDownDeep : kPsciPowerDown,
                            reinterpret_cast<uint32_t>(&boot_reset_handler)};
  board_smc(BOARD_SMC_PSCI_CPU_SUSPEND, args, 2);
  // Refused or woken without losing power: nothing to restore.
  g_warm_boot_flag = 0;
  return 0;
}

extern "C" void vekt_lpm_enter(uint32_t) {
  if (!g_secure_notify || !g_monitor) {
    barrier();
    board_cpu_wfi();
    return;
  }
  uint32_t arg = g_collapse_mode == 0 ? 1 : 0;
  if (g_monitor->block_calls_supported()) {
    uint32_t block[BOOT_SECURE_ARG_BLOCK_WORDS] = {};
    block[0] = arg;
    g_monitor->call_block(BOARD_SMC_LPM_NOTIFY, block);
  } else {
    g_monitor->call_legacy(0x402000u, 0xDEADBEEFu, arg);
  }
}

extern "C" uint32_t vekt_warm_boot_count(void) { return g_warm_boot_count; }

extern "C" void vekt_system_halt(void) {
  static volatile uint32_t halted;
  tx_interrupt_control(TX_INT_DISABLE);
  if (!halted) {
    board_cache_maint(BOARD_MAINT_DCACHE_CLEAN_ALL, 0);
    halted = 1;
    board_cache_maint(BOARD_MAINT_DCACHE_CLEAN_LINE, reinterpret_cast<uint32_t>(&halted));
  }
  for (;;) board_cpu_wfi();
}
