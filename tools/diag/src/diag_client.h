// The host side of the diagnostic protocol: requests by name or in hex,
// their framing, the decoding of what the module sends back (following its
// switch to unframed packets), and readable text for every record kind.
#ifndef HXDIAG_DIAG_CLIENT_H
#define HXDIAG_DIAG_CLIENT_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "diag_hdlc.h"

namespace hxdiag {

using bytes = std::vector<uint8_t>;

// One request the tool knows by name.
struct named_request {
  const char *name;
  bytes request;
  const char *help;
};
const std::vector<named_request> &request_names();

// A name from request_names(), or hex bytes ("4b 12 18 02 01", "4b12180201",
// "0x4b,0x12"); nothing when it is neither.
std::optional<bytes> parse_request(const std::string &text);

// The request as it goes on the wire.
bytes frame(const bytes &request, bool unframed);

// Turns the module's byte stream into packets. The module switches to
// unframed packets right after its answer to the switch command; the
// decoder follows. Bad frames are counted and skipped.
class stream_decoder {
public:
  stream_decoder();
  std::vector<bytes> feed(const uint8_t *data, size_t size);
  std::vector<bytes> feed(const bytes &data) { return feed(data.data(), data.size()); }
  bool unframed() const { return unframed_; }
  // The module went back to HDLC framing (after a reconnect).
  void set_unframed(bool on);
  uint32_t bad_frames() const { return bad_; }
  // What came before the session opened is not counted against the link.
  void forget_bad_frames() { bad_ = 0; }

private:
  bytes buffer_;
  diag_hdlc_decoder decoder_;
  bool unframed_ = false;
  uint32_t bad_ = 0;
};

// Whether packet is the answer to request: the same command (and subsystem
// and code), or an error response that echoes it.
bool answers(const bytes &request, const bytes &packet);

// The request that opens a session on a port: the time stamp echo
// (subsystem 18 code 40) carrying a tag of this run's own. The module
// answers in order, so no answer that comes before its answer is this
// run's: it is one still owed to an earlier run. A bad frame before it is
// the rest of the frame that was on the line when the port was opened.
bytes session_request(uint64_t tag);
// Whether packet is the module's answer to that request (its echo of the
// tag, or an error response that echoes the whole request).
bool answers_session(const bytes &request, const bytes &packet);

// Whether packet is a record of the module's own stream (an F3 message, a
// log record, an event report, a compressed block), not an answer.
bool stream_record(const bytes &packet);

// One packet as readable text: error responses, F3 messages, log records,
// event reports, ULog answers, the version and extended build id answers
// field by field, the packets of compressed blocks (a line each); anything
// else in hex.
std::string describe(const bytes &packet);

// The packets inside a compressed block packet of the buffering modes
// {0x9B, u16 length, flag, 0, u16 1, LZ4 block}; nothing when it is not
// one or does not decode.
std::optional<std::vector<bytes>> unpack_block(const bytes &packet);

std::string hex(const uint8_t *data, size_t size);
inline std::string hex(const bytes &b) { return hex(b.data(), b.size()); }

// A printf-style F3 format with its 32-bit arguments.
std::string format_f3(const std::string &format, const std::vector<uint32_t> &args);

} // namespace hxdiag

#endif
