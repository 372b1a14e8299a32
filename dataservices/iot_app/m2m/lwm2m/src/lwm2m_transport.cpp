// Transport and APN selection: per short server id, the APN, its
// credentials and PDN type, and the transport (CoAP over UDP or non-IP
// data), from the factory APN list, the server records and the APN
// connection profiles of object 11. Runs on the client thread, which owns
// apnConfigList.
#include <string.h>

#include "lwm2m_service.h"

#define TR_FILE "lwm2m_transport.c"
#define TR_INFO(...) lwm2m_log(TR_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define TR_ERROR(...) lwm2m_log(TR_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)

namespace {

constexpr uint8_t kServiceTypeNonIpCapable = 7;
constexpr uint8_t kApnClassFactory = 2;
constexpr uint8_t kApnClassProfile = 3;

struct row2 {
  uint8_t a, b, mode;
};
struct row3 {
  uint8_t bindings, mode, pdn, result;
};
constexpr row2 kTable1[] = {{9, 0, 1}, {9, 1, 1}, {9, 8, 8}, {8, 0, 8}, {8, 8, 8},
                            {8, 1, 1}, {1, 0, 1}, {1, 1, 1}, {1, 8, 1}};
constexpr row2 kTable2[] = {{1, 9, 1}, {1, 8, 1}, {1, 1, 1}, {8, 9, 8}, {8, 8, 8}};
constexpr row3 kTable3[] = {{9, 1, 1, 1}, {9, 1, 8, 8}, {9, 8, 1, 1}, {9, 8, 8, 8}, {8, 8, 1, 1},
                            {8, 8, 8, 8}, {8, 1, 1, 1}, {8, 1, 8, 8}, {1, 1, 1, 1}, {1, 1, 8, 1}};

uint8_t lookup2(const row2 *table, size_t n, uint8_t a, uint8_t b) {
  for (size_t i = 0; i < n; i++)
    if (table[i].a == a && table[i].b == b) return table[i].mode;
  return 0;
}

uint8_t service_type() {
  return lwm2m_neighbours.current_service_type != nullptr ? lwm2m_neighbours.current_service_type() : 0;
}

bool is_v10(const lwm2m_server_t *s) { return s->version == 1.0f; }

carrier_apn_cfg *find_entry(carrier_apn_cfg *list, uint16_t shortID) {
  for (carrier_apn_cfg *c = list; c != nullptr; c = c->next)
    if (c->short_server_id == shortID) return c;
  return nullptr;
}

bool copy_schedule(carrier_apn_cfg *to, const uint32_t *from, uint32_t count) {
  lwm2m_free(to->reconnectSchedule);
  to->reconnectSchedule = nullptr;
  to->reconnectCount = 0;
  if (count == 0 || from == nullptr) return true;
  to->reconnectSchedule = static_cast<uint32_t *>(lwm2m_malloc(count * sizeof(uint32_t)));
  if (to->reconnectSchedule == nullptr) return false;
  memcpy(to->reconnectSchedule, from, count * sizeof(uint32_t));
  to->reconnectCount = count;
  return true;
}

// The PDN code of an entry's support flags, with its PDN type byte.
uint8_t pdn_from_flags(carrier_apn_cfg *e) {
  if (e->ipSupported && e->nonIpSupported) {
    e->pdnType = LWM2M_PDN_TYPE_BOTH;
    return LWM2M_PDN_BOTH;
  }
  if (e->nonIpSupported) {
    e->pdnType = LWM2M_FAMILY_NON_IP;
    return LWM2M_PDN_NON_IP;
  }
  e->pdnType = e->ipFamily;
  return LWM2M_PDN_IP;
}

void trigger_of(uint16_t shortID, uint8_t *trigger, uint8_t *param, int clear) {
  *trigger = *param = 0;
  if (lwm2m_neighbours.server_reg_trigger != nullptr) lwm2m_neighbours.server_reg_trigger(shortID, trigger, param, clear);
}

void choose_transport(carrier_apn_cfg *e, const lwm2m_server_t *s, uint8_t pdnCode) {
  if (service_type() != kServiceTypeNonIpCapable) {
    e->transport = e->ipFamily;
    return;
  }
  uint8_t trigger = 0, param = 0;
  trigger_of(s->shortID, &trigger, &param, 1);
  uint8_t bindings = s->binding & (LWM2M_BINDING_U | LWM2M_BINDING_N);
  if (bindings == 0) bindings = LWM2M_BINDING_U;
  uint8_t mode = lwm2m_select_transport(bindings, s->preferredTransport & 9u, pdnCode, trigger, param);
  e->transport = mode == LWM2M_TRANSPORT_UDP ? e->ipFamily : LWM2M_FAMILY_NON_IP;
  TR_INFO("Transport binding (0x%x) is selected for SSID[%d]", static_cast<unsigned>(e->transport), s->shortID);
}

// A server entry without or ignoring an APN link: the factory entry's APN.
bool from_factory(carrier_apn_cfg *e, const carrier_apn_cfg *f, const lwm2m_server_t *s) {
  memcpy(e->apnName, f->apnName, sizeof e->apnName);
  e->apnClass = f->apnClass;
  e->ipSupported = f->ipSupported;
  e->ipFamily = f->ipFamily;
  e->transport = f->ipFamily;
  e->apnLink = 0xFFFFFFFFu;
  if (!copy_schedule(e, f->reconnectSchedule, f->reconnectCount)) return false;
  if (!is_v10(s)) {
    e->nonIpSupported = f->nonIpSupported;
    choose_transport(e, s, pdn_from_flags(e));
  }
  return true;
}

// A server entry whose APN comes from its object 11 profile.
bool from_profile(carrier_apn_cfg *e, const carrier_apn_cfg *f, const lwm2m_server_t *s) {
  e->apnClass = f->apnClass;
  e->ipSupported = f->ipSupported;
  e->nonIpSupported = f->nonIpSupported;
  e->ipFamily = f->ipFamily;
  pdn_from_flags(e);
  memcpy(e->apnName, f->apnName, sizeof e->apnName);
  e->apnLink = s->apnLink;
  apn_profile_info info{};
  info.pdnType = 0xFF;
  int got = apn_get_profile_info(s->apnLink, &info);
  bool ok = true;
  if (got == 0 && info.scheduleCount > 0)
    ok = copy_schedule(e, info.schedule, info.scheduleCount);
  else if (f->reconnectCount > 0)
    ok = copy_schedule(e, f->reconnectSchedule, f->reconnectCount);
  else
    ok = copy_schedule(e, lwm2m_service_cfg.reconnectSchedule, lwm2m_service_cfg.reconnectCount);
  bool profileName = got == 0 && (info.present & APN_MASK_APN);
  if (profileName) {
    e->apnNameFromProfile = 1;
    if (strcmp(e->apnName, info.apn) != 0) e->apnClass = kApnClassProfile;
    memcpy(e->apnName, info.apn, sizeof e->apnName);
  }
  if (got == 0 && (info.present & APN_MASK_AUTH)) e->authType = info.authType, e->authTypeSet = 1;
  if (got == 0 && (info.present & APN_MASK_USER)) memcpy(e->username, info.userName, sizeof e->username), e->usernameSet = 1;
  if (got == 0 && (info.present & APN_MASK_SECRET)) memcpy(e->secret, info.secret, sizeof e->secret), e->secretSet = 1;
  uint8_t pdnCode;
  if (got != 0 || (info.present & APN_MASK_PDN) == 0) {
    e->nonIpSupported = 1;
    if (!profileName) {
      e->ipSupported = 1;
      e->ipFamily = 2;
    }
    pdnCode = e->ipSupported ? LWM2M_PDN_BOTH : LWM2M_PDN_NON_IP;
    e->pdnType = e->ipSupported ? LWM2M_PDN_TYPE_BOTH : LWM2M_FAMILY_NON_IP;
  } else {
    e->pdnTypeSet = 1;
    e->pdnType = info.pdnType;
    if (info.pdnType == LWM2M_FAMILY_NON_IP) {
      e->nonIpSupported = 1, e->ipSupported = 0;
      pdnCode = LWM2M_PDN_NON_IP;
    } else {
      e->ipFamily = info.pdnType;
      e->ipSupported = 1, e->nonIpSupported = 0;
      pdnCode = LWM2M_PDN_IP;
    }
  }
  apn_profile_info_free(&info);
  if (!ok) return false;
  choose_transport(e, s, pdnCode);
  return true;
}

carrier_apn_cfg *copy_entry(const carrier_apn_cfg *from) {
  auto *c = static_cast<carrier_apn_cfg *>(lwm2m_malloc(sizeof(carrier_apn_cfg)));
  if (c == nullptr) return nullptr;
  *c = *from;
  c->next = nullptr;
  c->reconnectSchedule = nullptr;
  c->reconnectCount = 0;
  if (!copy_schedule(c, from->reconnectSchedule, from->reconnectCount)) {
    lwm2m_free(c);
    return nullptr;
  }
  return c;
}

carrier_apn_cfg *build_bootstrap(lwm2m_context_t *ctx) {
  carrier_apn_cfg *temp = nullptr;
  const carrier_apn_cfg *src = nullptr;
  for (carrier_apn_cfg *c = ctx->factoryApnConfigList; c != nullptr && src == nullptr; c = c->next)
    if (c->isBootstrap) src = c;
  if (ctx->factoryApnConfigList == nullptr) {
    uint16_t ssid = ctx->bootstrapServerList != nullptr ? ctx->bootstrapServerList->shortID : 0;
    src = temp = lwm2m_new_apn_entry(ssid, 1);
  }
  if (src == nullptr) return nullptr;
  carrier_apn_cfg *e = copy_entry(src);
  lwm2m_free_apn_entry(temp);
  if (e == nullptr) return nullptr;
  uint8_t st = service_type();
  if (st == kServiceTypeNonIpCapable) {
    if (e->nonIpSupported) e->transport = LWM2M_FAMILY_NON_IP;
    if (e->ipSupported) e->transport = e->ipFamily;
  } else {
    e->transport = e->ipFamily;
  }
  TR_INFO("Selected transport mode for bootstrapping[0x%x] with current service type[0x%x]",
          static_cast<unsigned>(e->transport), st);
  lwm2m_free_apn_list(ctx->apnConfigList);
  ctx->apnConfigList = e;
  return e;
}

void insert_sorted(carrier_apn_cfg **list, carrier_apn_cfg *e) {
  while (*list != nullptr && (*list)->short_server_id < e->short_server_id) list = &(*list)->next;
  e->next = *list;
  *list = e;
}

}  // namespace

