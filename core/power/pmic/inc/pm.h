/* The PMIC driver: register access over SPMI, identification and start-up
 * ("pm"), the peripheral drivers (regulators, GPIOs), the RTC with its
 * alarm and calendar, the power-on block and the power key, and the zubo
 * PMIC RTC kernel calls. */
#ifndef PM_H
#define PM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results shared by the PMIC operations. */
#define PM_ERR_FLAG_SUCCESS 0
#define PM_ERR_FLAG_BUS_ERR 9
#define PM_ERR_FLAG_INVALID_PARAMETER 14
#define PM_ERR_FLAG_PARAMETER_OUT_OF_RANGE 15 /* bad command, mode, index, value */
#define PM_ERR_FLAG_PARAMETER2 16
#define PM_ERR_FLAG_PARAMETER3 17
#define PM_ERR_FLAG_PARAMETER4 18
#define PM_ERR_FLAG_PARAMETER5 19
#define PM_ERR_FLAG_PARAMETER6 20
#define PM_ERR_FLAG_NOT_AVAILABLE 23 /* no such peripheral, not initialised */
#define PM_ERR_FLAG_DISPLAY_MODE_NOT_SET 31
#define PM_ERR_FLAG_RTC_READ_UNSTABLE 32
#define PM_ERR_FLAG_RTC_HALTED 34
#define PM_ERR_FLAG_PERIPHERAL_ABSENT 48
#define PM_ERR_FLAG_SPMI_SETUP 101
#define PM_ERR_FLAG_NULL_SLAVE 107
#define PM_ERR_FLAG_NULL_POINTER 115
#define PM_ERR_FLAG_DEFERRED_CALL 129
#define PM_ERR_FLAG_TRIGGER 132

#define PM_MAX_PMICS 7u

/* ---- register access (slave id, peripheral << 8 | register) ---- */
int pm_comm_read_byte(uint32_t slave, uint16_t address, uint8_t *data, uint8_t priority);
int pm_comm_read_byte_mask(uint32_t slave, uint16_t address, uint8_t mask, uint8_t *data, uint8_t priority);
int pm_comm_write_byte(uint32_t slave, uint16_t address, uint8_t value, uint8_t priority);
int pm_comm_write_byte_mask(uint32_t slave, uint16_t address, uint8_t mask, uint8_t value, uint8_t priority);
int pm_comm_read_byte_array(uint32_t slave, uint16_t address, uint32_t count, uint8_t *data, uint8_t priority);
int pm_comm_write_byte_array(uint32_t slave, uint16_t address, uint32_t count, const uint8_t *data, uint8_t priority);

/* ---- identification ---- */
typedef struct {
  uint32_t model;
  uint32_t all_layer_revision;
  uint32_t metal_revision;
} pm_pmic_info;
uint32_t pm_get_pmic_model(uint32_t pmic); /* 0x7FFFFFFF before detection or out of range */
int pm_get_pmic_info(uint32_t pmic, pm_pmic_info *info);
int pm_get_slave_id(uint32_t pmic, uint32_t slave_index, uint32_t *id);
int pm_get_pbs_info(uint32_t pmic, uint8_t out[36]);

typedef struct {
  uint16_t base_address;
  uint8_t type, subtype;
  uint8_t reg3, reg2, reg1, reg0;
} pm_peripheral_info;

/* The number of peripherals of a kind on a PMIC, by the model directory's
 * count property (102 SMPS, 104 LDO, 107 GPIO, 108 MPP, 110 RTC, 126
 * VBUS). */
uint32_t pm_target_information_read_peripheral_count(uint32_t id, uint32_t pmic);
/* Peripherals discovery registered, by kind: SMPS, LDO, GPIO; and whether
 * the RTC driver exists on a PMIC. */
uint32_t pm_smps_registered(uint32_t pmic);
uint32_t pm_ldo_registered(uint32_t pmic);
uint32_t pm_gpio_registered(uint32_t pmic);
int pm_rtc_present(uint32_t pmic);
/* A regulator's upper limit in uV as its range record says, 0 when absent. */
uint32_t pm_regulator_max_uv(int ldo, uint32_t pmic, uint32_t index);

/* ---- event callbacks ---- */
/* Signalled by the USB configuration selector once the USB stack's start is
 * complete; the system monitor registers for it. */
#define PM_APP_EVENT_USB_STARTED 0u
typedef void (*pm_app_event_cb)(uint32_t event);
int pm_app_event_register(pm_app_event_cb callback, uint8_t event);
void pm_app_event_unregister(pm_app_event_cb callback);
void pm_app_event_signal(uint8_t event);

