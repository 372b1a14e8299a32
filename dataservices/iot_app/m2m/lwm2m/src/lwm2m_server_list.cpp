// Keeps the server records in step with the security and server objects and
// with their connections: rebuilds and deletes records, closes sessions,
// schedules registration retries, finds the address a server is reached
// through and builds the endpoint names.
#include <stdio.h>
#include <string.h>

#include "lwm2m_core.h"
#include "lwm2m_service.h"
#include "zubo_coap.h"

#define LIST_FILE "lwm2mcore.c"
#define NULL_ARG(name) \
  lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_ERROR, "fun [%s] file [%s]  Passed  Argument is NULL\n", name, LIST_FILE)

extern "C" {

static uint32_t session_id(const lwm2m_server_t *s) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s->coapSession));
}

static void retry_timer_cb(uint32_t) { lwm2m_raise_signal(LWM2M_SIG_STEP); }

void lwm2m_retry_timer_start(lwm2m_server_t *server, uint32_t seconds) {
  // Without the client thread's signal nothing would be woken: the step
  // loop still finds the retry due by its own clock.
  if (server == nullptr || lwm2m_services.signal == nullptr) return;
  if (!server->retryTimerDefined) {
    // Not deferrable: the client sleeps until this wakes it for the retry,
    // and an idle board would otherwise hold the retry back until some
    // other interrupt came.
    if (timer_def(&server->retryTimer, &timer_non_defer_group, TIMER_NOTIFY_DATA_CB,
                  reinterpret_cast<void *>(retry_timer_cb), 0) != TIMER_OK)
      return;
    server->retryTimerDefined = 1;
  }
  timer_set(&server->retryTimer, seconds, 0, TIMER_UNIT_SEC);
}

void lwm2m_retry_timer_stop(lwm2m_server_t *server) {
  if (server == nullptr || !server->retryTimerDefined) return;
  timer_clr(&server->retryTimer, TIMER_UNIT_SEC, nullptr);
  timer_undef(&server->retryTimer);
  server->retryTimerDefined = 0;
}

void lwm2m_deregister(lwm2m_context_t *ctx) {
  if (ctx == nullptr) {
    NULL_ARG("lwm2m_deregister");
    return;
  }
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
    if (lwm2m_services.registration_deregister != nullptr) lwm2m_services.registration_deregister(ctx, s);
    if (lwm2m_config.PER_REGSTATUS_FEAT) lwm2m_carrier_update_regstatus(s);
    lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO, "Deregistering for server short ID %d\n ", s->shortID);
  }
}

void lwm2m_close_server_session(lwm2m_server_t *server) {
  if (server == nullptr) {
    NULL_ARG("lwm2m_close_server_session");
    return;
  }
  if (server->coapSession != nullptr) {
    zubo_Coap_Close_Connection(session_id(server));
    zubo_Coap_Destroy_Session(session_id(server));
  }
  server->sessionH = 0;
  server->coapSession = nullptr;
}

void lwm2m_close_servers_context(lwm2m_context_t *ctx) {
  if (ctx == nullptr) {
    NULL_ARG("lwm2m_close_servers_context");
    return;
  }
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next) {
    if (s->sessionH != 0 && s->coapSession != nullptr) {
      zubo_Coap_Close_Connection(session_id(s));
      lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO, "Closing COAP connection to shortID %d\n", s->shortID);
    }
    s->sessionH = 0;
    if (s->coapSession != nullptr) zubo_Coap_Destroy_Session(session_id(s));
    s->coapSession = nullptr;
  }
  prv_deleteObservedList(ctx);
}

uint32_t lwm2m_refresh_server_lists(lwm2m_context_t *ctx) {
  if (ctx == nullptr) {
    NULL_ARG("lwm2m_refresh_server_lists");
    return 0xFFFFFFFFu;
  }
  lwm2m_server_t *list = ctx->bootstrapServerList;
  ctx->bootstrapServerList = nullptr;
  while (list != nullptr) {
    lwm2m_server_t *next = list->next;
    list->next = nullptr;
    if (!list->toDelete) {
      list->version = lwm2m_config.VERSION;
      ctx->bootstrapServerList = reinterpret_cast<lwm2m_server_t *>(lwm2m_list_add(
          reinterpret_cast<lwm2m_list_t *>(ctx->bootstrapServerList), reinterpret_cast<lwm2m_list_t *>(list)));
    } else {
      lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO, "Deleting the boot strap server\n");
      prv_deleteServer(list, ctx);
    }
    list = next;
  }
  list = ctx->serverList;
  ctx->serverList = nullptr;
  while (list != nullptr) {
    lwm2m_server_t *next = list->next;
    list->next = nullptr;
    if (!list->toDelete) {
      ctx->serverList = reinterpret_cast<lwm2m_server_t *>(
          lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(ctx->serverList), reinterpret_cast<lwm2m_list_t *>(list)));
    } else {
      lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO, "Deleting the server with short id -> %d \n", list->shortID);
      prv_deleteServer(list, ctx);
    }
    list = next;
  }
  object_getServers(ctx);
  return 0;
}

