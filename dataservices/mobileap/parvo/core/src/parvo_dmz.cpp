// The DMZ of the tethered host (commands 33 and 35) is not built: its
// requests are refused, never taken as done.
#include "ds_log.h"
#include "memheap.h"
#include "parvo.h"

namespace {

void refuse(uint32_t msg_id, void *request, uint8_t client) {
  auto *r = static_cast<parvo_resp_msg *>(sys_malloc(sizeof(parvo_resp_msg)));
  sys_free(request);
  if (!r) return;
  *r = parvo_resp_msg{1, PARVO_CE_INTERNAL};
  parvo_send_msg(msg_id, r, client);
  sys_free(r);
}

}  // namespace

extern "C" void parvo_set_dmz(void *request, uint8_t client) {
  DS_LOG("Set DMZ IP failed!!");
  refuse(PARVO_MSG_SET_DMZ_RESP, request, client);
}

extern "C" void parvo_delete_dmz(void *request, uint8_t client) {
  DS_LOG("Delete DMZ IP failed!!");
  refuse(PARVO_MSG_DELETE_DMZ_RESP, request, client);
}
