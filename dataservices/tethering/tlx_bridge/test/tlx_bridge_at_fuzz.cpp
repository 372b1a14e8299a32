// Fuzz entry of the bridge's AT commands: the first octet's low bit puts
// the bridge in multiplexer mode; the rest are lines ended by carriage
// returns, each the text after "AT" (a line not naming +CMUX or +IPR is
// not forwarded). Each line is cut as the modem cuts it (name, op code, the
// parameters between commas each ended by a NUL) into a block of exactly
// its size plus the daemon's nine NULs of padding. Every command gets
// exactly one answer, its text ends within the answer buffer, a
// multiplexer the answer configured is taken down again, and no item or
// heap block is left behind.
#include "tlx_bridge_at_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "atfwd.h"
#include "ds_mux_api.h"
#include "ds_mux_i.h"
#include "dsm_packet.h"
#include "rtos_timer_env.h"
#include "sio.h"
#include "sio_internal.h"
#include "tlx_bridge_i.h"

namespace {

uint32_t g_answers, g_responses;

// The application layer's AT client, as the image registers it; the bridge
// drives it on the multiplexer's close, which the inputs may reach.
int fake_clnt_start() { return 0; }
int fake_send_cmd(const char *, uint32_t, uint32_t) { return 0; }
constexpr tlx_bridge_at_client_ops kFakeAtClient = {.clnt_start = fake_clnt_start, .send_cmd = fake_send_cmd};
bool g_text_unended;

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "tlx_bridge_at_fuzz: %s\n", what);
  abort();
}

void serve() {
  vekt_signal_t *sig = ds_mux_get_sig_obj();
  for (int i = 0; i < 10000; ++i) {
    uint32_t bits = vekt_signal_get(sig) & (ds_mux_get_sig_mask() | 1u);
    if (bits == 0) return;
    tlx_bridge_serve_signals(bits);
  }
  check(false, "the bridge task would never wait");
}

void forward(const std::string &body) {
  size_t end = body.find_first_of("=?");
  std::string name = body.substr(0, end);
  if (strcasecmp(name.c_str(), "+CMUX") != 0 && strcasecmp(name.c_str(), "+IPR") != 0) return;
  uint8_t op = ATFWD_OP_NAME;
  std::string params;
  if (end != std::string::npos) {
    if (body.compare(end, 2, "=?") == 0) {
      op = ATFWD_OP_TEST;
    } else if (body[end] == '?') {
      op = ATFWD_OP_READ;
    } else {
      op = ATFWD_OP_SET;
      std::string rest = body.substr(end + 1);
      for (size_t at = 0;;) {
        size_t comma = rest.find(',', at);
        params += rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        params += '\0';
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    }
  }
  if (params.size() > 1500) return;  // the daemon's longest parameters
  char *block = static_cast<char *>(calloc(1, params.size() + 9));
  memcpy(block, params.data(), params.size());
  g_responses = 0;
  tlx_bridge_at_cmd_handler_cb(1, name.c_str(), block, op, 6);
  serve();
  free(block);
  check(g_responses == 1, "a command did not get exactly one answer");
  check(!g_text_unended, "an answer's text does not end within its buffer");
  ++g_answers;
  if (ds_mux_get_mux_state() != DS_MUX_STATE_INIT) {
    vekt_mutex_guard lock(ds_mux_crit());
    ds_muxi_deinit();
    tlx_bridge_ctx.enter_mux_pending = 0;
  }
}

}  // namespace

uint32_t tlx_bridge_at_fuzz_answers() { return g_answers; }

void tlx_bridge_at_fuzz_around(const std::function<void()> &inputs) {
  rtt::boot([&] {
    dsm_init();
    tlx_bridge_ctx = {};
    tlx_bridge_at_client_set(&kFakeAtClient);
    // No port drivers: the parser needs none.
    sio_driver_init_table_set(nullptr, 0);
    sio_init();
    tlx_bridge_rdm_registration_init();
    ds_mux_task_start();
    inputs();
    serve();
    for (dsm_pool_type *pool : {&dsm_small_item_pool, &dsm_large_item_pool, &dsm_dup_item_pool}) {
      check(pool->free_count == pool->item_count, "an item was left behind");
      dsm_remove_pool(pool);
    }
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (size > kTlxBridgeAtFuzzMaxInput) size = kTlxBridgeAtFuzzMaxInput;
  tlx_bridge_ctx.mux_mode = data[0] & 1;
  std::string line;
  for (size_t i = 1; i <= size; ++i) {
    if (i == size || data[i] == '\r') {
      forward(line);
      line.clear();
    } else {
      line += static_cast<char>(data[i]);
    }
  }
  tlx_bridge_ctx.mux_mode = 0;
  return 0;
}

extern "C" {
int zubo_atfwd_register(const char *, atfwd_client_cb) { return 0; }
int zubo_atfwd_deregister(const char *) { return 0; }
int zubo_atfwd_send_response(const char *, const char *text, int32_t) {
  ++g_responses;
  g_text_unended = text && strnlen(text, kTlxRespBufSize) == kTlxRespBufSize;
  return 0;
}
int zubo_atfwd_send_urc(const char *, const char *) { return 0; }
void atfwd_set_post_process_cb(void (*)(void *), void *) {}
void atfwd_set_service_up_cb(void (*)(void)) {}
// The start-up table names the daemon's task; the entry never starts it.
void atfwd_daemon_task(uint32_t) {}
}
