// The application layer's client of the modem's AT service: made once, on
// the first start, and used by whoever sends a line to the modem's parser.
// The two entries the serial bridge calls are in m2m_nexo_at.cpp, so a
// test of the bridge can stand in for them alone.
#include "m2m_nexo_at.h"

#include <string.h>

#include "f3_msg.h"
#include "m2m_at_idl.h"
#include "nexo_client.h"
#include "tx_port.h"
#include "vekt.h"

namespace {

constexpr uint32_t kWaitMs = 1000, kSendMs = 10000;

vekt_mutex_t g_lock;
bool g_lock_made;
bool g_ready;
nexo_client_type g_client;
unsigned long g_run; // the kernel run whose lock and client these are

void lock() {
  // Start-up is single-threaded when the first caller comes. A new kernel
  // run (a test booting a fresh board) makes the lock and the client again.
  if (tx_port_first_in_run(&g_run)) {
    g_lock_made = false;
    g_ready = false;
    g_client = 0;
  }
  if (!g_lock_made) {
    vekt_pimutex_init(&g_lock);
    g_lock_made = true;
  }
  vekt_pimutex_lock(&g_lock);
}

}  // namespace

extern "C" int m2m_nexo_at_client_start(void) {
  lock();
  if (!g_ready) {
    nexo_client_os_params os{};
    os.sig = 0x1;
    os.timer_sig = 0x2;
    int32_t rc = nexo_client_init_instance(m2m_at_service_object_v01(1, 0, 6), m2m_at_idl::kInstance, nullptr, nullptr, &os,
                                           kWaitMs, &g_client);
    g_ready = rc == 0;
    if (!g_ready) F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_nexo_at_clnt_start: no AT service, err %d", rc);
  }
  const int result = g_ready ? 0 : -1;
  vekt_pimutex_unlock(&g_lock);
  return result;
}

extern "C" int m2m_nexo_at_send_line(const char *line, char *reply, uint32_t reply_size) {
  if (reply && reply_size) reply[0] = 0;
  if (line == nullptr || strlen(line) >= m2m_at_idl::kLineLen) return -1;
  if (m2m_nexo_at_client_start() != 0) return -1;
  m2m_at_idl::line_req req{};
  memcpy(req.line, line, strlen(line));
  m2m_at_idl::line_resp resp{};
  int32_t rc = nexo_client_send_msg_sync(g_client, m2m_at_idl::kMsgLine, &req, sizeof req, &resp, sizeof resp, kSendMs);
  if (rc == 0 && reply && reply_size) {
    const size_t n = strnlen(resp.reply, sizeof resp.reply);
    const size_t keep = n < reply_size - 1 ? n : reply_size - 1;
    memcpy(reply, resp.reply, keep);
    reply[keep] = 0;
  }
  if (rc != 0 || resp.result != 0) {
    F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, "m2m_nexo_at_send_cmd: err %d result %d", rc, resp.result);
    return -1;
  }
  return 0;
}

extern "C" const nexo_idl_service_object *m2m_at_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  const nexo_idl_service_object &o = m2m_at_idl::kService;
  return major == o.idl_version && minor == o.idl_minor_version && library == o.library_version ? &o : nullptr;
}
