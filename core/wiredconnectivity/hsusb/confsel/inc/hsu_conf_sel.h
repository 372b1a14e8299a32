/* The USB start-up and configuration selector: the USB NV items, the
 * platform record, the composition chosen from the NV item
 * "device_composition" (with its default and fallback), the device
 * parameters the device core is built from, the stack's start, and later
 * composition switching, device restart and stack stop/start. */
#ifndef HSU_CONF_SEL_H
#define HSU_CONF_SEL_H

#include <stdint.h>

#include "hsu_core.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_NV_ITEMS 24u
#define HSU_FUNC_TYPES 30u
#define HSU_COMPOSITION_SLOTS 66u
#define HSU_MEM_POOL_SIZE 73936u
#define HSU_DUN_LOG_EXTRA 16384u
#define HSU_VENDOR_ID 0x05C6u /* the module maker's USB vendor id (build setting) */

/* Registers the selector reads: bits 0-5 of the boot configuration and
 * the chip's serial-number fuse, in the security-control block. */
#define HSU_BOOT_CONFIG_REG 0x000A602Cu
#define HSU_SERIAL_NUM_REG 0x000A6008u

enum {
  HSU_NV_USB_CORE_SELECT = 0, HSU_NV_HIDE_FTL, HSU_NV_REMOTE_WAKEUP_DELAY, HSU_NV_DISABLE_LPM,
  HSU_NV_RECONNECT_ON_RESET_DURING_SUSPEND, HSU_NV_DISABLE_SLEEP_VOTING, HSU_NV_PHY_CONFIG,
  HSU_NV_DEVICE_COMPOSITION, HSU_NV_LDO_POWER_COLLAPSE, HSU_NV_GPIO_REMOTE_WAKEUP_TIMEOUT,
  HSU_NV_AGGRESSIVE_EP0_ERROR_CAPTURING, HSU_NV_DISABLE_A2_PC_FOR_SUSPEND, HSU_NV_A2_PC_DEBOUNCE_TIME,
  HSU_NV_AHB2AHB_BYPASS, HSU_NV_IGNORE_DTR_DROP, HSU_NV_PERFORMANCE_SETTINGS, HSU_NV_UL_BAM_BYPASS,
  HSU_NV_ECM_RX_DSM_ITEM_SIZE, HSU_NV_ECM_RX_DSM_ITEM_CNT, HSU_NV_ECM_RX_TIMEOUT_MS, HSU_NV_DUN_LOG_ENABLED,
  HSU_NV_AUDIO_SELF_LOOPBACK, HSU_NV_COMPLIANCE_TEST_MODE, HSU_NV_SS_PHY_DISABLED,
};

typedef struct platform_record {
  uint8_t platform_type;
  uint32_t chip_word, word2;
  uint32_t remote_wakeup_gpio;
  uint32_t word4, word5;
  uint8_t default_comp_nv_id;
  uint8_t flags[3];
  uint8_t ss_phy_disabled_default;
  uint8_t startup_byte;
  uint8_t nv_disabled;
} platform_record;

typedef struct usb_composition {
  uint8_t enumerator;
  uint8_t nv_id;
  uint16_t product_id;
  uint8_t kind;
  /* must-be-zero, serial (OBEX), modem (ACM), network (ECM), further,
   * four unread */
  uint8_t counts[9];
  uint8_t types[HSU_FUNC_TYPES];
  uint8_t enabled;
} usb_composition;

typedef struct hsu_config_record {
  uint8_t counts[9];
  const char *config_str;
  const usb_composition *comp;
} hsu_config_record;

typedef struct hsu_conf_sel_record {
  uint8_t full_speed_only;
  uint8_t config_count;
  hsu_config_record configs[1];
  uint32_t mem_pool_size;
} hsu_conf_sel_record;

typedef struct hsu_core_config {
  uint8_t core_type; /* 1 device core, 0 listed but not enabled, 2 no device core */
  hsu_conf_sel_record sel;
  uint16_t product_id;
} hsu_core_config;

/* ---- start-up ------------------------------------------------------------ */
void hsu_conf_sel_init(void);
int hsu_conf_sel_start_stack(void);
/* Steps of the start, for the tests: the NV conf files and items, the
 * composition selection and the device parameters of core 0. */
