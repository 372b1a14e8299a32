/* The PDP-context API: brings a cid's data call up and down through the
 * data-service API (zubo_dss.h) and tells every handle that activated the
 * cid of its events; the cid's address, DNS servers and counters; the
 * profile reads and writes of the modem's wireless data service. Results:
 * 1 success, 0 failure, -1 where an operation says so. */
#ifndef NIMB_PDP_H
#define NIMB_PDP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NIMB_PDP_UP 0u
#define NIMB_PDP_DOWN 1u

#define NIMB_PDP_CIDS 20u
#define NIMB_PDP_STATS_RESET 0u
#define NIMB_PDP_STATS_GET_SESSION 1u

/* IP versions of the activations (another value is IPv4) and of the
 * address queries (0 or 1). */
#define NIMB_PDP_IPV4 0u
#define NIMB_PDP_IPV6 1u
#define NIMB_PDP_IPV4V6 2u

typedef struct nimb_pdp_record *nimb_pdp_handle;
typedef void (*nimb_pdp_cb)(nimb_pdp_handle handle, uint32_t event, uint8_t cid, void *user_data);

typedef struct {
  uint64_t byteTX;
  uint64_t byteRX;
  uint64_t pktTX;
  uint64_t pktRX;
  uint32_t mtu;
} nimb_pdp_stats_t;

int32_t nimb_pdp_init(nimb_pdp_handle *handle, nimb_pdp_cb callback, void *user_data);
int32_t nimb_pdp_deinit(nimb_pdp_handle handle);
int32_t nimb_pdp_activate(nimb_pdp_handle handle, uint8_t cid, const char *apn, const char *username,
                          const char *password, uint8_t ip_version);
int32_t nimb_pdp_deactivate(nimb_pdp_handle handle, uint8_t cid);
int32_t nimb_pdp_get_status(nimb_pdp_handle handle, uint8_t cid, uint8_t *state);
/* IPv4: one word as the data-call layer gives it; IPv6: 16 bytes. */
int32_t nimb_pdp_get_my_ip(nimb_pdp_handle handle, uint8_t cid, uint8_t ip_version, void *address);
int32_t nimb_pdp_get_DNS(nimb_pdp_handle handle, uint8_t cid, uint8_t ip_version, void *primary, void *secondary);
int32_t nimb_pdp_APN_set(nimb_pdp_handle handle, uint8_t cid, const char *apn);
int32_t nimb_pdp_APN_get(nimb_pdp_handle handle, uint8_t cid, char *apn, uint16_t length);
int32_t nimb_pdp_apnclass2cid(nimb_pdp_handle handle, uint8_t apn_class, uint8_t *cid);
int32_t nimb_pdp_createProfile(nimb_pdp_handle handle, uint8_t cid, uint8_t *profile);
int32_t nimb_pdp_activateProfile(nimb_pdp_handle handle, uint8_t cid, const char *apn, const char *username,
                                 const char *password, uint8_t ip_version, uint8_t profile);
int32_t nimb_pdp_cid2Profile(nimb_pdp_handle handle, uint8_t cid, uint8_t *profile);
int32_t nimb_pdp_type_set(nimb_pdp_handle handle, uint8_t cid, uint8_t type);
int32_t nimb_pdp_type_get(nimb_pdp_handle handle, uint8_t cid, uint8_t *type);
int32_t nimb_pdp_authtype_set(nimb_pdp_handle handle, uint8_t cid, uint8_t type);
int32_t nimb_pdp_authtype_get(nimb_pdp_handle handle, uint8_t cid, uint8_t *type);
int32_t nimb_pdp_profile_name_set(nimb_pdp_handle handle, uint8_t cid, const char *name);
int32_t nimb_pdp_profile_name_get(nimb_pdp_handle handle, uint8_t cid, char *name, uint16_t length);
int32_t nimb_pdp_datavol_get(nimb_pdp_handle handle, uint8_t cid, uint32_t action, uint32_t *sent,
                             uint32_t *received);
int32_t nimb_pdp_stats(nimb_pdp_handle handle, uint8_t cid, uint32_t action, nimb_pdp_stats_t *stats);
int32_t nimb_pdp_default_cid_get(nimb_pdp_handle handle, uint8_t *cid);

/* Firmware callers. */
int32_t nimb_pdp_get_attach_APN(nimb_pdp_handle handle, char *apn, uint16_t length);
int32_t nimb_pdp_get_device_name(uint8_t cid, char *name, uint32_t length);
int32_t _nimb_init_dss(void);
/* The APN (151 bytes at `apn`) and PDP type of modem profile cid from the
 * profile list: 0, -1 when the profile does not exist, -2 when the list
 * cannot be asked. */
int32_t nimb_pdp_profile_apn_type(uint8_t cid, char *apn, uint32_t *pdp_type);
/* A handle whose owner has gone: each cid it is linked to is deactivated
 * for it, then it is freed. */
void nimb_pdp_release(nimb_pdp_handle handle);

#ifdef __cplusplus
}
#endif

#endif
