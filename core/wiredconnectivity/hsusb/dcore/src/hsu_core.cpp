// The device core: cores built from the controller list, the controller
// driver's registration that builds every configuration's function
// drivers, suspend/resume/remote wake-up, the reconfiguration and the
// BAM/DBM forwarding. Requests and transfers are hsu_core_io.cpp, chapter 9
// hsu_chp9.cpp.
#include <string.h>

#include "err.h"
#include "hsu_acm.h"
#include "hsu_obex.h"
#include "hsu_conf_sel.h"
#include "hsu_core.h"
#include "hsu_core_internal.h"
#include "hsu_ecm.h"
#include "hsu_log.h"
#include "hsu_os.h"
#include "hsu_os_bus.h"
#include "hsu_plat.h"
#include "jos_mem.h"

using namespace hsu_core_internal;

namespace {

constexpr uint8_t kModuleNone = 0, kModuleInit = 1;
constexpr uint8_t kIfaceAuto = 0xFF;

struct module_state {
  uint8_t state;
  uint8_t count;
  core_t *cores;
  core_config_change_fn config_change;
  void *config_change_arg;
  uint32_t std_ecm_opened;
} g;


void free_params(config_param_t *params, uint8_t count) {
  if (!params) return;
  for (uint8_t i = 0; i < count; i++)
    if (params[i].fds) JOS_FREE(params[i].fds);
  JOS_FREE(params);
}

// Copies of the start-up code's configuration parameters, each with its
// own function-instance array; null (and -12 logged) when memory runs out.
config_param_t *copy_params(const config_param_t *src, uint8_t count, const char **why) {
  if (!count) return nullptr;
  config_param_t *dst = alloc_array<config_param_t>(count);
  if (!dst) {
    *why = "%s, CORE, failed_allocate_new config_param array";
    return nullptr;
  }
  for (uint8_t i = 0; i < count; i++) {
    dst[i] = src[i];
    dst[i].attributes = src[i].attributes & (CONFIG_ATTR_SELF_POWERED | CONFIG_ATTR_REMOTE_WAKEUP);
    dst[i].fds = nullptr;
    if (src[i].fd_count) {
      dst[i].fds = alloc_array<fd_instance_t>(src[i].fd_count);
      if (!dst[i].fds) {
        *why = "%s, CORE, failed_allocate_new fd_instance array";
        free_params(dst, count);
        return nullptr;
      }
      memcpy(dst[i].fds, src[i].fds, sizeof(fd_instance_t) * src[i].fd_count);
    }
  }
  return dst;
}

usb_device_info_t *copy_info(const usb_device_info_t *src) {
  usb_device_info_t *dst = alloc_array<usb_device_info_t>(1);
  if (dst && src) *dst = *src;
  return dst;
}

void copy_handlers(core_t *core, const device_params_t *p) {
  core->full_speed_only = p->full_speed_only;
  core->string_provider = p->string_provider;
  core->vendor_in = p->vendor_in;
  core->vendor_out_setup = p->vendor_out_setup;
  core->vendor_out_data = p->vendor_out_data;
  core->reserved_in = p->reserved_in;
  core->reserved_out_setup = p->reserved_out_setup;
  core->reserved_out_data = p->reserved_out_data;
  core->std_notifier = p->std_notifier;
  core->explicit_iface_numbering = p->explicit_iface_numbering;
}


int init_fd(core_t *core, const fd_instance_t *inst) {
  for (uint8_t k = 0; k < inst->count; k++) {
    int rc = 0;
    switch (inst->type) {
    case FD_TYPE_ACM: rc = cdc_init_acm(core); break;
    case FD_TYPE_ECM: rc = cdc_init_ecm(core); break;
    case FD_TYPE_OBEX: rc = cdc_init_obex(core); break;
    case FD_TYPE_VENDOR:
      if (!inst->init) {
        CORE_LOG("%s, CORE, got_DEVICE_TYPE_VENDOR_with_no_init_callback");
        return HSU_CORE_EINVAL;
      }
      rc = inst->init(core);
      break;
    default:
      CORE_LOG("%s, CORE, unknown_FD_type %u", (unsigned)inst->type);
      return HSU_CORE_EINVAL;
    }
    if (rc) return rc;
  }
  return 0;
}

int register_finish(core_t *core) {
  if (core->core_state != CORE_FD_CONFIGURED) {
    CORE_LOG("%s, CORE, called_before_CORE_FD_CONFIGURED, state %u", (unsigned)core->core_state);
    return HSU_CORE_EWRONGSTATE;
  }
  for (uint8_t c = 0; c < core->config_count; c++) {
    config_t &cfg = core->configs[c];
    if (!cfg.iface_count) continue;
    cfg.ifaces = alloc_array<iface_entry_t>(cfg.iface_count);
    if (!cfg.ifaces) {
      for (uint8_t e = 0; e < c; e++)
        if (core->configs[e].ifaces) {
          JOS_FREE(core->configs[e].ifaces);
          core->configs[e].ifaces = nullptr;
        }
      return HSU_CORE_ENOMEM;
    }
    uint8_t k = 0;
    for (fd_t *fd = cfg.fds; fd; fd = fd->next)
      for (uint8_t i = 0; i < fd->desc->iface_count; i++, k++) {
        if (k >= cfg.iface_count) ERR_FATAL(k, cfg.iface_count, 0);
        iface_desc_t *d = &fd->desc->ifaces[i];
        iface_entry_t &e = cfg.ifaces[k];
        e.fd = fd;
        e.index_in_fd = i;
        e.desc = d;
        e.handler = d->handler;
        e.cur_alt = &d->alts[0];
        if (d->number != kIfaceAuto) {
          if (!core->explicit_iface_numbering) ERR_FATAL(d->number, k, 1);
          e.number = d->number;
        } else {
          if (core->explicit_iface_numbering) ERR_FATAL(k, 0, 2);
          e.number = k;
          d->number = k;
        }
        d->cur_alt = 0;
      }
  }
  core->core_state = CORE_REGISTER_FINISHED;
  return 0;
}

void free_configs(core_t *core) {
  if (!core->configs) return;
  JOS_FREE(core->configs);
  core->configs = nullptr;
  core->config_count = 0;
}

void uninit_fds(core_t *core);

int init_fds(core_t *core) {
  // A new composition numbers its serial functions from the first port.
  cdc_acm_instances_reset(core);
  cdc_obex_instances_reset(core);
  core->configs = alloc_array<config_t>(core->param_count);
  if (core->param_count && !core->configs) return HSU_CORE_ENOMEM;
  core->config_count = core->param_count;
  int rc = 0;
  for (uint8_t i = 0; i < core->param_count && !rc; i++) {
    core->cur_config = (uint8_t)(i + 1);
    const config_param_t &p = core->params[i];
    for (uint8_t f = 0; f < p.fd_count && !rc; f++) rc = init_fd(core, &p.fds[f]);
    if (!rc && p.config_str) core->configs[i].string_index = core_string_alloc(core, p.config_str, 255);
  }
  core->cur_config = 0;
  if (!rc) {
    core->core_state = CORE_FD_CONFIGURED;
    rc = register_finish(core);
    if (rc) CORE_LOG("%s, CORE, register_finish_failed");
  }
  // A failure part-way gives back everything built so far: the drivers
  // (their contexts through their uninit), their pipes, the fd_t records,
  // the configurations and their string indexes.
  if (rc) uninit_fds(core);
  return rc;
}

void uninit_fds(core_t *core) {
  for (uint8_t c = 0; c < core->config_count; c++) {
    config_t &cfg = core->configs[c];
    for (fd_t *fd = cfg.fds; fd;) {
      fd_t *next = fd->next;
      for (uint8_t i = 0; i < fd->desc->iface_count; i++) {
        iface_desc_t &d = fd->desc->ifaces[i];
        for (uint8_t a = 0; a < d.alt_count; a++)
          for (uint8_t p = 0; p < d.alts[a].pipe_count; p++)
            if (core->dcd_ops->free_pipe) core->dcd_ops->free_pipe(core->dcd, &d.alts[a].pipes[p]);
      }
      if (fd->ops->uninit) fd->ops->uninit(fd->ctx);
      JOS_FREE(fd);
      fd = next;
    }
    if (cfg.ifaces) JOS_FREE(cfg.ifaces);
    cfg.ifaces = nullptr;
    cfg.fds = nullptr;
    cfg.iface_count = 0;
    core_string_clear(core, cfg.string_index);
  }
  free_configs(core);
  core->cur_config = 0;
  core->core_state = CORE_DCD_REGISTERED;
}

void core_reconfig_task(uint32_t arg);

int task_init(jtask_h **task, const char *why) {
  const int rc = jtask_init(task, 0);
  if (rc) CORE_LOG(why, (unsigned)rc);
  return rc;
}

void task_uninit(jtask_h **task) {
  if (!*task) return;
  jtask_stop(*task);
  jtask_uninit(*task);
  *task = nullptr;
}

int dcd_enable(void *core) { return core_enable(static_cast<core_t *>(core)); }
int dcd_disable(void *core) { return core_disable(static_cast<core_t *>(core)); }

}  // namespace

