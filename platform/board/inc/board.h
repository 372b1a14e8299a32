// The simulated VCX7705 board: clock, interrupt delivery, Cortex-A7 system
// registers and the physical memory map with its device models.
#ifndef BOARD_H
#define BOARD_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- set-up ------------------------------------------------------------ */

typedef enum {
  BOARD_CLOCK_REAL = 0,    /* counts follow the host's monotonic clock */
  BOARD_CLOCK_VIRTUAL = 1, /* counts jump to the next expiry when the processor idles */
} board_clock_mode;

typedef struct {
  board_clock_mode clock;
  uint64_t run_for_counts; /* stop after this much board time; 0 runs until told */
  const char *state_dir;   /* persistent files of the board (NAND image, dumps) */
  int console;             /* platform trace to stderr */
} board_config;

/* Parses --clock, --for, --state and --console. Returns 0, or -1 after
 * printing the reason on stderr. Unknown options are an error. */
int board_parse_args(int argc, char **argv, board_config *cfg);
void board_config_default(board_config *cfg);
/* Takes the state directory's lock (<state>/appsfw.lock, which then names
 * this process) for the life of the process: the descriptor, or -1 after
 * printing why on stderr (prog first). create makes a missing directory;
 * without it a missing one is refused. */
int board_state_lock(const char *prog, const char *dir, int create);

/* Brings the board up: memory map, device models, clock. Called once before
 * the firmware's reset entry; board_shutdown tears it down again so that
 * tests can bring up a fresh board. */
void board_init(const board_config *cfg);
void board_shutdown(void);
const board_config *board_get_config(void);

/* Platform-level trace, printed only with --console. */
void board_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* A line of the module class (a module loaded, authenticated, refused,
 * started, called back, stopped, faulted): printed with or without
 * --console, so that a user sees what their module does. */
void board_trace_module(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Copies every console line from now on, with or without --console, to
 * <dir>/console.log, which each boot starts empty. 0, or -1 after saying
 * why on stderr (the image then runs without the copy). */
int board_console_log_open(const char *dir);
void board_console_log_close(void);
/* A wiring fault of the board itself (not of the firmware): says what and
 * aborts the process. */
void board_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));

/* ---- the machine lock -------------------------------------------------- */
/* One lock guards every model and the kernel's state. Host threads of the
 * device models take it before they touch a model or raise a line. */
void board_lock(void);
void board_unlock(void);
int board_lock_held(void);
/* Waits on a condition variable that is signalled under the machine lock.
 * The lock is held on entry and on return. */
void board_cond_wait_locked(pthread_cond_t *cond);
/* Whether a host futex address belongs to the machine lock or to a board
 * wait in progress: the only host waits a thread holding the processor may
 * be in (the kernel's debug-build check asks; no lock). */
int board_is_wait_address(uintptr_t address);

/* ---- clock ------------------------------------------------------------- */

#define BOARD_COUNTS_PER_SECOND 19200000ull
#define BOARD_COUNTS_PER_MS 19200ull

uint64_t board_clock_now(void); /* 19.2 MHz count since board start */
board_clock_mode board_clock_get_mode(void);

/* A model that raises a line at a given count registers an alarm: the board
 * calls its expire callback once the clock reaches the deadline. */
typedef struct board_alarm {
  uint64_t deadline; /* valid while armed */
  int armed;
  void (*expire)(struct board_alarm *alarm);
  struct board_alarm *next;
  /* The kernel's periodic tick: when the processor idles on the virtual
   * clock, the clock may jump past it to the kernel's next time-out (the
   * idle horizon below); it then fires once, late, and the kernel counts
   * the ticks by elapsed board time. */
  int idle_skip;
} board_alarm;

void board_alarm_add(board_alarm *alarm);      /* lock held */
void board_alarm_remove(board_alarm *alarm);   /* lock held */
void board_alarm_set(board_alarm *alarm, uint64_t deadline); /* lock held */
void board_alarm_clear(board_alarm *alarm);    /* lock held */

