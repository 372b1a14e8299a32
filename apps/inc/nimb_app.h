/* The module side of the nimb API: one kernel request (0x50000) carries
 * every nimb call as a record of family and subfamily with a request and a
 * response structure (nimb_rm_api.h, the firmware's own header). What the
 * firmware delivers back (indications, a timer's expiries) reaches the
 * function of the module's descriptor on its callback thread, with the
 * record copied into the descriptor's delivery area. */
#ifndef NIMB_APP_H
#define NIMB_APP_H

#include <stdint.h>

#include "nimb_rm_api.h"

#ifdef __arm__
#include "hx_module.h"

/* Bytes of the delivery area: the largest record the module takes (a
 * module with larger indications defines it first). */
#ifndef NIMB_APP_AREA_SIZE
#define NIMB_APP_AREA_SIZE 128
#endif

/* The function a descriptor names: (source word of the record, the
 * descriptor, the record in the delivery area); its result is the answer. */
typedef uint32_t (*nimb_app_delivery_fn)(uint32_t id, uint32_t descriptor, uint32_t record);

/* A module's link to the firmware: its context and the descriptor of its
 * deliveries, with their buffers; all of it in the module's data. */
typedef struct {
  uint32_t context;
  nimb_rm_callback_descriptor descriptor;
  uint32_t queue_and_function[2];
  nimb_module_request record;
  uint8_t area[NIMB_APP_AREA_SIZE];
} nimb_app;

static inline void nimb_app_init(nimb_app *app, nimb_app_delivery_fn fn) {
  app->context = 0;
  app->descriptor.user0 = 0;
  app->descriptor.kind = NIMB_RM_DESC_DIRECT;
  app->descriptor.user2 = 0;
  app->queue_and_function[0] = 0;
  app->queue_and_function[1] = (uint32_t)fn;
  app->descriptor.queue_and_function = (uint32_t)app->queue_and_function;
  app->descriptor.area_size = sizeof app->area;
  app->descriptor.area = (uint32_t)app->area;
}

/* A record with the given source and target words. */
static inline int32_t nimb_app_submit(nimb_app *app, uint32_t source, uint32_t target, uint16_t family,
                                      uint16_t subfamily, void *request, void *response) {
  nimb_module_request *r = &app->record;
  r->size = sizeof *r;
  r->reserved = 0;
  r->source = source;
  r->target = target;
  r->word12 = 0;
  r->family = family;
  r->subfamily = subfamily;
  r->pad = 0;
  r->request = (uint32_t)request;
  r->response = (uint32_t)response;
  r->unused = 0;
  return hx_kernel_call(NIMB_RM_REQUEST_ID, NIMB_RM_OP_SUBMIT, (uint32_t)&app->descriptor, (const uint32_t *)r);
}

/* A request of the module's context: the dispatcher's result (0 when the
 * family handled it; the operation's own result is in the response). */
static inline int32_t nimb_app_request(nimb_app *app, uint16_t family, uint16_t subfamily, void *request,
                                       void *response) {
  return nimb_app_submit(app, app->context, 0, family, subfamily, request, response);
}

/* The module's context (family 0, subfamily 0): 0 and the context kept, or
 * the failure. */
static inline int32_t nimb_app_open(nimb_app *app) {
  nimb_rm_word_resp resp = {sizeof resp, 0, 0};
  int32_t rc = nimb_app_submit(app, NIMB_RM_SOURCE_CREATE, NIMB_RM_TARGET_CREATE, NIMB_FAMILY_RM,
                               NIMB_RM_SUB_CREATE_CONTEXT, 0, &resp);
  if (rc != 0) return rc;
  if (resp.result <= 1) return -1;
  app->context = resp.result;
  return 0;
}
#endif

#endif
