// The fate of a notification: its acknowledgement, reset or time-out as
// the CoAP side reports it, told to the applications, and the forced
// re-notification of one that went unanswered.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lwm2m_client_core.h"
#include "lwm2m_core_objects.h"
#include "lwm2m_core_request_util.h"
#include "lwm2m_serdes.h"
#include "lwm2m_storage.h"
#include "lwm2m_util_skerry.h"
#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_obj_if_monitor.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_state_machine.h"
#include "ostra_lwm2m_utils_debug.h"

// Turns the CoAP side's report on a sent notification into a message for the applications and, for
// type 0, into an attempt to reach the server again. Lwm2mCore_NotificationAck finds the URI, from
// the record or by message id among the observers, and HandleNotificationAck reads the ids back
// out of that text. The observers' store carries the state between reports: the last message id
// and the forced flag. A reset drops the observation last, since the handling before it still
// looks the observation up.
#define LWM2M_SRC "CORE"

using namespace lwm2m_rq;

extern "C" {

// ---- the fate of a notification ----
int Lwm2mCore_ForceHSResume(const char *uri) {
  // A null URI gives -2 and one that does not resolve gives -1; otherwise the result is that of
  // the resume, where callers take 0 as success.
  if (!uri) {
    LWM2M_ERR("Lwm2mCore_ForceHSResume failed. BAD ARGS");
    return -2;
  }
  net_address *a = NetworkAddress_Resolve(uri, (int)strlen(uri));
  if (!a) {
    LWM2M_ERR("Lwm2mCore_ForceHSResume failed. BAD ADDRESS");
    return -1;
  }
  int32_t r = NetworkAddress_ForceHSResume(a);
  // The resolved address belongs to this function and is freed whether or not the resume worked.
  NetworkAddress_Free(&a);
  return r;
}

void HandleNotificationAck(Lwm2mCore *core, const PeerAddress *peer, const char *responsePath, int type) {
  if (!core || !peer || !responsePath) {
    LWM2M_ERR("Invalid parameter(s): ctxt %p, address %p, responsePath %p", (void *)core, (const void *)peer,
              (const void *)responsePath);
    return;
  }
  // Without a static client the agent becomes 7, which fails the test for 6 and above further
  // down, so nothing is sent to the applications.
  const uint8_t agent = core->StaticClient ? getTaskIdentifier(0) : 7;
  const int32_t found = short_server_id(core, peer);
  const uint16_t shsid = found < 0 ? 0xFFFF : (uint16_t)found;
  LWM2M_LOG("Notify response %s ack type %d", responsePath, type);
  char scheme[16] = "", host[64] = "", ids[64] = "";
  int port = 0;
  // 0xFFFF means an absent id. The monitor key keeps it as it is, while the observers' store takes
  // -1 instead.
  uint16_t id[3] = {0xFFFF, 0xFFFF, 0xFFFF};
  // An IPv6 host is written in brackets and holds colons of its own: the
  // port follows the closing bracket.
  const char *sep = strstr(responsePath, "://");
  const bool v6 = sep && sep[3] == '[';
  const char *form = v6 ? "%15[^:]://%63[^]]]:%d/%63s" : "%15[^:]://%63[^:]:%d/%63s";
  const int parsed = sscanf(responsePath, form, scheme, host, &port, ids);
  if (v6 && parsed == 4) {
    const size_t n = strlen(host);
    if (n + 1 < sizeof host) host[n] = ']', host[n + 1] = 0;
  }
  // One id is enough: "3/0" leaves the resource at 0xFFFF. A failed parse does not return, so the
  // applications still hear of the report, with absent ids.
  if (parsed != 4 || sscanf(ids, "%5hu/%5hu/%5hu", &id[0], &id[1], &id[2]) < 1) {
    LWM2M_ERR("HandleNotificationAck failed parsing URI details from %s", responsePath);
    id[0] = id[1] = id[2] = 0xFFFF;
  }
  const int32_t o = id[0] == 0xFFFF ? -1 : id[0], i = id[1] == 0xFFFF ? -1 : id[1],
                r = id[2] == 0xFFFF ? -1 : id[2];
  uint8_t forced = 0;
  if (Lwm2m_GetForceObserverState(&core->Observers, shsid, o, i, r, &forced) != 0) {
    LWM2M_DBG("Lwm2m_GetForceObserverState failed. Use false as default value");
    forced = 0;
  }
  if (agent >= 6) {
    LWM2M_ERR("Error sending NTF URC. INVALID TASK");
  } else {
    lwm2m_monitor_key key = {id[0], id[1], id[2], 0};
    int32_t sent = lwm2m_nfyack_check(agent, &key, shsid, (uint8_t)type);
    if (sent != 0 && sent != -3) LWM2M_ERR("Error sending NTF URC");
  }
  // A lookup that fails counts as an existing observation; only a definite no ends the handling.
  uint8_t exists = 1;
  if (Lwm2m_CheckIfObserveExist(&core->Observers, shsid, o, i, r, &exists) != 0) exists = 1;
  if (!exists) return;
  // A set flag is cleared and ends the handling here, before the resume, so this report does not
  // force another notification.
  if (forced) {
    if (Lwm2m_ResetForceObserverState(&core->Observers, shsid, o, i, r) != 0)
      LWM2M_ERR("Lwm2m_ResetForceObserverState failed.");
    LWM2M_ERR("Notify for /%d/%d/%d SHSID %d failed. ERR %d ", (int)o, (int)i, (int)r, (int)shsid, type);
    return;
  }
  if (type != 0) return;
  LWM2M_LOG("Notify for /%d/%d/%d for SHSID %d not sent. Try to restore connection with the server.", (int)o, (int)i,
            (int)r, (int)shsid);
  if (o < 0) {
    LWM2M_ERR("Lwm2m_ForceObserverChanged failed. INVALID ARGS");
    return;
  }
  // The session is the server's, so the address alone is resumed.
  char uri[128];
  snprintf(uri, sizeof uri, "%s://%s:%d", scheme, host, port);
  if (Lwm2mCore_ForceHSResume(uri) != 0) LWM2M_ERR("Lwm2mCore_ForceHSResume for SHSID %d failed.", (int)shsid);
  // The observation is marked even when the resume failed.
  int e = Lwm2m_ForceObserverChanged(&core->Observers, shsid, o, i, r);
  if (e != 0) LWM2M_ERR("Lwm2m_ForceObserverChanged for /%d/%d/%d failed. ERR %d ", (int)o, (int)i, (int)r, e);
}

void Lwm2mCore_NotificationAck(void *context, const PeerAddress *peer, uint16_t mid, CoapNotifyRecord *record,
                               int type) {
  Lwm2mCore *core = static_cast<Lwm2mCore *>(context);
  char uri[128] = "";
  if (record) {
    snprintf(uri, sizeof uri, "%s", record->uri);
  } else if (core && peer) {
    LWM2M_LIST_FOR(Lwm2mObserver, ob, &core->Observers.observers) {
      // Message ids are chosen per peer, so the id alone could match another server's observation.
      if (ob->last_mid != mid || !Lwm2mCore_SamePeer(&ob->peer, peer)) continue;
      char base[96];
      peer_uri(peer, base, sizeof base);
      // An observation of /3/0 is written "/3/0/-1"; read back as an unsigned short, -1 becomes
      // 65535, the value for an absent id.
      snprintf(uri, sizeof uri, "%s/%d/%d/%d", base, (int)ob->object, (int)ob->instance, (int)ob->resource);
      break;
    }
  }
  HandleNotificationAck(core, peer, core && peer ? uri : nullptr, type);
  // A reset ends the observation (RFC 7641).
  if (core && peer && type == 2) Lwm2mCore_ResetObserveByMID(core, peer, mid);
}

// The id stored here is what a later acknowledgement or reset is matched against.
int Lwm2mCore_SetObserveMID(Lwm2mCore *core, const PeerAddress *peer, int32_t o, int32_t i, int32_t r, uint32_t mid) {
  return core ? Lwm2m_SetObserveMid(&core->Observers, peer, o, i, r, mid) : -1;
}

int32_t Lwm2mCore_ResetObserveByMID(Lwm2mCore *core, const PeerAddress *peer, uint32_t mid) {
  return core ? Lwm2m_ResetObserveByMid(&core->Observers, peer, mid) : -1;
}

}  // extern "C"
