// The tracer's diagnostic commands (subsystem 90, codes 0x105 to 0x10F) and
// its self-test.
#include <string.h>

#include "diagpkt.h"
#include "kelp.h"
#include "trace_rate_limit.h"
#include "tracer_internal.h"

using namespace tracer;

namespace {

constexpr uint8_t kErrBadCmd = 19, kErrBadParm = 20, kErrBadLen = 21;

// Low byte first: bytes 0x0A, 0x01 give 0x10A. Nothing is checked here, so the request must hold
// at least four bytes.
uint16_t code_of(const uint8_t *req) { return uint16_t(req[2] | req[3] << 8); }

// Everything after the four-byte header is cleared, so fields a command leaves alone go out as
// zero. The length must be at least 4, or the subtraction wraps. Null means the allocation failed.
uint8_t *rsp(const uint8_t *req, uint32_t length) {
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_response_alloc(TRACER_DIAG_SUBSYS_ID, code_of(req), length));
  if (r) memset(r + 4, 0, length - 4);
  return r;
}

// The code is worked out before this is entered, so a command has taken effect even when no reply
// could be allocated.
void *result(const uint8_t *req, uint8_t code) {
  uint8_t *r = rsp(req, 5);
  if (r) r[4] = code;
  return r;
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// Minimum lengths by code, 0x105 to 0x10F.
constexpr uint16_t kMinLen[] = {4, 5, 4, 6, 4, 6, 9, 14, 8, 8, 12};

// The checks run in a fixed order: enough bytes to hold a code, a code within the table, then that
// code's own minimum length. The cases can therefore read their fields unchecked. Requests longer
// than the minimum are accepted.
void *tracer_diag_handler(void *request, uint16_t length) {
  auto *req = static_cast<const uint8_t *>(request);
  if (!req || length < 4) return diagpkt_error_response(kErrBadLen, request, length);
  const uint16_t code = code_of(req);
  if (code < 0x105 || code > 0x10F) return diagpkt_error_response(kErrBadCmd, request, length);
  // The range check above keeps the index between 0 and 10. Code 0x10B has index 6 and needs 9
  // bytes: the header, a state byte and a four-byte event id.
  if (length < kMinLen[code - 0x105]) return diagpkt_error_response(kErrBadLen, request, length);
  switch (code) {
  case 0x105: {
    uint8_t *r = rsp(req, 8);
    if (!r) return nullptr;
    r[4] = uint8_t((tracer_is_enabled() ? 1 : 0) | (kelp_clock_is_on() ? 2 : 0) | (g_flags.ports_ready ? 4 : 0) |
                   (g_flags.initialised ? 8 : 0) | (trace_rate_limit_active() ? 16 : 0));
    r[5] = uint8_t(tracer_entity_count());
    uint32_t n = tracer_event_count();
    // The reply has 16 bits for the count, so a larger one is held at 65535; cut to 16 bits, 65536
    // would read as 0.
    uint16_t c = n > 0xFFFF ? 0xFFFF : uint16_t(n);
    r[6] = uint8_t(c), r[7] = uint8_t(c >> 8);
    return r;
  }
  case 0x106: return result(req, tracer_set_state(req[4] != 0));
  case 0x107: {
    uint8_t *r = rsp(req, 36);
    if (r) tracer_entity_mask_get(r + 4, 32);
    return r;
  }
  // The request carries the state before the entity, the reverse of the call's arguments.
  case 0x108: return result(req, tracer_entity_set(req[5], req[4]));
  case 0x109: {
    uint8_t *r = rsp(req, 16);
    if (r) tracer_tag_get(reinterpret_cast<char *>(r + 4), 12);
    return r;
  }
  case 0x10A: {
    uint8_t *r = rsp(req, 38);
    if (!r) return nullptr;
    r[4] = req[4], r[5] = req[5];
    tracer_event_mask_get(r + 6, req[4], 32);
    return r;
  }
  // The id starts at offset 5, which is not word-aligned; le32 reads it byte by byte.
  case 0x10B: return result(req, tracer_event_set(int32_t(le32(req + 5)), req[4]));
  case 0x10C: return result(req, 129);
  case 0x10D: return result(req, kelp_control_word_set(le32(req + 4)));
  case 0x10E:
  case 0x10F: {
    // This test comes before the limit is set, so a refused request leaves the limit as it was.
    if ((req[4] | req[5] << 8) != 1) return diagpkt_error_response(kErrBadParm, request, length);
    if (code == 0x10F) trace_rate_limit_set(le32(req + 8));
    // The read reply has four bytes more, for the limit at offsets 8 to 11.
    uint8_t *r = rsp(req, code == 0x10E ? 12 : 8);
    if (!r) return nullptr;
    r[4] = 1;
    if (code == 0x10E) put32(r + 8, trace_rate_limit_get());
    return r;
  }
  default: return diagpkt_error_response(kErrBadCmd, request, length);
  }
}

// Together the rows span the codes the handler accepts. A new code needs a row, a kMinLen entry
// and a wider range check, and a new row also changes the count in g_table.
const diagpkt_table_entry kRows[] = {
    {0x105, 0x10B, tracer_diag_handler, 0},
    {0x10C, 0x10F, tracer_diag_handler, 0},
};
diagpkt_table_desc g_table = {0, 0xFF, TRACER_DIAG_SUBSYS_ID, 2, DIAGPKT_PROC_ANY, DIAGPKT_NO_PORT, kRows};
bool g_registered;

}  // namespace

