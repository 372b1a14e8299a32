/* The nimb OS layer of the application layer: magic-checked mutexes, event
 * groups, semaphores and queues over the kernel's objects, byte and block
 * pools with the nimb memory pool behind nimb_os_malloc, and the
 * hardware-backed timer. Objects are built from attribute objects filled
 * item by item through a variadic setter: count commands, then count values.
 * The count is at most 255; it is a full word since the last named argument
 * of a variadic function must not be one that C promotes. */
#ifndef NIMB_OS_H
#define NIMB_OS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* NIMB_OS_RESULT_E; kernel statuses pass through unchanged. */
#define NIMB_OS_RESULT_OK 0u
#define NIMB_OS_RESULT_NULL 3u
#define NIMB_OS_RESULT_NO_BUFFER 5u /* queue buffer or pool memory too small */
#define NIMB_OS_RESULT_NO_MEMORY 16u
#define NIMB_OS_RESULT_WRONG_KIND 254u

/* Magics, compared as words (the bytes in memory spell the name). */
#define NIMB_OS_MTX_MAGIC 0x5F58544Du  /* "MTX_" */
#define NIMB_OS_MTX_AMAGIC 0x54415F4Du /* "M_AT" */
#define NIMB_OS_EV_MAGIC 0x5F455645u   /* "EVE_" */
#define NIMB_OS_EV_AMAGIC 0x54415645u  /* "EVAT" */
#define NIMB_OS_SEM_MAGIC 0x414D4553u  /* "SEMA" */
#define NIMB_OS_SEM_AMAGIC 0x54415F53u /* "S_AT" */
#define NIMB_OS_Q_MAGIC 0x55455551u    /* "QUEU" */
#define NIMB_OS_Q_AMAGIC 0x54415F51u   /* "Q_AT" */
#define NIMB_OS_POOL_MAGIC 0x504F4F4Cu /* "POOL", compared as a word */
#define NIMB_OS_POOL_AMAGIC 0x505F4154u
#define NIMB_HW_TMR_MAGIC 0x4857544Du  /* "MTWH" */
#define NIMB_HW_TMR_AMAGIC 0x544D4857u /* "WHMT" */

/* Attribute commands and object selectors common to the four kinds. */
#define NIMB_OS_ATTR_CREATE 0u
#define NIMB_OS_ATTR_DELETE 1u
#define NIMB_OS_ITEM_KERNEL_NAME 2u
#define NIMB_OS_ITEM_RECORD_NAME 3u
/* Mutex: 4 priority inheritance. Semaphore: 4 type (1 binary, 2 counting
 * with ceiling), 5 ceiling, 6 prioritize before put, 7 initial count.
 * Queue: 4 message size in words, 5 caller's buffer, 6 buffer size in bytes. */
#define NIMB_OS_SEM_TYPE_BINARY 1u
#define NIMB_OS_SEM_TYPE_CEILING 2u
#define NIMB_OS_MTX_ITEM_INHERIT 4u
#define NIMB_OS_SEM_ITEM_TYPE 4u
#define NIMB_OS_SEM_ITEM_CEILING 5u
#define NIMB_OS_SEM_ITEM_PRIORITIZE 6u
#define NIMB_OS_SEM_ITEM_COUNT 7u
#define NIMB_OS_Q_ITEM_WORDS 4u
#define NIMB_OS_Q_ITEM_BUFFER 5u
#define NIMB_OS_Q_ITEM_BUFFER_SIZE 6u

typedef struct nimb_os_mtx_record *nimb_os_mtx_t;
typedef struct nimb_os_ev_record *nimb_os_ev_t;
typedef struct nimb_os_sem_record *nimb_os_sem_t;
typedef struct nimb_os_q_record *nimb_os_q_t;
typedef struct nimb_os_attr_record *nimb_os_attr_t;

uint32_t nimb_os_mtx_setAttrItem(nimb_os_attr_t *attr, uint32_t count, ...);
uint32_t nimb_os_mtx_init(nimb_os_mtx_t *mtx, nimb_os_attr_t *attr);
uint32_t nimb_os_mtx_deinit(nimb_os_mtx_t mtx);
uint32_t nimb_os_mtx_setItem(nimb_os_mtx_t mtx, uint32_t selector, uint32_t value);
uint32_t nimb_os_mtx_getItem(nimb_os_mtx_t mtx, uint32_t selector, void *out, uint32_t length);
uint32_t nimb_os_mtx_get(nimb_os_mtx_t mtx, uint32_t wait);
uint32_t nimb_os_mtx_put(nimb_os_mtx_t mtx);
uint32_t nimb_os_mtx_prioritize(nimb_os_mtx_t mtx);

