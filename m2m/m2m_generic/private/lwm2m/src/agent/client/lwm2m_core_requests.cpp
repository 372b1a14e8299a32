// The servers' requests on the client core: admission, routing by method,
// read and observe, write with its backup, create and execute. The checks
// and writes themselves, delete, and the notifications' fate have files of
// their own. All on the agent task.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lwm2m_client_core.h"
#include "lwm2m_core_request_util.h"
#include "lwm2m_core_objects.h"
#include "lwm2m_mgmt_data.h"
#include "lwm2m_serdes.h"
#include "lwm2m_storage.h"
#include "lwm2m_util_skerry.h"
#include "nimb_os.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_obj_if_monitor.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_state_machine.h"
#include "ostra_lwm2m_utils_debug.h"

// Admits a server's CoAP request, routes it by kind to a handler and answers through the caller's
// buffer, length and code. Lwm2mCore_CoapRequestCallback turns away disabled servers and unknown
// paths before Lwm2mCore_HandleRequest picks the handler. Reads build a value tree and serialise
// it; writes deserialise a tree, check it and then apply it, with a backup tree for the PUT and
// POST paths that can undo a failure. On entry the length is the buffer's capacity and on return
// the size of the answer, so a handler that fills the buffer saves it before zeroing. Observations
// outlive their request: their store calls back into send_notify with the core it holds.
#define LWM2M_SRC "CORE"

namespace {

// Size of the stack buffer that a notification is serialised into, and so the limit of its
// payload.
constexpr int kNotifyBuffer = 1024;
// The last format SerialiseOIR tries, after the requested one and the core's default.
constexpr int kFallbackContentType = ContentType_Tlv;
constexpr int kLinkFormat = 40;  // application/link-format: a discover

bool same_peer(const PeerAddress *a, const PeerAddress *b) { return Lwm2mCore_SamePeer(a, b); }

// Finds the entry in the core's own table, so the pointer must not be freed. Unused slots are
// skipped, as their old peer may still be in them. An unknown peer, which a bootstrap server
// usually is, gives nullptr.
Lwm2mCoreServer *server_of(Lwm2mCore *core, const PeerAddress *peer) {
  if (!core || !peer) return nullptr;
  for (Lwm2mCoreServer &s : core->Servers)
    if (s.Used && same_peer(&s.Peer, peer)) return &s;
  return nullptr;
}

void to_network_address(const PeerAddress *peer, NetworkAddress *out) {
  // Cleared first so that address bytes the peer's family does not fill are zero and not left over
  // from the stack.
  memset(out, 0, sizeof *out);
  out->family = peer->sa.family;
  out->port = peer->sa.port;
  out->secure = peer->secure;
  if (peer->sa.family == 10)
    memcpy(out->ipv6, peer->sa.u.v6.address, sizeof out->ipv6);
  else
    memcpy(out->ipv4, &peer->sa.u.v4.address, sizeof out->ipv4);
}

}  // namespace

using namespace lwm2m_rq;

// The socket address holds an IPv6 peer's bytes past its flow word, where
// an IPv4 peer has its four: the family decides which bytes are the peer.
bool Lwm2mCore_SamePeer(const PeerAddress *a, const PeerAddress *b) {
  // The port is part of the identity: the same host on another port is another peer. A null never
  // matches, not even another null.
  if (!a || !b || a->sa.family != b->sa.family || a->sa.port != b->sa.port) return false;
  if (a->sa.family == LWM2M_ADDR_IPV6) return memcmp(a->sa.u.v6.address, b->sa.u.v6.address, 16) == 0;
  return memcmp(&a->sa.u.v4.address, &b->sa.u.v4.address, 4) == 0;
}

void Lwm2mCore_PeerToUri(const PeerAddress *peer, char *out, size_t size) {
  if (!out || size == 0) return;
  // Terminated before the peer is looked at, so a null peer leaves an empty string that callers
  // can still append to.
  out[0] = 0;
  if (!peer) return;
  NetworkAddress a;
  to_network_address(peer, &a);
  Lwm2mCore_AddressToUri(out, size, &a);
}

namespace lwm2m_rq {

int32_t short_server_id(Lwm2mCore *core, const PeerAddress *peer) {
  Lwm2mCoreServer *s = server_of(core, peer);
  return s ? s->ShortServerID : -1;
}

// The bootstrap server is the peer whose security instance is the bootstrap
// one; without built-in objects there is no bootstrap server to be.
int requester_type(Lwm2mCore *core, const PeerAddress *peer) {
  // A peer in the server table is a server without the security object being asked. Every doubtful
  // case also ends as requester_server, the kind whose requests are put to the access check;
  // requester_client is never returned.
  if (!core || !core->BuiltIn || !peer || server_of(core, peer)) return requester_server;
  return Lwm2mSecurity_IsBootstrapServer(core, peer) == 1 ? requester_bootstrap : requester_server;
}

// Returns 200 to go on, or else the code to answer with. Callers pass -1 as the server id for a
// peer outside the table and -1 as the instance when a create has none yet.
int access_check(Lwm2mCore *core, int32_t shsid, uint32_t op, int32_t o, int32_t i) {
  if (!core->BuiltIn) return 200;  // a bare core has no access-control object
  // Without any server instance no one holds rights to choose between, as
  // with a single server.
  Lwm2mAclObject *acl = &core->BuiltIn->Acl;
  if (acl->Server && server_count(acl->Server) == 0) return 200;
  return acl_check(acl, shsid, op, o, i);
}

// "/3/0/14" into ids, as the path's pattern reads it but whole: the count, or
// -1 for anything that is not up to three ids below 65535.
int parse_oir(const char *path, int32_t oir[3]) {
  oir[0] = oir[1] = oir[2] = -1;
  int n = 0;
  const char *p = path ? path : "";
  while (*p == '/') {
    ++p;
    if (*p == 0) break;
    char *end = nullptr;
    long v = strtol(p, &end, 10);
    // "/3/0/14" gives 3 and fills {3, 0, 14}; "/3/" gives 1, and "/" or an empty path gives 0.
    // "/3/0/14/1" fails because n is already 3, and "3/0" fails because the loop needs a leading
    // slash. After -1 the array may hold the ids read so far, so callers must test the count
    // before they rely on it.
    if (end == p || v < 0 || v > 65534 || n == 3 || (*end != '/' && *end != 0)) return -1;
    oir[n++] = (int32_t)v;
    p = end;
  }
  return *p == 0 ? n : -1;
}

// With built-in objects the server object is asked to update all its servers; the core's own
// registration is marked in both cases, so a bare core updates too.
void request_update(Lwm2mCore *core) {
  if (core->BuiltIn) server_request_update(&core->BuiltIn->Server, LWM2M_SERVER_ALL, 4);
  Lwm2m_SetUpdateRegistration(core);
}

ResourceDefinition *resource_def(Lwm2mCore *core, int32_t o, int32_t r) {
  return definition_lookup_resource(Lwm2mCore_DataOf(core, o)->Definitions, o, r);
}

void peer_uri(const PeerAddress *peer, char *out, size_t size) { Lwm2mCore_PeerToUri(peer, out, size); }

}  // namespace lwm2m_rq