extern "C" {

carrier_apn_cfg *lwm2m_new_apn_entry(uint16_t shortID, uint8_t isBootstrap) {
  auto *e = static_cast<carrier_apn_cfg *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg)));
  if (e == nullptr) return nullptr;
  e->short_server_id = shortID;
  e->apnLink = 0xFFFFFFFFu;
  e->apnClass = kApnClassFactory;
  memcpy(e->apnName, lwm2m_service_cfg.apnName, sizeof e->apnName);
  e->ipFamily = lwm2m_service_cfg.ipFamily;
  e->ipSupported = lwm2m_service_cfg.ipSupported;
  e->nonIpSupported = lwm2m_service_cfg.nonIpSupported;
  e->isBootstrap = isBootstrap;
  e->isServer = !isBootstrap;
  if (!copy_schedule(e, lwm2m_service_cfg.reconnectSchedule, lwm2m_service_cfg.reconnectCount)) {
    lwm2m_free(e);
    return nullptr;
  }
  return e;
}

void lwm2m_free_apn_entry(carrier_apn_cfg *entry) {
  if (entry == nullptr) return;
  lwm2m_free(entry->reconnectSchedule);
  lwm2m_free(entry);
}

void lwm2m_free_apn_list(carrier_apn_cfg *list) {
  while (list != nullptr) {
    carrier_apn_cfg *next = list->next;
    lwm2m_free_apn_entry(list);
    list = next;
  }
}

