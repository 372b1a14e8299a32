// The command that switches the host link to unframed packets (subsystem 18,
// code 536). The framer makes the switch once this command's response is
// out, so the tool reads the answer in the framing it asked in.
#include "diag_internal.h"
#include "diagbuf.h"

namespace {

constexpr uint16_t kHdlcOffCmd = 536;
constexpr uint16_t kHdlcOffReqLen = 5;
constexpr uint32_t kHdlcOffRspLen = 6;

void *hdlc_off_cmd(void *request, uint16_t length) {
  auto *req = static_cast<const uint8_t *>(request);
  if (length != kHdlcOffReqLen) return diagpkt_error_response(DIAG_BAD_LEN_F, request, length);
  auto *rsp = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(DIAG_SUBSYS_DIAG_SERV, kHdlcOffCmd, kHdlcOffRspLen));
  if (!rsp) return nullptr;
  rsp[4] = req[4];
  rsp[5] = 0;
  if (req[4] == 1) {
    diagbuf_hdlc_off_request(1);
    diag_hdlc_off_timer_stop();
    diag_srv.hdlc_off_resync = DIAG_RESYNC_IDLE;
    diag_srv.hdlc_off_err_bytes = 0;
  }
  return rsp;
}

const diagpkt_table_entry kRows[] = {{kHdlcOffCmd, kHdlcOffCmd, hdlc_off_cmd, 0}};

diagpkt_table_desc g_table = {0, DIAGPKT_NO_SUBSYS_ID, DIAG_SUBSYS_DIAG_SERV, 1, DIAGPKT_PROC_LOCAL, DIAGPKT_NO_PORT,
                              kRows};

} // namespace

void diag_hdlc_cmd_register() { diagpkt_table_register(&g_table); }
