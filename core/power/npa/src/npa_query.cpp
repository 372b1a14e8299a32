// Queries: a resource's state and properties read by record, link, name,
// client or event, with the resource's own hooks asked first.
#include "err.h"
#include "npa_internal.h"

using namespace npa;

namespace {

// Answers queries by narrowing each kind of handle down to a resource record. A name is looked up
// as a link, the link's hook is asked first, then the resource's own hook, and last the built-in
// switch. Client queries take the name route except for the client's own active request, while
// event queries go straight to the record and so bypass the link hook.
npa_query_status answer(npa_query_type *result, uint32_t type, uint32_t value) {
  result->type = type;
  result->data.value = value;
  return NPA_QUERY_SUCCESS;
}

}  // namespace

extern "C" npa_query_status npa_query_resource(npa_resource *r, uint32_t query_id, npa_query_type *result) {
  if (!result) return NPA_QUERY_NULL_POINTER;
  if (!is_constructed(r)) return NPA_QUERY_UNKNOWN_RESOURCE;
  if (is_marker(r)) return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  const npa_resource_definition *def = r->definition;
  if (def->query_fcn) {
    npa_query_status st = def->query_fcn(r, query_id, result);
    // Only an unsupported id falls through to the built-in answers; any other status from the
    // hook, errors included, is final.
    if (st != NPA_QUERY_UNSUPPORTED_QUERY_ID) return st;
  }
  switch (query_id) {
  case NPA_QUERY_CURRENT_STATE: return answer(result, NPA_QUERY_TYPE_STATE, r->active_state);
  case NPA_QUERY_ACTIVE_MAX: return answer(result, NPA_QUERY_TYPE_STATE, r->active_max);
  case NPA_QUERY_RESOURCE_MAX: return answer(result, NPA_QUERY_TYPE_STATE, def->max);
  // Yields the masked bits of the sequence, so test for nonzero rather than for 1.
  case NPA_QUERY_RESOURCE_DISABLED: return answer(result, NPA_QUERY_TYPE_STATE, r->sequence & NPA_SEQUENCE_DISABLED);
  case NPA_QUERY_REQUEST_STATE: return answer(result, NPA_QUERY_TYPE_STATE, r->request_state);
  case NPA_QUERY_RESOURCE_ATTRIBUTES: return answer(result, NPA_QUERY_TYPE_VALUE, def->attributes);
  case NPA_QUERY_NODE_ATTRIBUTES: return answer(result, NPA_QUERY_TYPE_VALUE, r->node ? r->node->attributes : 0);
  default:
    // Overwrites whatever a hook may have left in the result, so the caller finds type NONE and
    // value 0.
    answer(result, NPA_QUERY_TYPE_NONE, 0);
    return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  }
}

extern "C" npa_query_status npa_query(npa_query_handle link, uint32_t query_id, npa_query_type *result) {
  if (!link) return NPA_QUERY_UNKNOWN_RESOURCE;
  // A link without a resource is a broken graph and fatal, unlike a null link, which is an
  // ordinary unknown resource.
  if (!link->resource) ERR_FATAL(link, 0, 0);
  if (!result) return NPA_QUERY_NULL_POINTER;
  npa_resource *r = link->resource;
  // A placeholder has no definition to read a hook from; it goes on to npa_query_resource, which
  // reports it as unknown.
  if (is_constructed(r) && r->definition->link_query_fcn) {
    npa_query_status st = r->definition->link_query_fcn(link, query_id, result);
    if (st != NPA_QUERY_UNSUPPORTED_QUERY_ID) return st;
  }
  return npa_query_resource(r, query_id, result);
}

extern "C" npa_query_status npa_query_by_name(const char *resource_name, uint32_t query_id, npa_query_type *result) {
  return npa_query(npa_find_resource_link(resource_name), query_id, result);
}

extern "C" npa_query_status npa_query_by_client(npa_client_handle client, uint32_t query_id, npa_query_type *result) {
  if (!client) ERR_FATAL(0, 0, 0);
  // The remaining ids concern the resource, and that path checks result itself.
  if (query_id != NPA_QUERY_CLIENT_ACTIVE_REQUEST) return npa_query_by_name(client->resource_name, query_id, result);
  if (!result) return NPA_QUERY_NULL_POINTER;
  const npa_work_request &active = NPA_ACTIVE_REQUEST(client);
  if (client->type == NPA_CLIENT_VECTOR || client->type == NPA_CLIENT_SUPPRESSIBLE_VECTOR) {
    result->type = NPA_QUERY_TYPE_VECTOR;
    // Hands out the pointer without copying elements or giving their number.
    result->data.vector = active.vector;
    return NPA_QUERY_SUCCESS;
  }
  return answer(result, NPA_QUERY_TYPE_STATE, active.state);
}

extern "C" npa_query_status npa_query_by_event(npa_event_handle event, uint32_t query_id, npa_query_type *result) {
  if (!event) ERR_FATAL(0, 0, 0);
  return npa_query_resource(event->resource, query_id, result);
}

extern "C" npa_resource *npa_query_get_resource(npa_query_handle link) { return link ? link->resource : nullptr; }

// Nothing to release: a query handle is the link itself, not a separate allocation.
extern "C" void npa_close_query_handle(npa_query_handle) {}

extern "C" npa_query_status npa_query_resource_available(const char *resource_name) {
  return npa_find_defined_resource(resource_name) ? NPA_QUERY_SUCCESS : NPA_QUERY_UNKNOWN_RESOURCE;
}