uint8_t lwm2m_select_transport(uint8_t bindings, uint8_t preferredTransport, uint8_t pdnType, uint8_t regTrigger,
                               uint8_t regParam) {
  TR_INFO("Transport selection algo - Bindings (0x%x), Pref transport (0x%x), PDN type (0x%x), Reg trigger (0x%x), "
          "Reg param (0x%x)\n",
          bindings, preferredTransport, pdnType, regTrigger, regParam);
  if (service_type() != kServiceTypeNonIpCapable) {
    TR_INFO("Service type detected is M-1, so the selected transport mode is UDP");
    return LWM2M_TRANSPORT_UDP;
  }
  uint8_t mode = 0;
  if (regTrigger != 0 && regParam != 0) {
    mode = lookup2(kTable2, sizeof kTable2 / sizeof kTable2[0], regParam, bindings);
    if (mode != 0) TR_INFO("Transport mode selected from lookup table - 2[0x%x]", mode);
  }
  if (mode == 0) {
    mode = lookup2(kTable1, sizeof kTable1 / sizeof kTable1[0], bindings, preferredTransport);
    TR_INFO("Transport mode selected from lookup table - 1[0x%x]", mode);
  }
  if (pdnType == LWM2M_PDN_BOTH) {
    TR_INFO("PDN type supports both IP and NON_IP (no need any further look-up). Return the selected transport "
            "mode[0x%x]",
            mode);
    return mode;
  }
  for (const row3 &r : kTable3)
    if (r.bindings == bindings && r.mode == mode && r.pdn == pdnType) {
      TR_INFO("Transport mode selected from lookup table - 3[0x%x]", r.result);
      return r.result;
    }
  return mode;
}

