/* One core client's built-in objects and data put together: the core data
 * (registry, object tree, store), the security, server and access-control
 * objects wired to one another, bootstrap with its endpoint list, and the
 * application context of the static object handlers. The client core
 * holds one for each agent. */
#ifndef LWM2M_CORE_OBJECTS_H
#define LWM2M_CORE_OBJECTS_H

#include <stdint.h>

#include "lwm2m_acl_object.h"
#include "lwm2m_bootstrap.h"
#include "lwm2m_security_object.h"
#include "lwm2m_server_object.h"
#include "lwm2m_tree_node.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ApplicationContext;
struct lwm2m_client_config;

typedef struct Lwm2mCoreObjects {
  Lwm2mCoreData Data;
  Lwm2mSecurityObject Security;
  Lwm2mServerObject Server;
  Lwm2mAclObject Acl;
  Lwm2mBootstrapClient Bootstrap;
  struct ApplicationContext *Application;
  uint8_t AgentId;
} Lwm2mCoreObjects;

/* Bootstrap's hooks (the CoAP request, the DTLS reset, the clock and the
 * registration after Bootstrap-Finish) are set by the agent's client
 * (lwm2m_agent_client.h), which joins these objects to the static client. */

/* Creates the core data, defines objects 0, 1 and 2 and wires them; 0, or
 * -1 with nothing left allocated. */
int core_objects_init(Lwm2mCoreObjects *objects, uint8_t agentId, int customisationIndex,
                      struct lwm2m_client_config *config);
void core_objects_destroy(Lwm2mCoreObjects *objects);

#ifdef __cplusplus
}
#endif

#endif
