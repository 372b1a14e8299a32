// Board internals shared by its models; nothing outside platform/board includes this.
#ifndef BOARD_INTERNAL_H
#define BOARD_INTERNAL_H

#include <sys/types.h>

#include <atomic>
#include <string>

#include "board.h"
#include "board_idle.h"

void board_clock_init(const board_config *cfg);
/* A TLMM pad changed level (machine lock held): the UART model carries the
 * pins that are V.24 lines to the control socket. */
void board_uart_pad_changed(uint32_t pin, int level);
void board_clock_fini(void);
void board_cpu_init(void);
void board_intc_init(void);

/* The interrupt controller's state as the GIC register front end reads and
 * writes it (lock held). */
typedef struct {
  bool enabled, pending, active, edge;
  uint8_t priority, target, group;
} board_intc_line_state;
void board_intc_line_get(uint32_t line, board_intc_line_state *out);
void board_intc_set_active(uint32_t line, int active);
void board_intc_set_target(uint32_t line, uint8_t target);
void board_intc_set_group(uint32_t line, int group);
void board_intc_set_groups(uint32_t distributor, uint32_t cpu); /* bit 0 group 0, bit 1 group 1 */
uint32_t board_intc_distributor_groups(void);
uint32_t board_intc_cpu_groups(void);
void board_intc_set_priority_mask(uint8_t mask); /* lines of this priority and below are held back */
uint8_t board_intc_priority_mask(void);
uint32_t board_intc_highest_pending(void); /* regardless of the mask; 1023 when none */
uint8_t board_intc_running_priority(void); /* of the most urgent active line; 0xFF when idle */
void board_mem_init(void);
void board_mem_fini(void);
void board_stop_init(void);
void board_reset_init(void);
/* The secure registers that the secure world's own accesses reach (a word
 * each), or null; and the download cookie among them, for the dump. */
uint32_t *board_tcsr_secure_word(uint32_t phys);
uint32_t board_tcsr_dload_cookie(void);

/* A device model: one file, one descriptor, listed once in the model table
 * (board_models.cpp). Bring-up calls every init in table order after RAM is
 * mapped, with the machine lock held; shutdown calls the finis in reverse.
 * init adds the model's register windows (board_mmio_add), alarms and IPC
 * listeners and resets its state, since a test process boots the board many
 * times; fini stops what init started, host threads and files included. */
typedef struct board_model {
  const char *name;
  void (*init)(void);
  void (*fini)(void); /* may be null */
} board_model;
void board_models_init(void);
void board_models_fini(void);

/* The rate a clock branch of the global controller runs at (its CBCR
 * offset), 0 while it is off (lock held). */
uint32_t board_clkctl_branch_hz_locked(uint32_t cbcr);

/* Charges one register access to the virtual clock (lock held). */
void board_clock_register_access_locked(void);
/* The host's monotonic time in ns, whichever the board's clock. */
uint64_t board_host_ns(void);
/* The real clock's watcher: the deadline it last raised the alarm bit for
 * and the board count it raised it at; both 0 before the first. */
void board_clock_last_raise(uint64_t *due, uint64_t *raised);

/* Lines of the reset's record of the processor, each model its own; every
 * one ends in a newline and writes at most size bytes, NUL included. */
void board_cpu_describe(char *out, size_t size);
void board_secure_describe(char *out, size_t size);
void board_wdog_describe(char *out, size_t size);
/* Board counts as milliseconds, for those lines; a stamp read without the
 * lock may be later than now, and reads as 0. */
inline double board_counts_ms(uint64_t counts) { return (double)counts / BOARD_COUNTS_PER_MS; }
inline double board_ms_since(uint64_t now, uint64_t then) { return now > then ? board_counts_ms(now - then) : 0.0; }

/* What the clock's readers without the lock share; board_clock.cpp keeps it.
 * The virtual count is stored whole under the lock and only moves forward;
 * the access debt is below one charge. */
namespace board_clock_state {
extern board_clock_mode mode;
alignas(8) extern uint64_t virtual_now;
extern std::atomic<uint32_t> access_debt;
}  // namespace board_clock_state