namespace {

// ---- endpoints: an object's own, then whatever exists below it ----
bool object_endpoint(const Lwm2mCore *core, int32_t o) {
  // The built-in objects form one range of ids from security to access control, and they count as
  // present even without an instance.
  if (core->BuiltIn && o >= LWM2M_OBJ_SECURITY && o <= LWM2M_OBJ_ACL) return true;
  // A result of 0 means yes here.
  if (core->BuiltIn && mgmt_is_dynamic_object(core->BuiltIn, o) == 0) return true;
  char ep[16];
  snprintf(ep, sizeof ep, "/%d", (int)o);
  for (const auto &e : core->Endpoints)
    if (strcmp(e, ep) == 0) return true;
  return false;
}

bool endpoint_at(const Lwm2mCore *core, const char *path) {
  int32_t oir[3];
  int n = parse_oir(path, oir);
  if (n < 0) return false;
  if (n == 0) return true;  // "/": the whole client, for the bootstrap server
  if (!object_endpoint(core, oir[0])) return false;
  // The object alone is enough for a path of one id. Deeper paths must be in the object tree, with
  // -1 for the resource when the path names only an instance.
  return n == 1 || object_tree_exists(Lwm2mCore_DataOf(core, oir[0])->Objects, oir[0], oir[1], n > 2 ? oir[2] : -1, -1);
}

// Looks for the path and, unless it must be exact, for its nearest existing ancestor: "/3/9/14",
// then "/3/9", then "/3". A write or create therefore passes when just the object is there, and
// the handlers have to check the instance and resource themselves.
bool find_endpoint(const Lwm2mCore *core, const char *path, bool exact) {
  char p[COAP_PATH_SIZE];
  // Works on a copy, since the search cuts the text shorter; the handler later gets the request's
  // path whole.
  snprintf(p, sizeof p, "%s", path && path[0] ? path : "/");
  char *dash = strchr(p, '-');
  // Whatever follows a dash is left out of the search: "/3/0-1" is looked up as "/3/0".
  if (dash) *dash = 0;
  if (exact) return endpoint_at(core, p);
  for (;;) {
    if (endpoint_at(core, p)) return true;
    char *slash = strrchr(p, '/');
    // Stops at the leading slash. Going on would leave an empty path, which counts as the whole
    // client and would let every unknown object through.
    if (!slash || slash == p) return false;
    *slash = 0;
  }
}

// ---- notifications ----
void send_notify(Lwm2mObserveStore *store, const PeerAddress *peer, uint32_t sequence, const uint8_t *token,
                 uint32_t token_len, int32_t o, int32_t i, int32_t r, int content_format, void *) {
  // The path has no leading slash because Lwm2mCore_SendNotify adds one for the URI and scans the
  // text from its first digit. Three ids of at most 11 characters, two slashes and the terminator
  // need 36 bytes.
  char path[48];
  if (r >= 0)
    snprintf(path, sizeof path, "%d/%d/%d", (int)o, (int)i, (int)r);
  else if (i >= 0)
    snprintf(path, sizeof path, "%d/%d", (int)o, (int)i);
  else
    snprintf(path, sizeof path, "%d", (int)o);
  Lwm2mCore_SendNotify(static_cast<Lwm2mCore *>(store->core), peer, sequence, token, (int)token_len, path,
                       content_format);
}

// ---- the backup of a path that a write may spoil ----
TreeNode *backup_of(Lwm2mCore *core, const int32_t *oir, int n) {
  // Read with the client's origin and no filter, unlike the servers' reads, which use
  // TreeBuilderFilter_Read: what a server may not read must be restorable too. The caller owns the
  // tree; nullptr means there is no backup, and the write goes ahead all the same.
  TreeNode *tree = nullptr;
  if (tree_build_from_path(&tree, Lwm2mCore_DataOf(core, oir[0]), Lwm2mRequestOrigin_Client, oir, n,
                           TreeBuilderFilter_None) != 200) {
    tree_node_delete(tree);
    return nullptr;
  }
  return tree;
}

void restore_resource(Lwm2mCore *core, TreeNode *backup, int32_t o, int32_t i, int32_t r) {
  if (!backup) {
    LWM2M_ERR("Write on resource /%d/%d/%d failed and could not backup the previous values", (int)o, (int)i, (int)r);
    return;
  }
  // The old value must take the place of what the failed write left, not be merged into it.
  backup->Replace = 1;
  if (Lwm2mCore_WriteResource(core, backup, o, i, true) != 204)
    LWM2M_ERR("Write on resource /%d/%d/%d failed and could not restore the previous values", (int)o, (int)i,
              (int)r);
}

// Undoes a failed write of an instance in two passes: first the resources of the backup are
// written back, then those the backup does not know are deleted. Without a backup it only logs,
// since the second pass would otherwise take every resource for a new one.
void restore_instance(Lwm2mCore *core, TreeNode *backup, int32_t o, int32_t i) {
  if (!backup) {
    LWM2M_ERR("Write on object instance /%d/%d failed and could not backup the previous values", (int)o, (int)i);
    return;
  }
  // Every resource is put back, even past one that refuses: a partial state
  // is kept as small as it can be.
  bool whole = true;
  for (TreeNode *res = tree_node_first_child(backup); res; res = tree_node_next_child(backup, res)) {
    res->Replace = 1;
    if (Lwm2mCore_WriteResource(core, res, o, i, true) != 204) whole = false;
  }
  // What the failed write created goes again.
  ObjectTreeIterator it = {o, i, -1, -1};
  for (int32_t r = object_tree_next_resource(Lwm2mCore_DataOf(core, o)->Objects, &it); r >= 0;) {
    // The following id is fetched before the current resource may be deleted, so the walk does not
    // have to continue from one that is gone.
    int32_t next = object_tree_next_resource(Lwm2mCore_DataOf(core, o)->Objects, &it);
    bool kept = false;
    for (TreeNode *res = tree_node_first_child(backup); res && !kept; res = tree_node_next_child(backup, res))
      kept = res->ID == r;
    ResourceDefinition *d = definition_lookup_resource(Lwm2mCore_DataOf(core, o)->Definitions, o, r);
    // If the backup holds resources 0 and 1 and the instance now has 0, 1 and 5, then 5 is
    // deleted. Live and executable resources stay although the backup lacks them, and so do those
    // without a definition.
    if (!kept && d && !d->Live && !(d->Operation & Operations_E)) Lwm2mCore_Delete(core, 0, o, i, r, -1, true);
    r = next;
  }
  if (!whole)
    LWM2M_ERR("Write on object instance /%d/%d failed and could not restore the previous values", (int)o, (int)i);
}

// Sets an answer without content. Each output may be null, and a content type of -1 stands for
// none.
void clear_response(int16_t *contentType, int *length, int *code, int value) {
  if (contentType) *contentType = -1;
  if (length) *length = 0;
  if (code) *code = value;
}

}  // namespace