void remove_observed_for_server(lwm2m_server_t *server, lwm2m_context_t *ctx) {
  if (server == nullptr || ctx == nullptr) {
    NULL_ARG("remove_observed_for_server");
    return;
  }
  if (lwm2m_services.remove_watchers_of == nullptr) return;
  lwm2m_services.remove_watchers_of(ctx, server->shortID);
  if (lwm2m_config.PER_REGSTATUS_FEAT && lwm2m_services.persist_observations != nullptr)
    lwm2m_services.persist_observations(ctx);
  lwm2m_raise_signal(LWM2M_SIG_LOCATION_PERIODS);
}

void update_acl_for_removed_server(lwm2m_server_t *server, lwm2m_context_t *ctx) {
  if (server == nullptr || ctx == nullptr) {
    NULL_ARG("update_acl_for_removed_server");
    return;
  }
  acc_ctrl_oi_t *inst = ctx->acObjInstList;
  while (inst != nullptr) {
    // Deleting an instance below takes it out of the list.
    acc_ctrl_oi_t *next = inst->next;
    lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO, "update_acl_for_removed_server: Current ACL Object for object %d instance %d",
              inst->objectId, inst->objectInstId);
    if (resinst_remove_u16(&inst->accCtrlValList, server->shortID))
      lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO, "REMOVED ACL resource instance %d", server->shortID);
    uint16_t granting = 0;
    acc_ctrl_ri_t *best = nullptr;
    for (acc_ctrl_ri_t *e = inst->accCtrlValList; e != nullptr; e = e->next) {
      if ((e->value & 0x0F) == 0) continue;
      granting++;
      if (best == nullptr || (e->value & 0x1F) > (best->value & 0x1F)) best = e;
    }
    if (inst->accCtrlOwner == server->shortID) {
      if (granting == 0) {
        lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO, "REMOVED object\t%d instance %d", inst->objectId,
                  inst->objectInstId);
        if (lwm2m_services.delete_object_instance != nullptr) {
          lwm2m_services.delete_object_instance(inst->objectId, inst->objectInstId);
          lwm2m_services.delete_object_instance(2, inst->objInstId);
        }
      } else {
        inst->accCtrlOwner = best->id;
      }
    }
    inst = next;
  }
}

void prv_deleteServer(lwm2m_server_t *server, lwm2m_context_t *ctx) {
  if (server == nullptr || ctx == nullptr) {
    NULL_ARG("prv_deleteServer");
    return;
  }
  lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO, "GOT DELETE for SERVER ID %d", server->shortID);
  lwm2m_close_server_session(server);
  lwm2m_retry_timer_stop(server);
  remove_observed_for_server(server, ctx);
  update_acl_for_removed_server(server, ctx);
  if (lwm2m_psm_feature) lwm2m_psm_remove_node(ctx, server->shortID, nullptr, LWM2M_PSM_NODE_SERVER);
  deleteExtObjInfoList(server->registeredExtObjs);
  deleteExtObjInfoList(server->registeringExtObjs);
  lwm2m_free(server->location);
  lwm2m_free(server);
}

void prv_deleteServerList(lwm2m_context_t *ctx) {
  if (ctx == nullptr) {
    NULL_ARG("prv_deleteServerList");
    return;
  }
  while (ctx->serverList != nullptr) {
    lwm2m_server_t *s = ctx->serverList;
    ctx->serverList = s->next;
    prv_deleteServer(s, ctx);
  }
}

