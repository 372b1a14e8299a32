// NEXO services on the modem's router node. A service is its IDL object, an
// instance and a request handler; the helper opens its port, names it to
// the router, splits each request's header off and answers or indicates
// with the service's own encoding. Everything runs on the peer's loop, so
// a handler may answer at once or keep the request and answer later.
#ifndef MODEM_NEXO_SERVICE_H
#define MODEM_NEXO_SERVICE_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "ipc_router.h"
#include "nexo_idl.h"

struct modem_nexo_service;

// One request as it came: the message id, its transaction and TLV body.
struct modem_nexo_request {
  uint16_t msg_id = 0;
  uint16_t txn = 0;
  std::vector<uint8_t> body;
  ipc_router_address client{};
};

using modem_nexo_handler = std::function<void(modem_nexo_service *, const modem_nexo_request &)>;

// Opens the service's port and registers it as (service id, instance << 8
// | IDL version). Null when the router cannot give a port.
modem_nexo_service *modem_nexo_service_add(const nexo_idl_service_object *idl, uint32_t instance,
                                           modem_nexo_handler handler);

// The request's TLVs into the message's C structure: the codec's result
// (0 decoded).
int32_t modem_nexo_decode(const modem_nexo_service *svc, const modem_nexo_request &req, void *c_struct,
                          uint32_t c_struct_len);

// A response to `req` from its C structure (whose first element is the
// result TLV the IDL describes). 0 sent.
int modem_nexo_respond(modem_nexo_service *svc, const modem_nexo_request &req, const void *c_struct,
                       uint32_t c_struct_len);
// A response in another description of the service: a client whose
// messages share ids with the service's own but not their shapes.
int modem_nexo_respond_as(modem_nexo_service *svc, const nexo_idl_service_object *idl, const modem_nexo_request &req,
                          const void *c_struct, uint32_t c_struct_len);
// A response whose TLV body is given as it goes out (a scenario's broken
// answer).
int modem_nexo_respond_body(modem_nexo_service *svc, const modem_nexo_request &req, const std::vector<uint8_t> &body);
// A response that carries only a failed result with `error`.
int modem_nexo_respond_error(modem_nexo_service *svc, const modem_nexo_request &req, uint16_t error);

// An indication to one client, or to every client that has sent the
// service a request and is still there; the number sent.
int modem_nexo_indicate_to(modem_nexo_service *svc, const ipc_router_address &client, uint16_t msg_id,
                           const void *c_struct, uint32_t c_struct_len);
int modem_nexo_indicate(modem_nexo_service *svc, uint16_t msg_id, const void *c_struct, uint32_t c_struct_len);

// The clients the service knows now and the requests it has taken.
uint32_t modem_nexo_client_count(const modem_nexo_service *svc);
uint32_t modem_nexo_served(const modem_nexo_service *svc);

// A client of a service elsewhere on the router's network (the
// processor's own services): its port, and requests answered through a
// callback from the receive pass that brings the response. The server is
// looked up by name at each send, so it may come after the client.
struct modem_nexo_client;
// The response's header fields and TLV body, or status -1 when the server
// went before it answered.
using modem_nexo_response_cb = std::function<void(int status, const modem_nexo_request &resp)>;
modem_nexo_client *modem_nexo_client_open(const nexo_idl_service_object *idl, uint32_t instance);
// Sends the request from its C structure: its transaction id, or -1 when
// there is no server or the send failed.
int modem_nexo_client_send(modem_nexo_client *client, uint16_t msg_id, const void *c_struct, uint32_t c_struct_len,
                           modem_nexo_response_cb done);
// The indications the client's servers send it (header fields and TLV
// body), from the receive pass that brings each.
using modem_nexo_indication_cb = std::function<void(const modem_nexo_request &ind)>;
void modem_nexo_client_on_indication(modem_nexo_client *client, modem_nexo_indication_cb cb);
// An indication's TLVs into the message's C structure: the codec's result.
int32_t modem_nexo_client_decode_ind(const modem_nexo_client *client, const modem_nexo_request &ind, void *c_struct,
                                     uint32_t c_struct_len);
// A response's TLVs into the message's C structure: the codec's result.
int32_t modem_nexo_client_decode(const modem_nexo_client *client, const modem_nexo_request &resp, void *c_struct,
                                 uint32_t c_struct_len);

// A transport of the peer's own beside the router (a host's RmNet control
// channel): it hands requests in by service id and client id, and the
// answers and indications to those clients leave through its sink, each as
// the message's header and TLVs.
constexpr uint32_t kNexoLocalNode = 0xFFFFFFF0u;
using modem_nexo_local_sink = std::function<void(uint32_t service_id, uint32_t client_id, const std::vector<uint8_t> &msg)>;
void modem_nexo_set_local_sink(modem_nexo_local_sink sink);
// A request's header and TLVs for the first service of that id: 0 taken,
// -1 no such service or not a whole request.
int modem_nexo_local_request(uint32_t service_id, uint32_t client_id, const uint8_t *msg, uint32_t len);
// The transport's clients are gone (its channel closed).
void modem_nexo_local_forget(void);

// Error codes a peer service answers with (the framework's own values).
constexpr uint16_t kNexoErrMalformed = 0x01;
constexpr uint16_t kNexoErrNotSupported = 0x47;

#endif