extern "C" {

// Null arguments and a core without built-in objects give 0, the same as a peer that is not the
// bootstrap server.
int Lwm2mSecurity_IsBootstrapServer(Lwm2mCore *core, const PeerAddress *peer) {
  if (!core || !core->BuiltIn || !peer) return 0;
  NetworkAddress a;
  to_network_address(peer, &a);
  return security_is_bootstrap_server_address(&core->BuiltIn->Security, &a) ? 1 : 0;
}

int Lwm2mCore_SetVZWRegistrationField(Lwm2mCore *core, int32_t serverInstance, uint8_t value) {
  if (!core || !core->BuiltIn) return -1;
  bool changed = false;
  // Goes through the server object's ordinary write handler, whose results of 0 and above are all
  // turned into 0. A core without built-in objects gives -1.
  return Lwm2mServer_WriteHandler(&core->BuiltIn->Server, 1, serverInstance, 30000, 0, &value, 1, &changed) >= 0 ? 0
                                                                                                                : -1;
}

// ---- admission and routing ----
void Lwm2mCore_CoapRequestCallback(CoapRequest *request, CoapResponse *out) {
  if (!request || !out) return;
  Lwm2mCore *core = static_cast<Lwm2mCore *>(request->core);
  if (!core) {
    clear_response(&out->content_format, &out->length, &out->code, 500);
    return;
  }
  // A peer without an entry, such as a bootstrap server, has no registration state to hold against
  // it and goes on to the endpoint search.
  Lwm2mCoreServer *srv = server_of(core, &request->peer);
  // A disabled server, and one that has not registered, get no answer at all.
  if (srv && (srv->State == Lwm2mRegState_NotRegistered || srv->State == Lwm2mRegState_Suspend ||
              srv->State == Lwm2mRegState_Suspending || srv->State == Lwm2mRegState_Suspended)) {
    if (srv->State != Lwm2mRegState_NotRegistered)
      LWM2M_LOG("Server with SSID=%d is DISABLED!", (int)srv->ShortServerID);
    clear_response(&out->content_format, &out->length, &out->code, COAP_NO_RESPONSE);
    out->reserved[1] = 0;
    return;
  }
  bool empty = request->path[0] == 0 || strcmp(request->path, "/") == 0;
  // A read needs the very path it names. The other kinds get by with an existing ancestor, because
  // a create or a write may name something that is not there yet.
  bool exact = request->kind == COAP_REQUEST_READ || (request->kind == COAP_REQUEST_DELETE && empty);
  if (!find_endpoint(core, request->path, exact)) {
    LWM2M_ERR("Endpoint search fails.");
    clear_response(&out->content_format, &out->length, &out->code, 404);
    return;
  }
  // Every request from a server starts the agent's session timeout afresh.
  if (lwm2m_sm_exists()) {
    const uint8_t agent = getTaskIdentifier(0);
    // The reset of the timeout is a side effect: if it cannot be posted, the request is still
    // served.
    if (lwm2m_primitive_ready(agent) && ostra_lwm2m_primitive_send(agent, OSTRA_RESET_TOUT_IND, nullptr) != 0)
      LWM2M_DBG("Reset of the session timeout not posted");
  }
  // The handlers' return value is dropped here; the answer is what they left in the response.
  Lwm2mCore_HandleRequest(request, out);
}

// Picks the handler by kind and makes no admission checks of its own. The response's length goes
// in as the buffer's capacity, so it must be set before the call.
int Lwm2mCore_HandleRequest(CoapRequest *rq, CoapResponse *out) {
  if (!rq || !out) return -1;
  Lwm2mCore *core = static_cast<Lwm2mCore *>(rq->core);
  const char *q = rq->query;
  switch (rq->kind) {
  case COAP_REQUEST_READ:
    return HandleGetRequest(core, &rq->peer, rq->path, q, rq->content_format, rq->payload, rq->payload_len,
                            &out->content_format, out->buffer, &out->length, &out->code);
  case COAP_REQUEST_WRITE:
    // A write without payload but with a "?" in its query sets attributes, not a value. It is
    // tested first, since the write handlers below would try to deserialise the empty payload.
    if (rq->payload_len == 0 && strchr(q, '?'))
      return HandleWriteAttributesRequest(core, &rq->peer, rq->path, q, rq->content_format, rq->payload,
                                          rq->payload_len, &out->content_format, out->buffer, &out->length,
                                          &out->code);
    // Until bootstrapping is complete the bootstrap server's writes take their own path; once it
    // is complete they are handled as ordinary writes, with the access check.
    if (requester_type(core, &rq->peer) == requester_bootstrap && Lwm2mCore_GetBootstrapState(core) != kBootstrapped)
      return HandleBootstrapPutRequest(core, &rq->peer, rq->path, q, rq->content_format, rq->payload, rq->payload_len,
                                       &out->content_format, out->buffer, &out->length, &out->code);
    return HandlePutRequest(core, &rq->peer, rq->path, q, rq->content_format, rq->payload, rq->payload_len,
                            &out->content_format, out->buffer, &out->length, &out->code);
  case COAP_REQUEST_POST:
    return HandlePostRequest(core, &rq->peer, rq->path, q, rq->content_format, rq->payload, rq->payload_len,
                             &out->content_format, out->buffer, &out->length, &out->code);
  case COAP_REQUEST_DELETE:
    return HandleDeleteRequest(core, &rq->peer, rq->path, q, rq->content_format, rq->payload, rq->payload_len,
                               &out->content_format, out->buffer, &out->length, &out->code);
  case COAP_REQUEST_OBSERVE:
    return HandleObserveRequest(core, &rq->peer, rq->path, q, rq->token, rq->token_len, rq->content_format,
                                rq->payload, rq->payload_len, &out->content_format, out->buffer, &out->length,
                                &out->code);
  case COAP_REQUEST_CANCEL_OBSERVE:
    return HandleCancelObserveRequest(core, &rq->peer, rq->path, q, rq->content_format, rq->payload, rq->payload_len,
                                      &out->content_format, out->buffer, &out->length, &out->code);
  default:
    clear_response(&out->content_format, &out->length, &out->code, 405);
    return 0;
  }
}

// ---- read and discover ----
int HandleGetRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *, int accept,
                     const uint8_t *, int, int16_t *contentType, uint8_t *buffer, int *length, int *code) {
  // Checked on its own because every other failure is reported through it.
  if (!code) return -1;
  if (!core || !peer || !path || !length || !buffer || !contentType) {
    *code = 500;
    return -1;
  }
  // Must be read before the length is zeroed a few lines below.
  const int capacity = *length;
  int type = requester_type(core, peer);
  uint8_t bs = Lwm2mCore_GetBootstrapState(core);
  *contentType = -1;
  *length = 0;
  int32_t oir[3];
  int n = parse_oir(path, oir);
  // The path "/" is accepted only from the bootstrap server and only while bootstrapping, where a
  // discover can list the whole client.
  if (n < 0 || (n == 0 && !(type == requester_bootstrap && bs == kBootstrapping))) {
    *code = 400;
    return -1;
  }
  int acl = 200;
  int32_t shsid = -1;
  if (type == requester_server) {
    uint64_t now = Lwm2mCore_GetTickCountMs();
    shsid = short_server_id(core, peer);
    // A refusal is kept and not returned at once, because the operations treat it differently: a
    // discover of an object still answers, a discover of an instance or resource answers 401, and
    // a plain read answers with the refusal's own code.
    acl = access_check(core, shsid, acl_read, oir[0], oir[1]);
    // The server's activity is noted even when its read is refused, and a failure to note it does
    // not stop the read.
    if (core->BuiltIn && server_activity_received(&core->BuiltIn->Server, shsid, (int64_t)now) <= 0)
      LWM2M_DBG("Lwm2mServer_SetLastActivity for server %d failed.", (int)shsid);
  }
  if (accept == kLinkFormat) {
    *contentType = kLinkFormat;
    *code = 405;
    char *text = nullptr;
    int textLength = 0;
    int built = 405;
    // A bare core serves no carrier: it answers as the module maker's own agent.
    const uint8_t kind = core->BuiltIn ? core->BuiltIn->AgentId : 0;
    bool bootstrapView = false;
    // While bootstrapping, discover is for the bootstrap server alone and only for agent kind 2.
    // After bootstrapping, kinds 0 and 2 have it, and for registered servers only. In any other
    // state the answer is 405.
    if (bs == kBootstrapping) {
      if (type != requester_bootstrap) {
        *code = 405;
        return -1;
      }
      if (kind != 2) {
        LWM2M_ERR("Bootstrap discover not supported\n");
        *code = 405;
        return -1;
      }
      bootstrapView = true;
      if (n == 0)
        built = Lwm2mCore_BootstrapDiscoverAll(core, &text, &textLength, "lwm2m=\"1.0\"");
      else if (n == 1)
        built = Lwm2mCore_BootstrapDiscoverObject(core, oir[0], &text, &textLength, "lwm2m=\"1.0\"");
      else
        built = 400;
    } else if (bs == kBootstrapped) {
      if (kind != 0 && kind != 2) {
        LWM2M_ERR("Discover not supported\n");
        *code = 405;
        return -1;
      }
      if (shsid < 0) shsid = short_server_id(core, peer);
      // A peer outside the server table still has -1 here. The discover of an object or below is
      // made for one server's id, so there is nothing to build for it.
      if (shsid < 0) {
        *code = 405;
        return -1;
      }
      if (n == 1) {
        built = Lwm2mCore_DiscoverObject(core, shsid, oir[0], &text, &textLength);
      } else if (n == 2) {
        if (acl == 200) {
          built = Lwm2mCore_DiscoverObjectInstance(core, shsid, oir[0], oir[1], &text, &textLength);
        } else {
          LWM2M_ERR("Operation on object instance /%d/%d not allowed for server %d", (int)oir[0], (int)oir[1],
                    (int)shsid);
          built = 401;
        }
      } else if (n == 3) {
        if (acl == 200) {
          built = Lwm2mCore_DiscoverResource(core, shsid, oir[0], oir[1], oir[2], &text, &textLength);
        } else {
          LWM2M_ERR("Operation on resource /%d/%d/%d not allowed for server %d", (int)oir[0], (int)oir[1],
                    (int)oir[2], (int)shsid);
          built = 401;
        }
      } else {
        built = 400;
      }
    } else {
      *code = 405;
      return -1;
    }
    *code = built;
    // The builder's 200 only says that the text is ready; the server gets 205 once it has been
    // copied. A text longer than the buffer is not cut: 1100 bytes for a capacity of 1024 give 500
    // and no content.
    if (built == 200) {
      if (!text) {
        *code = 500;
      } else if (textLength > capacity) {
        if (bootstrapView) LWM2M_ERR("Response content len: %d, max allowed %d", textLength, capacity);
        *code = 500;
      } else {
        // Copied without its terminator; the length alone marks the end.
        memcpy(buffer, text, (size_t)textLength);
        *length = textLength;
        *code = 205;
        if (bootstrapView)
          LWM2M_LOG("Response content: %s", text);
        else
          LWM2M_LOG("Discover response content: %s", text);
      }
    }
    // Reached whatever the builder returned. The returns above all come before a builder has run,
    // so they have no text to free.
    nimb_os_free(text);
  } else if (acl == 200) {
    LWM2M_DBG("Read\n");
    TreeNode *tree = nullptr;
    int built = tree_build_from_path(&tree, Lwm2mCore_DataOf(core, oir[0]),
                                     type == requester_client ? Lwm2mRequestOrigin_Client : Lwm2mRequestOrigin_Server,
                                     oir, n, TreeBuilderFilter_Read);
    *code = built;
    if (built == 200) {
      // The serialiser may settle on another format than the one asked for and reports it through
      // the content type.
      int len = SerialiseOIR(core, tree, accept, oir, n, contentType, buffer, capacity);
      if (len >= 0) {
        *length = len;
        *code = 205;
      }
    }
    tree_node_delete(tree);
  } else {
    *code = acl;
  }
  // An answer for which no format was chosen, such as a refusal, carries the requested one.
  if (*contentType == -1 && *code != 200) *contentType = (int16_t)accept;
  // 0 stands for a code of 200 alone, so a read served with 205 returns -1. Callers have to go by
  // the code.
  return *code == 200 ? 0 : -1;
}