namespace hsu_core_internal {

bool iface_func_suspended(core_t *core, uint8_t index) {
  if (!core->cur_config) return false;
  const config_t &cfg = core->configs[core->cur_config - 1];
  return index < cfg.iface_count && cfg.ifaces[index].func_suspended;
}

void core_remote_wakeup_task(uint32_t arg) {
  core_t *core = reinterpret_cast<core_t *>(static_cast<uintptr_t>(arg));
  CORE_LOG("%s, cancel_IN_pipes");
  core_abort_pipe(core, nullptr);
  if (core->cur_config) {
    config_t &cfg = core->configs[core->cur_config - 1];
    for (uint8_t i = 0; i < cfg.iface_count; i++) {
      alt_desc_t *alt = cfg.ifaces[i].cur_alt;
      for (uint8_t p = 0; alt && p < alt->pipe_count; p++) {
        pipe_desc_t *pipe = &alt->pipes[p];
        if (pipe->req_queue && !pipe->hw_accel && !(pipe->attributes & PIPE_ATTR_OUT)) {
          CORE_LOG("%s, abort_pipe, IN pipe 0x%x", (unsigned)pipe->address);
          core_abort_pipe(core, pipe);
        }
      }
    }
  }
  core->remote_wakeup_pending = 0;
}

}  // namespace hsu_core_internal

