// Fuzz entry of the secure world's answers. The first byte picks the
// reader: 0 an invoke message's answer (then counts, then the message),
// 1 a request of listener 10, 2 a request of listener 0x7000, 3 the log
// ring (then the reader's wrap count and offset, then the ring). Nothing
// may be written outside the caller's buffers, and every output object the
// answer names must go again with its release.
#include "secure_answers_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fs_listener.h"
#include "fs_test_run.h"
#include "sysdrv_test_env.h"
#include "vekt_mem.h"
#include "vemo_invoke.h"
#include "vemo_log.h"

namespace {

uint32_t g_accepted;

void check(bool ok, const char *what) {
  if (ok) return;
  __builtin_printf("secure_answers_fuzz: %s\n", what);
  abort();
}

uint32_t word(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void invoke_answer(const uint8_t *data, size_t size) {
  if (size < 4) return;
  const uint32_t counts = word(data) & 0xFFFFu;
  std::vector<uint8_t> msg(data + 4, data + size);
  const uint32_t n = ObjectCounts_total(counts), nbi = ObjectCounts_num_bi(counts),
                 nbo = ObjectCounts_num_bo(counts), noi = ObjectCounts_num_oi(counts);
  // Each output buffer the caller's own 32 bytes, with guards behind it.
  std::vector<uint8_t> out(16 * 48, 0x5A);
  std::vector<uint32_t> args(2 * n, 0);
  for (uint32_t i = nbi; i < nbi + nbo; i++) {
    args[2 * i] = (uint32_t)(uintptr_t)(out.data() + 48 * (i - nbi));
    args[2 * i + 1] = 32;
  }
  int32_t rc = vemo_marshal_out(msg.data(), (uint32_t)msg.size(), counts, args.data(), 0);
  for (uint32_t i = 0; i < nbo; i++)
    for (uint32_t k = 32; k < 48; k++) check(out[48 * i + k] == 0x5A, "written past an output buffer");
  if (rc != 0) return;
  g_accepted++;
  for (uint32_t i = nbi; i < nbi + nbo; i++) check(args[2 * i + 1] <= 32, "output longer than its buffer");
  for (uint32_t i = nbi + nbo + noi; i < n; i++) {
    int32_t h = (int32_t)args[2 * i];
    if (h >= 0) check(vemo_invoke_handler(VEMO_CMD_RELEASE, h, nullptr) == 0, "output object not in the table");
  }
}

void listener_request(const uint8_t *data, size_t size, bool gp) {
  const size_t len = gp ? GPFS_LISTENER_BUF : FS_LISTENER_REQ_SIZE;
  std::vector<uint8_t> req(len, 0), rsp(len + 64, 0xA5);
  memcpy(req.data(), data, size < len ? size : len);
  uint32_t n = gp ? gpfs_listener_handle(reinterpret_cast<const gp_file_req *>(req.data()),
                                         reinterpret_cast<gp_file_rsp *>(rsp.data()))
                  : fs_listener_handle(reinterpret_cast<const fs_listener_req *>(req.data()),
                                       reinterpret_cast<fs_listener_rsp *>(rsp.data()));
  check(n <= len, "response longer than the buffer");
  for (size_t k = len; k < rsp.size(); k++) check(rsp[k] == 0xA5, "written past the response");
  if ((int32_t)word(rsp.data() + 4) == 0) g_accepted++;
}

void log_ring(const uint8_t *data, size_t size) {
  if (size < 4) return;
  std::vector<uint8_t> ring(VEMO_LOG_BUF_SIZE, 0);
  memcpy(ring.data(), data + 4, size - 4 < ring.size() ? size - 4 : ring.size());
  vemo_log_reader r{};
  memcpy(&r.wrap, data, 2);
  memcpy(&r.offset, data + 2, 2);
  r.offset %= VEMO_LOG_RING;
  r.buf = ring.data();
  for (int pass = 0; pass < 2; pass++) {
    uint32_t read = vemo_log_pass(&r, [](void *, const char *l) { check(strlen(l) < VEMO_LOG_LINE, "long line"); },
                                  nullptr);
    check(read <= VEMO_LOG_RING, "a pass read more than the ring");
    check(r.offset < VEMO_LOG_RING, "reader outside the ring");
    if (read) g_accepted++;
  }
}

}  // namespace

uint32_t secure_answers_fuzz_accepted() { return g_accepted; }

void secure_answers_fuzz_around(const std::function<void()> &inputs) {
  fst::run([&] {
    // Invokes vote for the crypto clocks, which asks NPA for the bus arbiter.
    sdt::start_npa();
    vekt_mem_init(nullptr);
    vekt_mem_heap_region_init();
    drv_obj_init();
    inputs();
    fs_stop();  // the directories the inputs left open
    drv_obj_reset_for_test();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > kSecureAnswersFuzzMaxInput) return 0;
  switch (data[0] % 4) {
  case 0: invoke_answer(data + 1, size - 1); break;
  case 1: listener_request(data + 1, size - 1, false); break;
  case 2: listener_request(data + 1, size - 1, true); break;
  default: log_ring(data + 1, size - 1); break;
  }
  return 0;
}