// ---- observe ----
int HandleObserveRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *,
                         const uint8_t *token, int tokenLength, int accept, const uint8_t *, int,
                         int16_t *contentType, uint8_t *buffer, int *length, int *code) {
  if (!code || !contentType) {
    LWM2M_ERR("HandleObserveRequest failed. INVALID ARGS");
    return -1;
  }
  if (!core || !peer || !path || !buffer) {
    *code = 500;
    return -1;
  }
  int type = requester_type(core, peer);
  *contentType = -1;
  int32_t oir[3];
  int n = parse_oir(path, oir);
  int acl = 200;
  // The refusal comes before the path is judged, so a server without rights gets it even where the
  // path does not exist.
  if (type == requester_server) acl = access_check(core, short_server_id(core, peer), acl_read, oir[0], oir[1]);
  if (acl != 200) {
    *code = acl;
    if (length) *length = 0;
    return -1;
  }
  if (!length) {
    LWM2M_ERR("HandleObserveRequest failed. INVALID ARGS");
    return *code == 200 ? 0 : -1;
  }
  const int capacity = *length;
  *length = 0;
  // The order matters: the target must exist before the observation is registered, and the value
  // is read only after that, for the first answer.
  if (accept == kLinkFormat) {
    *code = 405;
  } else if (n < 1 || !object_tree_exists(Lwm2mCore_DataOf(core, oir[0])->Objects, oir[0], oir[1], oir[2], -1)) {
    *code = 404;
  } else if (Lwm2mCore_Observe(core, peer, token, tokenLength, oir, n, accept) < 0) {
    *code = 404;
  } else {
    TreeNode *tree = nullptr;
    int built = tree_build_from_path(&tree, Lwm2mCore_DataOf(core, oir[0]), Lwm2mRequestOrigin_Server, oir, n,
                                     TreeBuilderFilter_Read);
    if (built == 200) {
      int len = SerialiseOIR(core, tree, accept, oir, n, contentType, buffer, capacity);
      *code = len >= 0 ? 205 : 200;
      *length = len >= 0 ? len : 0;
    } else {
      // The observation stays; its first notification brings the value.
      *code = 205;
    }
    tree_node_delete(tree);
  }
  return *code == 200 ? 0 : -1;
}

int HandleCancelObserveRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *, int accept,
                               const uint8_t *, int, int16_t *contentType, uint8_t *buffer, int *length, int *code) {
  if (!core || !peer || !path || !contentType || !buffer || !length || !code) return 0;
  const int capacity = *length;
  *contentType = -1;
  *length = 0;
  int32_t oir[3];
  int n = parse_oir(path, oir);
  if (n < 1) {
    *code = 404;
    return 0;
  }
  // The result is not looked at: cancelling something that was not observed still answers with the
  // value, as a read would. The handler returns 0 in every case and reports through the code.
  Lwm2mCore_CancelObserve(core, peer, oir, n);
  TreeNode *tree = nullptr;
  int built = tree_build_from_path(&tree, Lwm2mCore_DataOf(core, oir[0]), Lwm2mRequestOrigin_Server, oir, n,
                                   TreeBuilderFilter_Read);
  *code = built;
  if (built == 200) {
    int len = SerialiseOIR(core, tree, accept, oir, n, contentType, buffer, capacity);
    if (len >= 0) {
      *length = len;
      *code = 205;
    }
  }
  tree_node_delete(tree);
  return 0;
}

int Lwm2mCore_Observe(Lwm2mCore *core, const PeerAddress *peer, const uint8_t *token, int tokenLength,
                      const int32_t *oir, int oirLength, int accept) {
  if (!core || !oir || oirLength < 1) return -1;
  // Ids the path lacks are stored as -1: /3/0 is kept as 3, 0, -1. The store keeps send_notify as
  // the way back when a value is to be sent.
  return Lwm2m_Observe(&core->Observers, peer, token, (uint32_t)tokenLength, oir[0], oirLength > 1 ? oir[1] : -1,
                       oirLength > 2 ? oir[2] : -1, (int16_t)accept, send_notify, nullptr);
}

// Fills missing ids with -1 just as Lwm2mCore_Observe does; the two must stay alike, or a cancel
// would not name the observation that was made.
int Lwm2mCore_CancelObserve(Lwm2mCore *core, const PeerAddress *peer, const int32_t *oir, int oirLength) {
  if (!core || !oir || oirLength < 1) return -1;
  return Lwm2m_CancelObserve(&core->Observers, peer, oir[0], oirLength > 1 ? oir[1] : -1,
                             oirLength > 2 ? oir[2] : -1);
}

// Reads the current value at the time of sending and passes it to CoAP. The return is -1 for a
// missing core only; a value that cannot be built or serialised is passed over and still gives 0.
int Lwm2mCore_SendNotify(Lwm2mCore *core, const PeerAddress *peer, uint32_t sequence, const uint8_t *token,
                         int tokenLength, const char *path, int accept) {
  if (!core) return -1;
  if (!core->Coap || !peer || !path) return 0;
  int type = requester_type(core, peer);
  char uri[128];
  peer_uri(peer, uri, sizeof uri);
  size_t at = strlen(uri);
  snprintf(uri + at, sizeof uri - at, "/%s", path);
  int32_t oir[3] = {-1, -1, -1};
  // Expects the path without a leading slash: "3/0" gives 2 and leaves the resource at -1, while
  // "/3/0" would match nothing and send nothing.
  int n = sscanf(path, "%5d/%5d/%5d", &oir[0], &oir[1], &oir[2]);
  if (n < 1) return 0;
  TreeNode *tree = nullptr;
  if (tree_build_from_path(&tree, Lwm2mCore_DataOf(core, oir[0]), type == requester_client ? Lwm2mRequestOrigin_Client
                                                                         : Lwm2mRequestOrigin_Server,
                           oir, n, TreeBuilderFilter_Read) == 200) {
    uint8_t payload[kNotifyBuffer];
    int16_t ct = 0;
    int len = SerialiseOIR(core, tree, accept, oir, n, &ct, payload, sizeof payload);
    if (len >= 0) {
      LWM2M_LOG("Send Notify to %s", uri);
      uint16_t mid = coap_SendNotify(core->Coap, uri, token, tokenLength, ct, payload, len, sequence);
      // The message id ties a later acknowledgement or reset to this observation, so it is stored
      // right after sending. 0 means that nothing was sent, and the id of the previous
      // notification then stays in place.
      if (mid != 0) Lwm2mCore_SetObserveMID(core, peer, oir[0], oir[1], oir[2], mid);
    }
  }
  tree_node_delete(tree);
  return 0;
}