extern "C" const core_events_t core_events = {
    .core_handle_ep0 = core_handle_ep0,
    .core_disconnect = core_disconnect,
    .core_connected = nullptr,
    .core_suspend = core_suspend,
    .core_resume = core_resume,
    .core_enable = dcd_enable,
    .core_disable = dcd_disable,
};

// ---- lifecycle ---------------------------------------------------------------

extern "C" int core_init(const controller_entry_t *entries, uint8_t count) {
  for (uint8_t i = 0; i < count; i++)
    for (uint8_t j = (uint8_t)(i + 1); j < count; j++)
      if (entries[i].number == entries[j].number) {
        CORE_LOG("%s, CORE, received_duplicated_controller_indices");
        return HSU_CORE_EINVAL;
      }
  g.count = count;
  g.cores = alloc_array<core_t>(count);
  if (count && !g.cores) {
    g.count = 0;
    return HSU_CORE_ENOMEM;
  }
  for (uint8_t i = 0; i < count; i++) {
    const controller_entry_t &e = entries[i];
    core_t *core = &g.cores[i];
    core->controller_number = e.number;
    core->speed = SPEED_UNKNOWN;
    core->product_index = core->manufacturer_index = core->serial_index = 0;
    if (e.type == 1 || !e.params) continue;
    core->ep0_handler = nullptr;
    core->stack_core_index = e.number;  // one controller: the OS layer's index is its number
    const char *why = nullptr;
    core->dev_info = copy_info(e.params->dev_info);
    core->params = copy_params(e.params->configs, e.params->config_count, &why);
    // The count goes with the copy at once: core_uninit frees each
    // configuration's function-instance array by it.
    core->param_count = core->params ? e.params->config_count : 0;
    if (!core->dev_info || (e.params->config_count && !core->params)) {
      if (why) CORE_LOG(why);
      g.state = kModuleInit;
      core_uninit();
      return HSU_CORE_ENOMEM;
    }
    copy_handlers(core, e.params);
    void *virt = nullptr;
    uint32_t phys = 0;
    jdma_handle *h = nullptr;
    if (jdma_alloc(HSU_CORE_EP0_DMA_SIZE, 64, &virt, &phys, JDMA_ZERO, &h)) ERR_FATAL(HSU_CORE_EP0_DMA_SIZE, i, 0);
    core->ep0_dma_virt = virt;
    core->ep0_dma_phys = phys;
    core->ep0_dma_size = HSU_CORE_EP0_DMA_SIZE;
    core->ep0_dma_handle = h;
  }
  g.state = kModuleInit;
  return 0;
}

extern "C" void core_uninit(void) {
  for (uint8_t i = 0; i < g.count && g.cores; i++) {
    core_t *core = &g.cores[i];
    free_params(core->params, core->param_count);
    free_params(core->pending_configs, core->pending_config_count);
    if (core->dev_info) JOS_FREE(core->dev_info);
    if (core->pending_info) JOS_FREE(core->pending_info);
    if (core->ep0_dma_handle) jdma_free(static_cast<jdma_handle *>(core->ep0_dma_handle));
  }
  if (g.cores) JOS_FREE(g.cores);
  g.cores = nullptr;
  g.count = 0;
  g.state = kModuleNone;
}

extern "C" core_t *core_get(uint8_t index) {
  for (uint8_t i = 0; i < g.count && g.cores; i++)
    if (g.cores[i].controller_number == index && g.cores[i].dev_info) return &g.cores[i];
  return nullptr;
}

extern "C" uint8_t core_count(void) { return g.count; }

extern "C" void core_set_config_change_cb(core_config_change_fn fn, void *arg) {
  g.config_change = fn;
  g.config_change_arg = arg;
  for (uint8_t i = 0; i < g.count && g.cores; i++)
    if (g.cores[i].dcd_ops) {
      g.cores[i].config_change = fn;
      g.cores[i].config_change_arg = arg;
    }
}

extern "C" void core_set_ep0_handler(core_t *core, core_ep0_handler_fn fn) {
  if (core) core->ep0_handler = fn;
}

