// What the client core's request files share: the requester kinds, the
// access-control and handler operation values, and the lookups each
// handler makes before it acts.
#ifndef LWM2M_CORE_REQUEST_UTIL_H
#define LWM2M_CORE_REQUEST_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "lwm2m_client_core.h"

namespace lwm2m_rq {

enum requester : int { requester_client = 0, requester_server = 1, requester_bootstrap = 2 };
enum acl_op : uint32_t { acl_read = 1, acl_write = 2, acl_execute = 4, acl_delete = 8, acl_create = 16 };
enum generic_op : int32_t {
  op_create = 0, op_delete = 1, op_read = 2, op_write = 3, op_execute = 4, op_create_resource = 5,
  op_delete_resource = 6,
};
constexpr uint8_t kBootstrapping = 4;
constexpr uint8_t kBootstrapped = 5;

inline bool is_2xx(int code) { return code >= 200 && code < 300; }

// The short server id of the server behind the peer, or -1.
int32_t short_server_id(Lwm2mCore *core, const PeerAddress *peer);
int requester_type(Lwm2mCore *core, const PeerAddress *peer);
// 200, or the access-control object's refusal.
int access_check(Lwm2mCore *core, int32_t shsid, uint32_t op, int32_t o, int32_t i);
// The path's ids: their count, or -1.
int parse_oir(const char *path, int32_t oir[3]);
// Every server updates its registration (a create or delete changed the objects).
void request_update(Lwm2mCore *core);
ResourceDefinition *resource_def(Lwm2mCore *core, int32_t o, int32_t r);
void peer_uri(const PeerAddress *peer, char *out, size_t size);

}  // namespace lwm2m_rq

#endif
