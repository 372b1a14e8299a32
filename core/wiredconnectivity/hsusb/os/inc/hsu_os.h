/* The USB stack's OS layer over vekt: the giant mutex that serialises all
 * USB code, the one USB stack thread, ten sleeping mutexes, the interrupt
 * lock, two wait channels, time and delays, one-shot USB timers whose
 * expiry runs on the adaptation task, deferred work items run by the task
 * thread in due-time order, and device records. All state sits in static
 * tables; misuse goes to the error-fatal path, not to a return code. */
#ifndef HSU_OS_H
#define HSU_OS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_OS_ETIMEDOUT (-11)
#define HSU_OS_ENOMEM (-12)
#define HSU_OS_EINVAL (-22)

#define HSU_OS_MUTEXES 10u
#define HSU_OS_WAIT_CHANNELS 2u
#define HSU_OS_WAITERS 4u
#define HSU_TIMER_SLOTS 72u /* slot 0 is never used */

/* ---- giant mutex ---------------------------------------------------- */
void hsu_os_giant_lock(const char *file, uint32_t line);
void hsu_os_giant_unlock(void);
int hsu_os_giant_is_held(void);
uint32_t hsu_os_giant_depth(void);
#define HSU_GIANT_LOCK() hsu_os_giant_lock(__FILE_NAME__, __LINE__)
#define HSU_GIANT_UNLOCK() hsu_os_giant_unlock()

/* ---- threads, time and delays --------------------------------------- */
typedef uint32_t hsu_os_thread_handle;
uint32_t hsu_os_current_thread(void); /* 0 in interrupt context */
/* Creates the USB stack thread ("HS_USB_0"); its body runs entry(arg)
 * under the giant mutex. Priority and stack come from the start-up table
 * row "hs_usb_0". */
int hsu_os_thread_create(void (*entry)(uint32_t), uint32_t arg, uint32_t priority, hsu_os_thread_handle *handle);
void hsu_os_delay_us(uint32_t us);
void hsu_os_delay_ms(uint32_t ms);
void hsu_os_sleep_ms(uint32_t ms); /* with the giant mutex given up */
typedef struct {
  uint32_t tv_sec;
  uint32_t tv_usec;
} hsu_os_time;
void hsu_os_get_time(hsu_os_time *out);
void *jos_memcpy(void *dst, const void *src, uint32_t n);
void *jos_memset(void *dst, int value, uint32_t n);
uint32_t jos_strlen(const char *s);
int jos_snprintf(char *buffer, uint32_t size, const char *format, ...);

/* ---- sleeping mutexes and the interrupt lock ------------------------- */
int hsu_os_mutex_init(uint32_t *index);
void hsu_os_mutex_uninit(uint32_t index);
void hsu_os_mutex_lock(uint32_t index);
void hsu_os_mutex_unlock(uint32_t index);
typedef uint32_t hsu_os_spinlock_t;
void hsu_os_spinlock_init(hsu_os_spinlock_t *handle);
void hsu_os_spinlock_uninit(hsu_os_spinlock_t handle);
void hsu_os_spinlock_lock(hsu_os_spinlock_t handle);
void hsu_os_spinlock_unlock(hsu_os_spinlock_t handle);

/* ---- wait channels -------------------------------------------------- */
int hsu_os_msleep_init(uint32_t *index);
void hsu_os_msleep_uninit(uint32_t index);
/* 0 when woken, -11 on time-out; 0 ms waits for ever. */
int hsu_os_msleep(uint32_t index, uint32_t timeout_ms);
void hsu_os_wakeup(uint32_t index);
/* The channel's signed count (1 banked, 0 idle, -n sleepers). */
int32_t hsu_os_msleep_count(uint32_t index);

/* ---- start and end -------------------------------------------------- */
/* Returns holding the giant mutex at depth 1. */
void hsu_os_sync_init(void);
void hsu_os_sync_uninit(void);

/* ---- USB timers ----------------------------------------------------- */
#define HSU_TIMER_F_UNSUPPORTED 0x1u
#define HSU_TIMER_F_NO_REARM 0x2u
#define HSU_TIMER_F_GIANT 0x4u   /* expiry on the adaptation task, giant mutex held */
#define HSU_TIMER_F_AL_TASK 0x8u /* expiry on the adaptation task */
#define HSU_TIMER_UNIT_SCLK 0u
#define HSU_TIMER_UNIT_MS 2u
typedef uint32_t hsu_timer_handle_type;
hsu_timer_handle_type hsu_timer_init(uint8_t id, uint32_t flags, void (*callback)(uint32_t), uint32_t arg);
void hsu_timer_set(hsu_timer_handle_type *handle, uint32_t time, uint32_t unit);
uint32_t hsu_timer_get_remaining(hsu_timer_handle_type *handle, uint32_t unit);
void hsu_timer_cancel(hsu_timer_handle_type *handle);
uint32_t hsu_timer_repeats(hsu_timer_handle_type handle);

/* ---- work items ----------------------------------------------------- */
typedef struct jtask jtask_h;
typedef void (*jthread_func)(uint32_t arg);
int jtask_init(jtask_h **task, uint32_t thread_index);
#define jtask_schedule(task, timeout_ms, cb, arg) jtask_schedule_d((task), (timeout_ms), (cb), (arg), __FILE_NAME__, __LINE__)
int jtask_schedule_d(jtask_h *task, uint32_t timeout_ms, jthread_func cb, uint32_t arg, const char *file, uint32_t line);
void jtask_stop(jtask_h *task);
int jtask_is_pending(jtask_h *task);
uint8_t jtask_state(jtask_h *task);
void jtask_uninit(jtask_h *task);
int jos_sync_init(void);
void jos_sync_uninit(void);
void jos_mutex_lock(void);
void jos_mutex_unlock(void);

#define JTASK_IDLE 0u
#define JTASK_RUNNING 1u
#define JTASK_PENDING 2u
#define JTASK_RUNNING_PENDING 3u
#define JTASK_STOPPING 4u

/* ---- device records ------------------------------------------------- */
typedef struct jdevice_s *jdevice_t;
jdevice_t jdevice_add(jdevice_t parent);
void jdevice_delete(jdevice_t dev);
void j_device_set_nameunit(jdevice_t dev, const char *name, int32_t unit);
const char *j_device_get_nameunit(jdevice_t dev);
jdevice_t j_device_get_parent(jdevice_t dev);
int16_t j_device_get_unit(jdevice_t dev);
void *j_device_get_softc(jdevice_t dev); /* fatal when null */
void j_device_set_softc(jdevice_t dev, void *softc);
uint32_t j_device_get_ivars(jdevice_t dev, uint32_t which);
void j_device_set_ivars(jdevice_t dev, uint32_t which, uint32_t value);
int j_device_is_attached(jdevice_t dev);
void j_device_set_driver(jdevice_t dev, void *driver);
/* Hands an attached device to the core's detach (set by the core). */
void j_device_detach(jdevice_t dev);
void j_device_detach_hook_set(void (*detach)(jdevice_t dev));

/* Test boots: every table back to its start. */
void hsu_os_reset(void);

#ifdef __cplusplus
}

/* The giant mutex for one scope. */
class hsu_giant_guard {
public:
  hsu_giant_guard(const char *file = __builtin_FILE(), uint32_t line = __builtin_LINE()) { hsu_os_giant_lock(file, line); }
  ~hsu_giant_guard() { hsu_os_giant_unlock(); }
  hsu_giant_guard(const hsu_giant_guard &) = delete;
  hsu_giant_guard &operator=(const hsu_giant_guard &) = delete;
};
#endif

#endif