void prv_deleteBootstrapServerList(lwm2m_context_t *ctx) {
  if (ctx == nullptr) {
    NULL_ARG("prv_deleteBootstrapServerList");
    return;
  }
  while (ctx->bootstrapServerList != nullptr) {
    lwm2m_server_t *s = ctx->bootstrapServerList;
    ctx->bootstrapServerList = s->next;
    lwm2m_close_server_session(s);
    lwm2m_retry_timer_stop(s);
    lwm2m_free(s->location);
    lwm2m_free(s);
  }
}

void prv_deleteObservedList(lwm2m_context_t *ctx) {
  if (ctx == nullptr) {
    NULL_ARG("prv_deleteObservedList");
    return;
  }
  observe_free_all(ctx);
}

uint16_t lwm2m_server_count(lwm2m_context_t *ctx) {
  if (ctx == nullptr) return 0;
  return lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(ctx->serverList));
}

lwm2m_server_t *lwm2m_find_server(lwm2m_server_t *list, uint16_t shortID) {
  return reinterpret_cast<lwm2m_server_t *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(list), shortID));
}

lwm2m_server_t *utils_findServer(lwm2m_context_t *ctx, void *session) {
  if (ctx == nullptr) return nullptr;
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next)
    if (utils_isSameSession(s->coapSession, session)) return s;
  return nullptr;
}

lwm2m_server_t *utils_findBootstrapServer(lwm2m_context_t *ctx, void *session) {
  if (ctx == nullptr) return nullptr;
  for (lwm2m_server_t *s = ctx->bootstrapServerList; s != nullptr; s = s->next)
    if (utils_isSameSession(s->coapSession, session)) return s;
  return nullptr;
}

void lwm2m_schedule_registration_retry(lwm2m_server_t *server) {
  if (server == nullptr) {
    NULL_ARG("lwm2m_schedule_registration_retry");
    return;
  }
  uint32_t now = lwm2m_gettime();
  server->registration = now;
  if (server->retryTimeout < lwm2m_config.REG_RETRY_MAXTIMEOUT) {
    server->status = STATE_REG_RETRY_SCHEDULED;
    server->retryStart = now;
    server->retryTimeout = server->retryTimeout == 0 ? lwm2m_config.REG_RETRY_TIMEOUT
                                                     : server->retryTimeout * lwm2m_config.REG_RETRY_EXPONENT;
    lwm2m_retry_timer_start(server, server->retryTimeout);
    lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO,
              "Re-trying \"registration request\" for SSID[%d] with retryTimeout[%d]\n", server->shortID,
              static_cast<int>(server->retryTimeout));
  } else {
    lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO,
              "Max \"registration request\" retries reached for SSID[%d] with retryTimeout[%d]\n", server->shortID,
              static_cast<int>(server->retryTimeout));
    server->status = STATE_REG_FAILED;
    server->retryTimeout = 0;
    server->retryStart = 0;
    server->nextRegCycle = now + lwm2m_config.WAIT_TIME_TO_TRIGGER_NEXT_REG_CYCLE;
  }
  if (lwm2m_config.PER_REGSTATUS_FEAT) lwm2m_carrier_update_regstatus(server);
  if (lwm2m_psm_feature)
    lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO, "PSM result  %d",
              lwm2m_psm_report(lwm2m_client_context, server->shortID, nullptr, LWM2M_PSM_NODE_SERVER,
                               LWM2M_PSM_CHANGED));
}

static char *address_of(uint32_t handle, uint32_t family) {
  // the client's data calls fill the slot (lwm2m_client_conn_install): it reads the call's address
  if (lwm2m_services.server_ip_text == nullptr || handle == 0) return nullptr;
  return lwm2m_services.server_ip_text(handle, family);
}

