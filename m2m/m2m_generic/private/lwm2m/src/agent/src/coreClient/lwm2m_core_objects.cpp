// One core client's built-in objects, wired to one another.
#include "lwm2m_core_objects.h"

#include <string.h>

#include "lwm2m_mgmt_data.h"
#include "ostra_lwm2m_appconfig.h"

extern "C" {

namespace {
// Chooses the record a built-in object's handlers get as their context. Any ID other than the
// security and server ones ends at the access-control record, so the result is never null.
void *read_context(void *owner, int32_t o) {
  auto *b = static_cast<Lwm2mCoreObjects *>(owner);
  if (o == LWM2M_OBJ_SECURITY) return &b->Security;
  if (o == LWM2M_OBJ_SERVER) return &b->Server;
  return &b->Acl;
}
}  // namespace

int core_objects_init(Lwm2mCoreObjects *objects, uint8_t agentId, int customisationIndex,
                      lwm2m_client_config *config) {
  // Zeroing first lets core_objects_destroy run after a failure at any later step: whatever was
  // not created yet is a null pointer.
  memset(objects, 0, sizeof *objects);
  objects->AgentId = agentId;
  Lwm2mCoreData *d = &objects->Data;
  d->Definitions = definition_registry_create();
  d->Objects = object_tree_create();
  d->Store = store_create();
  d->ReadContext = read_context;
  d->Owner = objects;
  d->HandlerClient = objects;  // the dynamic objects' handler works on these records
  objects->Application = application_context_create();
  security_object_init(&objects->Security, d, customisationIndex);
  server_object_init(&objects->Server, d, customisationIndex, config);
  acl_object_init(&objects->Acl, d);
  bootstrap_client_init(&objects->Bootstrap, d, &objects->Security, &objects->Server, &objects->Acl,
                        customisationIndex);
  // These links, like Data.Owner, point into this same structure, so it must stay at its address
  // from here until it is destroyed.
  objects->Security.Server = &objects->Server;
  objects->Server.Security = &objects->Security;
  objects->Acl.Server = &objects->Server;
  if (config) {
    objects->Acl.AclEnabled = config->acl_active != 0;
    objects->Acl.AclTestEnabled = config->acl_test_active != 0;
  }
  // The four creations above are checked only here. The chain stops at the first failure, so no
  // object is defined in a registry that could not be allocated.
  bool ok = d->Definitions && d->Objects && d->Store && objects->Application &&
            security_define_object(d->Definitions, customisationIndex) == 0 &&
            server_define_object(d->Definitions, customisationIndex) == 0 && acl_define_object(d->Definitions) == 0 &&
            bootstrap_register_endpoint(&objects->Bootstrap) == 0;
  // Counts from the security ID up to the access-control ID, which works because the built-in IDs
  // follow one another: 0, 1, 2.
  for (int32_t o = LWM2M_OBJ_SECURITY; ok && o <= LWM2M_OBJ_ACL; o++) ok = object_tree_add_object(d->Objects, o) == 0;
  if (!ok) {
    core_objects_destroy(objects);
    return -1;
  }
  return 0;
}

void core_objects_destroy(Lwm2mCoreObjects *objects) {
  if (!objects) return;
  // After a destroy, Store is null and the list links are zero, so a second call must not walk the
  // lists.
  if (objects->Data.Store) {
    Lwm2mServer_DestroyList(&objects->Server);
    acl_destroy_list(&objects->Acl);
    // The bootstrap server's account stays in a running client; here it goes too.
    Lwm2mList *n = objects->Security.Instances.next;
    while (n != &objects->Security.Instances) {
      Lwm2mList *next = n->next;
      reinterpret_cast<SecurityInstance *>(n)->BootstrapServer = 0;
      n = next;
    }
    Lwm2mSecurity_DestroyList(&objects->Security);
  }
  // The tree, store and registry go after the instance lists, because the objects were given this
  // shared core data at init.
  bootstrap_client_destroy(&objects->Bootstrap);
  application_context_destroy(objects->Application);
  object_tree_destroy(objects->Data.Objects);
  store_destroy(objects->Data.Store);
  definition_registry_destroy(objects->Data.Definitions);
  memset(objects, 0, sizeof *objects);
}

}  // extern "C"
