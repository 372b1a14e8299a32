/* One agent's LwM2M client: the static client with its built-in objects
 * (security, server, access control, bootstrap) over the CoAP bridge, and
 * the operations the agent's core and the object interface layer ask of
 * it. Lives on its agent task; no locks. */
#ifndef LWM2M_AGENT_CLIENT_H
#define LWM2M_AGENT_CLIENT_H

#include <stdint.h>

#include "lwm2m_client_core.h"
#include "lwm2m_core_objects.h"
#include "lwm2m_obj_if.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lwm2m_client_config;

typedef struct Lwm2mAgentClient {
  Lwm2mStaticClient *Static;
  Lwm2mCoreObjects Objects;
  CoapInfo *Coap;
  uint8_t OwnsCoap;
  uint8_t Enabled;
} Lwm2mAgentClient;

/* coap: the bridge the client talks through (none: the client is made
 * without a network, its requests wait for one). */
Lwm2mAgentClient *lwm2m_agent_client_new(const char *endpoint, const char *workDir, CoapInfo *coap, uint8_t agentId,
                                         int customisationIndex, struct lwm2m_client_config *config);
void lwm2m_agent_client_free(Lwm2mAgentClient *client);
Lwm2mCore *lwm2m_agent_client_core(Lwm2mAgentClient *client);

/* The servers to register with: every server-object instance whose short
 * server id has a security instance that is no bootstrap server and has a
 * URI. A server already known keeps its registration; one whose instance
 * went away is deregistered. Returns the count of servers. */
int lwm2m_agent_client_sync_servers(Lwm2mAgentClient *client);

/* An object-definition XML file (agent path) as an object of the static
 * client; 0, or -1 when the file gave none (or the object exists). */
int lwm2m_agent_client_define_xml(Lwm2mAgentClient *client, const char *path);

/* The object interface's access to a client, over the static client. */
extern const ResourceAccessOps lwm2m_agent_resource_access_ops;

/* The static client's calls that find the client through the calling
 * agent's configuration: its CoAP context (get: none without a client;
 * set: 0, or -1), its core's default content type (0, or -1), and a change
 * of a value every active agent's observers are told of (0, or 3 without
 * agents or for object 0). */
CoapInfo *StaticClient_GetCoapContext(void);
int StaticClient_SetCoapContext(CoapInfo *coap);
int StaticClient_SetDefaultContentType(int contentType);
int StaticClient_NotifyAllAgents(int32_t objectId, int32_t instanceId, int32_t resourceId, int32_t selector);

/* Sets the agent core's operations, the object interface's resource access
 * and change report, and the security object's URI resolution. */
void lwm2m_agent_client_install(void);

#ifdef __cplusplus
}
#endif

#endif