/* Fires every alarm whose deadline has passed. Lock held. */
void board_poll_locked(void);

/* The attention word: the board sets a bit (lock held) when something
 * appears that the processor must look at, so that a preemption point
 * that finds nothing costs one check. Interrupt lines: a line became
 * takeable; alarms: the earliest deadline (kept as alarms are set) has been
 * reached (on the real clock a watcher thread of the board sleeps until
 * then and raises the bit); stop: a stop or run-end request. The
 * kernel keeps its own flag for a better ready thread. */
#define BOARD_ATTENTION_IRQ 0x1u
#define BOARD_ATTENTION_ALARM 0x2u
#define BOARD_ATTENTION_STOP 0x4u
extern uint32_t board_attention;
/* Nonzero when a preemption point must take its slow path. The word is
 * changed under the lock but read also without it, by the thread that
 * holds the processor on its way through a service: a bit raised just
 * after it looked is seen at its next point, as an interrupt raised a
 * moment later would be. */
static inline int board_attention_pending_locked(void) { return __atomic_load_n(&board_attention, __ATOMIC_RELAXED) != 0; }
static inline void board_attention_raise_locked(uint32_t bits) { __atomic_fetch_or(&board_attention, bits, __ATOMIC_RELAXED); }
static inline void board_attention_drop_locked(uint32_t bits) { __atomic_fetch_and(&board_attention, ~bits, __ATOMIC_RELAXED); }

/* Waits, with the lock held on entry and on return, until a line is pending
 * or time has moved on. In virtual mode, when nothing else can happen, the
 * clock jumps to the next deadline. Returns nonzero when the run must stop. */
int board_idle_wait_locked(void);

/* Wakes whoever waits in board_idle_wait_locked (lock held). */
void board_kick_locked(void);

/* The count at which the kernel next needs its tick (its earliest time-out),
 * or UINT64_MAX; the virtual idle jump stops there rather than at every
 * tick. A horizon not after now (the kernel has a tick due, or has no tick
 * running) leaves the tick alarm in. The kernel installs it for its run;
 * null removes it. */
void board_set_idle_horizon(uint64_t (*horizon)(void));

/* Board time the processor spends on one register access (about 104 ns).
 * On the virtual clock each access to a register block costs this much, so
 * a driver polling a status bit sees the hardware move on and a thread
 * that only polls still has its time slice end. The cost is charged to the
 * clock in steps of BOARD_REGISTER_CHARGE_COUNTS (100 us, 960 accesses);
 * what is left when the processor idles is dropped, so that a few accesses
 * between waits leave board times exact. */
#define BOARD_REGISTER_ACCESS_COUNTS 2ull
#define BOARD_REGISTER_CHARGE_COUNTS 1920ull

/* Moves the virtual clock on by counts (lock held); nothing in real mode.
 * Alarms that come due fire at the next preemption point. */
void board_clock_advance_locked(uint64_t counts);

/* A busy-wait of the processor for counts of board time (no lock): on the
 * virtual clock the clock moves on by counts at once; on the real one the
 * caller spins until it has. Either way it ends at a preemption point. */
void board_busy_wait(uint64_t counts);

/* Clock holds, for device models (lock held). While a model's host thread
 * is delivering work the processor will see (an interrupt it is about to
 * raise, a file read or write in progress, bytes from a peer being
 * copied in), it holds the clock: the virtual clock then does not jump
 * when the processor idles, but waits until every hold is released, so
 * the work lands at the board time it belongs to. Holds nest; each hold
 * must be released, and a model releases its holds in its fini. Real mode
 * counts them too and ignores them. Releasing wakes the idle wait. */
void board_clock_hold_locked(void);
void board_clock_release_locked(void);
int board_clock_holds_locked(void);

/* The run ends: at --for's deadline, or when firmware or a test asks. At
 * --for's deadline the board first asks the image to shut down (the run-end
 * request below) when the image has said it can; the run stops when the
 * image says it is done, or after a grace period of board time. */
