// The entries of the modem's AT client that the serial bridge calls.
#include "m2m_nexo_at.h"

extern "C" int m2m_nexo_at_clnt_start(void) { return m2m_nexo_at_client_start(); }

extern "C" int m2m_nexo_at_send_cmd(const char *line, uint32_t, uint32_t) {
  return m2m_nexo_at_send_line(line, nullptr, 0);
}
