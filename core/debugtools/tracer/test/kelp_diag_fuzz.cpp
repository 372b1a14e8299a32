// Fuzz entry of the trace commands: the first input byte picks a command of
// subsystem 90 (its low byte, over the three tables' ranges), the rest is the
// request body. Every request must be answered, by a response or an error
// packet echoing it.
#include "kelp_diag_fuzz.h"

#include <stdlib.h>

#include "dal.h"
#include "diag_test_env.h"
#include "kelp.h"
#include "sio.h"
#include "tracer.h"
#include "vekt_mem.h"

namespace {

bool g_up;
size_t g_answered;

void *fake_client(const char *, const char *) { return &g_answered; }
void fake_request(void *, uint32_t) {}
const kelp_clock_ops kClock = {.create_client = fake_client, .request = fake_request};

uint16_t code_for(uint8_t pick) {
  if (pick < 0x20) return uint16_t(0x100 + pick % 0x10);          // 0x100 to 0x10F
  if (pick < 0xF0) return uint16_t(0x130 + (pick - 0x20) % 0x18);  // 0x130 to 0x147
  return uint16_t(0x1FE + (pick & 1));
}

}  // namespace

size_t kelp_diag_fuzz_answered() { return g_answered; }

void kelp_diag_fuzz_around(const std::function<void()> &inputs) {
  dgt::run([&] {
    vekt_mem_init(nullptr);
    dalsys();
    sio_init();  // the USB sinks open the trace port through it, as in the image
    kelp_clock_ops_set(&kClock);
    kelp();
    tracer_simple();
    kelp_control();
    g_up = true;
    inputs();
    g_up = false;
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_up || size == 0 || size > kKelpDiagFuzzMaxInput) return 0;
  const uint16_t code = code_for(data[0]);
  dgt::bytes req = {75, TRACER_DIAG_SUBSYS_ID, uint8_t(code), uint8_t(code >> 8)};
  req.insert(req.end(), data + 1, data + size);
  // A read of trace data answers 4020 bytes: keep it, the frames cost time.
  dgt::send(req);
  dgt::bytes r = dgt::wait_packet([&](const dgt::bytes &p) {
    return (p.size() >= 4 && std::equal(req.begin(), req.begin() + 4, p.begin())) ||
           (p.size() >= 5 && std::equal(req.begin(), req.begin() + 4, p.begin() + 1));
  });
  if (r.empty()) abort();  // a request went unanswered
  g_answered++;
  return 0;
}
