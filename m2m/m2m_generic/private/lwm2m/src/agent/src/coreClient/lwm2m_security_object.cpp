// Object 0: the servers' URIs and credentials of one core client.
#include "lwm2m_security_object.h"

#include <string.h>

#include "lwm2m_server_object.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_sms_push.h"

#define LWM2M_SRC "lwm2m_security_object"
#include "ostra_lwm2m_utils_debug.h"

namespace {

security_address_resolver g_resolver;

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Numbers come from the start of the value, never from beyond it.
template <typename T>
int take(T *field, const uint8_t *value, uint16_t size, int want) {
  if (size < want) LWM2M_ERR("Source size is insufficient in Write (expect %d, got %d)", want, size);
  int n = size < want ? size : want;
  T v = 0;
  memcpy(&v, value, static_cast<size_t>(n));
  *field = v;
  return want;
}

int take_bytes(uint8_t *field, uint32_t *length, const uint8_t *value, uint16_t size, const char *too_big) {
  if (size > LWM2M_SECURITY_KEY_SIZE) {
    LWM2M_ERR("%s", too_big);
    return -1;
  }
  memset(field, 0, LWM2M_SECURITY_KEY_SIZE);
  if (size) memcpy(field, value, size);
  *length = size;
  return size;
}

bool registered(Lwm2mSecurityObject *s, const SecurityInstance *i) {
  if (s->Server) return server_registered_quiet(s->Server, i->ShortServerID);
  return s->ServerRegistered && s->ServerRegistered(s->ServerRegisteredArg, i->ShortServerID);
}

// A wake-up SMS from the server is taken only from a number that the
// server object names: the number joins the push handle of the agent task
// that writes it (slot 6, marked open by its handle data).
int whitelist_server_number(const char *number) {
  const uint32_t *open = getTaskLwm2mHandleData(0, LWM2M_HND_SMS_PUSH);
  if (!open || *open != 1) return -1;
  return ostra_lwm2m_sms_push_whitelist_add(static_cast<int32_t>(getTaskLwm2mHandle(0, LWM2M_HND_SMS_PUSH)), number);
}

int copy_out(const uint8_t *src, uint32_t length, uint8_t *buffer, int size) {
  if (!buffer || size < 1) return -1;
  uint32_t n = length < static_cast<uint32_t>(size) ? length : static_cast<uint32_t>(size) - 1;
  memcpy(buffer, src, n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

}  // namespace

extern "C" {

void security_object_init(Lwm2mSecurityObject *security, Lwm2mCoreData *core, int customisationIndex) {
  memset(security, 0, sizeof *security);
  lwm2m_list_init(&security->Instances);
  security->Core = core;
  security->CustomisationIndex = customisationIndex;
}

int security_define_object(DefinitionRegistry *registry, int customisationIndex) {
  const ObjectOperationHandlers oh = {Lwm2mSecurity_ObjectDeleteHandler, Lwm2mSecurity_ObjectCreateHandler};
  const ResourceOperationHandlers rh = {Lwm2mSecurity_WriteHandler, Lwm2mSecurity_ReadHandler, nullptr, nullptr};
  if (definition_define_object(registry, "LWM2MSecurity", LWM2M_OBJ_SECURITY, 65535, 1, &oh) != 0) return -1;
  const struct {
    const char *name;
    int id;
    ResourceType type;
    uint16_t max, min;
  } res[] = {
      {"LWM2MServerURI", 0, ResourceTypeEnum_TypeString, 1, 1},
      {"BootstrapServer", 1, ResourceTypeEnum_TypeBoolean, 1, 1},
      {"SecurityMode", 2, ResourceTypeEnum_TypeInteger, 1, 1},
      {"PublicKeyorIDentity", 3, ResourceTypeEnum_TypeOpaque, 1, 1},
      {"ServerPublicKeyorIDentity", 4, ResourceTypeEnum_TypeOpaque, 1, 1},
      {"SecretKey", 5, ResourceTypeEnum_TypeOpaque, 1, 1},
      {"SMSSecurityMode", 6, ResourceTypeEnum_TypeInteger, 1, 0},
      {"SMSBindingKeyParameters", 7, ResourceTypeEnum_TypeOpaque, 1, 0},
      {"SMSBindingSecretKeys", 8, ResourceTypeEnum_TypeOpaque, 1, 0},
      {"LWM2MServerSMSNumber", 9, ResourceTypeEnum_TypeString, 1, 0},
      {"ShortServerID", 10, ResourceTypeEnum_TypeInteger, 1, 0},
      {"ClientHoldOffTime", 11, ResourceTypeEnum_TypeInteger, 1, 0},
      {"BootstrapServeraccountTimeout", 12, ResourceTypeEnum_TypeInteger, 1, 0},
  };
  // No resource of object 0 is open to a server.
  for (const auto &r : res)
    if (definition_define_resource(registry, r.name, LWM2M_OBJ_SECURITY, r.id, r.type, r.max, r.min, Operations_None,
                                   &rh, nullptr) != 0)
      return -1;
  if (customisationIndex == 0 &&
      definition_define_resource(registry, "CustomVZWResource", LWM2M_OBJ_SECURITY, LWM2M_SECURITY_VZW_RESOURCE,
                                 ResourceTypeEnum_TypeInteger, 65535, 0, Operations_None, &rh, nullptr) != 0)
    return -1;
  return 0;
}

SecurityInstance *security_find_instance(Lwm2mSecurityObject *security, int32_t instanceId) {
  if (!security) return nullptr;
  LWM2M_LIST_FOR(SecurityInstance, i, &security->Instances)
  if (i->InstanceID == instanceId) return i;
  return nullptr;
}

SecurityInstance *security_find_by_short_server_id(Lwm2mSecurityObject *security, int32_t shortServerId) {
  if (!security) return nullptr;
  LWM2M_LIST_FOR(SecurityInstance, i, &security->Instances)
  if (i->ShortServerID == shortServerId) return i;
  return nullptr;
}

int Lwm2mSecurity_ObjectCreateHandler(void *context, int32_t, int32_t instanceId) {
  auto *s = static_cast<Lwm2mSecurityObject *>(context);
  if (!s || instanceId < 0) return -1;
  if (security_find_instance(s, instanceId)) return instanceId;
  auto *i = static_cast<SecurityInstance *>(nimb_os_malloc(sizeof(SecurityInstance)));
  if (!i) {
    LWM2M_ERR("Failed to allocate memory for security object (instanceID %d)", static_cast<int>(instanceId));
    return -1;
  }
  memset(i, 0, sizeof *i);
  lwm2m_list_init(&i->list);
  i->InstanceID = instanceId;
  lwm2m_list_append(&s->Instances, &i->list);
  return instanceId;
}

int Lwm2mSecurity_ObjectDeleteHandler(void *context, int32_t objectId, int32_t instanceId) {
  auto *s = static_cast<Lwm2mSecurityObject *>(context);
  if (!s || objectId != LWM2M_OBJ_SECURITY) {
    LWM2M_ERR("Lwm2mSecurity_ObjectDeleteHandler Invalid OIR: %d/%d/%d", static_cast<int>(objectId),
              static_cast<int>(instanceId), -1);
    return -1;
  }
  if (instanceId == -1) {
    Lwm2mList *n = s->Instances.next;
    while (n != &s->Instances) {
      Lwm2mList *next = n->next;
      Lwm2mSecurity_ObjectDeleteHandler(s, objectId, reinterpret_cast<SecurityInstance *>(n)->InstanceID);
      n = next;
    }
    return 0;
  }
  SecurityInstance *i = security_find_instance(s, instanceId);
  // The bootstrap server's account stays: it is the way back to a working
  // configuration.
  if (!i || i->BootstrapServer) return -1;
  LWM2M_DBG("Calling ObjectStore_Delete for %d/%d", LWM2M_OBJ_SECURITY, static_cast<int>(instanceId));
  if (s->Core) {
    store_delete(s->Core->Store, LWM2M_OBJ_SECURITY, instanceId, -1, -1);
    object_tree_remove(s->Core->Objects, LWM2M_OBJ_SECURITY, instanceId, -1, -1);
  }
  // The secrets go with the record; cleared first so no freed block holds them.
  memset(i->SecretKey, 0, sizeof i->SecretKey);
  memset(i->SMSBindingSecretKeys, 0, sizeof i->SMSBindingSecretKeys);
  lwm2m_list_remove(&i->list);
  nimb_os_free(i);
  return 0;
}

int Lwm2mSecurity_ReadHandler(void *context, int32_t, int32_t instanceId, int32_t resourceId,
                              int32_t resourceInstanceId, const void **value, uint16_t *size) {
  if (!value || !size) return 500;
  *value = nullptr;
  *size = 0;
  SecurityInstance *i = security_find_instance(static_cast<Lwm2mSecurityObject *>(context), instanceId);
  if (!i) return 205;
  const void *v = nullptr;
  uint32_t n = 0;
  switch (resourceId) {
  case 0: v = i->ServerURI; n = static_cast<uint32_t>(strlen(i->ServerURI)); break;
  case 1: v = &i->BootstrapServer; n = 1; break;
  case 2: v = &i->SecurityMode; n = 1; break;
  case 3: v = i->PublicKeyOrIdentity; n = i->PublicKeyOrIdentityLength; break;
  case 4: v = i->ServerPublicKey; n = i->ServerPublicKeyLength; break;
  case 5: v = i->SecretKey; n = i->SecretKeyLength; break;
  case 6: v = &i->SMSSecurityMode; n = 4; break;
  case 7: v = i->SMSBindingKeyParameters; n = i->SMSBindingKeyParametersLength; break;
  case 8: v = i->SMSBindingSecretKeys; n = i->SMSBindingSecretKeysLength; break;
  case 9: v = i->ServerSMSNumber; n = LWM2M_SECURITY_SMS_NUMBER_SIZE; break;
  case 10: v = &i->ShortServerID; n = 4; break;
  case 11: v = &i->ClientHoldOffTime; n = 4; break;
  case 12: v = &i->BootstrapServerAccountTimeout; n = 4; break;
  case LWM2M_SECURITY_VZW_RESOURCE:
    if (resourceInstanceId == 0) {
      LWM2M_DBG("Reading VZW custom HoldOffTimer");
      v = &i->ClientHoldOffTime;
      n = 4;
    } else if (resourceInstanceId == 1) {
      LWM2M_DBG("Reading VZW custom IsBootstrapped");
      v = &i->IsBootstrapped;
      n = 1;
    }
    break;
  default: break;
  }
  *value = v;
  *size = static_cast<uint16_t>(n);
  return 205;
}

int Lwm2mSecurity_WriteHandler(void *context, int32_t, int32_t instanceId, int32_t resourceId,
                               int32_t resourceInstanceId, const uint8_t *value, uint16_t size, bool *changed) {
  auto *s = static_cast<Lwm2mSecurityObject *>(context);
  SecurityInstance *i = security_find_instance(s, instanceId);
  if (!i || (size && !value)) return -1;
  int taken = 0;
  switch (resourceId) {
  case 0:
    if (size > LWM2M_SECURITY_URI_SIZE - 1) {
      LWM2M_ERR("Failed to write LWM2M_OBJ_SECURITY_SERVER_URI - value is too big");
      return -1;
    }
    memset(i->ServerURI, 0, sizeof i->ServerURI);
    if (size) memcpy(i->ServerURI, value, size);
    // Resolved into the peer address when a peer is next matched.
    i->AddressResolved = 0;
    taken = size;
    break;
  case 1: taken = take(&i->BootstrapServer, value, size, 1); break;
  case 2: taken = take(&i->SecurityMode, value, size, 1); break;
  case 3:
    taken = take_bytes(i->PublicKeyOrIdentity, &i->PublicKeyOrIdentityLength, value, size,
                       "Failed to write LWM2M_OBJ_SECURITY_PUBLIC_KEY - value is too big");
    break;
  case 4:
    taken = take_bytes(i->ServerPublicKey, &i->ServerPublicKeyLength, value, size,
                       "Failed to write LWM2M_OBJ_SECURITY_SERVER_PUBLIC_KEY - value is too big");
    break;
  case 5:
    if (s->SecretAsHexText) {
      // Two characters a byte; anything but a hexadecimal digit, an odd
      // count or more than the field holds is refused whole.
      if (size % 2 || size / 2 > LWM2M_SECURITY_KEY_SIZE) {
        LWM2M_ERR("Failed to write LWM2M_OBJ_SECURITY_SECRET_KEY - value is too big");
        return -1;
      }
      uint8_t key[LWM2M_SECURITY_KEY_SIZE] = {};
      for (int k = 0; k < size / 2; k++) {
        int hi = hex_digit(value[2 * k]), lo = hex_digit(value[2 * k + 1]);
        if (hi < 0 || lo < 0) {
          LWM2M_ERR("Security write /%d/%d/%d/%d fails. Not a hexadecimal key.", LWM2M_OBJ_SECURITY,
                    static_cast<int>(instanceId), 5, static_cast<int>(resourceInstanceId));
          return -1;
        }
        key[k] = static_cast<uint8_t>(hi << 4 | lo);
      }
      memcpy(i->SecretKey, key, sizeof key);
      memset(key, 0, sizeof key);
      i->SecretKeyLength = size / 2u;
      taken = size;
    } else {
      taken = take_bytes(i->SecretKey, &i->SecretKeyLength, value, size,
                         "Failed to write LWM2M_OBJ_SECURITY_SECRET_KEY - value is too big");
    }
    break;
  case 6: taken = take(&i->SMSSecurityMode, value, size, 4); break;
  case 7:
    taken = take_bytes(i->SMSBindingKeyParameters, &i->SMSBindingKeyParametersLength, value, size,
                       "Failed to write LWM2M_OBJ_SECURITY_SMS_BINDING_PARAM - value is too big");
    break;
  case 8:
    taken = take_bytes(i->SMSBindingSecretKeys, &i->SMSBindingSecretKeysLength, value, size,
                       "Failed to write LWM2M_OBJ_SECURITY_SMS_BINDING_SECRET_KEY - value is too big");
    break;
  case 9:
    // The field keeps its terminating zero.
    memset(i->ServerSMSNumber, 0, sizeof i->ServerSMSNumber);
    memcpy(i->ServerSMSNumber, value, size < LWM2M_SECURITY_SMS_NUMBER_SIZE ? size : LWM2M_SECURITY_SMS_NUMBER_SIZE - 1);
    if (i->ServerSMSNumber[0] && whitelist_server_number(i->ServerSMSNumber) != 0)
      LWM2M_ERR("Error in whitelisting server SMS number");
    taken = LWM2M_SECURITY_SMS_NUMBER_SIZE;
    break;
  case 10: taken = take(&i->ShortServerID, value, size, 4); break;
  case 11: taken = take(&i->ClientHoldOffTime, value, size, 4); break;
  case 12: taken = take(&i->BootstrapServerAccountTimeout, value, size, 4); break;
  case LWM2M_SECURITY_VZW_RESOURCE:
    if (resourceInstanceId == 0) {
      LWM2M_DBG("Reading VZW custom HoldOffTimer");
      taken = take(&i->ClientHoldOffTime, value, size, 4);
    } else if (resourceInstanceId == 1) {
      LWM2M_DBG("Reading VZW custom IsBootstrapped");
      taken = take(&i->IsBootstrapped, value, size, 1);
    }
    break;
  default:
    LWM2M_ERR("Unhandled write to resource %d", static_cast<int>(resourceId));
    break;
  }
  if (taken < 0) return -1;
  if (taken > 0 && changed) *changed = true;
  if (taken > 0 && resourceId >= 3 && resourceId <= 5 && s->Server &&
      server_sync_security(s->Server, i->ShortServerID) != 0)
    LWM2M_ERR("1.Server and security object cannot be synchronized for server %d", static_cast<int>(i->ShortServerID));
  return taken;
}

int Lwm2m_GetServerURI(Lwm2mSecurityObject *security, int32_t shortServerId, char *buffer, int size) {
  SecurityInstance *i = security_find_by_short_server_id(security, shortServerId);
  if (!i) return -1;
  int n = copy_out(reinterpret_cast<const uint8_t *>(i->ServerURI), static_cast<uint32_t>(strlen(i->ServerURI)),
                   reinterpret_cast<uint8_t *>(buffer), size);
  if (n >= 0) LWM2M_DBG("Lwm2m_GetServerURI: %d %s", static_cast<int>(shortServerId), buffer);
  return n;
}

int security_get_public_key(Lwm2mSecurityObject *security, int32_t shortServerId, uint8_t *buffer, int size) {
  SecurityInstance *i = security_find_by_short_server_id(security, shortServerId);
  return i ? copy_out(i->PublicKeyOrIdentity, i->PublicKeyOrIdentityLength, buffer, size) : -1;
}

int security_get_server_public_key(Lwm2mSecurityObject *security, int32_t shortServerId, uint8_t *buffer, int size) {
  SecurityInstance *i = security_find_by_short_server_id(security, shortServerId);
  return i ? copy_out(i->ServerPublicKey, i->ServerPublicKeyLength, buffer, size) : -1;
}

int security_get_secret_key(Lwm2mSecurityObject *security, int32_t shortServerId, uint8_t *buffer, int size) {
  SecurityInstance *i = security_find_by_short_server_id(security, shortServerId);
  // The caller's buffer bounds the copy: a short one is refused, not overrun.
  if (!i || !buffer || size < static_cast<int>(i->SecretKeyLength)) return -1;
  memcpy(buffer, i->SecretKey, i->SecretKeyLength);
  return static_cast<int>(i->SecretKeyLength);
}

int Lwm2m_GetAllPSKInfo(Lwm2mSecurityObject *security, int32_t shortServerId, uint8_t *identity, uint8_t *secret,
                        int *secretLength) {
  if (!security || !identity || !secret || !secretLength) {
    LWM2M_ERR("Lwm2m_GetAllPSKInfo: failure due to wrong params!");
    return -1;
  }
  if (security_get_public_key(security, shortServerId, identity, LWM2M_SECURITY_KEY_SIZE + 1) < 0) {
    LWM2M_ERR("Lwm2m_GetAllPSKInfo: fail in retreiving PSK identity!");
    return -1;
  }
  int n = security_get_secret_key(security, shortServerId, secret, LWM2M_SECURITY_KEY_SIZE);
  if (n <= 0) {
    memset(identity, 0, LWM2M_SECURITY_KEY_SIZE + 1);
    *secretLength = 0;
    LWM2M_ERR("Lwm2m_GetAllPSKInfo: fail in retreiving PSK secret!");
    return -1;
  }
  *secretLength = n;
  return 0;
}

int security_hold_off_time(Lwm2mSecurityObject *security, int32_t shortServerId, int32_t *value) {
  SecurityInstance *i = security_find_by_short_server_id(security, shortServerId);
  if (!i || !value) return -1;
  *value = i->ClientHoldOffTime;
  return 0;
}

int32_t security_short_server_id(Lwm2mSecurityObject *security, int32_t instanceId) {
  SecurityInstance *i = security_find_instance(security, instanceId);
  if (!i || i->ShortServerID < 0 || i->ShortServerID >= 65535) return 65535;
  return i->ShortServerID;
}

int security_bootstrap_flag(Lwm2mSecurityObject *security, int32_t instanceId, int *found) {
  SecurityInstance *i = security_find_instance(security, instanceId);
  if (found) *found = i != nullptr;
  return i ? i->BootstrapServer : 0;
}

void security_set_address_resolver(security_address_resolver resolver) { g_resolver = resolver; }

SecurityInstance *GetSecurityInfo(Lwm2mSecurityObject *security, const NetworkAddress *address,
                                  SecurityPriority priority) {
  const char *variant = priority == SecurityPriority_Reg ? "REG" : priority == SecurityPriority_Dm ? "DM" : "";
  if (!security) {
    LWM2M_ERR("GetSecurityInfo%s failed. INVALID CONTEXT", variant);
    return nullptr;
  }
  if (!address) {
    LWM2M_ERR("GetSecurityInfo%s failed. INVALID ADDRESS", variant);
    return nullptr;
  }
  if (lwm2m_list_empty(&security->Instances)) {
    LWM2M_ERR("GetSecurityInfo%s failed. EMTPY LIST", variant);
    return nullptr;
  }
  SecurityInstance *taken = nullptr;
  LWM2M_LIST_FOR(SecurityInstance, i, &security->Instances) {
    if (strlen(i->ServerURI) <= 1) continue;
    // An unresolved URI is resolved on the way; one that failed stays
    // failed until the URI is written again (no lookup for every datagram).
    if (i->AddressResolved == 0 && g_resolver)
      i->AddressResolved = g_resolver(i->ServerURI, &i->Address) == 0 ? 1 : 2;
    if (i->AddressResolved != 1) continue;
    if (Lwm2mCore_CompareAddresses(&i->Address, address) != 0) continue;
    if (priority == SecurityPriority_Any) return i;
    if (priority == SecurityPriority_Dm) {
      if (!i->BootstrapServer) return i;
      continue;
    }
    if (!taken || registered(security, i) || (!registered(security, taken) && i->BootstrapServer)) taken = i;
  }
  return taken;
}

int32_t security_short_server_id_for_peer(Lwm2mSecurityObject *security, const NetworkAddress *address,
                                          int priority) {
  if (!security) {
    LWM2M_ERR("context is NULL");
    return -1;
  }
  if (!address) {
    LWM2M_ERR("address is NULL");
    return -1;
  }
  if (priority < 0 || priority > 2) {
    LWM2M_ERR("wrong priority argument");
    return -1;
  }
  SecurityInstance *i = GetSecurityInfo(security, address, static_cast<SecurityPriority>(priority));
  return i ? i->ShortServerID : -1;
}

int security_is_bootstrap_server_address(Lwm2mSecurityObject *security, const NetworkAddress *address) {
  SecurityInstance *i = GetSecurityInfo(security, address, SecurityPriority_Reg);
  if (!i) {
    LWM2M_ERR("No security object matches address: %s", address ? Lwm2mCore_AddressToString(address) : "");
    return 0;
  }
  return i->BootstrapServer && !registered(security, i);
}

void Lwm2mSecurity_DestroyList(Lwm2mSecurityObject *security) {
  if (!security) {
    LWM2M_ERR("Lwm2mSecurity_DestroyList called with invalid context.");
    return;
  }
  Lwm2mList *n = security->Instances.next;
  while (n != &security->Instances) {
    Lwm2mList *next = n->next;
    auto *i = reinterpret_cast<SecurityInstance *>(n);
    int32_t id = i->InstanceID;
    bool bootstrap = i->BootstrapServer;
    if (Lwm2mSecurity_ObjectDeleteHandler(security, LWM2M_OBJ_SECURITY, id) != 0 && !bootstrap)
      LWM2M_ERR("Lwm2mSecurity_ObjectDeleteHandler %d/%d fails", LWM2M_OBJ_SECURITY, static_cast<int>(id));
    n = next;
  }
  if (lwm2m_list_empty(&security->Instances)) lwm2m_list_init(&security->Instances);
}

}  // extern "C"
