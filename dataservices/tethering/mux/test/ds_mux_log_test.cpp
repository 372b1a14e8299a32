// The multiplexer's connection-status log as the diagnostic host receives
// it: the record's layout, the channel and event names, the text bound, and
// the DLCIs and events that are not logged.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "diag_log.h"
#include "diag_test_env.h"
#include "ds_mux_i.h"

namespace {

using dgt::bytes;

// The payload of the next log packet of the code (after the packet's
// 4-byte head and the record's 12-byte header).
bytes next_record() {
  bytes p = dgt::wait_prefix({0x10});
  if (p.size() < 16 || (p[6] | p[7] << 8) != DS_MUX_LOG_CONN_STATUS) return {};
  EXPECT_EQ(static_cast<size_t>(p[4] | p[5] << 8), p.size() - 4);  // record length
  return bytes(p.begin() + 16, p.end());
}

std::string field(const bytes &r, size_t at, size_t n) {
  std::string s(r.begin() + static_cast<long>(at), r.begin() + static_cast<long>(at + n));
  return s.substr(0, s.find('\0'));
}

void put32(bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The tool turns the code on: operation 3 of command 115, the items of
// equipment 1 up to the code's.
void tool_enables_code() {
  const uint32_t items = (DS_MUX_LOG_CONN_STATUS & 0xFFFu) + 1;
  bytes r = {115, 0, 0, 0};
  put32(r, 3), put32(r, DS_MUX_LOG_CONN_STATUS >> 12), put32(r, items);
  r.insert(r.end(), (items + 7) / 8, 0xFF);
  dgt::send(r);
  EXPECT_FALSE(dgt::wait_prefix({115, 0, 0, 0, 3}).empty());
}

TEST(DsMuxLog, ConnectionStatusRecordsNameTheChannelAndEventAndBoundTheText) {
  dgt::isolated([] {
    tool_enables_code();
    ASSERT_NE(diag_log_status(DS_MUX_LOG_CONN_STATUS), 0);
    // Not logged: a DLCI past 3, an event past 16.
    ds_mux_logging_log_connection_status(4, 0, "no");
    ds_mux_logging_log_connection_status(0, 17, "no");
    ds_mux_logging_log_result(1, DS_MUX_LOG_MSC_REQ_RECV, "Result %d Signal byte %d", 0, 141);
    bytes r = next_record();
    ASSERT_EQ(r.size(), 2u + 32u + 25u);
    EXPECT_EQ(r[0], 1u);  // version
    EXPECT_EQ(r[1], 1u);
    EXPECT_EQ(field(r, 2, 16), "NEXO INTERNAL ");
    EXPECT_EQ(field(r, 18, 16), "MSC REQ RECV");
    EXPECT_EQ(field(r, 34, 25), "Result 0 Signal byte 141");
    EXPECT_EQ(r.back(), 0u);
    struct row {
      uint8_t dlci, event;
      const char *channel, *name;
    };
    for (const row &c : {row{0, 0, "DLCI0 CHANNEL ", "PORT OPEN REQ"}, row{2, 9, "MSGR ", "PWR SAVEREQ SENT"},
                         row{3, 16, "DPM DATA PATH ", "PWR SAVE RSP"}}) {
      SCOPED_TRACE(c.name);
      ds_mux_logging_log_connection_status(c.dlci, c.event, nullptr);
      r = next_record();
      ASSERT_EQ(r.size(), 34u);  // no text
      EXPECT_EQ(r[1], c.dlci);
      EXPECT_EQ(field(r, 2, 16), c.channel);
      EXPECT_EQ(field(r, 18, 16), c.name);
    }
    // A long text: 63 characters and the NUL, the record 111 bytes whole.
    const std::string longer(100, 'x');
    ds_mux_logging_log_connection_status(3, 4, longer.c_str());
    r = next_record();
    ASSERT_EQ(r.size(), 34u + 64u);
    EXPECT_EQ(field(r, 34, 64), std::string(63, 'x'));
    EXPECT_EQ(r.back(), 0u);
  });
}

}  // namespace