void hsu_conf_sel_nv_write_conf(void);
void hsu_conf_sel_nv_init(void);
void hsu_conf_sel_select_composition(void);
const device_params_t *hsu_conf_sel_build_device_params(uint8_t core_index);
void hsu_conf_sel_build_device_info(usb_device_info_t *info, const usb_composition *comp);
/* The function instances of a composition: their count (1 to 9). */
uint8_t hsu_conf_sel_build_fd_instances(fd_instance_t *fds, const usb_composition *comp);
void hsu_conf_sel_build_config_params(config_param_t *cfg, fd_instance_t *fds, const usb_composition *comp);
/* The chip's serial-number fuse ("%lx"); a chip whose fuse reads 0 takes
 * the stored identity text (the IMEI, else the ESN) when there is one. */
void hsu_conf_sel_build_serial_number(char *out128);
int hsu_conf_sel_comp_is_usable(uint32_t nv_id);
void hsu_conf_sel_hw_init(void);
void hsu_conf_sel_start_core(uint8_t core);
void hsu_conf_sel_stop_core(uint8_t core);
void hsu_conf_sel_reconfig(const usb_composition *comp);
/* The crash callback the start registers. */
void hsu_err_fatal(void);
/* The serial number of a chip serial-number fuse value ("%lx"). */
void hsu_conf_sel_format_serial(uint32_t fuse, char *out128);
const char *hsu_conf_sel_serial_number(void);

/* ---- queries ------------------------------------------------------------ */
uint8_t hsu_conf_sel_primary_core_get(void);
const usb_composition *hsu_conf_sel_get_comp(void);
uint8_t hsu_conf_sel_get_comp_enum(void);
uint16_t hsu_conf_sel_get_pid(void);
uint8_t hsu_conf_sel_function_index(uint8_t type);
uint8_t hsu_conf_sel_port_to_function(uint32_t port);
/* The SIO port of a function type; 0 when none. */
uint32_t hsu_conf_sel_function_to_port(uint8_t type);
uint8_t hsu_conf_sel_modem_count(void);
uint8_t hsu_conf_sel_net_count(void);
uint8_t hsu_conf_sel_is_std_ecm(void);
uint8_t hsu_conf_sel_has_type9_on_primary(void);
uint8_t hsu_conf_sel_is_ecm_type_24_25(uint8_t index);
uint8_t hsu_conf_sel_is_type_27(uint8_t index);
uint8_t hsu_conf_sel_comp_enum24(void);
uint8_t hsu_conf_sel_uses_alt_product_string(void);
uint8_t hsu_conf_sel_stack_initialised(void);
uint8_t hsu_conf_sel_is_primary_core(uint8_t core);
uint32_t hsu_conf_sel_nv_get(uint32_t index);
uint32_t hsu_conf_sel_nv_device_composition(void);
uint8_t hsu_conf_sel_ep0_err_capture(uint32_t bit);
hsu_core_config *hsu_core_config_get(uint8_t core);
uint8_t hsu_core_config_count(void);
const usb_composition *hsu_conf_sel_comp_by_nv_id(uint8_t nv_id);
const usb_composition *hsu_conf_sel_comp_by_enum(uint8_t enumerator);
const platform_record *hsu_platform_get(void);
uint8_t hsu_conf_sel_default_comp(void);
void hsu_conf_sel_comp_utils_update_default_comp_nv_value(uint32_t value);
void hsu_conf_sel_set_comp_by_pid(uint16_t pid);
/* The configured flag the configuration-change callback keeps (-1 while
 * no change was seen). */
int hsu_conf_sel_configured(void);

/* ---- run-time ------------------------------------------------------------- */
typedef void (*hsu_conf_sel_cb)(void *arg, int result);
int hsu_conf_sel_switch_composition(uint8_t enumerator, hsu_conf_sel_cb cb, void *arg);
void hsu_conf_sel_restart_core(uint8_t core, void (*cb)(void));
void hsu_conf_sel_stack_utils_device_restart_core(uint32_t core);
void hsu_conf_sel_stack_stop(void (*cb)(uint32_t done));
void hsu_conf_sel_stack_start(void (*cb)(uint32_t done));
typedef void (*hsu_post_start_cb)(void);
int hsu_conf_sel_register_post_start(uint8_t core, hsu_post_start_cb cb);

/* Test boots: every table and flag back to its start. */
void hsu_conf_sel_reset(void);

#ifdef __cplusplus
}
#endif

#endif