extern "C" int core_enable(core_t *core) {
  if (!core) return HSU_CORE_EINVAL;
  switch (core->core_state) {
  case CORE_REGISTER_FINISHED:
    if (core->iad_used) {
      core->dev_info->dev_class = 0xEF;
      core->dev_info->dev_subclass = 2;
      core->dev_info->dev_protocol = 1;
    }
    core_strings_build(core);
    core->core_state = CORE_ENABLED;
    return core->dcd_ops->enable ? core->dcd_ops->enable(core->dcd, core->full_speed_only) : 0;
  case CORE_DCD_REGISTERED: CORE_LOG("%s, CORE, enable_core_before_FDs_registerd"); return HSU_CORE_EWRONGSTATE;
  case CORE_FD_CONFIGURED:
    CORE_LOG("%s, CORE, enable_core_before_register_finish_was_called");
    return HSU_CORE_EWRONGSTATE;
  case CORE_ENABLED: return 0;
  default: CORE_LOG("%s, CORE, enable_core_at_unknown_state"); return HSU_CORE_EWRONGSTATE;
  }
}

extern "C" int core_disable(core_t *core) {
  if (!core) {
    CORE_LOG("%s, CORE, core_is_null");
    return HSU_CORE_EINVAL;
  }
  if (core->core_state < CORE_REGISTER_FINISHED) return 0;
  chp9_handle_set_configuration(core, 0);
  if (core->dcd_ops->disable) core->dcd_ops->disable(core->dcd);
  core->core_state = CORE_REGISTER_FINISHED;
  return 0;
}

extern "C" int core_enable_by_index(uint8_t index) { return core_enable(core_get(index)); }
extern "C" int core_disable_by_index(uint8_t index) { return core_disable(core_get(index)); }

// ---- controller driver side --------------------------------------------------

extern "C" int core_register_dcd(void *dcd, const dcd_ops_t *ops, core_t **out) {
  if (g.state != kModuleInit) {
    CORE_LOG("%s, CORE, attempt_reg_DCD_at_wrong_core_state 0x%02X", (unsigned)g.state);
    return HSU_CORE_EWRONGSTATE;
  }
  core_t *core = nullptr;
  for (uint8_t i = 0; i < g.count && !core; i++)
    if (!g.cores[i].dcd_ops && g.cores[i].dev_info) core = &g.cores[i];
  if (!core || !ops) {
    CORE_LOG("%s, CORE, core_is_null");
    return HSU_CORE_EINVAL;
  }
  if (out) *out = core;
  core->config_change = g.config_change;
  core->config_change_arg = g.config_change_arg;
  core->ep0_req = core_request_alloc(HSU_CORE_EP0_REQ_SIZE, nullptr);
  if (!core->ep0_req) {
    CORE_LOG("%s, CORE, cannot_allocte_mem_for_core_req");
    return HSU_CORE_ENOMEM;
  }
  int rc = task_init(&core->remote_wakeup_task, "%s, CORE, cannot_init_remote_wakeup_task, rc %u");
  if (!rc) rc = task_init(&core->reconfig_task, "%s, CORE, cannot_init_reconfig_task, rc %u");
  if (!rc) rc = task_init(&core->function_wake_task, "%s, CORE, cannot_init_function_wake_tNotification_task, rc %u");
  if (!rc) {
    core->core_state = CORE_DCD_REGISTERED;
    core->configured_state = 1;
    core->max_speed = SPEED_HIGH;
    core->dcd_ops = ops;
    core->dcd = dcd;
    core->iad_used = 0;
    rc = init_fds(core);
  }
  if (rc) {
    CORE_LOG("%s, CORE, failed");
    task_uninit(&core->remote_wakeup_task);
    task_uninit(&core->reconfig_task);
    task_uninit(&core->function_wake_task);
    core_request_free(core->ep0_req);
    core->ep0_req = nullptr;
    core->dcd_ops = nullptr;
    core->dcd = nullptr;
    core->core_state = 0;
    return rc;
  }
  if (ops->register_core_events) ops->register_core_events(dcd, &core_events, core);
  return 0;
}

extern "C" void core_unregister_dcd(core_t *core) {
  if (!core_ok(core)) return;
  chp9_handle_set_configuration(core, 0);
  uninit_fds(core);
  core_strings_reset(core);
  task_uninit(&core->remote_wakeup_task);
  task_uninit(&core->reconfig_task);
  task_uninit(&core->function_wake_task);
  core->remote_wakeup_pending = 0;
  core_request_free(core->ep0_req);
  core->ep0_req = nullptr;
  if (core->dcd_ops->register_core_events) core->dcd_ops->register_core_events(core->dcd, nullptr, nullptr);
  core->dcd_ops = nullptr;
  core->dcd = nullptr;
  core->core_state = 0;
}

