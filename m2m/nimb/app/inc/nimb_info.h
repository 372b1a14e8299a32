/* The information API: identity and version texts of the module, asked of
 * the modem's device-management and SIM services over NEXO or taken from
 * the factory item store. Every get answers 1 with the handle's result
 * text (valid until the next get on the handle), or 0. */
#ifndef NIMB_INFO_H
#define NIMB_INFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_INFO_SERIAL 0u
#define NIMB_INFO_FW_VERSION 1u
#define NIMB_INFO_SW_VERSION 2u
#define NIMB_INFO_MANUFACTURER 3u
#define NIMB_INFO_MODEL 4u
#define NIMB_INFO_HW_REVISION 5u
#define NIMB_INFO_MSISDN 6u
#define NIMB_INFO_IMSI 7u
#define NIMB_INFO_IMEISV 8u
#define NIMB_INFO_LIB_REVISION 9u
#define NIMB_INFO_SMS_REF 10u
#define NIMB_INFO_TERMINAL_ID 11u
#define NIMB_INFO_ICCID 12u
#define NIMB_INFO_FACTORY_SERIAL 13u
#define NIMB_INFO_SELECTORS 14u

/* The two check bytes of the scrambled factory IMEI (item 12, bytes 30
 * and 31), as the factory tool writes them. */
#define NIMB_INFO_IMEI_CHECK0 0xA5u
#define NIMB_INFO_IMEI_CHECK1 0x5Au

typedef struct nimb_info_record *nimb_info_handle;

uint32_t nimb_info_init(nimb_info_handle *handle);
int32_t nimb_info_deinit(nimb_info_handle handle);
uint32_t nimb_info_get(nimb_info_handle handle, uint32_t selector, const char **output);
/* 1 when the card status could be asked (present 1 only for a card that
 * is there, PIN 1 while PIN1 is not verified or blocked), 0 when an
 * output is missing or no handle could be made; both outputs start as
 * present 1, PIN 0. */
uint32_t nimb_info_check_sim_ready(uint8_t *card_present, uint8_t *pin_blocked);
/* How long a client waits for the modem's service to be there. */
#define NIMB_INFO_CONNECT_MS 5000u

#ifdef __cplusplus
}
#endif

#endif