uint32_t nimb_os_ev_setAttrItem(nimb_os_attr_t *attr, uint32_t count, ...);
uint32_t nimb_os_ev_init(nimb_os_ev_t *ev, nimb_os_attr_t *attr);
uint32_t nimb_os_ev_deinit(nimb_os_ev_t ev);
uint32_t nimb_os_ev_setItem(nimb_os_ev_t ev, uint32_t selector, uint32_t value);
uint32_t nimb_os_ev_getItem(nimb_os_ev_t ev, uint32_t selector, void *out, uint32_t length);
uint32_t nimb_os_ev_set(nimb_os_ev_t ev, uint32_t flags, uint32_t option);
/* The actual flags are stored even when the wait fails. */
uint32_t nimb_os_ev_get(nimb_os_ev_t ev, uint32_t requested, uint32_t option, uint32_t *actual, uint32_t wait);

uint32_t nimb_os_sem_setAttrItem(nimb_os_attr_t *attr, uint32_t count, ...);
uint32_t nimb_os_sem_init(nimb_os_sem_t *sem, nimb_os_attr_t *attr);
uint32_t nimb_os_sem_deinit(nimb_os_sem_t sem);
uint32_t nimb_os_sem_setItem(nimb_os_sem_t sem, uint32_t selector, uint32_t value);
uint32_t nimb_os_sem_getItem(nimb_os_sem_t sem, uint32_t selector, void *out, uint32_t length);
uint32_t nimb_os_sem_get(nimb_os_sem_t sem, uint32_t wait);
uint32_t nimb_os_sem_put(nimb_os_sem_t sem);
uint32_t nimb_os_sem_prioritize(nimb_os_sem_t sem);

uint32_t nimb_os_q_setAttrItem(nimb_os_attr_t *attr, uint32_t count, ...);
uint32_t nimb_os_q_init(nimb_os_q_t *q, nimb_os_attr_t *attr);
uint32_t nimb_os_q_deinit(nimb_os_q_t q);
uint32_t nimb_os_q_setItem(nimb_os_q_t q, uint32_t selector, uint32_t value);
uint32_t nimb_os_q_getItem(nimb_os_q_t q, uint32_t selector, void *out, uint32_t length);
uint32_t nimb_os_q_tx(nimb_os_q_t q, const void *message, uint32_t wait, uint32_t to_front);
uint32_t nimb_os_q_rx(nimb_os_q_t q, void *message, uint32_t wait);
uint32_t nimb_os_q_clear(nimb_os_q_t q);
uint32_t nimb_os_q_prioritize(nimb_os_q_t q);

uint32_t nimb_os_result_from_kernel(uint32_t status);

/* Pools. Attribute commands: 0 create, 1 delete, 2 name, 3 record name,
 * 4 type (0 byte pool, else block pool), 5 block size, 6 size, 7 caller's
 * memory. */
typedef struct nimb_os_pool_record *nimb_os_pool_t;
#define NIMB_OS_POOL_BYTE 0u
#define NIMB_OS_POOL_BLOCK 1u
#define NIMB_OS_POOL_PRIVATE_NAME "OsHeapPriv"
/* The nimb memory pool's size. */
#define NIMB_OS_MEM_POOL_SIZE 0x100000u

uint32_t nimb_os_pool_setAttrItem(nimb_os_attr_t *attr, uint32_t count, ...);
uint32_t nimb_os_pool_create(nimb_os_pool_t *pool, nimb_os_attr_t *attr);
uint32_t nimb_os_pool_create_private(nimb_os_pool_t *pool, void *memory, uint32_t size);
uint32_t nimb_os_pool_delete(nimb_os_pool_t pool);
void *nimb_os_pool_alloc(nimb_os_pool_t pool, uint32_t size);
void *nimb_os_pool_calloc(nimb_os_pool_t pool, uint32_t size);
uint32_t nimb_os_pool_free(nimb_os_pool_t pool, void *block);
void *nimb_os_pool_realloc(nimb_os_pool_t from, nimb_os_pool_t to, void *block, uint32_t size);
uint32_t nimb_os_pool_getItem(nimb_os_pool_t pool, uint32_t selector, void *out, uint32_t length);
uint32_t nimb_os_pool_setItem(nimb_os_pool_t pool, uint32_t selector, const char *name);
/* Byte pool: 0 fragments, 1 free bytes, 2 usable size; block pool: 2 usable
 * size, 3 free blocks, 4 block size, 5 total blocks. */
uint32_t nimb_os_pool_info(nimb_os_pool_t pool, uint32_t selector, uint32_t *out);
uint32_t nimb_os_pool_last_error(nimb_os_pool_t pool);
/* The kernel's byte pool of a byte pool (the kernel's TX_BYTE_POOL), null
 * for a block pool or a bad handle. */
void *nimb_os_pool_kernel_object(nimb_os_pool_t pool);