// ---- content formats ----
int Lwm2mCore_GetDefaultContentType(const Lwm2mCore *core) { return core ? core->DefaultContentType : 0; }
int Lwm2mCore_GetFallbackContentType(const Lwm2mCore *) { return kFallbackContentType; }

// Serialises in the requested format and falls back to others. With request A, default B and
// fallback T it tries A, B, T; if A is unknown it starts from B and tries B, T. The content type
// is set at each attempt, so on success it names the format really used.
int SerialiseOIR(Lwm2mCore *core, const TreeNode *tree, int accept, const int32_t *oir, int n, int16_t *contentType,
                 uint8_t *buffer, int size) {
  LWM2M_DBG("SerialiseOIR: Accept type is %d\n", accept);
  const int def = Lwm2mCore_GetDefaultContentType(core);
  const int fallback = Lwm2mCore_GetFallbackContentType(core);
  int format = accept;
  if (!serdes_lookup(format)) {
    LWM2M_LOG("Requested content type %d not supported. Attempt to serialize for %d content-type. \n", accept, def);
    format = def;
  }
  if (n < 1 || n > 3) {
    LWM2M_ERR("Invalid OIR, length %d\n", n);
    return -1;
  }
  int tries[3] = {format, format == def ? fallback : def, fallback};
  // When the format is already the default, the second entry is the fallback and the third would
  // only repeat it.
  const int count = format == def ? 2 : 3;
  int result = -1;
  for (int k = 0; k < count; ++k) {
    const int f = tries[k];
    if (k > 0) LWM2M_LOG("Attempt to serialize for %d content-type.\n", f);
    if (n == 1)
      result = serdes_serialise_object(f, tree, oir[0], buffer, size);
    else if (n == 2)
      result = serdes_serialise_object_instance(f, tree, oir[0], oir[1], buffer, size);
    else
      result = serdes_serialise_resource(f, tree, oir[0], oir[1], oir[2], buffer, size);
    *contentType = (int16_t)f;
    if (result >= 0) break;
    // Just -2 and -5 lead on to the next format; any other failure ends the attempts.
    if (result != -2 && result != -5) {
      // Nothing more is tried; the answer names the format that was next.
      if (k + 1 < count) *contentType = (int16_t)tries[k + 1];
      break;
    }
  }
  return result;
}

// Builds a tree from the payload at the depth the path gives. The caller owns whatever ends up in
// the tree pointer, also after a failure: the handlers delete it on both outcomes.
int DeserialiseOIR(TreeNode **tree, int format, Lwm2mCore *core, const int32_t *oir, int n, const uint8_t *payload,
                   int length) {
  if (!tree || !core || !oir) return -1;
  if (!serdes_lookup(format)) {
    LWM2M_ERR("Content type %d not supported. \n", format);
    return -2;
  }
  // An empty path has no object to choose the data by, so -1 stands in for it; the switch then
  // rejects it.
  DefinitionRegistry *reg = Lwm2mCore_DataOf(core, n > 0 ? oir[0] : -1)->Definitions;
  switch (n) {
  case 1:
    LWM2M_DBG("Deserialise object %d:\n", (int)oir[0]);
    return serdes_deserialise_object(format, tree, reg, oir[0], payload, length);
  case 2:
    LWM2M_DBG("Deserialise object instance %d/%d:\n", (int)oir[0], (int)oir[1]);
    return serdes_deserialise_object_instance(format, tree, reg, oir[0], oir[1], payload, length);
  case 3:
    LWM2M_DBG("Deserialise resource %d/%d/%d:\n", (int)oir[0], (int)oir[1], (int)oir[2]);
    return serdes_deserialise_resource(format, tree, reg, oir[0], oir[1], oir[2], payload, length);
  default:
    return -1;
  }
}

// ---- write (replace) ----
int HandlePutRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *, int format,
                     const uint8_t *payload, int payloadLength, int16_t *contentType, uint8_t *, int *length,
                     int *code) {
  if (!code) return -1;
  if (!core || !peer || !path || !length) {
    *code = 500;
    return -1;
  }
  LWM2M_LOG("WRITE (replace): %s\n", path);
  *length = 0;
  if (contentType) *contentType = -1;
  int32_t oir[3];
  int n = parse_oir(path, oir);
  // A replace needs at least an instance; "/3" alone is refused with 400.
  if (n < 2) {
    *code = 400;
    return -1;
  }
  // Unlike in the POST handler, the rights are checked whatever the kind of requester, so a
  // bootstrap server that writes after bootstrapping is checked with server id -1.
  int acl = access_check(core, short_server_id(core, peer), acl_write, oir[0], oir[1]);
  if (acl != 200) {
    *code = acl;
    return -1;
  }
  // A negative format means that the request named none.
  if (format < 0) format = Lwm2mCore_GetDefaultContentType(core);
  TreeNode *tree = nullptr;
  if (DeserialiseOIR(&tree, format, core, oir, n, payload, payloadLength) < 0 || !tree) {
    tree_node_delete(tree);
    *code = 400;
    return -1;
  }
  TreeNode *backup = nullptr;
  // The tree's own type decides, not the number of ids in the path.
  switch (tree_node_get_type(tree)) {
  case Lwm2mTreeNodeType_Resource: {
    const int32_t r = tree->ID;
    tree->Replace = 1;  // the count of instances checked is the payload's
    *code = Lwm2mCore_CheckWriteResource(core, requester_server, tree, oir[0], oir[1], false);
    if (*code != 200) break;
    // Replacing does not create: a resource that is not there gives 404. This is tested before the
    // backup, which would have nothing to read.
    if (!Lwm2mCore_Exists(core, oir[0], oir[1], r)) {
      *code = 404;
      break;
    }
    const int32_t at[3] = {oir[0], oir[1], r};
    backup = backup_of(core, at, 3);
    *code = Lwm2mCore_WriteResource(core, tree, oir[0], oir[1], true);
    if (*code != 204) restore_resource(core, backup, oir[0], oir[1], r);
    break;
  }
  case Lwm2mTreeNodeType_ObjectInstance: {
    *code = Lwm2mCore_CheckWriteObjectInstance(core, requester_server, tree, oir[0], false);
    if (*code != 200) break;
    if (!Lwm2mCore_Exists(core, oir[0], oir[1], -1)) {
      *code = 404;
      break;
    }
    // Taken before the preparation, not just before the write: a preparation that fails also ends
    // in the restore below.
    backup = backup_of(core, oir, 2);
    *code = Lwm2mCore_PrepareInstanceReplace(core, oir[0], oir[1], tree);
    if (*code == 200) {
      // The write takes the instance id by pointer and may report one back; the path has already
      // settled it, so the result is not used.
      int32_t id = oir[1];
      *code = Lwm2mCore_WriteObjectInstance(core, tree, oir[0], false, true, true, &id);
    }
    if (*code != 204) restore_instance(core, backup, oir[0], oir[1]);
    break;
  }
  case Lwm2mTreeNodeType_Object:
    LWM2M_ERR("Cannot replace a whole object using PUT\n");
    *code = 405;
    break;
  default:
    LWM2M_ERR("Internal Error\n");
    *code = 500;
    break;
  }
  tree_node_delete(tree);
  tree_node_delete(backup);
  return *code == 200 ? 0 : -1;
}

