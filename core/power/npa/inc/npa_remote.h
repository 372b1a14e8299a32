/* NPA remote resources: local resources whose node driver forwards the
 * aggregated state to the RPM as key-value requests, defined against the
 * protocol resource "/protocol/rpm/rpm" (which exists once "/init/rpm" does). */
#ifndef NPA_REMOTE_H
#define NPA_REMOTE_H

#include "npa_resource.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct npa_remote_resource_definition {
  const char *local_resource_name;
  const char *remote_resource_name; /* RPM: 8 bytes {u32 resource type, u32 id} */
  const char *protocol_type;        /* "/protocol/rpm/rpm" */
  const npa_resource_plugin *plugin;
  npa_resource_driver_fcn driver_fcn; /* one of the three markers below */
  const char *units;                  /* its first four characters are the RPM key */
  npa_resource_state max;
  uint32_t attributes;
  npa_user_data data;
  npa_resource *handle; /* set when defined */
} npa_remote_resource_definition;

/* The variants: plain; without an initial request; aggregated locally with
 * the identity plug-in. Each returns the state asked for. */
npa_resource_state npa_remote_resource_available(npa_resource *r, npa_client *c, npa_resource_state s);
npa_resource_state npa_remote_resource_no_initial_request(npa_resource *r, npa_client *c, npa_resource_state s);
npa_resource_state npa_remote_resource_local_aggregation(npa_resource *r, npa_client *c, npa_resource_state s);

#define NPA_RPM_PROTOCOL "/protocol/rpm/rpm"
#define NPA_RPM_POLLING_MODE "/protocol/rpm/polling_mode"

/* callback (context, 0, local name, length) runs once the resource exists. */
void npa_remote_define_resource_cb(npa_remote_resource_definition *def, npa_resource_state initial_state,
                                   npa_callback callback, void *context);
void npa_remote_define_resource(npa_remote_resource_definition *def, npa_resource_state initial_state);

/* Posts the requests held back by the next-active budget and the deferred
 * sleep-set requests. A driver that waits for an active-set request runs it
 * first. The RPM mode of sleep calls it on the way out of a low-power
 * mode. */
void npa_rpm_flush_deferred(void);

/* Waits for "/init/rpm" and then defines the protocol resources (npa_init). */
void npa_remote_init(void);

#ifdef __cplusplus
}
#endif

#endif
