// The records of the modem's profiles: by number, by APN and by list entry, as
// the network manager and the IoT application each read and change them.
#ifndef NETMGR_NEXO_PROFILES_H
#define NETMGR_NEXO_PROFILES_H

#include "netmgr_nexo_ids.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A 3GPP profile (type 0) by its number. */
typedef struct {
  uint8_t profile_type;
  uint8_t profile_index;
} nm_profile_id;

/* A profile-list entry: the profile's number (the list's position from 1),
 * its APN and its IP type. Requests that name a profile by its entry carry
 * the number too: two profiles may share an APN and an IP type. */
typedef struct {
  uint8_t profile_index;
  char apn[NM_APN_MAX + 1];
  uint32_t ip_type;
} nm_profile_key;

/* The settings of a profile; a write carries the fields it changes. The
 * PDP type is 0 IPv4, 2 IPv6, 3 IPv4v6, 4 non-IP. */
typedef struct {
  uint8_t apn_valid;
  char apn[NM_APN_MAX + 1];
  uint8_t pdp_type_valid;
  uint32_t pdp_type;
  uint8_t pdp_context_valid;
  uint8_t pdp_context;
  uint8_t apn_class_valid;
  uint8_t apn_class;
  uint8_t apn_disabled_valid;
  uint8_t apn_disabled;
  uint8_t username_valid;
  char username[NM_TEXT_MAX + 1];
  uint8_t password_valid;
  char password[NM_TEXT_MAX + 1];
  uint8_t auth_type_valid;
  uint8_t auth_type;
  uint8_t profile_name_valid;
  char profile_name[NM_PROFILE_NAME_MAX + 1];
  /* The number a client gave the profile (the IoT application's). */
  uint8_t profile_number_valid;
  uint8_t profile_number;
} nm_profile_settings;

typedef struct {
  nm_profile_id id;
} nm_wds_profile_settings_req;

typedef struct {
  nm_profile_key key;
} nm_wds_profile_by_apn_req;

/* The answer to a read by number or by entry. */
typedef struct {
  nm_std_resp resp;
  uint8_t ext_error_valid;
  uint16_t ext_error;
  nm_profile_settings settings;
} nm_wds_profile_settings_resp;

typedef struct {
  nm_profile_key key;
  nm_profile_settings settings;
} nm_wds_modify_profile_req;

typedef struct {
  nm_std_resp resp;
  uint8_t ext_error_valid;
  uint16_t ext_error;
} nm_wds_ext_error_resp;

typedef struct {
  uint8_t profile_type;
  uint8_t pdp_context_valid;
  uint8_t pdp_context;
  uint8_t apn_class_valid;
  uint8_t apn_class;
} nm_wds_create_profile_req;

typedef struct {
  nm_std_resp resp;
  uint8_t profile_valid;
  nm_profile_id profile;
  uint8_t ext_error_valid;
  uint16_t ext_error;
} nm_wds_create_profile_resp;

typedef struct {
  nm_std_resp resp;
  uint8_t list_valid;
  uint32_t list_len;
  nm_profile_key list[NM_PROFILES_MAX];
  uint8_t list_error_valid;
  uint16_t list_error;
} nm_wds_profile_list_resp;

typedef struct {
  nm_std_resp resp;
  uint8_t apn_valid;
  char apn[NM_APN_MAX + 1];
  uint8_t ip_type_valid;
  uint32_t ip_type;
} nm_wds_attach_params_resp;

typedef struct {
  uint8_t profile_type_valid;
  uint8_t profile_type;
} nm_wds_list_profiles_req;

typedef struct {
  nm_profile_id id;
  nm_profile_settings settings;
} nm_wds_modify_settings_req;

/* The IoT application's APN profile requests: the flag of each text or
 * code tells it is sent. */
typedef struct {
  uint32_t pdn_code;
  uint8_t apn_valid;
  char apn[NM_APN_MAX + 1];
  uint8_t disabled_valid;
  uint8_t disabled;
  uint8_t auth_valid;
  uint8_t auth;
  uint8_t username_valid;
  char username[NM_TEXT_MAX + 1];
  uint8_t password_valid;
  char password[NM_TEXT_MAX + 1];
} nm_wds_create_apn_req;

typedef struct {
  uint32_t profile_index;
  uint8_t pdn_code_valid;
  uint32_t pdn_code;
  uint8_t apn_valid;
  char apn[NM_APN_MAX + 1];
  uint8_t disabled_valid;
  uint8_t disabled;
  uint8_t auth_valid;
  uint8_t auth;
  uint8_t username_valid;
  char username[NM_TEXT_MAX + 1];
  uint8_t password_valid;
  char password[NM_TEXT_MAX + 1];
} nm_wds_modify_apn_req;

typedef struct {
  uint32_t number;
  uint8_t apn_valid;
  char apn[NM_APN_MAX + 1];
} nm_wds_update_apn_req;

/* The IoT application's profile search: the profiles of a type (0 3GPP),
 * each with its PDN code (0 IPv4, 2 IPv6, 3 IPv4v6, 4 non-IP), its APN and
 * the number the profile's changes name it by. */
typedef struct {
  uint8_t profile_type;
} nm_wds_find_apn_req;

typedef struct {
  uint32_t pdn_code;
  char apn[NM_APN_MAX + 1];
  uint8_t profile_index;
} nm_apn_profile_entry;

typedef struct {
  nm_std_resp resp;
  uint8_t list_valid;
  uint32_t list_len;
  nm_apn_profile_entry list[NM_APN_PROFILES_MAX];
} nm_wds_find_apn_resp;

/* The state of the profile of a PDN code and an APN. */
typedef struct {
  uint32_t pdn_code;
  uint8_t apn_valid;
  char apn[NM_APN_MAX + 1];
} nm_wds_apn_state_req;

typedef struct {
  nm_std_resp resp;
  uint8_t ext_error_valid;
  uint16_t ext_error;
  uint8_t disabled_valid;
  uint8_t disabled;
} nm_wds_apn_state_resp;

#ifdef __cplusplus
}
#endif

#endif
