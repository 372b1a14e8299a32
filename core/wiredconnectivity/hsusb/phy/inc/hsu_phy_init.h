/* Bring-up of the USB controller and its USB 2.0 PHY at USB start and at a
 * composition switch: the clock sequence, the PHY tuning table and the
 * PHY wrapper's settings. */
#ifndef HSU_PHY_INIT_H
#define HSU_PHY_INIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_PHY_TABLE_ENTRIES 32u
#define HSU_PHY_UNUSED 0xFFFFFFFFu
#define HSU_PHY_END 0u

#define HSU_SNPS_GCTL 0x01A0C110u
#define HSU_SNPS_DCTL 0x01A0C704u
#define HSU_PHY_WRAP_CTRL 0x01AF8858u
#define HSU_PHY_WRAP_CFG 0x01AF885Cu

/* Writes value[i] to address[i] for start <= i < end, skipping unused
 * entries and stopping at an end marker; logs where it stopped. */
void hsu_dci_phy_reg_array_process(const uint32_t *address, const uint8_t *value, uint32_t start, uint32_t end);
/* The PHY tuning table (entries in use in order; unused ones and the end
 * marker in place). */
const uint32_t *hsu_phy_table_addresses(void);
const uint8_t *hsu_phy_table_values(void);
/* The whole table, then 20 us. */
void hsu_phy_table_load(void);
/* The controller's operating mode (the selector's platform: 4 and 5 are
 * the emulation and bring-up platforms that only soft-reset the core). */
void hsu_init_snps_usb_mode_set(uint32_t mode);
void hsu_init_snps_usb(void);

/* The USB health commands of diagnostic subsystem 75 (0x4B): 2258 posts a
 * changed event word to the BAM pipe state machine, 2260 answers, 2261
 * logs or dumps by its action byte, 2262 reports the bus counters and the
 * composition. Registered at the stack's start. */
#define HSU_DIAG_SUBSYS 75u
void hsu_diag_register(void);
void *hsu_diag_cmd_2258(void *request, uint16_t length);
void *hsu_diag_cmd_2260(void *request, uint16_t length);
void *hsu_diag_cmd_2261(void *request, uint16_t length);
void *hsu_diag_cmd_2262(void *request, uint16_t length);
/* Test boots: the remembered event word back to none. */
void hsu_diag_reset(void);

#ifdef __cplusplus
}
#endif

#endif
