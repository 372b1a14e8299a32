// The modem's time service: the bases the application processor sends
// (0x20) are kept for the control socket, and after its start (0x21) the
// network's time of day goes to it as base 1's offset when the scenario
// has one ("time.offset_ms"). "time" shows what came; "time indicate BASE
// OFFSET_MS" sends an offset.
#include <stdio.h>
#include <stdlib.h>

#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "time_nexo.h"

namespace {
modem_nexo_service *g_svc;
uint32_t g_sets, g_starts, g_last_base;
int64_t g_last_offset;

int indicate(uint32_t base, int64_t offset) {
  const time_nexo_base_offset ind{base, 0, offset};
  return modem_nexo_indicate(g_svc, TIME_NEXO_IND_BASE_A, &ind, sizeof ind);
}

void on_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  if (req.msg_id == TIME_NEXO_SET_BASE) {
    time_nexo_base_offset in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) {
      modem_nexo_respond_error(svc, req, kNexoErrMalformed);
      return;
    }
    g_sets++;
    g_last_base = in.base_id;
    g_last_offset = in.offset_ms;
    const time_nexo_std_resp ok{0, 0};
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  if (req.msg_id != TIME_NEXO_START) {
    modem_nexo_respond_error(svc, req, kNexoErrNotSupported);
    return;
  }
  g_starts++;
  time_nexo_start_resp r{};
  const std::string offset = modem_scenario_get("time.offset_ms");
  r.time_valid = !offset.empty();
  r.time_ms = offset.empty() ? 0 : strtoll(offset.c_str(), nullptr, 0);
  modem_nexo_respond(svc, req, &r, sizeof r);
  if (!r.time_valid) return;
  const time_nexo_base_offset ind{1, 0, r.time_ms};
  modem_nexo_indicate_to(svc, req.client, TIME_NEXO_IND_BASE_A, &ind, sizeof ind);
}
}  // namespace

void modem_time_start(void) {
  g_svc = modem_nexo_service_add(&time_nexo::kService, 0, on_request);
  if (!g_svc) fprintf(stderr, "modem: the time service has no port\n");
}

// time | time indicate BASE OFFSET_MS
std::string modem_time_command(const std::vector<std::string> &w) {
  if (w.size() == 1) {
    char b[128];
    snprintf(b, sizeof b, "OK starts %u sets %u last %u %lld", g_starts, g_sets, g_last_base, (long long)g_last_offset);
    return b;
  }
  if (w.size() == 4 && w[1] == "indicate" && g_svc) {
    char *end = nullptr;
    unsigned long base = strtoul(w[2].c_str(), &end, 0);
    if (*end || base > 0xFFFFFFFFul) return "ERROR commands: time | time indicate BASE OFFSET_MS";
    long long offset = strtoll(w[3].c_str(), &end, 0);
    if (*end) return "ERROR commands: time | time indicate BASE OFFSET_MS";
    return "OK sent " + std::to_string(indicate((uint32_t)base, offset));
  }
  return "ERROR commands: time | time indicate BASE OFFSET_MS";
}
