/* An agent's client set-up: its endpoint name, the PSK credentials and the
 * bootstrap server URI of its customisation. */
#ifndef OSTRA_LWM2M_CLIENT_SETUP_H
#define OSTRA_LWM2M_CLIENT_SETUP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_PSK_IDENTITY_SIZE 256u
#define LWM2M_PSK_KEY_SIZE 65u
#define LWM2M_ATT_OLD_CFG "lwm2m/ATT/att_old_cfg"

/* The device facts the set-up reads: info items (4 model, 6 MSISDN, 7
 * IMSI, 13 IMEI) and secure-data-area items (0 device identity, 1 PSK
 * identity, 2 PSK key, 3 personalised ATT PSK key). 0 or an error. */
typedef struct lwm2m_setup_ops {
  int32_t (*device_info)(uint32_t item, char *out, uint32_t size);
  int32_t (*sda_item)(uint32_t item, char *out, uint32_t size);
} lwm2m_setup_ops;
void lwm2m_setup_ops_set(const lwm2m_setup_ops *ops);

/* The system's PSK settings: the default key (33 hexadecimal characters at
 * most) and the identity-and-key pairs of the three "ATT" models and the carrier's
 * bootstrap text. None is
 * built in: unset, they are empty and a session with them fails. */
typedef struct lwm2m_psk_settings {
  char default_key[LWM2M_PSK_KEY_SIZE];
  char model_identity[3][17];
  char model_key[3][17];
  /* The text of the carrier's bootstrap service whose digest is the key of
   * a "VZW" agent still to be bootstrapped. */
  char vzw_bootstrap_text[65];
  /* The three characters behind the IMEI whose digest is the diagnostic
   * server's key of a "VZW" agent; unset, no such key is derived. */
  char vzw_diag_suffix[4];
} lwm2m_psk_settings;
void lwm2m_psk_settings_set(const lwm2m_psk_settings *settings);

/* The operator PSK of an agent's bootstrap details: the key its stored
 * bootstrap left (64 hexadecimal characters at most), held in RAM only and
 * never traced. Set by the client's bootstrap detection; a null or empty key
 * clears it. 0, or -1 for a bad agent id or a key too long. */
int32_t lwm2m_bootstrap_details_set_psk(uint8_t agent_id, const char *key);
void lwm2m_bootstrap_details_clear(uint8_t agent_id);

int32_t ostra_init_module(char *out, uint32_t size);
void ostra_get_psk_info(char identity[LWM2M_PSK_IDENTITY_SIZE], char key[LWM2M_PSK_KEY_SIZE]);
/* The server URI from a configured address: unchanged when it is one
 * already, else a coaps or coap URI on the host. 0, or -1 when it does not
 * fit. */
int32_t lwm2m_agent_bootstrap_uri(const char *address, uint8_t dtls, char *out, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