void board_request_stop_locked(int exit_status);
/* Asks for the orderly end the --for deadline takes (lock held); once per
 * run, later requests are ignored. */
void board_run_end_request_locked(void);
/* For the image's process: SIGINT and SIGTERM ask for the orderly end; a
 * second one ends the process at once with status 128 + the signal (130,
 * 143). Call first in main, before any thread is created. */
void board_signals_install(void);
void board_run_end_supported(int supported);  /* the image handles run-end requests */
int board_run_end_take_locked(void);          /* 1 once when a run-end request is pending */
int board_run_end_pending_locked(void);
#define BOARD_RUN_END_GRACE_COUNTS (30ull * BOARD_COUNTS_PER_SECOND)
int board_stop_requested_locked(void);
int board_exit_status(void);

/* ---- reset --------------------------------------------------------------- */

/* The process's exit status when the chip resets (a watchdog bite). */
#define BOARD_EXIT_RESET 3
/* The process's exit status when a file of the state is refused (a link, a
 * directory or a NAND image of another size where the board keeps a file):
 * the board says why on stderr and stops without writing to the state. */
#define BOARD_EXIT_STATE 2

/* RAM whose contents survive a chip reset for the boot loader's dump
 * collection. At a reset each region is written to <state>/dump/<name>.bin.
 * Returns 0, or -1 when the table is full or the name is unusable. */
int board_retain_region(const char *name, const void *host, uint32_t size);

/* Resets the chip: writes the retained regions, notes the reason in
 * <state>/dump/reset.txt and ends the process with BOARD_EXIT_RESET. Safe
 * with interrupts masked and from any thread; never returns. */
void board_chip_reset(const char *reason) __attribute__((noreturn));

/* The kernel's account of who holds the processor, for the reset's record
 * of the processor (<state>/dump/reset_cpu.txt, beside the reason): the
 * board knows no threads. Called by the resetting host thread, with or
 * without the machine lock, while the others run on; it writes at most size
 * bytes, NUL included, and must not take the machine lock. Null removes it. */
typedef void (*board_cpu_describer_fn)(char *out, size_t size);
void board_set_cpu_describer(board_cpu_describer_fn describe);

/* ---- processor --------------------------------------------------------- */

#define BOARD_CPSR_MODE_MASK 0x1Fu
#define BOARD_CPSR_MODE_USR 0x10u
#define BOARD_CPSR_MODE_FIQ 0x11u
#define BOARD_CPSR_MODE_IRQ 0x12u
#define BOARD_CPSR_MODE_SVC 0x13u
#define BOARD_CPSR_MODE_MON 0x16u
#define BOARD_CPSR_MODE_ABT 0x17u
#define BOARD_CPSR_MODE_UND 0x1Bu
#define BOARD_CPSR_MODE_SYS 0x1Fu
#define BOARD_CPSR_F 0x40u
#define BOARD_CPSR_I 0x80u
#define BOARD_CPSR_A 0x100u

typedef enum {
  BOARD_SYSREG_SCTLR,
  BOARD_SYSREG_ACTLR,
  BOARD_SYSREG_CPACR,
  BOARD_SYSREG_FPEXC,
  BOARD_SYSREG_TTBCR,
  BOARD_SYSREG_TTBR0,
  BOARD_SYSREG_DACR,
  BOARD_SYSREG_CONTEXTIDR,
  BOARD_SYSREG_VBAR,
  BOARD_SYSREG_COUNT
} board_sysreg;

/* The stack pointers of the processor modes, banked per mode. */
void board_banked_sp_write(uint32_t mode, uint32_t sp);
uint32_t board_banked_sp_read(uint32_t mode);

/* The secure monitor call. Until the secure world runs, the board answers
 * the calls the boot path makes: the ARMv8 convention probe, the warm-boot
 * address (0x2000111), the low-power notification (0x2000102) and the PSCI
 * CPU_SUSPEND (0x84000001), which waits for an interrupt and, for a
 * power-down state, loses the processor's state and re-enters at the
 * registered warm-boot address before it returns. Returns r0. */
