// The tethered host's DMZ (commands 33 and 35): traffic from the network
// that matches no NAT entry goes to one host of the DHCP range.
#include "ds_log.h"
#include "memheap.h"
#include "nat.h"
#include "parvo.h"
#include "parvo_cfg.h"

namespace {

void respond(uint32_t msg_id, uint32_t result, uint32_t error, uint8_t client) {
  auto *r = static_cast<parvo_resp_msg *>(sys_malloc(sizeof(parvo_resp_msg)));
  if (!r) return;
  *r = parvo_resp_msg{result, error};
  parvo_send_msg(msg_id, r, client);
  sys_free(r);
}

// The instance check both requests make; logs and answers a wrong one.
bool instance_ok(const parvo_inst_req *req, uint32_t msg_id, uint8_t client) {
  if (req && req->instance == PARVO_INSTANCE_HANDLE && parvo_mgr && parvo_mgr->enabled) return true;
  DS_LOG("Incorrect handle %d passed", req ? (int)req->instance : 0);
  respond(msg_id, 1, PARVO_CE_INVALID_HANDLE, client);
  return false;
}

}  // namespace

extern "C" void parvo_set_dmz(void *request, uint8_t client) {
  const auto *req = static_cast<const parvo_inst_req *>(request);
  if (instance_ok(req, PARVO_MSG_SET_DMZ_RESP, client)) {
    // The addresses are kept in network order (the processor is little
    // endian): compared as numbers, so that a range across a byte boundary
    // holds what it says.
    const uint32_t a = __builtin_bswap32(req->address), lo = __builtin_bswap32(parvo_cfg.start_addr.v4),
                   hi = __builtin_bswap32(parvo_cfg.end_addr.v4);
    if (a < lo || a > hi) {
      DS_LOG("Set DMZ IP failed!!");
      respond(PARVO_MSG_SET_DMZ_RESP, 1, PARVO_CE_INTERNAL, client);
    } else {
      parvo_mgr->dmz_addr = req->address;
      nat_set_mode(req->address, 1);
      respond(PARVO_MSG_SET_DMZ_RESP, 0, 0, client);
    }
  }
  sys_free(request);
}

extern "C" void parvo_delete_dmz(void *request, uint8_t client) {
  const auto *req = static_cast<const parvo_inst_req *>(request);
  if (instance_ok(req, PARVO_MSG_DELETE_DMZ_RESP, client)) {
    if (req->address != parvo_mgr->dmz_addr || req->address == 0) {
      DS_LOG("Delete DMZ IP failed!!");
      respond(PARVO_MSG_DELETE_DMZ_RESP, 1, PARVO_CE_INTERNAL, client);
    } else {
      parvo_mgr->dmz_addr = 0;
      nat_set_mode(0, 0);
      respond(PARVO_MSG_DELETE_DMZ_RESP, 0, 0, client);
    }
  }
  sys_free(request);
}
