/* The USB OS bus layer: the core's bus record with its interrupts and LPM
 * timers, the interrupt wrappers that turn the controller's interrupts into
 * deferred work, bus notifications from the core (connect, disconnect,
 * suspend, resume, remote wake-up, configuration) turned into LPM
 * decisions, diagnostic events and bus-mode callbacks; and the low-power
 * sequence itself (clocks, votes, rail and oscillator off and on). */
#ifndef HSU_OS_BUS_H
#define HSU_OS_BUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_OS_BUS_CORE_IRQ 75u
#define HSU_OS_BUS_PWR_EVT_IRQ 74u
#define HSU_OS_BUS_HS_PHY_IRQ 166u
#define HSU_OS_BUS_SW_VBUS_LOW 0x1u
#define HSU_OS_BUS_SW_VBUS_HIGH 0x2u
#define HSU_OS_BUS_LPM_ENTRY_DELAY_MS 1000u

/* Notifications (hsu_os_notify) and the bus modes they give. */
enum {
  HSU_OS_NOTIFY_DEVICE_CONNECT = 0,
  HSU_OS_NOTIFY_DEVICE_DISCONNECT = 1,
  HSU_OS_NOTIFY_DEVICE_SUSPEND = 2,
  HSU_OS_NOTIFY_DEVICE_RESUME = 3,
  HSU_OS_NOTIFY_DEVICE_RESUME_COMPLETED = 4,
  HSU_OS_NOTIFY_DEVICE_REMOTE_WAKEUP = 5,
  HSU_OS_NOTIFY_DEVICE_CONFIGURED = 6,
  HSU_OS_NOTIFY_DEVICE_UNCONFIGURED = 7,
  HSU_OS_NOTIFY_DEVICE_RESET = 8,
  HSU_OS_NOTIFY_DEVICE_SPEED_CHANGE = 9,
};
enum {
  HSU_BUS_MODE_SUSPENDED = 0,
  HSU_BUS_MODE_RESUME_COMPLETED = 1,
  HSU_BUS_MODE_RESUMED = 2,
  HSU_BUS_MODE_UNCONFIGURED = 3,
  HSU_BUS_MODE_CONFIGURED = 4,
  HSU_BUS_MODE_DISCONNECTED = 5,
  HSU_BUS_MODE_CONNECTED = 6,
  HSU_BUS_MODE_RESET = 7,
};

/* LPM call kinds. */
#define HSU_LPM_KIND_SW 0u
#define HSU_LPM_KIND_PHY_L2 1u
#define HSU_LPM_KIND_HS_PHY_INTR 4u

/* An interrupt descriptor, owned by the caller (the controller driver). */
typedef struct {
  uint32_t core;
  uint32_t (*isr)(void *arg); /* 1 when deferred work is needed */
  void *isr_arg;
  void (*dsr)(void *arg);
  void *dsr_arg;
  uint32_t sw_event_bits; /* ORed in by VBUS changes */
  uint32_t dsr_pending;   /* its ISR asked for the deferred routine */
} hsu_os_bus_isr_desc;

/* The LPM block of the core. */
typedef struct {
  uint8_t lpm_allowed, in_lpm, connected_at_entry, entry_scheduled;
  uint32_t entry_delay_ms;
  uint32_t entry_timer, remote_wakeup_timer, disconnected_timer, reattach_timer;
  uint8_t wakeup_in_progress, wakeup_pending;
  uint32_t suspend_stamp_ms;
  uint8_t disconnected_check_armed;
} hsu_os_bus_lpm_info;

/* What the device core and the configuration selector give the bus layer
 * (hsu_conf_sel.cpp at the stack's start; all null before it). The selector
 * gives restart_core, allow/disallow_enumeration and wakeup_host;
 * core_state and remote_wakeup_all stay null: which of the core's states is
 * the "3" that asks for a wake-up of every interface is not said, and that
 * function wake-up is SuperSpeed's alone, which this high-speed PHY never
 * runs, so the wake-up timer always wakes the host through the core. */
typedef struct {
  void (*restart_core)(uint32_t core);  /* queued on the adaptation task */
  void (*allow_enumeration)(uint32_t core);
  void (*disallow_enumeration)(uint32_t core);
  int (*core_state)(uint32_t core);      /* 1-4 */
  void (*wakeup_host)(uint32_t core);
  void (*remote_wakeup_all)(uint32_t core);
} hsu_os_bus_core_ops;
void hsu_os_bus_core_ops_set(const hsu_os_bus_core_ops *ops);
/* Lets the core enumerate through the operations given (nothing while none
 * are); under the giant mutex. */
void hsu_os_bus_allow_enumeration(uint32_t core);

/* Options the configuration selector reads from NV. */
typedef struct {
  uint8_t disable_lpm;
  uint8_t disable_a2_pc_for_suspend;
  uint8_t reconnect_on_reset_during_suspend;
  uint32_t remote_wakeup_delay_ms;
} hsu_os_bus_options;
void hsu_os_bus_options_set(const hsu_os_bus_options *options);
const hsu_os_bus_options *hsu_os_bus_options_get(void);

