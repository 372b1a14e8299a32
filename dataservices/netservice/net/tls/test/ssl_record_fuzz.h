// Fuzz entry of the record transport: records from a peer into a client
// connection that has sent its hello, through the step the stack runs for
// received stream data.
#ifndef SSL_RECORD_FUZZ_H
#define SSL_RECORD_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// An input is a sequence of pieces, each a 16-bit big-endian length and
// that many bytes as one TCP delivery. A client connection on a loopback
// TCP connection (to a listener that never answers) has sent its hello
// before each input and is shut down after it.
constexpr size_t kSslRecordFuzzMaxInput = 20000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
void ssl_record_fuzz_around(const std::function<void()> &inputs);

#endif
