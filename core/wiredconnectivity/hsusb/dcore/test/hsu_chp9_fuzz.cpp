// Fuzz entry of chapter 9: each input is a setup packet and the host's OUT
// data. The stand-in controller completes each stage the core queues, with
// the host's data for an OUT stage. After every input the endpoint-0
// request must be the core's own and free again, an IN reply no longer
// than wLength, a configuration descriptor set one a host accepts, and the
// model's pipes in the state the configuration says.
#include "hsu_chp9_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "hsu_core.h"
#include "hsu_os.h"
#include "hsu_plat_env.h"
#include "hsu_test_functions.h"
#include "usbip_host.h"

namespace {

using namespace hsutf;

uint32_t g_answered;
core_t *g_core;
request_t *g_pending;
bool g_stalled;
uint8_t g_next_ep[2];

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "chp9_fuzz: %s\n", what);
  abort();
}

int f_alloc_pipe(void *, pipe_desc_t *p, uint8_t, uint8_t, uint8_t) {
  const uint8_t in = (p->attributes & PIPE_ATTR_OUT) ? 0 : 1;
  p->address = (uint8_t)(++g_next_ep[in] | (in << 7));
  p->status = PIPE_DISABLED;
  return 0;
}
int f_free_pipe(void *, pipe_desc_t *) { return 0; }
int f_enable_ep(void *, pipe_desc_t *p) {
  check(p->max_packet_size != 0, "a pipe enabled without a packet size");
  p->status = PIPE_ENABLED;
  return 0;
}
int f_disable_ep(void *, pipe_desc_t *p) {
  p->status = PIPE_DISABLED;
  return 0;
}
void cancel_pending() {
  request_t *r = g_pending;
  g_pending = nullptr;
  if (!r) return;
  r->status = REQUEST_CANCELLED;
  if (r->complete) r->complete(r);
}
int f_abort_ep(void *, pipe_desc_t *p) {
  if (!p) cancel_pending();
  return 0;
}
int f_stall_ep(void *, pipe_desc_t *p, int set) {
  if (!p && set) {
    g_stalled = true;
    cancel_pending();
  }
  return 0;
}
int f_send(void *, pipe_desc_t *p, request_t *r) {
  check(p == nullptr, "a function pipe used by chapter 9");
  check(g_pending == nullptr, "a second endpoint-0 stage while one waits");
  check(r->transfer_size <= r->buffer_size || r->transfer_size == 0, "a stage larger than its buffer");
  g_pending = r;
  return 0;
}
int f_get_ep_status(void *, uint8_t *s, uint8_t addr) {
  *s = 0;
  return (addr & 0x0F) > 4 ? -22 : 0;
}
int f_feature(void *, uint16_t f, uint8_t rec, uint16_t idx, int) { return rec == 2 && f == 0 && (idx & 0x0F) <= 4 ? 0 : -22; }
int f_ok(void *) { return 0; }
int f_addr(void *, uint8_t, int) { return 0; }
int f_cfg(void *, uint8_t) { return 0; }
uint8_t f_mps0(void *) { return 64; }
int f_test_mode(void *, uint8_t) { return 0; }
int f_ioctl(void *, uint32_t, void *) { return 0; }

dcd_ops_t make_ops() {
  dcd_ops_t o{};
  o.alloc_pipe = f_alloc_pipe;
  o.free_pipe = f_free_pipe;
  o.get_ep_status = f_get_ep_status;
  o.handle_feature = f_feature;
  o.get_ep0_max_packet = f_mps0;
  o.set_test_mode = f_test_mode;
  o.ioctl = f_ioctl;
  o.enable = [](void *, int) { return 0; };
  o.disable = f_ok;
  o.set_address_state = f_addr;
  o.set_config_state = f_cfg;
  o.enable_ep = f_enable_ep;
  o.disable_ep = f_disable_ep;
  o.abort_ep = f_abort_ep;
  o.stall_ep = f_stall_ep;
  o.send_io_request = f_send;
  return o;
}
const dcd_ops_t kOps = make_ops();
int g_dcd;

}  // namespace

uint32_t chp9_fuzz_answered() { return g_answered; }

void chp9_fuzz_around(const std::function<void()> &inputs) {
  hsupt::with_usb_platform([&] {
    hsu_giant_guard hold;
    check(jos_sync_init() == 0, "the task thread");
    make_params(0x9001);
    g_a = fn_a{};
    g_b = fn_b{};
    controller_entry_t entry = {0, 2, &g_params};
    check(core_init(&entry, 1) == 0, "core_init");
    check(core_register_dcd(&g_dcd, &kOps, &g_core) == 0, "core_register_dcd");
    check(core_enable(g_core) == 0, "core_enable");
    inputs();
    core_disable(g_core);
    core_unregister_dcd(g_core);
    core_uninit();
    jos_sync_uninit();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  if (size > kChp9FuzzMaxInput) size = kChp9FuzzMaxInput;
  request_t *own = g_core->ep0_req;
  const uint16_t w_length = (uint16_t)(data[6] | data[7] << 8);
  const bool in = (data[0] & 0x80) != 0;
  g_stalled = false;
  const int rc = core_handle_ep0(g_core, data, SPEED_HIGH);
  if (rc) {
    g_stalled = true;
    cancel_pending();
  }
  // The stages: an IN reply, or an OUT data stage with the host's bytes,
  // then a status stage.
  std::vector<uint8_t> reply;
  for (int stage = 0; stage < 3 && g_pending; stage++) {
    request_t *r = g_pending;
    g_pending = nullptr;
    if (r->flags & REQUEST_READ) {
      const uint32_t n = (uint32_t)(size - 8) < r->transfer_size ? (uint32_t)(size - 8) : r->transfer_size;
      if (n) memcpy(r->buffer, data + 8, n);
      r->bytes_transferred = n;
    } else {
      check(!in || r->transfer_size <= w_length, "an IN reply longer than wLength");
      if (in && stage == 0)
        reply.assign(static_cast<uint8_t *>(r->buffer), static_cast<uint8_t *>(r->buffer) + r->transfer_size);
      r->bytes_transferred = r->transfer_size;
    }
    r->status = REQUEST_COMPLETED;
    if (r->complete) r->complete(r);
  }
  check(g_pending == nullptr, "a stage left waiting");
  check(g_core->ep0_req == own, "the endpoint-0 request was not put back");
  check(own->status == REQUEST_READY, "the endpoint-0 request stays busy");
  if (!rc && !g_stalled) g_answered++;
  // A whole configuration set must parse as a host's USB core parses it.
  if (!rc && data[0] == 0x80 && data[1] == 6 && data[3] == 2 && reply.size() >= 4) {
    const size_t total = (size_t)(reply[2] | reply[3] << 8);
    if (reply.size() == total) {
      std::string why;
      if (!usb_config_check(reply, &why)) {
        fprintf(stderr, "chp9_fuzz: %s\n", why.c_str());
        abort();
      }
    }
  }
  // Pipes follow the configuration: enabled while it is set, else not.
  const bool configured = g_core->cur_config != 0;
  for (pipe_desc_t *p : {&g_a.notify, &g_a.data[0], &g_a.data[1]})
    check((p->status == PIPE_ENABLED) == configured, "a pipe out of step with the configuration");
  return 0;
}
