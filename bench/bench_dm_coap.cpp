// The agent's CoAP codec beside libcoap3's, on the same messages in one
// run: a registration (POST /rd with its query and link-format payload)
// and a 1 KiB notification. The agent's codec carries at most 512 payload
// bytes a message, so its notification is the two Block2 pieces of 512.
#include <benchmark/benchmark.h>
#include <coap3/coap.h>
#include <string.h>

#include <string>
#include <vector>

#include "dm_coap.h"

namespace {

const char *k_links = "</1/0>,</3/0>,</4/0>,</5/0>,</3303/0>,</3303/1>";
const uint8_t k_token[4] = {0xde, 0xad, 0xbe, 0xef};
std::string g_notify(1024, 'n');

uint32_t dm_register(uint8_t *out) {
  dm_coap_packet p;
  dm_coap_init_message(&p, DM_COAP_CON, DM_COAP_POST, 0x1234);
  dm_coap_set_token(&p, k_token, 4);
  dm_coap_set_uri_path(&p, "rd");
  dm_coap_set_uri_query(&p, "ep=hx300-0123456789&lt=86400&lwm2m=1.1&b=U");
  dm_coap_set_content_format(&p, 40);
  dm_coap_set_payload(&p, k_links, (uint32_t)strlen(k_links));
  return dm_coap_serialize_message(nullptr, &p, out);
}

uint32_t dm_notify_block(uint8_t *out, uint32_t num) {
  dm_coap_packet p;
  dm_coap_init_message(&p, DM_COAP_CON, DM_COAP_205_CONTENT, (uint16_t)(0x2000 + num));
  dm_coap_set_token(&p, k_token, 4);
  dm_coap_set_observe(&p, 77);
  dm_coap_set_content_format(&p, 11542);
  dm_coap_set_block2(&p, num, num == 0, 512);
  dm_coap_set_payload(&p, g_notify.data() + 512 * num, 512);
  return dm_coap_serialize_message(nullptr, &p, out);
}

coap_pdu_t *lc_register() {
  coap_pdu_t *pdu = coap_pdu_init(COAP_MESSAGE_CON, COAP_REQUEST_CODE_POST, 0x1234, 1152);
  coap_add_token(pdu, 4, k_token);
  coap_add_option(pdu, COAP_OPTION_URI_PATH, 2, (const uint8_t *)"rd");
  uint8_t b[4];
  coap_add_option(pdu, COAP_OPTION_CONTENT_FORMAT, coap_encode_var_safe(b, sizeof b, 40), b);
  for (const char *q : {"ep=hx300-0123456789", "lt=86400", "lwm2m=1.1", "b=U"})
    coap_add_option(pdu, COAP_OPTION_URI_QUERY, strlen(q), (const uint8_t *)q);
  coap_add_data(pdu, strlen(k_links), (const uint8_t *)k_links);
  return pdu;
}

coap_pdu_t *lc_notify() {
  coap_pdu_t *pdu = coap_pdu_init(COAP_MESSAGE_CON, COAP_RESPONSE_CODE_CONTENT, 0x2000, 1152);
  coap_add_token(pdu, 4, k_token);
  uint8_t b[4];
  coap_add_option(pdu, COAP_OPTION_OBSERVE, coap_encode_var_safe(b, sizeof b, 77), b);
  coap_add_option(pdu, COAP_OPTION_CONTENT_FORMAT, coap_encode_var_safe(b, sizeof b, 11542), b);
  coap_add_data(pdu, g_notify.size(), (const uint8_t *)g_notify.data());
  return pdu;
}

// libcoap3 writes options in wire form as they are added and its header
// only when sending; the bytes it parses are the same message as the
// agent's codec writes it (one 1 KiB message for the notification).
std::vector<uint8_t> wire_register() {
  uint8_t out[DM_COAP_MAX_MESSAGE];
  uint32_t n = dm_register(out);
  return std::vector<uint8_t>(out, out + n);
}
std::vector<uint8_t> wire_notify() {
  std::vector<uint8_t> w = {0x44, 0x45, 0x20, 0x00, 0xde, 0xad, 0xbe, 0xef, 0x61, 77, 0x62, 0x2d, 0x16, 0xff};
  w.insert(w.end(), g_notify.begin(), g_notify.end());
  return w;
}

void BM_DmCoapEncodeRegister(benchmark::State &st) {
  uint8_t out[DM_COAP_MAX_MESSAGE];
  for (auto _ : st) benchmark::DoNotOptimize(dm_register(out));
}
void BM_DmCoapDecodeRegister(benchmark::State &st) {
  uint8_t wire[DM_COAP_MAX_MESSAGE + 1];
  uint32_t n = dm_register(wire);
  std::vector<uint8_t> copy(wire, wire + n + 1);
  dm_coap_packet p;
  for (auto _ : st) {
    memcpy(wire, copy.data(), n);  // the parser joins options in place
    benchmark::DoNotOptimize(dm_coap_parse_message(nullptr, &p, wire, (uint16_t)n));
  }
}
void BM_DmCoapEncodeNotify1K(benchmark::State &st) {
  uint8_t out[DM_COAP_MAX_MESSAGE];
  for (auto _ : st) {
    benchmark::DoNotOptimize(dm_notify_block(out, 0));
    benchmark::DoNotOptimize(dm_notify_block(out, 1));
  }
}
void BM_DmCoapDecodeNotify1K(benchmark::State &st) {
  uint8_t a[DM_COAP_MAX_MESSAGE + 1], b[DM_COAP_MAX_MESSAGE + 1];
  uint32_t na = dm_notify_block(a, 0), nb = dm_notify_block(b, 1);
  dm_coap_packet p;
  for (auto _ : st) {
    benchmark::DoNotOptimize(dm_coap_parse_message(nullptr, &p, a, (uint16_t)na));
    benchmark::DoNotOptimize(dm_coap_parse_message(nullptr, &p, b, (uint16_t)nb));
  }
}
void BM_LibcoapBuildRegister(benchmark::State &st) {
  for (auto _ : st) {
    coap_pdu_t *pdu = lc_register();
    benchmark::DoNotOptimize(pdu);
    coap_delete_pdu(pdu);
  }
}
void BM_LibcoapParseRegister(benchmark::State &st) {
  std::vector<uint8_t> wire = wire_register();
  coap_pdu_t *pdu = coap_pdu_init(COAP_MESSAGE_CON, COAP_EMPTY_CODE, 0, 1152);
  if (!coap_pdu_parse(COAP_PROTO_UDP, wire.data(), wire.size(), pdu)) st.SkipWithError("libcoap3 refused the message");
  for (auto _ : st) benchmark::DoNotOptimize(coap_pdu_parse(COAP_PROTO_UDP, wire.data(), wire.size(), pdu));
  coap_delete_pdu(pdu);
}
void BM_LibcoapBuildNotify1K(benchmark::State &st) {
  for (auto _ : st) {
    coap_pdu_t *pdu = lc_notify();
    benchmark::DoNotOptimize(pdu);
    coap_delete_pdu(pdu);
  }
}
void BM_LibcoapParseNotify1K(benchmark::State &st) {
  std::vector<uint8_t> wire = wire_notify();
  coap_pdu_t *pdu = coap_pdu_init(COAP_MESSAGE_CON, COAP_EMPTY_CODE, 0, 1152);
  if (!coap_pdu_parse(COAP_PROTO_UDP, wire.data(), wire.size(), pdu)) st.SkipWithError("libcoap3 refused the message");
  for (auto _ : st) benchmark::DoNotOptimize(coap_pdu_parse(COAP_PROTO_UDP, wire.data(), wire.size(), pdu));
  coap_delete_pdu(pdu);
}

BENCHMARK(BM_DmCoapEncodeRegister);
BENCHMARK(BM_LibcoapBuildRegister);
BENCHMARK(BM_DmCoapDecodeRegister);
BENCHMARK(BM_LibcoapParseRegister);
BENCHMARK(BM_DmCoapEncodeNotify1K);
BENCHMARK(BM_LibcoapBuildNotify1K);
BENCHMARK(BM_DmCoapDecodeNotify1K);
BENCHMARK(BM_LibcoapParseNotify1K);

}  // namespace

int main(int argc, char **argv) {
  coap_startup();
  coap_set_log_level(LOG_EMERG);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  coap_cleanup();
  return 0;
}
