// Fuzz entry of the DNS client's reply input: an input is one reply
// message. A pending query for the message's own question (id, name and
// type as it states them) waits on slot 0 from port 50000; the message goes
// through the client's input and, once more, straight into the reader on a
// fresh record, so replies to no question reach the reader too.
#ifndef DNS_REPLY_FUZZ_H
#define DNS_REPLY_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

constexpr size_t kDnsReplyFuzzMaxInput = 4096;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Inputs that matched their pending query, and answers (addresses) read.
uint32_t dns_reply_fuzz_matched();
uint32_t dns_reply_fuzz_answers();
void dns_reply_fuzz_around(const std::function<void()> &inputs);

#endif