extern "C" int core_handle_ep0(void *c, const uint8_t *setup, uint8_t speed) {
  core_t *core = static_cast<core_t *>(c);
  core->setup_seq++;
  if (core->core_state != CORE_ENABLED) {
    CORE_LOG("%s, CORE, ep0_msg_at_wrong_core_state 0x%02X", (unsigned)core->core_state);
    return HSU_CORE_EWRONGSTATE;
  }
  if (core->configured_state > 1) {
    CORE_LOG("%s, CORE, ep0_msg_at_wrong_usb_device_state 0x%02X", (unsigned)core->configured_state);
    return HSU_CORE_EWRONGSTATE;
  }
  if (!setup) {
    CORE_LOG("%s, CORE, bad_buffer(0x%08X) passed_to_handle_ep0", 0u);
    return HSU_CORE_EINVAL;
  }
  if (speed != core->speed) {
    core->speed = speed;
    hsu_os_notify(HSU_OS_NOTIFY_DEVICE_SPEED_CHANGE, core->stack_core_index);
  }
  if (speed == SPEED_UNKNOWN) {
    CORE_LOG("%s, disc_skip_ep0_hndler");
    return 0;
  }
  // The reply buffer is the endpoint-0 request's; a request left behind by
  // a host that gave up its transfer has been cancelled by the driver.
  if (core->ep0_handler) {
    CORE_LOG("%s, ep0_handler_not_empty");
    return core->ep0_handler(core, setup, core->setup_seq);
  }
  return chp9_handle_usb_command(core, setup, core->setup_seq);
}

extern "C" void core_disconnect(void *c) {
  core_t *core = static_cast<core_t *>(c);
  if (core->core_state < CORE_REGISTER_FINISHED)
    CORE_LOG("%s, CORE, usb_disconnect_at_wrong_core_state 0x%02X", (unsigned)core->core_state);
  core->remote_wakeup_enabled = 0;
  chp9_handle_set_configuration(core, 0);
  core_abort_pipe(core, nullptr);
  core->core_state = CORE_ENABLED;
}

extern "C" void core_suspend(void *c) {
  core_t *core = static_cast<core_t *>(c);
  core->core_state = CORE_SUSPENDED;
  if (core->ep0_req) core->ep0_req->status = REQUEST_READY;
  if (core->cur_config) {
    config_t &cfg = core->configs[core->cur_config - 1];
    uint8_t k = 0;
    for (fd_t *fd = cfg.fds; fd; fd = fd->next, k++) {
      if (k >= core->configs[0].iface_count) ERR_FATAL(k, core->configs[0].iface_count, 0);
      if (!fd->ops->suspend) continue;
      if (cfg.ifaces[k].func_suspended) {
        CORE_LOG("%s, skip_already_func_susp, fd 0x%X, fd_context 0x%x", u(reinterpret_cast<uintptr_t>(fd)),
                 u(reinterpret_cast<uintptr_t>(fd->ctx)));
        continue;
      }
      fd->ops->suspend(fd->ctx);
    }
  }
  hsu_os_notify(HSU_OS_NOTIFY_DEVICE_SUSPEND, core->stack_core_index);
}

static int core_resend_interface_pipe(alt_desc_t *alt, core_t *core) {
  for (uint8_t p = 0; alt && p < alt->pipe_count; p++) {
    pipe_desc_t *pipe = &alt->pipes[p];
    request_t *head = pipe->req_queue;
    if (!head) continue;
    const bool in_hw = core->dcd_ops->get_ep_cur_req && core->dcd_ops->get_ep_cur_req(core->dcd, pipe);
    if (in_hw) {
      if (!(pipe->attributes & PIPE_ATTR_OUT))
        CORE_LOG("%s, IN, ep_cur_req_exist__skip_send_io_req, pipe 0x%X", (unsigned)pipe->address);
      continue;
    }
    CORE_LOG("%s, not_empty, pipe 0x%X, req 0x%X", (unsigned)pipe->address, u(reinterpret_cast<uintptr_t>(head)));
    const bool chain = !(head->flags & REQUEST_READ) && !head->single_request;
    for (request_t *r = pipe->req_queue; r;) {
      if (r->bam_mode) {
        CORE_LOG("%s, send_to_skipped_dbm_req, aborting_pipe, req 0x%08X, pipe 0x%08X",
                 u(reinterpret_cast<uintptr_t>(r)), u(reinterpret_cast<uintptr_t>(pipe)));
        core_abort_pipe(core, pipe);
        break;
      }
      if (r->flags & REQUEST_READ) {
        CORE_LOG("%s, out_ep_in_incorrect_state, pipe 0x%X, req 0x%X", (unsigned)pipe->address,
                 u(reinterpret_cast<uintptr_t>(r)));
        break;
      }
      const int rc = core->dcd_ops->send_io_request(core->dcd, pipe, r);
      if (rc) {
        CORE_LOG("%s, CORE, failed_sending_request, rc %u", (unsigned)rc);
        pipe->req_queue = r->next_queue;
        if (!pipe->req_queue) pipe->req_tail = nullptr;
        r->next_queue = nullptr;
        if (r->complete) r->complete(r);
        return rc;
      }
      if (!chain) break;
      pipe->req_queue = r->next_queue;
      if (!pipe->req_queue) pipe->req_tail = nullptr;
      r->next_queue = nullptr;
      r = pipe->req_queue;
    }
  }
  return 0;
}

