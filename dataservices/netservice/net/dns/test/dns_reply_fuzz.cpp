// Fuzz entry of the DNS client's reply input. After each input the record
// must hold terminated texts, at most five answers of each family and a
// host view inside itself, and every packet buffer must be back.
#include "dns_reply_fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dns_wire.h"
#include "dnsc.h"
#include "kernel_fixture.h"
#include "net_os.h"
#include "udp.h"
#include "ulog_internal.h"
#include "zubo_registry.h"

namespace {

// Runs each input through the DNS client twice: as a received packet against a pending record
// built from the message's own question, then straight into dnsc_parse_reply on a record that is
// on no list. check aborts the process, so a broken rule ends the run at the input that caused it.
// The free-buffer baseline is set in dns_reply_fuzz_around, so the entry has to be called inside
// it. The two counters add up over all inputs for the replay driver.
uint32_t g_matched, g_answers;
int32_t g_free_baseline;

void check(bool ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "dns_reply_fuzz: %s\n", what);
  abort();
}

bool inside(const dnsc_query *q, const void *p, size_t n) {
  const auto *b = reinterpret_cast<const uint8_t *>(q);
  const auto *c = static_cast<const uint8_t *>(p);
  return c >= b && c + n <= b + sizeof *q;
}

void check_record(const dnsc_query *q) {
  // strnlen gives the full array size when it finds no zero byte, so a result below the size
  // proves a terminator without reading past the array.
  check(strnlen(q->name, sizeof q->name) < sizeof q->name, "an unterminated name");
  check(strnlen(q->text, sizeof q->text) < sizeof q->text, "an unterminated PTR text");
  check(strnlen(q->cname_buf, sizeof q->cname_buf) < sizeof q->cname_buf, "an unterminated canonical name");
  check(q->a_count <= DNSC_MAX_ANSWERS && q->aaaa_count <= DNSC_MAX_ANSWERS, "more than five answers");
  check(!q->cname || q->cname == q->cname_buf, "a canonical name outside the record");
  for (const dnsc_txt *t = q->txt; t; t = t->next) check(strlen(t->text) <= t->length, "a TXT string past its length");
  if (q->host.h_addr_list)
    for (char *const *a = q->host.h_addr_list; *a; a++) check(inside(q, *a, 4), "a host address outside the record");
  g_answers += q->a_count + q->aaaa_count;
}

void free_record(dnsc_query *q) {
  dnsc_query_release(q);
  net_free(q);
}

}  // namespace

uint32_t dns_reply_fuzz_matched() { return g_matched; }
uint32_t dns_reply_fuzz_answers() { return g_answers; }

void dns_reply_fuzz_around(const std::function<void()> &inputs) {
  kt::run([&] {
    ulog::forget_boot();
    zubo_registry_init();
    check(net_stack_init() == 0, "the stack did not start");
    check(dnscstatep != nullptr, "no DNS client");
    // Taken after the stack has started, so buffers that the stack itself holds do not count as
    // leaked.
    g_free_baseline = net_pkt_free_count();
    inputs();
    net_stack_reset();
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kDnsReplyFuzzMaxInput) size = kDnsReplyFuzzMaxInput;
  const dns_wire::question asked = dns_wire::parse_query(data, size);
  net_lock(NET_LOCK_DNS, -1);
  dnsc_query *q = nullptr;
  // The name is copied as text into a zeroed array, so it must leave room for a terminator, and a
  // zero byte inside a label would cut it short.
  if (asked.ok && !asked.qname.empty() && asked.qname.size() < DNSC_NAME_MAX - 1 &&
      asked.qname.find('\0') == std::string::npos) {
    q = static_cast<dnsc_query *>(net_zalloc(sizeof(dnsc_query)));
    check(q != nullptr, "no memory for a record");
    memcpy(q->name, asked.qname.data(), asked.qname.size());
    // The record keeps 8 bits of the type: a question for type 257 waits as type 1.
    q->qtype = static_cast<uint8_t>(asked.qtype);
    q->id = asked.id;
    q->src_port = 50000;
    q->status = DNSC_STATUS_PENDING;
    dnsc_host_view(q);
    q->next = dnscstatep->lists[0];
    dnscstatep->lists[0] = q;
    dnscstatep->pending++;
  }
  net_unlock(NET_LOCK_DNS);
  if (size > 0) {
    net_pkt *p = udp_alloc(static_cast<uint32_t>(size), 0, 0);
    check(p != nullptr, "no packet buffer");
    net_pkt_write(p, 0, data, static_cast<int32_t>(size));
    const int rc = dnsc_input(p, 50000);
    check(rc == 0 || rc == 2, "an input result outside its set");
    if (rc == 0) g_matched++;
    net_pkt_free(p);
  }
  net_lock(NET_LOCK_DNS, -1);
  if (q) {
    check_record(q);
    // Unlinking by the head works because this record was the one pushed last; the check below
    // proves the list is empty again.
    dnscstatep->lists[0] = q->next;
    dnscstatep->pending--;
    free_record(q);
  }
  check(dnscstatep->lists[0] == nullptr, "a record left behind");
  net_unlock(NET_LOCK_DNS);
  // The reader alone, on a record that asked for nothing.
  auto *fresh = static_cast<dnsc_query *>(net_zalloc(sizeof(dnsc_query)));
  check(fresh != nullptr, "no memory for a record");
  fresh->status = DNSC_STATUS_PENDING;
  // With no question to match, the fourth input byte picks the type, so mutations can reach the
  // reader's branch for each type.
  fresh->qtype = size > 3 ? data[3] : 1;
  dnsc_parse_reply(data, static_cast<uint32_t>(size), fresh, net_cticks());
  check_record(fresh);
  free_record(fresh);
  check(net_pkt_free_count() == g_free_baseline, "a packet buffer leaked");
  return 0;
}
