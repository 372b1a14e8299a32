// The call parameters a handle stores until its call is started, one
// identifier at a time.
#include "netmgr_service.h"

#include <cstring>

#include "ds_log.h"
#include "netmgr_service_internal.h"

using namespace netmgr_svc;

namespace {

// The modem's IP family preference for a call of either family.
constexpr int32_t kModemFamilyAny = 8;

// Stores the text parameter of a length in [1, max].
bool set_text(uint8_t &valid, char *field, uint32_t field_size, const netmgr_param_info *info, int32_t max) {
  if (!info->pointer || info->number < 1 || info->number > max) return false;
  memset(field, 0, field_size);
  strncpy(field, static_cast<const char *>(info->pointer), (size_t)info->number);
  valid = 1;
  return true;
}

}  // namespace

extern "C" int netmgr_service_set_data_call_param(netmgr_hndl handle, uint32_t id, const netmgr_param_info *info) {
  if (!initialised()) return -1;
  vekt_mutex_guard guard(&ctx.service_lock);
  netmgr_store_entry *e = find_entry(handle);
  if (!e) return -1;
  if (!info || id == 0 || id > NETMGR_PARAM_LAST) {
    DS_LOG("Invalid params, netmgr_hndl[%p], identifier[%u], info[%p]", (void *)(uintptr_t)handle, (unsigned)id,
           (const void *)info);
    return -1;
  }
  netmgr_store &s = *e->store;
  netmgr_call_params &p = s.params;
  const int32_t n = info->number;
  switch (id) {
  case NETMGR_PARAM_PROFILE_3GPP:
    p.profile_3gpp = (uint8_t)n;
    p.profile_3gpp_valid = 1;
    DS_LOG("Data call params 3GPP profile index set to [%d]", (int)p.profile_3gpp);
    return 0;
  case NETMGR_PARAM_APN:
    if (!set_text(p.apn_valid, p.apn, sizeof p.apn, info, NETMGR_APN_MAX)) {
      DS_LOG("Cannot set APN, invalid length [%d]", (int)n);
      return -1;
    }
    DS_LOG("Data call params APN set to [%s]", p.apn);
    return 0;
  case NETMGR_PARAM_USERNAME:
    if (!set_text(p.username_valid, p.username, sizeof p.username, info, NETMGR_TEXT_MAX)) {
      DS_LOG("Cannot set user name, invalid length[%d]", (int)n);
      return -1;
    }
    DS_LOG("Data call params user name set to [%s]", p.username);
    return 0;
  case NETMGR_PARAM_PASSWORD:
    if (!set_text(p.password_valid, p.password, sizeof p.password, info, NETMGR_TEXT_MAX)) {
      DS_LOG("Cannot set Password, invalid length[%d]", (int)n);
      return -1;
    }
    DS_LOG("Data call params password set");
    return 0;
  case NETMGR_PARAM_AUTH_PREF:
    if (n < 0 || n > 3) {
      DS_LOG("Invalid authentication type specified [%d]", (int)n);
      return -1;
    }
    p.auth_pref = (uint8_t)n;
    p.auth_pref_valid = 1;
    DS_LOG("Data call params authentication set to [%d]", (int)n);
    return 0;
  case NETMGR_PARAM_PROFILE_3GPP2:
    p.profile_3gpp2 = (uint8_t)n;
    p.profile_3gpp2_valid = 1;
    DS_LOG("Data call params 3GPP2 profile index set to [%d]", (int)p.profile_3gpp2);
    return 0;
  case NETMGR_PARAM_TECHNOLOGY:
    s.technology = n;
    if (n == NETMGR_CALL_TECH_3GPP || n == NETMGR_CALL_TECH_3GPP2) {
      p.tech_pref = (uint8_t)n;
      p.tech_pref_valid = 1;
    } else {
      DS_LOG("Received technology [%d] that doesn't match with valid NEXO tech (using default tech)", (int)n);
    }
    DS_LOG("Data call params technology set to [%d]", (int)n);
    return 0;
  case NETMGR_PARAM_IP_FAMILY:
    if (n != NETMGR_FAMILY_V4 && n != NETMGR_FAMILY_V6 && n != NETMGR_FAMILY_V4V6) {
      DS_LOG("Invalid IP family specified [%d]", (int)n);
      return -1;
    }
    p.ip_family_pref = n == NETMGR_FAMILY_V4V6 ? kModemFamilyAny : n;
    p.ip_family_pref_valid = 1;
    p.ext_tech_pref_valid = 0;
    DS_LOG("Data call params IP family set to [%d]", (int)p.ip_family_pref);
    return 0;
  case NETMGR_PARAM_EXT_TECH_PREF:
    if (n != 1) {
      DS_LOG("Invalid extended technology preference specified [%d]", (int)n);
      return -1;
    }
    p.ext_tech_pref = NETMGR_NON_IP_TECH;
    p.ext_tech_pref_valid = 1;
    DS_LOG("Data call params extended technology preference set to [0x%x]", (unsigned)p.ext_tech_pref);
    return 0;
  default:  // NETMGR_PARAM_MO_EXCEPTION
    if (n < 0 || n > 2) {
      DS_LOG("Invalid MO exception type identifier[%d] not supported", (int)n);
      return -1;
    }
    s.mo_exception_type = n;
    p.mo_exception_valid = p.mo_exception = n == 0 ? 0 : 1;
    if (n == NETMGR_MO_EXCEPTION_NON_IP) {
      p.ext_tech_pref = NETMGR_NON_IP_TECH;
      p.ext_tech_pref_valid = 1;
    }
    DS_LOG("Data call params MO exception type set to [%d]", (int)n);
    return 0;
  }
}