extern "C" void core_resume(void *c) {
  core_t *core = static_cast<core_t *>(c);
  hsu_os_notify(HSU_OS_NOTIFY_DEVICE_RESUME, core->stack_core_index);
  core->core_state = CORE_ENABLED;
  config_t *cfg = core->cur_config ? &core->configs[core->cur_config - 1] : nullptr;
  if (core->remote_wakeup_pending) {
    jtask_stop(core->remote_wakeup_task);
    core->remote_wakeup_pending = 0;
    CORE_LOG("%s, remote_wakeup");
    for (uint8_t i = 0; cfg && i < cfg->iface_count; i++) {
      if (cfg->ifaces[i].func_suspended) {
        CORE_LOG("%s, function_suspend, pipe_not_restore, iface %u", (unsigned)i);
        continue;
      }
      if (core_resend_interface_pipe(cfg->ifaces[i].cur_alt, core)) return;
    }
  }
  if (cfg) {
    uint8_t k = 0;
    for (fd_t *fd = cfg->fds; fd; fd = fd->next, k++) {
      if (fd->disabled || !fd->ops->resume) continue;
      if (k < cfg->iface_count && cfg->ifaces[k].func_suspended) {
        CORE_LOG("%s, skip_FD_resume, due_to_function_suspend, FD 0x%08X, fd_context 0x%08X",
                 u(reinterpret_cast<uintptr_t>(fd)), u(reinterpret_cast<uintptr_t>(fd->ctx)));
        continue;
      }
      fd->ops->resume(fd->ctx);
    }
  }
  if (core->controller_number == 0 && hsu_plat_config_get()->remote_wakeup_gpio) hsu_lpm_gpio_remote_wakeup_gpio_low();
  hsu_os_notify(HSU_OS_NOTIFY_DEVICE_RESUME_COMPLETED, core->stack_core_index);
}

// ---- function driver side ----------------------------------------------------

extern "C" int core_register_fd(core_t *core, const fd_ops_t *ops, void *ctx) {
  if (!core || core->core_state != CORE_DCD_REGISTERED || !core->cur_config) {
    CORE_LOG("%s, CORE, reg_FD_at_wrong_core_state 0x%02X", core ? (unsigned)core->core_state : 0u);
    return HSU_CORE_EWRONGSTATE;
  }
  fd_t *fd = alloc_array<fd_t>(1);
  if (!fd) {
    CORE_LOG("%s, CORE, cannot_alloc_memory_for_FD_structure");
    return HSU_CORE_ENOMEM;
  }
  fd->disabled = 1;
  fd->ops = ops;
  fd->ctx = ctx;
  fd->desc = ops && ops->get_pipe_config ? ops->get_pipe_config(ctx) : nullptr;
  if (!fd->desc) {
    CORE_LOG("%s, CORE, get_no_pipe_config_from_FD");
    JOS_FREE(fd);
    return HSU_CORE_EINVAL;
  }
  config_t &cfg = core->configs[core->cur_config - 1];
  for (uint8_t i = 0; i < fd->desc->iface_count; i++) {
    const iface_desc_t &d = fd->desc->ifaces[i];
    const uint8_t number = d.number != kIfaceAuto ? d.number : (uint8_t)(i + cfg.iface_count);
    for (uint8_t a = 0; a < d.alt_count; a++)
      for (uint8_t p = 0; p < d.alts[a].pipe_count; p++) {
        pipe_desc_t *pipe = &d.alts[a].pipes[p];
        const int rc = core->dcd_ops->alloc_pipe ? core->dcd_ops->alloc_pipe(core->dcd, pipe, core->cur_config, number, a)
                                                 : HSU_CORE_ENOTSUP;
        if (rc) {
          CORE_LOG("%s, CORE, error_allocating_pipe_for_FD, rc %u", (unsigned)rc);
          // The pipes taken so far go back, so that a retry finds them free.
          for (uint8_t ia = 0; ia <= i; ia++) {
            const iface_desc_t &di = fd->desc->ifaces[ia];
            for (uint8_t aa = 0; aa < di.alt_count; aa++)
              for (uint8_t pp = 0; pp < di.alts[aa].pipe_count; pp++)
                if (di.alts[aa].pipes[pp].dcd_handle && core->dcd_ops->free_pipe)
                  core->dcd_ops->free_pipe(core->dcd, &di.alts[aa].pipes[pp]);
          }
          JOS_FREE(fd);
          return rc;
        }
        pipe->req_queue = pipe->req_tail = nullptr;
      }
  }
  cfg.iface_count = (uint8_t)(cfg.iface_count + fd->desc->iface_count);
  if (fd->desc->max_speed < core->max_speed) core->max_speed = fd->desc->max_speed;
  if (fd->desc->iad) core->iad_used = 1;
  fd_t **at = &cfg.fds;
  while (*at) at = &(*at)->next;
  *at = fd;
  return 0;
}

extern "C" uint8_t core_get_iface_count(core_t *core) {
  if (!core || !core->cur_config) ERR_FATAL(0, 0, 0);
  return core->configs[core->cur_config - 1].iface_count;
}