#define BOARD_SMC_PSCI_CPU_SUSPEND 0x84000001u
#define BOARD_SMC_WARM_BOOT_ADDR 0x2000111u
#define BOARD_SMC_LPM_NOTIFY 0x2000102u
#define BOARD_SMC_ARMV8_PROBE 0x2000601u
int32_t board_smc(uint32_t function, const uint32_t *args, uint32_t nargs);
/* The warm-boot entry the image registered, and the function type the
 * board calls at an entry point on resume from power collapse. */
typedef void (*board_warm_entry_fn)(void);
uint32_t board_warm_boot_address(void);
uint32_t board_power_collapse_count(void);

uint32_t board_cpsr_read(void);
void board_cpsr_write(uint32_t value);
uint32_t board_sysreg_read(board_sysreg reg);
void board_sysreg_write(board_sysreg reg, uint32_t value);

/* Cache and TLB maintenance: the model has no caches, but counts each
 * operation so that the boot path and the cache code can be checked. */
typedef enum {
  BOARD_MAINT_ICACHE_INVALIDATE_ALL,
  BOARD_MAINT_DCACHE_INVALIDATE_ALL,
  BOARD_MAINT_DCACHE_CLEAN_ALL,
  BOARD_MAINT_DCACHE_CLEAN_LINE,
  BOARD_MAINT_DCACHE_INVALIDATE_LINE,
  BOARD_MAINT_DCACHE_FLUSH_LINE,
  BOARD_MAINT_TLB_INVALIDATE_ALL,
  BOARD_MAINT_TLB_INVALIDATE_ASID,
  BOARD_MAINT_BRANCH_PREDICTOR_INVALIDATE,
  BOARD_MAINT_COUNT
} board_maint_op;
void board_cache_maint(board_maint_op op, uint32_t arg);
uint32_t board_cache_maint_count(board_maint_op op);

/* Wait for interrupt: the running code stops until a line is pending for the
 * processor (even a masked one, as WFI does). Called without the lock. */
void board_cpu_wfi(void);

/* ---- interrupt controller ---------------------------------------------- */

#define BOARD_IRQ_LINES 512u
#define BOARD_IRQ_SPURIOUS 1023u

typedef enum { BOARD_IRQ_LEVEL = 0, BOARD_IRQ_EDGE = 1 } board_irq_trigger;

/* Device side (lock held): a level line follows its source, an edge latches. */
void board_irq_set_level(uint32_t line, int asserted);
void board_irq_pulse(uint32_t line);

/* Processor side (lock held). */
void board_irq_enable(uint32_t line, int enabled);
void board_irq_set_trigger(uint32_t line, board_irq_trigger trigger);
void board_irq_set_priority(uint32_t line, uint8_t priority); /* lower is more urgent */
int board_irq_is_pending(uint32_t line);
void board_irq_clear_pending(uint32_t line);
uint32_t board_irq_acknowledge(void); /* highest-priority pending line, or 1023 */
void board_irq_end(uint32_t line);
int board_irq_cpu_asserted(void);     /* a line is pending, enabled and not active */

/* The processor's IRQ exception entry (what the vector table at VBAR leads
 * to). The kernel calls it in interrupt context; without the lock. */
typedef void (*board_irq_entry_fn)(void);
void board_set_irq_entry(board_irq_entry_fn entry);
board_irq_entry_fn board_get_irq_entry(void);

/* ---- physical memory map ----------------------------------------------- */

typedef struct board_mmio_ops {
  uint32_t (*read)(void *ctx, uint32_t offset, unsigned size);
  void (*write)(void *ctx, uint32_t offset, uint32_t value, unsigned size);
} board_mmio_ops;

/* RAM is host memory mapped at its physical address: inside a RAM region a
 * physical address is also a valid pointer. */
