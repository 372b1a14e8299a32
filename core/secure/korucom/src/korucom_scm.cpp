// The KORUCom driver's requests of the secure OS: each command's function
// id and argument layout, in the legacy or the newer calling convention.
#include <string.h>

#include "korucom_internal.h"

namespace korucom_drv {

namespace {

struct request_row {
  uint32_t cmd, fn_id, arginfo;
};
constexpr request_row kRows[] = {
    {.cmd = kCmdAppStart, .fn_id = 0x32000101u, .arginfo = 3},
    {.cmd = kCmdAppShutdown, .fn_id = 0x32000102u, .arginfo = 1},
    {.cmd = kCmdAppLookup, .fn_id = 0x32000103u, .arginfo = 0x22},
    {.cmd = kCmdRegisterListener, .fn_id = 0x32000206u, .arginfo = 0x83},
    {.cmd = kCmdDeregisterListener, .fn_id = 0x32000202u, .arginfo = 1},
    {.cmd = kCmdListenerResponse, .fn_id = 0x32000203u, .arginfo = 2},
    {.cmd = kCmdLoadLibrary, .fn_id = 0x32000107u, .arginfo = 3},
    {.cmd = kCmdUnloadLibrary, .fn_id = 0x32000108u, .arginfo = 0},
    {.cmd = kCmdSecappRegion, .fn_id = 0x32000105u, .arginfo = 0x22},
    {.cmd = kCmdRegisterLogBuffer, .fn_id = 0x32000106u, .arginfo = 0x22},
    {.cmd = kCmdContinueBlocked, .fn_id = 0x32000204u, .arginfo = 1},
    {.cmd = kCmdListenerResponseWhitelist, .fn_id = 0x32000205u, .arginfo = 0x204},
};

}  // namespace

// A request of the trusted OS: the command and its words, sent while holding
// app_access_lock. Calls other than the listener's own answers wait while a
// call is parked on a listener.
int korucom_scm_call(uint32_t svc, uint32_t cmd, const uint32_t *words, uint32_t n, scm_resp *resp) {
  memset(resp, 0, sizeof *resp);
  if (n > 10) return KORUCOM_ERR_INVALID;
  if (!scm_armv8_supported()) {
    // The legacy convention takes the request record as it is built.
    uint32_t record[11] = {cmd};
    for (uint32_t i = 0; i < n; i++) record[1 + i] = words[i];
    uint32_t answer[3] = {};
    int rc = scm_call(svc, cmd, record, 4 * (1 + n), answer, sizeof answer);
    resp->result = answer[0];
    resp->resp_type = (uint16_t)answer[1];
    resp->data = answer[2];
    return rc;
  }
  if (svc != KORUOS && svc != kFeatureSvc) {
    KERR("svc_id 0x%x is not supported by armv8 scm_call2.\n", svc);
    return KORUCOM_ERR_INVALID;
  }
  scm_desc d = {};
  uint32_t fn_id = 0;
  if (svc == kFeatureSvc) {
    if (cmd != kFeatureVersionCmd) return KORUCOM_ERR_INVALID;
    fn_id = 0x02000603u;
    d.arginfo = 1;
  } else {
    const request_row *row = nullptr;
    for (const request_row &r : kRows)
      if (r.cmd == cmd) row = &r;
    if (!row) return KORUCOM_ERR_INVALID;
    fn_id = row->fn_id;
    d.arginfo = row->arginfo;
    if (cmd == kCmdContinueBlocked && g.smcinvoke_listener) fn_id = 0x32000207u;
    if (cmd != kCmdListenerResponse && cmd != kCmdContinueBlocked && cmd != kCmdListenerResponseWhitelist &&
        (g.reentrancy_phase == kReentrancyPhase1 || g.reentrancy_phase == kReentrancyPhase2)) {
      while (g.app_block_count != 0) vekt_cond_wait(&g.app_block_cond, &g.app_access_lock);
    }
  }
  for (uint32_t i = 0; i < n; i++) d.args[i] = words[i];
  KLOG("svc_id = 0x%x, tz_cmd_id = 0x%x, koruos_cmd_id = 0x%x, smc_id = 0x%x, param_id = 0x%x\n", svc, cmd, cmd,
       fn_id, d.arginfo);
  int rc = scm_call2(fn_id, &d);
  if (rc == 0 && cmd == kCmdRegisterListener && d.ret[0] != 0) {
    // An OS without the newer registration command answers it as unknown.
    d = scm_desc{};
    d.arginfo = 0x83;
    for (uint32_t i = 0; i < n; i++) d.args[i] = words[i];
    rc = scm_call2(0x32000201u, &d);
  } else if (rc == 0 && cmd == kCmdRegisterListener) {
    g.smcinvoke_listener = true;
  }
  resp->result = (uint32_t)d.ret[0];
  resp->resp_type = (uint16_t)d.ret[1];
  resp->data = (uint32_t)d.ret[2];
  KLOG("scm_resp->result = 0x%x, scm_resp->resp_type = 0x%x, scm_resp->data = 0x%x\n", resp->result,
       resp->resp_type, resp->data);
  return rc;
}

// The secure clock, on and off around the calls that need it.
int secure_clock(bool on) { return korucom_crypto_vote(on ? 1 : 0); }

}  // namespace korucom_drv