extern "C" uint16_t core_max_packet_limit(uint8_t type, uint8_t speed) {
  static const uint16_t kLimits[4][4] = {
      {8, 64, 64, 512}, {0, 1023, 1024, 1024}, {0, 64, 512, 1024}, {8, 64, 1024, 1024}};
  if (type >= 4 || speed >= 4) {
    ERR_FATAL(type, speed, 0);
    return 0;
  }
  return kLimits[type][speed];
}

extern "C" int core_allow_enumeration(uint8_t number) {
  core_t *core = core_get(number);
  if (!core_ok(core)) return HSU_CORE_EINVAL;
  if (!hsu_vregmgr_is_vbus_high()) {
    CORE_LOG("%s, vbus_not_high");
    return 0;
  }
  if (hsu_conf_sel_is_std_ecm() && !g.std_ecm_opened) {
    CORE_LOG("%s, stdECM_not_opened");
    return 0;
  }
  return core->dcd_ops->allow_enumeration ? core->dcd_ops->allow_enumeration(core->dcd) : 0;
}

extern "C" int core_disallow_enumeration(uint8_t number) {
  core_t *core = core_get(number);
  if (!core_ok(core)) return HSU_CORE_EINVAL;
  return core->dcd_ops->disallow_enumeration ? core->dcd_ops->disallow_enumeration(core->dcd) : 0;
}

// ---- remote wake-up ----------------------------------------------------------

extern "C" int core_any_func_remote_wakeup(core_t *core) {
  if (!core || !core->configs || !core->config_count) return 0;
  const config_t &cfg = core->configs[0];
  for (uint8_t i = 0; i < cfg.iface_count; i++)
    if (cfg.ifaces && cfg.ifaces[i].func_rw_enabled) return 1;
  return 0;
}

extern "C" int core_wakeup_host(uint8_t number) {
  core_t *core = core_get(number);
  if (!core_ok(core)) {
    CORE_LOG("%s, CORE, trying_to_wakeup_dcd, core_is_null");
    return HSU_CORE_EINVAL;
  }
  if (!core->dcd_ops->wake_the_host) return HSU_CORE_ENOTSUP;
  if (!core->remote_wakeup_enabled && !core_any_func_remote_wakeup(core)) {
    CORE_LOG("%s, DCD, remote_wakeup_not_enabled_by_host");
    return HSU_CORE_EINVAL;
  }
  return core->dcd_ops->wake_the_host(core->dcd);
}

extern "C" void core_function_request_remote_wakeup_all_iface(uint8_t core_index) {
  core_t *core = core_get(core_index);
  if (!core_ok(core) || core->speed != SPEED_SUPER || !core->cur_config || !core_any_func_remote_wakeup(core)) return;
  config_t &cfg = core->configs[core->cur_config - 1];
  for (uint8_t i = 0; i < cfg.iface_count; i++)
    if (cfg.ifaces[i].func_suspended && core->dcd_ops->function_wakeup_request) {
      CORE_LOG("%s, calling_function_rm_wk_req, iface %u", (unsigned)i);
      core->dcd_ops->function_wakeup_request(core->dcd, i);
    }
}

// ---- reconfiguration ---------------------------------------------------------

namespace {

void core_reconfig_task(uint32_t arg) {
  core_t *core = reinterpret_cast<core_t *>(static_cast<uintptr_t>(arg));
  free_params(core->params, core->param_count);
  core->params = core->pending_configs;
  core->param_count = core->pending_config_count;
  core->pending_configs = nullptr;
  core->pending_config_count = 0;
  chp9_handle_set_configuration(core, 0);
  core_strings_reset(core);
  uninit_fds(core);
  const int rc = init_fds(core);
  if (!rc) {
    if (core->dev_info) JOS_FREE(core->dev_info);
    core->dev_info = core->pending_info;
    core->pending_info = nullptr;
    core->core_state = core->saved_state;
    if (core->core_state == CORE_ENABLED) {
      if (core->iad_used) {
        core->dev_info->dev_class = 0xEF;
        core->dev_info->dev_subclass = 2;
        core->dev_info->dev_protocol = 1;
      }
      core_strings_build(core);
    }
    if (core->dcd_ops->vbus_connect) core->dcd_ops->vbus_connect(core->dcd);
  }
  core->reconfig_in_progress = 0;
  if (core->reconfig_cb) core->reconfig_cb(core->reconfig_arg, rc);
}

}  // namespace