// Serves the bootstrap server's writes, without an access check and without a backup. The code
// starts at 400 and changes only once a check has passed, so a check that gives 404 is answered
// with 400 while 404 is returned. Without any check the return is -1.
int HandleBootstrapPutRequest(Lwm2mCore *core, const PeerAddress *, const char *path, const char *, int format,
                              const uint8_t *payload, int payloadLength, int16_t *contentType, uint8_t *, int *length,
                              int *code) {
  if (!code || !length || !path || !core) return -1;
  LWM2M_LOG("BOOTSTRAP WRITE: %s\n", path);
  *length = 0;
  *code = 400;
  if (contentType) *contentType = -1;
  int32_t oir[3];
  int n = parse_oir(path, oir);
  if (n < 1 || Lwm2mCore_GetBootstrapState(core) != kBootstrapping) return -1;
  if (format < 0) format = Lwm2mCore_GetDefaultContentType(core);
  TreeNode *tree = nullptr;
  int checked = -1;
  if (DeserialiseOIR(&tree, format, core, oir, n, payload, payloadLength) >= 0 && tree) {
    // Noted as soon as the payload has been understood, so a write that the check then refuses
    // counts as well.
    Lwm2mCore_SetLastBootstrapWriteTime(core, (uint32_t)Lwm2mCore_GetTickCountMs());
    int32_t id = n > 1 ? oir[1] : -1;
    switch (tree_node_get_type(tree)) {
    case Lwm2mTreeNodeType_Resource:
      tree->Replace = 1;
      checked = Lwm2mCore_CheckWriteResource(core, requester_bootstrap, tree, oir[0], oir[1], false);
      if (checked == 200) *code = Lwm2mCore_WriteResource(core, tree, oir[0], oir[1], true);
      break;
    case Lwm2mTreeNodeType_ObjectInstance:
      checked = Lwm2mCore_CheckWriteObjectInstance(core, requester_bootstrap, tree, oir[0], false);
      if (checked == 200) *code = Lwm2mCore_WriteObjectInstance(core, tree, oir[0], false, true, true, &id);
      break;
    // A whole object may be written here, whereas an ordinary PUT refuses it with 405.
    case Lwm2mTreeNodeType_Object:
      checked = Lwm2mCore_CheckWriteObject(core, requester_bootstrap, tree, false);
      if (checked == 200) *code = Lwm2mCore_WriteObject(core, tree, false, true, &id);
      break;
    default: break;
    }
  }
  tree_node_delete(tree);
  // A bootstrap write is a write, also where it makes the instance it
  // writes: the bootstrap server hears 2.04 Changed, not 2.01 Created.
  if (*code == 201) *code = 204;
  return checked;
}