/* Start-up entry "pm" (group 0). */
void pm_init(void);

/* ---- RTC ---- */
typedef struct {
  uint16_t year, month, day, hour, minute, second, day_of_week;
} pm_rtc_julian;

int pm_rtc_start(uint32_t pmic, const uint32_t *seconds);
int pm_rtc_stop(uint32_t pmic);
int pm_dev_hal_rtc_get_time(uint32_t pmic, uint32_t *seconds);
/* Whether the counter runs: 0 and 1, or 34 and 0 when it is stopped. */
int pm_rtc_get_status(uint32_t pmic, uint8_t *running);
int pm_rtc_set_time_adjust(uint32_t pmic, uint8_t value);
int pm_rtc_get_time_adjust(uint32_t pmic, uint8_t *value);
int pm_rtc_alarm_set(uint32_t pmic, uint32_t alarm, const uint32_t *seconds);
int pm_rtc_alarm_disable(uint32_t pmic, uint32_t alarm);
int pm_rtc_alarm_get(uint32_t pmic, uint32_t alarm, uint32_t *seconds);
int pm_rtc_alarm_get_status(uint32_t pmic, uint8_t *armed);

#define PM_RTC_DISPLAY_12HR 0
#define PM_RTC_DISPLAY_24HR 1
int pm_set_rtc_display_mode(uint8_t mode); /* PM_RTC_DISPLAY_* */
int pm_get_rtc_display_mode(uint8_t *mode);
int pm_rtc_rw_cmd(uint32_t command, pm_rtc_julian *julian);                   /* 0 set, 1 get */
int pm_rtc_alarm_rw_cmd(uint32_t command, uint32_t alarm, pm_rtc_julian *julian); /* alarm 1 */
void pm_rtc_app_rtc_secs_to_julian(uint32_t seconds, pm_rtc_julian *julian);
uint32_t pm_rtc_app_julian_to_secs(const pm_rtc_julian *julian);
int pmapp_rtc_set_time_adjust(uint8_t value);
int pmapp_rtc_get_time_adjust(uint8_t *value);
int pm_reset_rtc_alarm(uint32_t mask);
uint8_t pm_rtc_get_boot_flag(void);
int pm_rtc_alarm_enabled(uint8_t *armed);

/* ---- GPIO (pmic, gpio index, ...) ---- */
int pm_gpio_set_enable(uint32_t pmic, uint32_t gpio, uint32_t on);
int pm_gpio_set_source(uint32_t pmic, uint32_t gpio, uint32_t source);
int pm_gpio_set_drive(uint32_t pmic, uint32_t gpio, uint32_t drive);
int pm_gpio_set_invert(uint32_t pmic, uint32_t gpio, uint32_t on);
int pm_gpio_set_buffer(uint32_t pmic, uint32_t gpio, uint32_t buffer);
int pm_gpio_set_supply(uint32_t pmic, uint32_t gpio, uint32_t supply);
int pm_gpio_set_mode(uint32_t pmic, uint32_t gpio, uint32_t mode);
int pm_gpio_set_pull(uint32_t pmic, uint32_t gpio, uint32_t pull);
int pm_gpio_int_enable(uint32_t pmic, uint32_t gpio, uint32_t on);
int pm_gpio_int_clear(uint32_t pmic, uint32_t gpio);
int pm_gpio_int_trigger(uint32_t pmic, uint32_t gpio, uint32_t trigger);
int pm_gpio_int_status(uint32_t pmic, uint32_t gpio, uint32_t kind, uint8_t *status);
int pm_gpio_read_level(uint32_t pmic, uint32_t gpio, uint8_t *level);
typedef struct {
  uint8_t mode, supply, buffer, invert, drive, pull, source, input_control, enable;
} pm_gpio_settings;
int pm_gpio_read_settings(uint32_t pmic, uint32_t gpio, pm_gpio_settings *out);
int pm_gpio_get_peripheral_info(uint32_t pmic, uint32_t gpio, pm_peripheral_info *info);
int pm_gpio_setup_output_default(uint32_t pmic, uint32_t gpio, uint32_t supply);
int pm_gpio_setup_input(uint32_t pmic, uint32_t gpio, uint32_t pull, uint32_t supply, uint32_t drive, uint32_t source);
int pm_gpio_setup_output(uint32_t pmic, uint32_t gpio, uint32_t buffer, uint32_t supply, uint32_t source,
                         uint32_t drive, uint32_t invert);
int pm_gpio_setup_bidir(uint32_t pmic, uint32_t gpio, uint32_t source, uint32_t pull, uint32_t supply,
                        uint32_t buffer, uint32_t drive);