extern "C" int core_reconfig(uint8_t core_index, const device_params_t *params, core_reconfig_cb cb, void *arg) {
  core_t *core = core_get(core_index);
  if (!core_ok(core) || !params) {
    CORE_LOG("%s, CORE, core_is_null, core_index %u", (unsigned)core_index);
    return HSU_CORE_EINVAL;
  }
  if (core->reconfig_in_progress) {
    CORE_LOG("%s, CORE, reconfig_already_in_progress");
    return HSU_CORE_EINVAL;
  }
  const char *why = nullptr;
  config_param_t *configs = copy_params(params->configs, params->config_count, &why);
  if (params->config_count && !configs) {
    CORE_LOG(why);
    return HSU_CORE_ENOMEM;
  }
  usb_device_info_t *info = copy_info(params->dev_info);
  if (!info) {
    CORE_LOG("%s, CORE, failed_allocate_new device_info");
    free_params(configs, params->config_count);
    return HSU_CORE_ENOMEM;
  }
  core->pending_configs = configs;
  core->pending_config_count = params->config_count;
  core->pending_info = info;
  copy_handlers(core, params);
  core->saved_state = core->core_state;
  core->reconfig_in_progress = 1;
  core->ep0_handler = nullptr;
  if (core->dcd_ops->pre_reconfig) core->dcd_ops->pre_reconfig(core->dcd);
  core->reconfig_cb = cb;
  core->reconfig_arg = arg;
  hsu_os_sleep_ms(100);
  core_reconfig_task(u(reinterpret_cast<uintptr_t>(core)));
  return 0;
}

// ---- lookups ---------------------------------------------------------------------

extern "C" void core_set_std_ecm_opened(uint32_t opened) { g.std_ecm_opened = opened; }

extern "C" int core_number_to_index(uint8_t number) {
  for (uint8_t i = 0; i < g.count && g.cores; i++)
    if (g.cores[i].controller_number == number) return i;
  CORE_LOG("%s, core_number %u", (unsigned)number);
  return -1;
}

extern "C" core_t *core_get_by_index(uint8_t index) { return index < g.count && g.cores ? &g.cores[index] : nullptr; }

extern "C" uint8_t core_get_curr_configuration(core_t *core) { return core ? core->cur_config : 0; }

extern "C" uint8_t core_get_speed(core_t *core) { return core ? core->speed : (uint8_t)SPEED_UNKNOWN; }

extern "C" uint8_t core_get_speed_by_number(uint8_t number) { return core_get_speed(core_get(number)); }

// ---- BAM/DBM forwarding -------------------------------------------------------

extern "C" int core_dbm_init(core_t *core) {
  return core_ok(core) && core->dcd_ops->dbm_init ? core->dcd_ops->dbm_init(core->dcd) : 0;
}
extern "C" int core_dbm_ep_init(core_t *core, uint8_t n) {
  return core_ok(core) && core->dcd_ops->dbm_ep_init ? core->dcd_ops->dbm_ep_init(core->dcd, n) : 0;
}
extern "C" int core_dbm_ep_reset(core_t *core, uint8_t n) {
  CORE_LOG("%s, dbm_ep_num %u", (unsigned)n);
  return core_ok(core) && core->dcd_ops->dbm_ep_reset ? core->dcd_ops->dbm_ep_reset(core->dcd, n) : 0;
}
extern "C" int core_dbm_ep_set_fifo(core_t *core, uint8_t n, uint32_t addr, uint32_t size) {
  return core_ok(core) && core->dcd_ops->dbm_ep_set_fifo ? core->dcd_ops->dbm_ep_set_fifo(core->dcd, n, addr, size) : 0;
}

extern "C" void core_set_bam_pipe_params_for_dbm(core_t *core, uint32_t connection, pipe_desc_t *prod, uint8_t prod_idx,
                                                 const uint32_t prod_words[4], pipe_desc_t *cons, uint8_t cons_idx,
                                                 const uint32_t cons_words[4]) {
  CORE_LOG("%s, connection 0x%08X", connection);
  if (core_ok(core) && core->dcd_ops->set_bam_pipe_params)
    core->dcd_ops->set_bam_pipe_params(core->dcd, connection, prod, prod_idx, prod_words, cons, cons_idx, cons_words);
}
extern "C" int core_begin_hw_accel_xfer(core_t *core, pipe_desc_t *pipe, uint32_t trb_phys, uint8_t channel,
                                        int use_doorbell) {
  return core_ok(core) && core->dcd_ops->begin_hw_accel_xfer
             ? core->dcd_ops->begin_hw_accel_xfer(core->dcd, pipe, trb_phys, channel, use_doorbell)
             : 0;
}
extern "C" int core_init_ep_trbs_hw_accel(core_t *core, pipe_desc_t *pipe, void **handle, void **virt, uint32_t *phys,
                                          uint32_t n) {
  return core_ok(core) && core->dcd_ops->init_ep_trbs_hw_accel
             ? core->dcd_ops->init_ep_trbs_hw_accel(core->dcd, pipe, handle, virt, phys, n)
             : 0;
}
extern "C" int core_populate_ep_trb_hw_accel(core_t *core, pipe_desc_t *pipe, uint32_t n, uint32_t *buf_addr,
                                             uint32_t buf_size, void *trbs, uint32_t trbs_phys, uint32_t *link_phys,
                                             uint8_t interrupter) {
  return core_ok(core) && core->dcd_ops->populate_ep_trb_hw_accel
             ? core->dcd_ops->populate_ep_trb_hw_accel(core->dcd, pipe, n, buf_addr, buf_size, trbs, trbs_phys,
                                                       link_phys, interrupter)
             : 0;
}