/* The high word on both sides of the low one: a 64-bit atomic load in this
 * 32-bit build goes through the stack and stalls the time stamps' hot path.
 * As the count is stored whole and never moves back while the board is up
 * (bring-up clears it before anything reads), two equal high words frame a
 * low word of that same value. The host is little-endian: word 1 is high. */
inline uint64_t board_clock_virtual_now() {
  const uint32_t *word = reinterpret_cast<const uint32_t *>(&board_clock_state::virtual_now);
  uint32_t hi, lo;
  do {
    hi = __atomic_load_n(&word[1], __ATOMIC_ACQUIRE);
    lo = __atomic_load_n(&word[0], __ATOMIC_ACQUIRE);
  } while (hi != __atomic_load_n(&word[1], __ATOMIC_ACQUIRE));
  return (uint64_t)hi << 32 | lo;
}

/* board_clock_now, inline for the count registers' readers. */
inline uint64_t board_clock_now_inline() {
  return board_clock_state::mode == BOARD_CLOCK_VIRTUAL ? board_clock_virtual_now() : board_clock_now();
}

/* The charge of one access without the lock, when it moves the clock by
 * nothing more than the access's debt; false (nothing charged) when the
 * debt is due and the access must take the lock. No locked instruction:
 * the holder is the one that reads registers; an access by another host
 * thread at the same moment (whose place in the holder's time is chance
 * anyway) may go uncharged. */
inline bool board_clock_register_access_unlocked() {
  if (board_clock_state::mode != BOARD_CLOCK_VIRTUAL) return true;
  std::atomic<uint32_t> &debt_word = board_clock_state::access_debt;
  const uint32_t debt = debt_word.load(std::memory_order_relaxed) + (uint32_t)BOARD_REGISTER_ACCESS_COUNTS;
  if (debt >= BOARD_REGISTER_CHARGE_COUNTS) return false;
  debt_word.store(debt, std::memory_order_relaxed);
  return true;
}

/* A part of a register block whose reads change nothing and read nothing
 * another host thread changes: read answers true with the value, or false
 * for a register that wants the locked access. Added at bring-up. It also
 * answers the block's 8-byte reads, under the lock as well, where a 64-bit
 * register must be read whole. */
typedef bool (*board_unlocked_read_fn)(void *ctx, uint32_t offset, unsigned size, uint64_t *value);
void board_mmio_unlocked_reads(uint32_t phys, uint32_t size, board_unlocked_read_fn read, void *ctx);

/* The kernel's preemption point, as a register access passes it (no lock). */
void board_preempt_point(void);

/* The board's own files under the state directory. The state itself is
 * the path the user named (made when missing); below it nothing is
 * followed. board_state_dir_open opens the state, or its subdirectory sub
 * (made when missing), which must be a directory and no link: the
 * descriptor, or -1 with errno. board_state_file_open opens name below dir
 * (the flags of open(2); O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added) and
 * takes a regular file only: the descriptor, or -1 with errno (EINVAL for
 * what is no regular file). board_state_what says why name was not taken,
 * to follow its path in a message: "is a symbolic link", "is a directory",
 * "cannot be opened: " and err's text. */
int board_state_dir_open(const char *state, const char *sub);
int board_state_file_open(int dir, const char *name, int flags, mode_t mode);
std::string board_state_what(int dir, const char *name, int err, bool want_dir);
/* A state the board cannot use: says why on stderr and ends the process with
 * BOARD_EXIT_STATE, writing nothing more. */
void board_state_refuse(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));

/* <state>/ports, one line a port ("UART1 /dev/pts/3", "USB 127.0.0.1:PORT"):
 * a model sets its line at reset and removes it at shutdown; the file is
 * rewritten whole each time and removed with its last line (lock held). */
#define BOARD_PORTS_FILE "ports"
void board_ports_set(const char *name, const char *where);
void board_ports_remove(const char *name);
/* The file is written first when bring-up has set every model's line (up
 * 1), so that a reader finds the whole list at once; shutdown sets 0 after
 * the models have removed theirs. */
void board_ports_publish(int up);

/* Condition variable tied to the machine lock, for waits inside the board. */
void board_wait_event_locked(const uint64_t *deadline_counts);

#endif
