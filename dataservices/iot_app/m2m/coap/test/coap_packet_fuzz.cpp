// Datagram bytes in: whatever they are, the parser answers 0, a CoAP code or
// a format error and reads nothing outside the datagram (an exact-size copy, so ASan sees
// a step past it); a message it accepted serialises within the size bound
// and parses again to the same header, token, path and payload. What the
// codec took from the system heap for an input is given back by its end.
#include "coap_packet_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "coap_packet.h"
#include "kernel_fixture.h"
#include "memheap.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void drop(coap_packet *p) {
  coap_packet_free_options(p, nullptr);
  coap_mem_free(nullptr, p->payload);
  p->payload = nullptr;
}

uint32_t heap_used() { return sysheap_get() ? sysheap_get()->used_bytes : 0; }

void parse_and_check(const uint8_t *data, size_t size);

}  // namespace

void coap_packet_fuzz_around(const std::function<void()> &inputs) {
  kt::run([&] { inputs(); });
}

void coap_packet_fuzz_input(const uint8_t *data, size_t size) {
  if (size > kCoapPacketFuzzMaxInput) return;
  const uint32_t before = heap_used();
  parse_and_check(data, size);
  check(heap_used() == before);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  coap_packet_fuzz_input(data, size);
  return 0;
}

namespace {

void parse_and_check(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  memcpy(copy.get(), data, size);
  coap_packet p;
  const uint32_t rc = coap_packet_parse(&p, copy.get(), static_cast<uint32_t>(size), nullptr);
  if (rc != 0) {
    check(rc == COAP_BAD_REQUEST_4_00 || rc == COAP_BAD_OPTION_4_02 || rc == COAP_PROXY_NOT_SUPPORTED_5_05 ||
          rc == COAP_PARSE_NO_MEMORY || rc == COAP_PARSE_FORMAT_ERROR);
    drop(&p);
    return;
  }
  char *path = nullptr, *query = nullptr;
  const int path_len = coap_packet_get_uri_path(&p, &path, nullptr);
  const int query_len = coap_packet_get_uri_query(&p, &query, nullptr);
  const uint32_t bound = coap_packet_serialized_size(&p);
  std::unique_ptr<uint8_t[]> out(new uint8_t[bound]);
  const uint32_t n = coap_serialize_message(&p, out.get());
  check(n <= bound);
  coap_packet q;
  const uint32_t rc2 = coap_packet_parse(&q, out.get(), n, nullptr);
  check(rc2 == 0);
  check(q.type == p.type && q.code == p.code && q.mid == p.mid && q.token_len == p.token_len &&
        memcmp(q.token, p.token, p.token_len) == 0);
  check(q.payload_len == p.payload_len && (p.payload_len == 0 || memcmp(q.payload, p.payload, p.payload_len) == 0));
  char *path2 = nullptr, *query2 = nullptr;
  check(coap_packet_get_uri_path(&q, &path2, nullptr) == path_len);
  check(path_len < 0 || strcmp(path, path2) == 0);
  check(coap_packet_get_uri_query(&q, &query2, nullptr) == query_len);
  check(query_len < 0 || strcmp(query, query2) == 0);
  coap_mem_free(nullptr, path);
  coap_mem_free(nullptr, path2);
  coap_mem_free(nullptr, query);
  coap_mem_free(nullptr, query2);
  drop(&q);
  drop(&p);
}

}  // namespace
