/* Small utilities of the data services: data-link names to the modem's
 * endpoint and mux id, the log-destination mask, MAC text, bit counts and a
 * type-length-value writer. */
#ifndef DS_UTIL_H
#define DS_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DS_EP_TYPE_BAM_DMUX 5
#define DS_MAC_ADDR_LEN 6
#define DS_MAC_ADDR_TEXT_LEN 18

/* Log-destination mask bits. */
#define DS_LOG_MODE_FERRO 0x1u
#define DS_LOG_MODE_ADB 0x2u
#define DS_LOG_MODE_STDOUT 0x4u

int ds_get_epid(const char *dev_name, int *ep_type, int *iface_id, int *mux_id);
void ds_iface_name_to_idx(const char *name, uint8_t *index);
void ds_log_set_mask(const char *token);
uint32_t ds_log_get_mask(void);
int ds_get_num_bits_set_count(uint32_t value);
int ds_mac_addr_pton(const char *text, uint8_t mac[DS_MAC_ADDR_LEN]);
void ds_mac_addr_ntop(const uint8_t mac[DS_MAC_ADDR_LEN], char text[DS_MAC_ADDR_TEXT_LEN]);
int ds_hex_char_to_int(char c);
int ds_atoi_digit(const char *text);
int ds_tlv_append(uint8_t **write, uint32_t *remaining, uint8_t type, uint16_t length, const void *value);

#ifdef __cplusplus
}
#endif

#endif