int board_ram_add(const char *name, uint32_t phys, uint32_t size);
/* RAM backed by a file from offset on, shared with the other processes
 * that map it (the peers' view of shared memory). */
int board_ram_add_shared(const char *name, uint32_t phys, uint32_t size, int fd, uint32_t offset);
void *board_phys_to_host(uint32_t phys, uint32_t len); /* null outside RAM */
int board_host_to_phys(const void *host, uint32_t *phys);

/* A register block: accesses inside it go to its model. */
int board_mmio_add(const char *name, uint32_t phys, uint32_t size, const board_mmio_ops *ops, void *ctx);

/* Register access as the drivers do it. Each access is a preemption point.
 * An access to an address with nothing behind it reads 0 and is traced. */
uint32_t board_reg_read32(uint32_t phys);
/* A 64-bit register (8-byte aligned) in one access: a count is read whole,
 * never torn between its words. */
uint64_t board_reg_read64(uint32_t phys);
void board_reg_write32(uint32_t phys, uint32_t value);
uint16_t board_reg_read16(uint32_t phys);
void board_reg_write16(uint32_t phys, uint16_t value);
uint8_t board_reg_read8(uint32_t phys);
void board_reg_write8(uint32_t phys, uint8_t value);

/* The kernel installs its preemption point here; register access calls it
 * with the machine lock held, in the same hold as the access. */
void board_set_preempt_hook(void (*hook)(void));

/* The kernel's answer, for the calling thread, to whether it holds the
 * processor with nothing waiting at its preemption point (it counts the
 * point passed when it says yes). Such a thread reads a free-running count
 * without the machine lock: nothing another host thread changes is behind
 * it. Null (outside a kernel run): every access takes the lock. */
void board_set_unlocked_access_check(int (*check)(void));

/* ---- chip map ---------------------------------------------------------- */

#define BOARD_DDR_BASE 0x80000000u
#define BOARD_DDR_SIZE 0x02000000u
#define BOARD_IMEM_BASE 0x08600000u
#define BOARD_IMEM_SIZE 0x00029000u

/* The system timer block: its access-control frame and its generic-timer
 * frames. Each frame counts the clock (physical count at 0x00, virtual at
 * 0x08, frequency at 0x10) and has a physical timer at 0x20 and a virtual
 * one at 0x30 (compare low, compare high, timer value, control); either
 * raises the frame's line. */
#define BOARD_SYSTEM_TIMER_BLOCK_BASE 0x0B000000u
#define BOARD_SYSTEM_TIMER_ACCESS_BASE 0x0B020000u /* access words at 0x40 + 4 x frame */
/* The frame the kernel tick uses. */
#define BOARD_TICK_FRAME_BASE 0x0B025000u
#define BOARD_TICK_FRAME_IRQ 42u
/* The frame the timer services program through the system timer device. */
#define BOARD_SYSTEM_TIMER_FRAME_BASE 0x0B021000u
#define BOARD_SYSTEM_TIMER_FRAME_IRQ 38u

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Holds the machine lock for its scope (host threads of the models). */
class board_lock_guard {
 public:
  board_lock_guard() { board_lock(); }
  ~board_lock_guard() { board_unlock(); }
  board_lock_guard(const board_lock_guard &) = delete;
  board_lock_guard &operator=(const board_lock_guard &) = delete;
};

/* Holds the machine lock for its scope unless the calling thread holds it
 * already: for controls and listeners that both model code (under the lock)
 * and host threads (without it) call. */
class board_lock_unless_held_guard {
 public:
  board_lock_unless_held_guard() : taken_(!board_lock_held()) {
    if (taken_) board_lock();
  }
  ~board_lock_unless_held_guard() {
    if (taken_) board_unlock();
  }
  board_lock_unless_held_guard(const board_lock_unless_held_guard &) = delete;
  board_lock_unless_held_guard &operator=(const board_lock_unless_held_guard &) = delete;

 private:
  bool taken_;
};
#endif

#endif