/* The nimb memory pool: a private byte pool over the memory given, once per
 * boot; null from the allocators before it exists and on exhaustion. */
uint32_t nimb_os_mem_pool_init(void *memory, uint32_t size);
nimb_os_pool_t nimb_os_mem_pool(void);
void *nimb_os_malloc(uint32_t size);
void *nimb_os_calloc(uint32_t count, uint32_t size);
void nimb_os_free(void *block);
void *nimb_os_realloc(void *block, uint32_t size);

/* The length of a kernel tick in milliseconds, as the applications are told
 * it, and milliseconds to ticks in that scale (0 stays 0). */
#define NIMB_OS_TICK_MS 10.185f
uint32_t nimb_os_ms2ticks(uint32_t ms);

/* The hardware-backed timer. Results: 0; 2 null handle; 3 no memory; 14
 * wrong magic or selector; 23 zero period; 27 stop of a timer never
 * started, 28 of a stopped one; 9 to 12 a change while running; 15 to 26
 * the timer service's failures mapped; 255 other. */
#define NIMB_HW_TMR_NULL 2u
#define NIMB_HW_TMR_NO_MEMORY 3u
#define NIMB_HW_TMR_WRONG 14u
#define NIMB_HW_TMR_ZERO_PERIOD 23u
#define NIMB_HW_TMR_NEVER_STARTED 27u
#define NIMB_HW_TMR_ALREADY_STOPPED 28u
#define NIMB_HW_TMR_MIN_PERIOD_US 100u
#define NIMB_HW_TMR_STATE_CREATED 0u
#define NIMB_HW_TMR_STATE_RUNNING 1u
#define NIMB_HW_TMR_STATE_STOPPED 2u
#define NIMB_HW_TMR_STATE_DELETED 3u
/* Commands and selectors: 4 callback, 5 argument, 6 period in ticks, 8
 * period in microseconds, 9 periodic, 10 auto-start, 11 state (get only). */
#define NIMB_HW_TMR_ITEM_CALLBACK 4u
#define NIMB_HW_TMR_ITEM_ARGUMENT 5u
#define NIMB_HW_TMR_ITEM_PERIOD_TICKS 6u
#define NIMB_HW_TMR_ITEM_PERIOD_US 8u
#define NIMB_HW_TMR_ITEM_PERIODIC 9u
#define NIMB_HW_TMR_ITEM_AUTO_START 10u
#define NIMB_HW_TMR_ITEM_STATE 11u
typedef struct nimb_hw_timer_record *nimb_hw_timer_t;
typedef void (*nimb_hw_timer_cb)(nimb_hw_timer_t timer, uint32_t argument);

uint32_t nimb_os_hwTmr_setAttrItem(nimb_os_attr_t *attr, uint32_t count, ...);
uint32_t nimb_os_hwTmr_init(nimb_hw_timer_t *timer, nimb_os_attr_t *attr);
uint32_t nimb_os_hwTmr_start(nimb_hw_timer_t timer);
uint32_t nimb_os_hwTmr_stop(nimb_hw_timer_t timer);
uint32_t nimb_os_hwTmr_deinit(nimb_hw_timer_t timer);
uint32_t nimb_os_hwTmr_setItem(nimb_hw_timer_t timer, uint32_t selector, uint32_t value);
uint32_t nimb_os_hwTmr_getItem(nimb_hw_timer_t timer, uint32_t selector, uint32_t *out);
uint32_t nimb_os_hwTmr_attr_set_period64(nimb_os_attr_t attr, uint32_t unused, uint32_t low, uint32_t high);
uint32_t nimb_os_hwTmr_set_period64(nimb_hw_timer_t timer, uint32_t unused, uint32_t low, uint32_t high);
uint32_t nimb_os_hwTmr_getTime(uint64_t *out);
uint32_t nimb_os_hwTmr_map_status(int32_t status);

#ifdef __cplusplus
}

/* Holds a nimb mutex for its scope, waiting as long as it takes; a null
 * mutex holds nothing (a list made without one is its caller's to
 * protect). The one guard for a nimb mutex. */
class nimb_os_mtx_guard {
 public:
  explicit nimb_os_mtx_guard(nimb_os_mtx_t mtx) : mtx_(mtx) {
    if (mtx_) nimb_os_mtx_get(mtx_, kWaitForever);
  }
  ~nimb_os_mtx_guard() {
    if (mtx_) nimb_os_mtx_put(mtx_);
  }
  nimb_os_mtx_guard(const nimb_os_mtx_guard &) = delete;
  nimb_os_mtx_guard &operator=(const nimb_os_mtx_guard &) = delete;

 private:
  static constexpr uint32_t kWaitForever = 0xFFFFFFFFu; /* the kernel's TX_WAIT_FOREVER */
  nimb_os_mtx_t mtx_;
};
#endif

#endif
