// The CDC OBEX function driver on the communication-class common layer: its
// descriptors, the class requests passed to the adaptation layer, and the
// enable that reaches the application only in the data interface's working
// setting.
#include "hsu_obex.h"

#include <string.h>

#include "err.h"
#include "hsu_log.h"
#include "jos_mem.h"

namespace {

#define OBEX_LOG(...) HSU_ULOG_FN(HSU_LOG_DBG_E, __VA_ARGS__)

obex_app_init_fn g_app_init;

struct instance_count {
  core_t *core;
  uint8_t n;
} g_count;

// The driver's context: the common layer's first, so that the common
// layer's routines take it as theirs.
struct obex_ctx {
  cdc_ctx_t cdc;
  obex_class_request_fn class_request;
};

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

uint32_t obex_write_func_desc(void *, uint8_t *buf, uint32_t single, uint8_t iface) {
  if (!buf) return 15;
  const uint8_t data = single ? iface : (uint8_t)(iface + 1);
  const uint8_t d[15] = {0x05, 0x24, 0x00, 0x10, 0x01, 0x05, 0x24, 0x15, 0x00, 0x01, 0x05, 0x24, 0x06, iface, data};
  memcpy(buf, d, sizeof d);
  return 15;
}

// The interface whose setting says whether the function carries data: the
// only one of a single-interface function, else the second.
const iface_desc_t *data_iface(const cdc_ctx_t *ctx) {
  if (!ctx->desc || !ctx->desc->ifaces) return nullptr;
  const uint8_t i = (ctx->info.flags & CDC_INIT_SINGLE_INTERFACE) ? 0 : 1;
  return i < ctx->desc->iface_count ? &ctx->desc->ifaces[i] : nullptr;
}

}  // namespace

extern "C" {

void cdc_obex_set_app_init(obex_app_init_fn fn) { g_app_init = fn; }

void cdc_obex_instances_reset(core_t *core) { g_count = {core, 0}; }

int obex_handle_request(void *p, const uint8_t *setup) {
  auto *ctx = static_cast<obex_ctx *>(p);
  if (!ctx->class_request) return HSU_CORE_ENOTSUP;
  return ctx->class_request(setup[1], le16(setup + 2), le16(setup + 4), le16(setup + 6), ctx->cdc.app_ctx);
}

int obex_enable(void *p) {
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(p);
  const int rc = cdc_bind_pipes(ctx);
  if (rc) return rc;
  // With an alternate setting, setting 0 carries nothing: the application
  // hears of the function once the host selects setting 1.
  const iface_desc_t *data = data_iface(ctx);
  const bool usable = (ctx->info.flags & CDC_INIT_NO_ALT_SETTINGS) || (data && data->cur_alt != 0);
  if (!usable || !ctx->cbs.enabled_h) return 0;
  const int result = ctx->cbs.enabled_h(ctx->app_ctx);
  if (result == 0) ctx->enabled = 1;
  return result;
}

void obex_disable(void *p) {
  cdc_ctx_t *ctx = static_cast<cdc_ctx_t *>(p);
  // Once per enabled period: a disable without an accepted enable before it
  // does not reach the application.
  if (ctx->enabled && ctx->cbs.disabled_h) {
    ctx->enabled = 0;
    ctx->cbs.disabled_h(ctx->app_ctx);
  }
  cdc_teardown_pipes(ctx);
}

int cdc_init_obex(core_t *core) {
  if (!g_app_init) {
    // No serial adaptation layer: the composition enumerates without it.
    OBEX_LOG("%s, CDC_OBEX, no_adaptation_layer");
    return 0;
  }
  auto *o = static_cast<obex_ctx *>(JOS_MALLOC(sizeof(obex_ctx)));
  if (!o) {
    OBEX_LOG("%s, CDC_OBEX, failed_to_allocate_ctx");
    return HSU_CORE_ENOMEM;
  }
  memset(o, 0, sizeof *o);
  cdc_ctx_t *ctx = &o->cdc;
  ctx->core = core;
  if (g_count.core != core) g_count = {core, 0};
  ctx->info.interface_number = CDC_IFACE_AUTO;
  int rc = g_app_init(ctx, &ctx->cbs, &o->class_request, &ctx->info, &ctx->app_ctx, g_count.n++);
  if (rc) {
    OBEX_LOG("%s, CDC_OBEX, app_failed_to_init");
    JOS_FREE(o);
    return rc;
  }
  if (!ctx->cbs.write_complete_h == !ctx->cbs.write_multi_complete_h)
    ERR_FATAL(!!ctx->cbs.write_complete_h, !!ctx->cbs.write_multi_complete_h, 0);
  const uint32_t f = ctx->info.flags;
  cdc_desc_params_t d{};
  d.handler = obex_handle_request;
  d.subclass = (f & CDC_INIT_VENDOR_SPECIFIC_CLASS) ? ctx->info.vendor_subclass : 0x0B;
  d.protocol = (f & CDC_INIT_VENDOR_SPECIFIC_CLASS) ? ctx->info.vendor_protocol : 0x00;
  d.have_interrupt = 0;
  d.have_in = 1;
  d.have_out = (f & CDC_INIT_NO_BULK_OUT) ? 0 : 1;
  d.have_alt = (f & CDC_INIT_NO_ALT_SETTINGS) ? 0 : 1;
  d.writer = (f & CDC_INIT_NO_CLASS_DESC) ? nullptr : obex_write_func_desc;
  d.single_iface = (f & CDC_INIT_SINGLE_INTERFACE) ? 1 : 0;
  d.iface_number = ctx->info.interface_number;
  rc = cdc_alloc_descriptors(ctx, &d);
  if (rc) {
    OBEX_LOG("%s, CDC_OBEX, failed_to_allocate_descriptors");
    JOS_FREE(o);
    return rc;
  }
  ctx->ops.enable = obex_enable;
  ctx->ops.disable = obex_disable;
  rc = cdc_init(ctx);
  if (rc) {
    OBEX_LOG("%s, CDC_OBEX, cdc_init failed, rc %u", (unsigned)rc);
    cdc_free_descriptors(ctx);
    JOS_FREE(o);
  }
  return rc;
}

}  // extern "C"