carrier_apn_cfg *lwm2m_build_apn_config(lwm2m_context_t *ctx, const uint16_t *shortID) {
  if (ctx == nullptr) {
    TR_ERROR("Invalid input parameters - lwm2mH[0x%x]", 0u);
    return nullptr;
  }
  if (ctx->state == STATE_BOOTSTRAP_REQUIRED || ctx->state == STATE_BOOTSTRAPPING) return build_bootstrap(ctx);
  uint32_t keep4 = 0, keep6 = 0;
  if (shortID == nullptr && ctx->bootstrapReuseShortID != 0) {
    for (carrier_apn_cfg *c = ctx->apnConfigList; c != nullptr; c = c->next)
      if (c->isBootstrap) keep4 = c->ipv4Handle, keep6 = c->ipv6Handle;
  }
  if (lwm2m_find_object(ctx, 1) == nullptr) {
    TR_ERROR("Server instance list not found resulting in failure to bring-up data calls");
    return nullptr;
  }
  carrier_apn_cfg *built = nullptr;
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
    if (shortID != nullptr && s->shortID != *shortID) continue;
    carrier_apn_cfg *e = static_cast<carrier_apn_cfg *>(lwm2m_calloc(1, sizeof(carrier_apn_cfg)));
    carrier_apn_cfg *temp = nullptr;
    const carrier_apn_cfg *f = find_entry(ctx->factoryApnConfigList, s->shortID);
    if (f == nullptr) f = temp = lwm2m_new_apn_entry(s->shortID, 0);
    bool ok = e != nullptr && f != nullptr;
    if (ok) {
      e->short_server_id = s->shortID;
      e->isServer = 1;
      e->serviceType = service_type();
      e->bootstrapOnRegFailure = f->bootstrapOnRegFailure;
      if (s->shortID == ctx->bootstrapReuseShortID && ctx->bootstrapReuseShortID != 0) {
        e->ipv4Handle = keep4, e->ipv6Handle = keep6;
        ctx->bootstrapReuseShortID = 0;
      }
      ok = (s->apnLink == 0xFFFFFFFFu || is_v10(s)) ? from_factory(e, f, s) : from_profile(e, f, s);
    }
    lwm2m_free_apn_entry(temp);
    if (!ok) {
      lwm2m_free_apn_entry(e);
      lwm2m_free_apn_list(built);
      return nullptr;
    }
    bool duplicate = false;
    if (e->transport == LWM2M_FAMILY_NON_IP)
      for (carrier_apn_cfg *c = built; c != nullptr; c = c->next)
        if (strcmp(c->apnName, e->apnName) == 0) duplicate = true;
    if (duplicate) {
      TR_ERROR("LWM2M_ERROR : Invalid configuration - duplicates for Non-IP APN found (skipping)\n");
      lwm2m_free_apn_entry(e);
      continue;
    }
    if (e->reconnectCount == 0 || e->ipFamily == 0 || e->transport == 0) {
      TR_ERROR("LWM2M_ERROR : Invalid configuration - Mandatory config items missing (skipping)\n");
      lwm2m_free_apn_entry(e);
      continue;
    }
    insert_sorted(&built, e);
  }
  if (shortID == nullptr) {
    lwm2m_free_apn_list(ctx->apnConfigList);
    ctx->apnConfigList = built;
    return built;
  }
  if (built == nullptr) return nullptr;
  for (carrier_apn_cfg **pp = &ctx->apnConfigList; *pp != nullptr; pp = &(*pp)->next)
    if ((*pp)->short_server_id == *shortID) {
      carrier_apn_cfg *old = *pp;
      *pp = old->next;
      memcpy(built->connState, old->connState, sizeof built->connState);
      lwm2m_free_apn_entry(old);
      break;
    }
  insert_sorted(&ctx->apnConfigList, built);
  return built;
}

