// The client core's deletes: the DELETE request and the deletion rules
// that it, a replace and the client's own clean-up go through.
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

#define LWM2M_SRC "CORE"

using namespace lwm2m_rq;

namespace {

// A whole object's delete leaves no access rights behind for the instances
// it took; the object's own entry (instance 65535, the right to create)
// stays.
void drop_rights_of_deleted(Lwm2mCore *core, int32_t o) {
  if (!core->BuiltIn || o == LWM2M_OBJ_ACL) return;
  Lwm2mAclObject *acl = &core->BuiltIn->Acl;
  for (Lwm2mList *n = acl->Instances.next, *next = n->next; n != &acl->Instances; n = next, next = n->next) {
    const AclInstance *a = reinterpret_cast<const AclInstance *>(n);
    if (a->ObjectID != o || a->ObjectInstanceID < 0 || a->ObjectInstanceID >= 0xFFFF) continue;
    if (!Lwm2mCore_Exists(core, o, a->ObjectInstanceID, -1)) acl_delete_entry(acl, o, a->ObjectInstanceID);
  }
}

}  // namespace

extern "C" {

// ---- delete ----
int HandleDeleteRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *, int,
                        const uint8_t *, int, int16_t *contentType, uint8_t *, int *length, int *code) {
  if (!code) return -1;
  if (!core || !peer || !path) {
    *code = 500;
    return -1;
  }
  int type = requester_type(core, peer);
  uint8_t bs = Lwm2mCore_GetBootstrapState(core);
  *code = 400;
  LWM2M_LOG("Issued DELETE of %s", path);
  if (length) *length = 0;
  if (contentType) *contentType = -1;
  int32_t oir[3];
  int n = parse_oir(path, oir);
  if (type == requester_bootstrap && bs != kBootstrapping) {
    LWM2M_ERR("Operation not allowed. BS Condition violated. ");
    return -1;
  }
  if (n < 0) return -1;
  int acl = type == requester_server ? access_check(core, short_server_id(core, peer), acl_delete, oir[0], oir[1])
                                     : 200;
  if (acl != 200) {
    *code = acl;
    return -1;
  }
  *code = Lwm2mCore_Delete(core, type, oir[0], oir[1], oir[2], -1, false);
  if (bs == 1 || bs == kBootstrapping) *code = (*code == 202 || *code == 404) ? 202 : 400;
  if (is_2xx(*code) && oir[2] < 0) {
    if (core->BuiltIn && oir[0] >= 0 && oir[1] >= 0) acl_delete_entry(&core->BuiltIn->Acl, oir[0], oir[1]);
    if (oir[0] >= 0 && oir[1] < 0) drop_rights_of_deleted(core, oir[0]);
    request_update(core);
  }
  return *code == 200 ? 0 : -1;
}

// ---- deletion ----
int Lwm2mCore_Delete(Lwm2mCore *core, int type, int32_t o, int32_t i, int32_t r, int32_t ri, bool replace) {
  if (!core) return 500;
  if (r >= 0 && type == requester_server && !replace) return 405;
  if (o < 0) {
    if (type != requester_bootstrap) return 401;
    ObjectTreeIterator it = {-1, -1, -1, -1};
    for (int32_t ob = object_tree_next_object(core->Data.Objects, &it); ob >= 0;
         ob = object_tree_next_object(core->Data.Objects, &it))
      Lwm2mCore_Delete(core, type, ob, -1, -1, -1, replace);
    // The built-in objects too: their handlers keep what must stay (the
    // bootstrap server's own account).
    if (core->BuiltIn)
      for (int32_t ob = LWM2M_OBJ_SECURITY; ob <= LWM2M_OBJ_ACL; ob++)
        Lwm2mCore_Delete(core, type, ob, -1, -1, -1, replace);
    return 202;
  }
  if (i < 0 && type == requester_server) return 405;
  ObjectDefinition *d = definition_lookup_object(Lwm2mCore_DataOf(core, o)->Definitions, o);
  if (!d) {
    LWM2M_ERR("No definitions for object ID %d\n", (int)o);
    return 404;
  }
  // The instance counts and the device object's own rule are about its
  // instances: a replace that drops an optional resource of /3/0 is allowed.
  const int count = object_tree_count_instances(Lwm2mCore_DataOf(core, o)->Objects, o);
  if (r < 0) {
    if (type == requester_server && !replace && d->MaximumInstances < 2 && d->MinimumInstances != 0 &&
        count == d->MinimumInstances)
      return 405;
    if (o == 3 && type != requester_client) return 405;
    if (!(type == requester_bootstrap || type == requester_client || replace || d->MinimumInstances == 0 ||
          count > d->MinimumInstances))
      return 405;
  }
  if (type == requester_server && (o == 0 || o == 1)) return 401;
  if (!object_tree_exists(Lwm2mCore_DataOf(core, o)->Objects, o, i, r, ri)) return 404;
  // Every instance of a whole object goes through its handler one by one.
  // The iterator finds the next instance from the one it stands on, so the
  // next is taken before the current one goes.
  if (i < 0) {
    ObjectTreeIterator it = {o, -1, -1, -1};
    int32_t in = object_tree_next_instance(Lwm2mCore_DataOf(core, o)->Objects, &it);
    while (in >= 0) {
      const int32_t next = object_tree_next_instance(Lwm2mCore_DataOf(core, o)->Objects, &it);
      Lwm2mCore_Delete(core, type, o, in, -1, -1, true);
      in = next;
    }
  } else if (ri < 0) {
    int handled = 404;
    ResourceDefinition *rd = r >= 0 ? resource_def(core, o, r) : nullptr;
    if (r < 0 && d->Handlers.Delete) {
      handled = d->Handlers.Delete(Lwm2mCore_HandlerContextOf(core, o), o, i) >= 0 ? 202 : 404;
    } else if (r < 0 ? d->Callback != nullptr : (rd && rd->Callback)) {
      void *data = nullptr;
      uint32_t size = 0;
      bool changed = false;
      Lwm2mOperationCallback cb = r < 0 ? d->Callback : rd->Callback;
      int c = cb(Lwm2mCore_DataOf(core, o)->HandlerClient, r < 0 ? op_delete : op_delete_resource, o, i, r, -1, &data, &size, &changed);
      if (c != 202) LWM2M_ERR("Delete failed, handler returned %d (expected %d)\n", c, 202);
      handled = c == 202 ? 202 : 404;
    }
    if (handled != 202) return 404;
  }
  store_delete(Lwm2mCore_DataOf(core, o)->Store, o, i, r, ri);
  // An object's own node stays when its instances go: the client still
  // serves the object, and registration lists it as "</o>".
  if (i >= 0) object_tree_remove(Lwm2mCore_DataOf(core, o)->Objects, o, i, r, ri);
  if (r < 0 && type != requester_bootstrap) Lwm2m_SetUpdateRegistration(core);
  if (ri < 0) Lwm2m_RemoveObserversOfPath(&core->Observers, o, i, r);
  if (i >= 0 && r < 0) Lwm2m_MarkObserversChanged(&core->Observers, o, -1, -1, 0);
  return 202;
}

}  // extern "C"
