/* The USB core's platform resources: its clocks through the DAL clock
 * driver and its bus and CPU-rail votes through NPA (clock manager), the
 * crystal-oscillator vote, the PHY rail with its supply GPIO and VBUS
 * detection through the PMIC (regulator manager). The low-power sequence
 * switches them; nearly everything is skipped on the inert platform
 * (platform kind 4). */
#ifndef HSU_PLAT_H
#define HSU_PLAT_H

#include <stdint.h>

#include "npa.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_PLATFORM_INERT 4u

/* What the configuration selector hands this layer: the platform kind and
 * the NV items it reads (defaults: performance 1, sleep voting 1). */
typedef struct {
  uint8_t platform_kind;
  uint8_t performance_settings;
  uint8_t disable_sleep_voting;
  uint8_t phy_config[4]; /* override 1 enable and value, override 2 enable and value */
  uint32_t gpio_remote_wakeup_timeout_ms;
  uint32_t remote_wakeup_gpio; /* the platform record's GPIO number */
} hsu_plat_config;
void hsu_plat_config_set(const hsu_plat_config *config);
const hsu_plat_config *hsu_plat_config_get(void);

/* ---- clock manager ----------------------------------------------------- */
void hsu_clkmgr_init(void);
void hsu_clkmgr_clocks_on(uint32_t core);
void hsu_clkmgr_clocks_off(uint32_t core);
void hsu_clkmgr_bus_votes_on(uint32_t core);
void hsu_clkmgr_bus_votes_off(uint32_t core);
int hsu_clkmgr_is_clock_on(uint32_t core);
int hsu_clkmgr_bus_votes_are_on(uint32_t core);
/* A refused setting is fatal; a short result is logged. */
struct DalDeviceHandle;
void hsu_DalClock_SetClockFrequency(struct DalDeviceHandle *handle, uintptr_t clock, uint32_t frequency, uint32_t match);
void hsu_npa_issue_required_request(npa_client_handle client, npa_resource_state value);
void hsu_npa_complete_request(npa_client_handle client);
void hsu_xo_init(void);
/* The oscillator vote (2 awake, 0 for shutdown) and its flag. */
void hsu_xo_vote(uint32_t value);
int hsu_xo_is_voted(void);
/* The core's state for the clock bus events (1-3). Nothing sets it: the
 * device core's own states are 2-6 and which of them stand for 1-3 is not
 * said, so the clocks log their "other state" events (7 on, 8 off). */
void hsu_clkmgr_core_state_set(uint32_t state);

/* ---- regulator manager and VBUS --------------------------------------- */
void hsu_vregmgr_init(void);
void hsu_vregmgr_turn_on(uint32_t vreg_id);
void hsu_vregmgr_turn_off(uint32_t vreg_id);
int hsu_vregmgr_is_on(void);
void hsu_vregmgr_pmic_vbus_register(void);
/* The PMIC's VBUS notification (its context); the change runs on the
 * adaptation task. */
void hsusb_vregmgr_vbus_callback(uint32_t is_high);
int hsu_vregmgr_is_vbus_high(void);
/* Filtered duplicates seen. */
uint32_t hsu_vregmgr_vbus_dupes(void);

/* ---- PHY utilities (ULPI refusals are fatal) ------------------------------ */
int hsu_phy_utils_soft_disconnect(uint32_t core); /* 1, or 0 on a PHY access failure */
int hsu_phy_utils_soft_connect(uint32_t core);
void hsu_phy_utils_disable_BAM(void);
void hsu_phy_utils_enable_BAM(void);
int hsu_phy_ulpi_read(uint8_t reg, uint8_t *value);
int hsu_phy_ulpi_write(uint8_t reg, uint8_t value);
int hsu_phy_ulpi_read_masked(uint8_t reg, uint8_t mask, uint8_t *out);
int hsu_phy_ulpi_modify(uint8_t reg, uint8_t mask, uint8_t value);
void hsu_phy_ulpi_tune_defaults(uint32_t core);
void hsu_phy_ulpi_tune(uint32_t core, uint32_t reload);

/* ---- remote-wakeup GPIO ------------------------------------------------- */
void hsu_lpm_gpio_remote_wakeup_gpio_init(void);
void hsu_lpm_gpio_remote_wakeup_gpio_high(void);
void hsu_lpm_gpio_remote_wakeup_gpio_low(void);
void hsu_lpm_gpio_log_clear_feature_for_remote_wakeup(void);
void hsu_lpm_gpio_reset(void);

/* ---- small hooks ------------------------------------------------------ */
int hsu_boot_dload_check_request(uint32_t code);
uint8_t hsu_fixed_interface_number(uint32_t index);
int hsu_is_fixed_interface_number(uint8_t number);

/* Test boots. */
void hsu_plat_reset(void);

#ifdef __cplusplus
}
#endif

#endif
