// nimb_ssl_if: the modem's own SSL service, locked for the application
// processor or given back, through the modem's AT processor.
#include <stdio.h>
#include <string.h>

#include "f3_msg.h"
#include "m2m_nexo_at.h"
#include "nimb_ssl.h"

#define SSL_TRACE(fmt) F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, fmt)

namespace {
bool g_at_started;
}

// The modem's own SSL service on or off: 1 when the modem took it.
extern "C" int32_t atssl_set_ssl_modem_state(int32_t state) {
  if (!g_at_started) g_at_started = m2m_nexo_at_clnt_start() == 0;
  char line[64], reply[64] = {0};
  snprintf(line, sizeof line, "at#sslappsen=%d", static_cast<int>(state));
  const bool sent = m2m_nexo_at_send_line(line, reply, sizeof reply) == 0;
  if (sent && strncmp(reply, "OK", 2) == 0) {
    SSL_TRACE("atssl_query_ssl_modem_state - APPS locked SSL in modem!\r\n");
    return 1;
  }
  if (sent && strncmp(reply, "LO", 2) == 0) {
    SSL_TRACE("[atssl_set_ssl_modem_state] SSL already in use in modem!\r\n");
    return 0;
  }
  if (!sent && strncmp(reply, "ERROR", 5) == 0) {
    SSL_TRACE("[atssl_set_ssl_modem_state] modem returned an unknown error\r\n");
    return 0;
  }
  if (!sent) SSL_TRACE("[atssl_set_ssl_modem_state] ERROR Unknown response\r\n");
  return 0;
}