void tracer::diag_register() {
  if (g_registered) return;  // a retried initialisation must not add the table twice
  g_registered = true;
  diagpkt_table_register(&g_table);
}

// Only the flag is cleared, so the next diag_register hands the table over again.
void tracer::diag_forget() { g_registered = false; }

// Returns 1 with nothing switched if no client can be registered, otherwise 0, whatever the writes
// return. A mode other than 0 or 1 leaves the switches as the test set them.
extern "C" int tracer_test(int32_t mode) {
  tracer_client_handle c = nullptr;
  if (tracer_register(&c, TRACER_ENTITY_TDS, 1) != 0) return 1;
  tracer_entity_set(TRACER_ENTITY_TDS, 1);
  tracer_set_state(1);
  tracer_data(c, TRACER_OPT_GUARANTEED, 0, "Events enabled by default: %d", int(tracer_event_count()));
  tracer_data(c, TRACER_OPT_GUARANTEED | TRACER_OPT_TIMESTAMP, 0, "Hello, World!");
  c->thread = 1234;
  tracer_data(c, 0, 0, "My thread 1234");
  tracer_event_set(105, 1);
  tracer_event_set(106, 1);
  tracer_data(c, TRACER_OPT_TIMESTAMP, 0, "Events enabled for test: %d", int(tracer_event_count()));
  tracer_event(c, 0);
  tracer_event(c, 105);
  tracer_event_simple(105);
  tracer_event_simple_args(105, 2, 1174u, 4112u);
  tracer_event_simple_args(106, 3, 0x504C454Bu, 0x63617254u, 0x21217265u);  // "KELP", "Trac", "er!!"
  if (mode == 0) {
    tracer_set_state(0);
    tracer_entity_set(TRACER_ENTITY_ALL, 0);
    // tracer_event_defaults runs with the mutex held; the guard lets go at the end of this branch,
    // before the client is unregistered.
    vekt_mutex_guard hold(&g_mutex);
    tracer_event_defaults();
  } else if (mode == 1) {
    tracer_entity_set(TRACER_ENTITY_ALL, 1);
    tracer_event_set(TRACER_EVENT_ALL, 1);
    tracer_set_state(1);
  }
  tracer_unregister(&c);
  return 0;
}
