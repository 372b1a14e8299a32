/* The nimb calls the networking samples share. */
#include "hx_nimb.h"

#include "hx_app.h"

uint32_t hx_nimb_request(nimb_app *app, uint16_t family, uint16_t sub, void *req) {
  nimb_rm_word_resp resp = {sizeof resp, 0, 0};
  int32_t rc = nimb_app_request(app, family, sub, req, &resp);
  /* Both outcomes share one word: a dispatcher code of 5 reads as 0xEE05, and a negative one wraps
     below the base, -1 giving 0xEDFF. */
  return rc == 0 ? resp.result : 0xEE00u + (uint32_t)rc;
}

uint32_t hx_nimb_sock(nimb_app *app, uint16_t sub, uint32_t handle, uint32_t a0, uint32_t a1, uint32_t a2,
                      uint32_t a3, uint32_t a4) {
  nimb_socket_req req = {sizeof req, 0, handle, {a0, a1, a2, a3, a4, 0, 0}};
  return hx_nimb_request(app, NIMB_FAMILY_SOCKET, sub, &req);
}

uint32_t hx_nimb_pdp(nimb_app *app, uint16_t sub, uint32_t handle, uint32_t cid, const char *apn) {
  /* Zeroed first, so a field not set below goes out as 0. */
  nimb_pdp_req req = {0};
  req.size = sizeof req;
  req.handle = handle;
  req.cid = cid;
  req.apn = (uint32_t)apn;
  return hx_nimb_request(app, NIMB_FAMILY_PDP, sub, &req);
}

int hx_nimb_pdp_up(uint32_t record) {
  const nimb_module_request *r = (const nimb_module_request *)record;
  /* The family is tested first because other families' requests may have another layout; a zero
     request word is caught before it is dereferenced. */
  return r->family == NIMB_FAMILY_PDP && r->request && ((const nimb_event20 *)r->request)->event == NIMB_PDP_EV_UP;
}