// ---- execute, create and partial update ----
int HandlePostRequest(Lwm2mCore *core, const PeerAddress *peer, const char *path, const char *, int format,
                      const uint8_t *payload, int payloadLength, int16_t *contentType, uint8_t *buffer, int *length,
                      int *code) {
  if (!code || !length) return -1;
  if (!core || !peer || !path) {
    *code = 500;
    return -1;
  }
  const int capacity = *length;
  int type = requester_type(core, peer);
  uint8_t bs = Lwm2mCore_GetBootstrapState(core);
  int32_t shsid = short_server_id(core, peer);
  *length = 0;
  if (contentType) *contentType = -1;
  int32_t oir[3];
  int n = parse_oir(path, oir);
  if (type == requester_bootstrap && bs != kBootstrapping) {
    LWM2M_ERR("Operation not allowed. BS Condition violated. ");
    return -1;
  }
  if (n < 1) {
    *code = 400;
    return -1;
  }
  // The definition decides first, before the payload is parsed: an execute's payload is passed on
  // as its argument and need not be in a content format.
  if (n == 3 && definition_is_executable(Lwm2mCore_DataOf(core, oir[0])->Definitions, oir[0], oir[2]) == 1) {
    // The bootstrap server needs no rights here; it got this far only because bootstrapping is
    // under way.
    int acl = type == requester_server ? access_check(core, shsid, acl_execute, oir[0], oir[1]) : 200;
    if (acl != 200) {
      *code = acl;
      return -1;
    }
    LWM2M_LOG("EXECUTE: %s\n", path);
    // The endpoint search stops at the object: an instance that is not
    // there has no resource to execute, whatever its definition says.
    if (!Lwm2mCore_Exists(core, oir[0], oir[1], -1)) {
      *code = 404;
      return -1;
    }
    *code = Lwm2mCore_ExecuteResource(core, oir[0], oir[1], oir[2], payload, payloadLength) >= 0 ? 204 : 405;
    return -1;
  }
  if (format < 0) format = Lwm2mCore_GetDefaultContentType(core);
  TreeNode *tree = nullptr;
  if (DeserialiseOIR(&tree, format, core, oir, n, payload, payloadLength) < 0 || !tree) {
    LWM2M_ERR("Failed to deserialise content type %d, len %d\n", format, payloadLength);
    tree_node_delete(tree);
    // An execute of a resource that is not executable: nothing to write, so
    // the method is what is wrong.
    *code = n == 3 && payloadLength == 0 ? 405 : 400;
    return -1;
  }
  uint32_t op = acl_write;
  // The depth of the path decides: a POST on "/3" creates an instance, one on "/3/0" or "/3/0/14"
  // is a partial update.
  bool creating = n == 1;
  if (creating) {
    op = acl_create;
    // One instance in the payload is the one created; its resources alone
    // come as an instance without id.
    if (tree_node_get_type(tree) == Lwm2mTreeNodeType_Object && tree_node_child_count(tree) <= 1) {
      TreeNode *only = tree_node_first_child(tree);
      if (only) {
        // Unlinked before its parent is deleted, since it would otherwise go with it; the parent
        // pointer is cleared because it would point to freed memory.
        lwm2m_list_remove(&only->list);
        only->Parent = nullptr;
      } else if ((only = tree_node_new()) != nullptr) {
        tree_node_set_type(only, Lwm2mTreeNodeType_ObjectInstance);  // an empty payload: an instance of defaults
      }
      tree_node_delete(tree);
      tree = only;
      // Only reached empty when a new node could not be allocated; the original tree is already
      // freed by then.
      if (!tree) {
        *code = 500;
        return -1;
      }
    }
    if (tree_node_get_type(tree) == Lwm2mTreeNodeType_ObjectInstance && tree->ID >= 0) {
      LWM2M_LOG("CREATE (Instance ID in payload): /%d/%d\n", (int)oir[0], (int)tree->ID);
    } else if (tree_node_get_type(tree) == Lwm2mTreeNodeType_ObjectInstance) {
      LWM2M_LOG("CREATE (no Instance ID in payload): /%d\n", (int)oir[0]);
      // The id must be set before the check and the write, which take the instance from the tree.
      // The search for a free id starts at 0.
      tree_node_set_id(tree, Lwm2mCore_GetNextFreeObjectInstanceID(core, oir[0], 0));
    }
    // Marks the tree as a create; where the payload brings several instances, each of them is
    // marked too.
    tree->Create = 1;
    if (tree_node_get_type(tree) == Lwm2mTreeNodeType_Object)
      for (TreeNode *c = tree_node_first_child(tree); c; c = tree_node_next_child(tree, c)) c->Create = 1;
  } else {
    LWM2M_LOG("WRITE (partial update): %s\n", path);
  }
  // A create asks for the right on the object, with -1 as the instance, because the new instance
  // has no rights of its own yet.
  int acl = type == requester_server ? access_check(core, shsid, op, oir[0], creating ? -1 : oir[1]) : 200;
  TreeNode *backup = nullptr;
  int32_t created = -1;
  if (acl != 200) {
    *code = acl;
  } else {
    switch (tree_node_get_type(tree)) {
    case Lwm2mTreeNodeType_Resource: {
      const int32_t r = tree->ID;
      *code = Lwm2mCore_CheckWriteResource(core, type, tree, oir[0], oir[1], false);
      if (*code != 200) break;
      const int32_t at[3] = {oir[0], oir[1], r};
      // A resource that the write is about to add has no old value, so there is no backup and a
      // failure is only logged.
      if (Lwm2mCore_Exists(core, oir[0], oir[1], r)) backup = backup_of(core, at, 3);
      *code = Lwm2mCore_WriteResource(core, tree, oir[0], oir[1], true);
      // Without the instance there is no place to write the old value back to.
      if (*code != 204 && Lwm2mCore_Exists(core, oir[0], oir[1], -1)) restore_resource(core, backup, oir[0], oir[1], r);
      break;
    }
    case Lwm2mTreeNodeType_ObjectInstance: {
      const int32_t i = tree->ID;
      *code = Lwm2mCore_CheckWriteObjectInstance(core, type, tree, oir[0], false);
      if (*code != 200) break;
      // Noted before the write, since afterwards an instance that was just made looks the same as
      // an old one. It decides whether a failure is restored or deleted.
      const bool existed = Lwm2mCore_Exists(core, oir[0], i, -1);
      const int32_t at[2] = {oir[0], i};
      if (existed) backup = backup_of(core, at, 2);
      // Starts as the tree's id and may be changed by the write, so the clean-up deletes by this
      // value and not by the one in the tree.
      created = i;
      *code = Lwm2mCore_WriteObjectInstance(core, tree, oir[0], false, true, false, &created);
      // Both 201 and 204 are successes here, depending on whether the instance was made or
      // updated.
      if (!is_2xx(*code)) {
        if (existed) {
          restore_instance(core, backup, oir[0], i);
        } else if (Lwm2mCore_Exists(core, oir[0], created, -1)) {
          // A create that failed half way leaves no half instance behind.
          Lwm2mCore_Delete(core, requester_client, oir[0], created, -1, -1, true);
        }
      }
      break;
    }
    case Lwm2mTreeNodeType_Object: {
      *code = Lwm2mCore_CheckWriteObject(core, type, tree, false);
      if (*code == 200) *code = Lwm2mCore_WriteObject(core, tree, false, false, &created);
      break;
    }
    default:
      *code = 400;
      break;
    }
  }
  // A partial update may also set the created id, but only a real create adds rights, a location
  // and a registration update.
  if (creating && is_2xx(*code) && created >= 0) {
    // The server that created the instance gets rights 15 on it: read 1, write 2, execute 4 and
    // delete 8, but not create 16.
    if (type == requester_server && core->BuiltIn)
      acl_add_entry(&core->BuiltIn->Acl, oir[0], created, 15, shsid);
    // The answer's content is the new location: "/3/2" has length 4 and needs a capacity of at
    // least 5 for the terminator. If it does not fit, or there is no buffer, the length stays 0
    // and the create still counts.
    int w = snprintf(reinterpret_cast<char *>(buffer), buffer ? (size_t)capacity : 0, "/%d/%d", (int)oir[0],
                     (int)created);
    *length = buffer && w > 0 && w < capacity ? w : 0;
    request_update(core);
  }
  tree_node_delete(tree);
  tree_node_delete(backup);
  return *code == 200 ? 0 : -1;
}

}  // extern "C"