int hsu_os_bus_init(void);
void hsu_os_bus_uninit(void);
void hsu_os_bus_platform_init(void);
hsu_os_bus_lpm_info *hsu_os_bus_get_lpm_info(uint32_t core);

int hsu_os_bus_setup_intr(hsu_os_bus_isr_desc *desc, uint32_t (*isr)(void *), void *isr_arg, void (*dsr)(void *),
                          void *dsr_arg);
void hsu_os_bus_teardown_intr(hsu_os_bus_isr_desc *desc);
void hsu_os_bus_interrupt_init(uint32_t core);
void hsu_os_bus_interrupt_uninit(uint32_t core);
int hsu_os_bus_core_interrupt_attached(void);

/* Resources of the core: type 1 interrupt, type 3 memory (rid 0). */
typedef struct {
  uint32_t core;
  uint32_t base;
  uint32_t size;
} hsu_os_bus_resource;
hsu_os_bus_resource *hsu_os_bus_alloc_resource(uint32_t core, uint32_t type, uint32_t rid);
void hsu_os_bus_release_resource(uint32_t core, hsu_os_bus_resource *handle);
/* Bounds-tested register access at base + offset (fatal outside). */
uint8_t hsu_os_bus_space_read_1(hsu_os_bus_resource *res, uint32_t offset);
uint16_t hsu_os_bus_space_read_2(hsu_os_bus_resource *res, uint32_t offset);
uint32_t hsu_os_bus_space_read_4(hsu_os_bus_resource *res, uint32_t offset);
void hsu_os_bus_space_write_1(hsu_os_bus_resource *res, uint32_t offset, uint8_t value);
void hsu_os_bus_space_write_2(hsu_os_bus_resource *res, uint32_t offset, uint16_t value);
void hsu_os_bus_space_write_4(hsu_os_bus_resource *res, uint32_t offset, uint32_t value);
/* ULPI PHY access: 1 on success, 0 on failure (counted; with recover and
 * the global option, a core restart is queued). */
int hsu_os_bus_read_from_phy(uint8_t reg, uint8_t *value, uint32_t recover, uint32_t core);
int hsu_os_bus_write_to_phy(uint8_t reg, uint8_t value, uint32_t recover, uint32_t core);
void hsu_os_bus_phy_recovery_set(uint32_t on);
void hsu_os_bus_phy_counters(uint32_t *failures, uint32_t *recoveries);
void hsu_os_bus_crash_dump(void);
void hsu_os_bus_lfps_interrupt_uninit(uint32_t core);
void hsu_os_bus_pwr_evnt_interrupt_uninit(uint32_t core);
void hsu_os_bus_usb2_phy_interrupt_uninit(uint32_t core);

int hsu_os_notify(uint32_t event, uint32_t arg);
void hsu_os_bus_vbus_event(uint32_t core, uint32_t bits);

void hsu_os_bus_schedule_lpm_entry(uint32_t core);
void hsu_os_bus_cancel_scheduled_lpm_entry(uint32_t core);
void hsu_os_bus_lpm_enable(uint32_t core);
void hsu_os_bus_lpm_disable(uint32_t core);
void hsu_os_bus_start_disconnected_check(void);
void hsu_os_bus_lpm_exit_for_access(uint32_t core);
int hsu_os_bus_suspend(uint32_t core, uint32_t suspended);
int hsu_os_bus_resume(uint32_t core, uint32_t resumed);
int hsu_os_bus_is_connected(uint32_t core);
/* The controller driver's power events: enter or exit with its kind. */
void hsu_os_bus_lpm_enter_kind(uint32_t core, uint32_t kind);
void hsu_os_bus_lpm_exit_kind(uint32_t core, uint32_t kind);
void hsu_os_bus_memory_barrier(void);

/* Bus-mode notifier. */
typedef void (*hsu_bus_mode_cb)(uint32_t mode, void *arg);
void hsu_bus_mode_notify(uint32_t core, uint32_t mode);
int hsu_bus_mode_register(uint32_t core, hsu_bus_mode_cb fn, void *arg);
void hsu_bus_mode_unregister(uint32_t core, hsu_bus_mode_cb fn, void *arg);
uint32_t hsu_bus_mode_get(uint32_t core);

/* ---- the low-power sequence ------------------------------------------- */
typedef struct {
  uint32_t core;
  uint8_t lpm_feature_active;
  uint8_t pwr_event_L2;
  uint8_t pwr_evt_P3;
  uint8_t lpm_vote_by_sw;
  uint32_t kind;
} hsu_lpm_snps_ctx;
void hsu_lpm_snps_enter(hsu_lpm_snps_ctx *ctx);
void hsu_lpm_snps_exit(hsu_lpm_snps_ctx *ctx);
hsu_lpm_snps_ctx *hsu_lpm_snps_get_ctx(void);
void hsu_lpm_snps_set_hs_phy_suspend_L2_transition(uint32_t enable);
uint32_t hsu_lpm_snps_get_curr_speed_from_hw(void);
int hsu_lpm_power_off_allowed(void);
int hsu_lpm_snps_is_remote_wakeup_allowed(void);

/* Test boots. */
void hsu_os_bus_reset(void);

#ifdef __cplusplus
}
#endif

#endif