int lwm2m_bs_apn_matches(const carrier_apn_cfg *f, const carrier_apn_cfg *bs, int compareNames) {
  if (f == nullptr || bs == nullptr) return 0;
  if (compareNames && strcmp(f->apnName, bs->apnName) != 0) {
    TR_INFO("Factory provisioned APN [%s] for SSID [%d] differs from bootstrap APN name [%s]\n", f->apnName,
            f->short_server_id, bs->apnName);
    return 0;
  }
  if (f->nonIpSupported != bs->nonIpSupported || f->ipSupported != bs->ipSupported) {
    TR_INFO("Bootstrap APN [%s] PDN types doesn't match the factory config for SSID [%d] ", bs->apnName,
            f->short_server_id);
    return 0;
  }
  if (f->ipFamily != bs->ipFamily) {
    TR_INFO("Bootstrap APN [%s] IP family doesn't match the factory config for SSID [%d]", bs->apnName,
            f->short_server_id);
    return 0;
  }
  return 1;
}

int lwm2m_match_bootstrap_apn(lwm2m_context_t *ctx, const carrier_apn_cfg *bs) {
  if (ctx != nullptr) ctx->bootstrapReuseShortID = 0;
  if (ctx == nullptr || bs == nullptr) {
    TR_ERROR("Invalid input params - lwm2mH [0x%x], bs_apn_cfg [0x%x]\n", ctx != nullptr, bs != nullptr);
    return 0;
  }
  if (lwm2m_find_object(ctx, 1) == nullptr) {
    TR_ERROR("Server instance list not found resulting in failure to bring-up data calls");
    return 0;
  }
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
    carrier_apn_cfg *temp = nullptr;
    const carrier_apn_cfg *f = find_entry(ctx->factoryApnConfigList, s->shortID);
    if (f == nullptr) f = temp = lwm2m_new_apn_entry(s->shortID, 0);
    if (f == nullptr) return 0;
    bool match = false;
    if (s->apnLink == 0xFFFFFFFFu || is_v10(s)) {
      match = lwm2m_bs_apn_matches(f, bs, 1) == 1;
      if (match)
        TR_INFO("Factory provisioned APN [%s] for SSID [%d] matches bootstrap APN name [%s]\n", f->apnName, s->shortID,
                bs->apnName);
    } else {
      apn_profile_info info{};
      info.pdnType = 0xFF;
      int got = apn_get_profile_info(s->apnLink, &info);
      bool credentials = got == 0 && (((info.present & APN_MASK_AUTH) && info.authType != 0) ||
                                      (info.present & (APN_MASK_USER | APN_MASK_SECRET)));
      if (credentials) {
        TR_INFO("Skipping object-11 APN [%s] for SSID [%d] - Credentials are configured", info.apn, s->shortID);
      } else if (got == 0 && (info.present & APN_MASK_APN) && strcmp(info.apn, bs->apnName) != 0) {
        TR_INFO("Object-11 APN [%s] for SSID [%d] differs from bootstrap APN name [%s]\n", info.apn, s->shortID,
                bs->apnName);
      } else if (got == 0 && (info.present & APN_MASK_PDN)) {
        if (bs->ipSupported && bs->nonIpSupported)
          TR_INFO("Bootstrap APN [%s] supports IP & NON_IP which is not possible using Object-11 for SSID [%d]",
                  bs->apnName, s->shortID);
        else if (info.pdnType == LWM2M_FAMILY_NON_IP && !bs->nonIpSupported)
          TR_INFO("Bootstrap APN [%s] doesn't support NON_IP which is supported by Object-11 for SSID [%d]",
                  bs->apnName, s->shortID);
        else if (info.pdnType != LWM2M_FAMILY_NON_IP && info.pdnType != bs->ipFamily)
          TR_INFO("Bootstrap APN [%s] IP family doesn't match the one in Object-11 for SSID [%d]", bs->apnName,
                  s->shortID);
        else
          match = true;
      } else {
        match = lwm2m_bs_apn_matches(f, bs, 0) == 1;
      }
      if (match)
        TR_INFO("Object-11 APN [%s] for SSID [%d] matches bootstrap APN name [%s]\n", info.apn, s->shortID,
                bs->apnName);
      apn_profile_info_free(&info);
    }
    lwm2m_free_apn_entry(temp);
    if (match) {
      ctx->bootstrapReuseShortID = s->shortID;
      return 1;
    }
  }
  return 0;
}