uint8_t lwm2m_get_server_address(carrier_apn_cfg *apnConfigList, lwm2m_server_t *server, char *addressText) {
  if (apnConfigList == nullptr || server == nullptr || addressText == nullptr) {
    lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_ERROR,
              "Invalid params - server_info[0x%x], server_ip[0x%x], carrier_apn_cfg[0x%x]",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(server)),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(addressText)),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(apnConfigList)));
    return COAP_400_BAD_REQUEST;
  }
  carrier_apn_cfg *cfg = apnConfigList;
  while (cfg != nullptr && cfg->short_server_id != server->shortID) cfg = cfg->next;
  if (cfg == nullptr) {
    lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_ERROR, "Unable to find the information associated with server[%d]\n",
              server->shortID);
    return COAP_400_BAD_REQUEST;
  }
  uint32_t family = cfg->transport;
  char *ip = nullptr;
  uint32_t used = family;
  switch (family) {
    case 11:
      if (lwm2m_services.data_call_mtu == nullptr || lwm2m_services.data_call_mtu(cfg->ipv4Handle) == 0)
        return COAP_400_BAD_REQUEST;
      server->bootstrapOnRegFailure = cfg->bootstrapOnRegFailure;
      server->apnIpFamily = family;
      server->addressFamily = 11;
      return COAP_NO_ERROR;
    case 2:
      ip = address_of(cfg->ipv4Handle, 2);
      if (ip == nullptr)
        lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_ERROR, "Retrieving IPv4 information for SSID[%d] failed", server->shortID);
      break;
    case 3:
      ip = address_of(cfg->ipv6Handle, 3);
      if (ip == nullptr)
        lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_ERROR, "Retrieving IPv6 information for SSID[%d] failed", server->shortID);
      break;
    case 4:
      if (!server->ipv6Failed) {
        ip = address_of(cfg->ipv6Handle, 3);
        used = 3;
        if (ip == nullptr)
          lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_ERROR,
                    "Retrieving IPv6 information for SSID[%d] failed... trying IPv4 (Dual-IP)", server->shortID);
      } else {
        lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO,
                  "Dual-IP scenario IPv6 failed to connect to the server...re-try with IPv4 before giving-up");
      }
      if (ip == nullptr) {
        ip = address_of(cfg->ipv4Handle, 2);
        used = 2;
        if (ip == nullptr)
          lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_ERROR, "Retrieving IPv4 information for SSID[%d] failed (Dual-IP)",
                    server->shortID);
      }
      break;
    default:
      lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_ERROR, "Transport binding for SSID[%d] is not valid", server->shortID);
      return COAP_400_BAD_REQUEST;
  }
  if (ip == nullptr) return COAP_400_BAD_REQUEST;
  if (ip[0] == '\0' || strlen(ip) >= 48) {
    lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_ERROR, "Valid address not found for SSID[%d]\n", server->shortID);
    lwm2m_free(ip);
    return COAP_400_BAD_REQUEST;
  }
  strcpy(addressText, ip);
  lwm2m_free(ip);
  lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_INFO, "Found IP[%s] associated with APN[%s] for SSID[%d]\n", addressText,
            cfg->apnName, server->shortID);
  server->bootstrapOnRegFailure = cfg->bootstrapOnRegFailure;
  server->apnIpFamily = family;
  server->addressFamily = static_cast<uint16_t>(used);
  return COAP_NO_ERROR;
}

char *lwm2m_build_endpoint_name(lwm2m_context_t *ctx, uint8_t form) {
  if (ctx == nullptr) {
    NULL_ARG("lwm2m_build_endpoint_name");
    return nullptr;
  }
  char *imei = lwm2m_services.get_imei != nullptr ? lwm2m_services.get_imei() : nullptr;
  if (imei == nullptr) {
    lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_ERROR, "Fetching IMEI failed, hence quit the application\n");
    return nullptr;
  }
  char *imsi = nullptr;
  if (form == 7 && ctx->msisdn == nullptr) {
    lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_ERROR, "Fetching MSISDN failed, hence quit the application\n");
    lwm2m_free(imei);
    return nullptr;
  }
  if (form == 8 || form == 9) {
    imsi = lwm2m_services.get_imsi != nullptr ? lwm2m_services.get_imsi() : nullptr;
    if (imsi == nullptr) {
      lwm2m_log(LIST_FILE, __LINE__, LWM2M_LOG_ERROR, "Fetching IMSI failed, hence quit the application\n");
      lwm2m_free(imei);
      return nullptr;
    }
  }
  char *name = static_cast<char *>(lwm2m_malloc(46));
  if (name != nullptr) {
    switch (form) {
      case 7: snprintf(name, 46, "urn:imei-msisdn:%s-%s", imei, ctx->msisdn); break;
      case 8: snprintf(name, 46, "urn:imei-imsi:%s-%s", imei, imsi); break;
      case 9: snprintf(name, 46, "%s;%s", imei, imsi); break;
      default: snprintf(name, 46, "urn:imei:%s", imei); break;
    }
  }
  lwm2m_free(imei);
  lwm2m_free(imsi);
  return name;
}

}  // extern "C"