/* ---- power-on block ---- */
int pm_pon_reset_cfg_a(uint32_t pmic, uint32_t type);
int pm_pon_reset_cfg_b(uint32_t pmic, uint32_t type);
int pm_pon_key_reset_cfg(uint32_t pmic, uint32_t source, uint32_t s1_ms, uint32_t s2_ms, uint32_t type);
int pm_pon_key_reset_enable(uint32_t pmic, uint32_t source, uint32_t enable);
int pm_pon_secondary_cfg(uint32_t pmic, uint32_t mode, uint32_t time);
int pm_pon_debounce(uint32_t pmic, uint32_t us);
int pm_pon_int_enable(uint32_t pmic, uint32_t bit, uint32_t on);
int pm_pon_int_clear(uint32_t pmic, uint32_t bit);
int pm_pon_int_trigger(uint32_t pmic, uint32_t bit, uint32_t trigger);
int pm_pon_int_status(uint32_t pmic, uint32_t bit, uint32_t kind, uint8_t *out);
int pm_pon_trigger_enable(uint32_t pmic, uint32_t trigger, uint32_t on);
int pm_pon_level_cfg(uint32_t pmic, uint32_t level, uint32_t step);
int pm_pon_spare_get(uint32_t pmic, uint8_t *out);
int pm_pon_spare_clear(uint32_t pmic);
int pm_pon_spare_read(uint32_t pmic, uint32_t index, uint8_t *out);
int pm_pon_status_bit(uint32_t pmic, uint32_t which, uint8_t *out);
int pm_pon_read_reason1(uint32_t pmic, uint8_t *out);
int pm_pon_read_reason2(uint32_t pmic, uint8_t out[2]);
int pm_pon_read_reason3(uint32_t pmic, uint8_t out[2]);
int pm_pon_read_reason4(uint32_t pmic, uint8_t out[2]);
int pm_pon_read_reasons(uint32_t pmic, uint8_t out[8]);
int pm_pon_read_reasons_ext(uint32_t pmic, uint8_t out[8], uint8_t out2[4]);
int pm_pon_read_reason_raw(uint32_t pmic, uint8_t *out);
/* The interval search of the timer and debounce tables. */
uint32_t pm_pon_interval_index(uint32_t value, const uint32_t *table, uint32_t n);

/* The power key: the system monitor's callback runs on a long press (or at
 * start-up, by the power-on reason). */
typedef void (*pm_pwrkey_cb)(void);
int pm_pwrkey_init(pm_pwrkey_cb callback);
uint32_t pm_pwrkey_lost_events(void);
int pm_pwrkey_is_down(void);

/* ---- zubo PMIC RTC (kernel calls 0x1044C to 0x10455) ---- */
#define ZUBO_PM_RTC_ID_BASE 0x1044Cu
#define ZUBO_PM_RTC_ID_COUNT 10u
#define ZUBO_PM_RESET_RTC_ALARM 0x1044Du     /* () */
#define ZUBO_PM_SET_RTC_DISPLAY_MODE 0x1044Eu /* (mode) */
#define ZUBO_PM_RTC_READ_TIME 0x1044Fu        /* (pm_rtc_julian *) */
#define ZUBO_PM_RTC_ALARM_RW_CMD 0x10450u     /* (command 0 set 1 get, alarm id, {pm_rtc_julian *}) */
/* Results; the other ids of the range do nothing and answer 0. */
#define ZUBO_PM_RTC_OK 0
#define ZUBO_PM_RTC_ERR (-1)
#define ZUBO_PM_RTC_ERR_PARAM (-2)         /* a bad record, mode or pointer */
#define ZUBO_PM_RTC_ERR_NOT_AVAILABLE (-8) /* the RTC is not there */
int32_t zubo_PM_RTC_Handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0, uint32_t w1, uint32_t w2,
                            uint32_t w3, uint32_t w4, uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8,
                            uint32_t w9);

void pm_reset_state(void); /* test boots: the end of a run, giving its handles back */
/* Test boots: the start of a run. The run before may have ended without its
 * tear-down (a power-off or reset mid-test), so its handles are forgotten,
 * not given back to a device layer that is gone. */
void pm_forget_state(void);

/* ---- NPA resources ---- */
/* The regulators as remote RPM resources ("/pmic/device/ldo/A/ldo2/vec"
 * ...) and the client resources ("/pmic/client/usb_hs1", "/pmic/client/codec",
 * a mode 0 to 2); pm_init defines them. */
void pm_rpm_npa_resources_init(void);
void pm_apps_npa_init(void);

#ifdef __cplusplus
}
#endif

#endif