int lwm2m_apn_profile_changed(uint16_t shortID) {
  lwm2m_context_t *ctx = lwm2m_client_context;
  TR_INFO("Detecting any profile changes associated with SSID[%d]", shortID);
  if (ctx == nullptr) return 0;
  if (lwm2m_find_server(ctx->bootstrapServerList, shortID) != nullptr) {
    TR_INFO("Bootstrap server doesn't have any APN profile associated - no profile change");
    return 0;
  }
  lwm2m_server_t *s = lwm2m_find_server(ctx->serverList, shortID);
  if (s == nullptr) {
    TR_INFO("Server that existed before with SSID[%d] is no longer present - profile changed", shortID);
    return 1;
  }
  if (is_v10(s)) {
    TR_INFO("LwM2Mv1.0 client doesn't have any APN profile associated - no profile change");
    return 0;
  }
  lwm2m_object_t *serverObject = lwm2m_find_object(ctx, 1);
  if (serverObject == nullptr) {
    TR_INFO("Server instance list that existed before is no longer present - profile changed");
    return 1;
  }
  if (prv_findServerInstance(serverObject, shortID) == nullptr) {
    TR_INFO("Server instance that existed before is no longer present - profile changed");
    return 1;
  }
  carrier_apn_cfg *e = find_entry(ctx->apnConfigList, shortID);
  if (e == nullptr) {
    TR_INFO("APN information that existed in the APN config is no longer present - profile changed");
    return 1;
  }
  if (e->apnLink != s->apnLink) {
    TR_INFO("APN links (0x%x) -> (0x%x) differ - profile changed", static_cast<unsigned>(e->apnLink),
            static_cast<unsigned>(s->apnLink));
    return 1;
  }
  uint8_t st = service_type();
  if (static_cast<uint8_t>(e->serviceType) != st) {
    TR_INFO("Service types (0x%x) -> (0x%x) differ - profile changed", e->serviceType, st);
    return 1;
  }
  apn_profile_info info{};
  info.pdnType = 0xFF;
  int got = s->apnLink != 0xFFFFFFFFu ? apn_get_profile_info(s->apnLink, &info) : -7;
  uint8_t present = got == 0 ? info.present : 0;
  int changed = -1;
  if ((present & APN_MASK_APN) && strcmp(info.apn, e->apnName) != 0) {
    if (e->apnNameFromProfile)
      TR_INFO("APN names (%s) -> (%s) differ - profile changed", e->apnName, info.apn);
    else
      TR_INFO("APN name (%s) in Object-11 differs from factory config (%s) - profile changed", info.apn, e->apnName);
    changed = 1;
  } else if ((present & APN_MASK_AUTH) && !e->authTypeSet) {
    TR_INFO("Auth type (0x%x) is configured in Object-11 - profile changed", info.authType);
    changed = 1;
  } else if ((present & APN_MASK_AUTH) && e->authType != info.authType) {
    TR_INFO("Auth types (0x%x) -> (0x%x) differ - profile changed", e->authType, info.authType);
    changed = 1;
  } else if ((present & APN_MASK_USER) && !e->usernameSet) {
    TR_INFO("Username (%s) is configured in Object-11 - profile changed", info.userName);
    changed = 1;
  } else if ((present & APN_MASK_USER) && strcmp(e->username, info.userName) != 0) {
    TR_INFO("Usernames (%s) -> (%s) differ - profile changed", e->username, info.userName);
    changed = 1;
  } else if ((present & APN_MASK_SECRET) && (!e->secretSet || strcmp(e->secret, info.secret) != 0)) {
    // Neither secret is ever written to the log.
    TR_INFO("Secret configured in Object-11 changed - profile changed");
    changed = 1;
  } else if ((present & APN_MASK_PDN) && !e->pdnTypeSet && info.pdnType != e->pdnType) {
    TR_INFO("PDN type (0x%x) in Object-11 differs from factory config (0x%x) - profile changed", info.pdnType,
            e->pdnType);
    changed = 1;
  }
  auto code_of = [](uint8_t pdnType) -> uint8_t {
    return pdnType == LWM2M_PDN_TYPE_BOTH ? LWM2M_PDN_BOTH : pdnType == LWM2M_FAMILY_NON_IP ? LWM2M_PDN_NON_IP : LWM2M_PDN_IP;
  };
  uint8_t pdnCode = code_of(e->pdnType);
  if (changed < 0 && (present & APN_MASK_PDN) && e->pdnTypeSet && e->apnLink != 0xFFFFFFFFu) {
    uint8_t theirs = info.pdnType == LWM2M_FAMILY_NON_IP ? LWM2M_PDN_NON_IP : LWM2M_PDN_IP;
    if (theirs != code_of(e->pdnType)) {
      TR_INFO("PDN types (%d) -> (%d) differ - profile changed", code_of(e->pdnType), theirs);
      changed = 1;
    }
    pdnCode = theirs;
  } else if (changed < 0 && (present & APN_MASK_PDN) && e->apnLink != 0xFFFFFFFFu) {
    pdnCode = info.pdnType == LWM2M_FAMILY_NON_IP ? LWM2M_PDN_NON_IP : LWM2M_PDN_IP;
  }
  apn_profile_info_free(&info);
  if (changed > 0) return 1;
  uint8_t trigger = 0, param = 0;
  trigger_of(shortID, &trigger, &param, 0);
  uint8_t bindings = s->binding & (LWM2M_BINDING_U | LWM2M_BINDING_N);
  if (bindings == 0) bindings = LWM2M_BINDING_U;
  TR_INFO("Bindings (0x%x), Pref transport (0x%x), PDN type (0x%x), Reg param (0x%x)", bindings,
          s->preferredTransport & 9u, pdnCode, param);
  uint8_t now = lwm2m_select_transport(bindings, s->preferredTransport & 9u, pdnCode, trigger, param);
  uint8_t before = e->transport == LWM2M_FAMILY_NON_IP ? LWM2M_TRANSPORT_NON_IP : LWM2M_TRANSPORT_UDP;
  if (now != before) {
    TR_INFO("Transport binding (0x%x) -> (0x%x) - profile changed", before, now);
    return 1;
  }
  TR_INFO("No change in transport bindings (0x%x) -> (0x%x)", before, now);
  return 0;
}

}  // extern "C"
