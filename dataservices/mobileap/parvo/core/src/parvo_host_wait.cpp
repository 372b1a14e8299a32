// The host side over USB Ethernet waits for the USB ECM host side, which
// defines these handlers; until it lands the requests that need it are
// refused and the DTR commands change nothing.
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

// Waits for the USB ECM host side.
extern "C" void parvo_set_dmz(void *request, uint8_t client) {
  DS_LOG("Set DMZ IP failed!!");
  refuse(PARVO_MSG_SET_DMZ_RESP, request, client);
}

// Waits for the USB ECM host side.
extern "C" void parvo_delete_dmz(void *request, uint8_t client) {
  DS_LOG("Delete DMZ IP failed!!");
  refuse(PARVO_MSG_DELETE_DMZ_RESP, request, client);
}

// Waits for the USB ECM host side.
extern "C" void parvo_update_dtr_reg(uint16_t stream_id) {
  DS_LOG("parvo_update_dtr_reg: no ECM host side for stream %d", (int)stream_id);
}

// Waits for the USB ECM host side.
extern "C" void parvo_process_dtr_change(void) { DS_LOG("parvo_process_dtr_change: no ECM host side"); }
