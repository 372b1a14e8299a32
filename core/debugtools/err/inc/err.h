/* The error-fatal path: every unrecoverable condition ends here, with the
 * constant record of its call site and three values. */
#ifndef ERR_H
#define ERR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The constant record behind one fatal-error site: 10 bytes, no gaps. */
typedef struct __attribute__((packed)) {
  uint16_t line;
  const char *format; /* always "Error Fatal, parameters: %d %d %d" */
  const char *file;   /* the source file's base name */
} err_fatal_const;

#define ERR_FATAL_FORMAT "Error Fatal, parameters: %d %d %d"

typedef void (*err_crash_cb)(void);

#define ERR_CRASH_CB_SLOTS 10u
#define ERR_CRASH_REGS 40u

/* Words of the register block in the crash record; 17 to 38 are the banked
 * registers, which the fatal path leaves untouched. */
#define ERR_REG_SP 13u
#define ERR_REG_LR 14u
#define ERR_REG_PC 16u
#define ERR_REG_CPSR 39u

/* One crash-callback slot: 16 bytes, laid out as the ARM ABI aligns it. */
typedef struct __attribute__((packed)) {
  uint32_t function; /* err_crash_cb, or 0 for a free slot */
  uint8_t called;
  uint8_t pad[3];
  uint64_t start_tick;
} err_crash_cb_slot;

/* The crash record the boot loader's dump carries: packed, 1104 bytes. */
typedef struct __attribute__((packed)) {
  uint32_t header_a; /* 1 */
  uint8_t header_b;  /* 1 */
  uint32_t header_c; /* 1 */
  uint32_t regs[ERR_CRASH_REGS];
  uint8_t header_d;  /* 2 */
  uint32_t header_e; /* 1 */
  uint32_t thread_id; /* the first failing thread */
  uint32_t header_f;  /* 4 */
  uint32_t line;
  uint64_t time;
  uint8_t reserved0[8];
  uint64_t tick_entry;
  uint64_t tick_final;
  char file[50];
  char format[80];
  uint32_t params[3];
  char aux_text[80];      /* no caller fills it */
  char internal_text[80]; /* the path's own message */
  err_crash_cb_slot preflush; /* no code fills it */
  err_crash_cb_slot callbacks[ERR_CRASH_CB_SLOTS];
  uint8_t reserved1[8];
  uint64_t tick_callbacks_done;
  uint32_t current_function; /* the step or callback running when the chip stopped */
  uint32_t const_record;     /* the err_fatal_const that started the path */
  char image_version[128];
  char image_variant[128];
  char oem_version[128];
} err_crash_record_type;

extern err_crash_record_type err_crash_record;

/* Never returns. Callable from any thread, from interrupt handlers and with
 * interrupts masked. */
void err_fatal_raise(const err_fatal_const *record, uint32_t p1, uint32_t p2, uint32_t p3) __attribute__((noreturn));
/* 1 when the callback took a free slot, 0 when all 10 are taken. No removal. */
uint32_t err_crash_cb_register(err_crash_cb cb);
void err_init(void);
/* Puts the RAM a reset leaves for the dump (the crash record, the failure-
 * reason text, the exception text, the F3 trace ring) into the board's
 * dump; dloadwritemagic does it first thing, so that a bite during the
 * start-up work before err_init still leaves all of it. */
void err_dump_retain(void);
void err_get_timetick(uint64_t *tick);
/* The endless loop of "kernel_root": each fault of a kernel-side thread
 * becomes a fatal error with the format "Exception detected". */
void err_exception_monitor(void);

/* Raises a fatal error at the calling line of this source file. */
#define ERR_FATAL(p1, p2, p3)                                                                      \
  do {                                                                                             \
    static const err_fatal_const err_fatal_site_ = {__LINE__, ERR_FATAL_FORMAT, __FILE_NAME__};    \
    err_fatal_raise(&err_fatal_site_, (uint32_t)(p1), (uint32_t)(p2), (uint32_t)(p3));             \
  } while (0)

/* As ERR_FATAL, naming the file explicitly (for sites that report as another file). */
#define ERR_FATAL_FILE(file, p1, p2, p3)                                                           \
  do {                                                                                             \
    static const err_fatal_const err_fatal_site_ = {__LINE__, ERR_FATAL_FORMAT, (file)};           \
    err_fatal_raise(&err_fatal_site_, (uint32_t)(p1), (uint32_t)(p2), (uint32_t)(p3));             \
  } while (0)

#ifdef __cplusplus
}
#endif

#endif
