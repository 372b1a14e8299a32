// The ULog commands as the PC tool drives them: framed requests on the host
// port, through the dispatcher, to the logs and back.
#include "ulog_diag.h"

#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "diag_test_env.h"
#include "ulog.h"
#include "vekt_mem.h"
#include "../src/ulog_internal.h"

namespace {

using dgt::bytes;

// Sends ULog commands as raw request bytes and checks the bytes that come back. A test creates its
// logs directly, asks for a log's number with find(), then uses that number in later commands.
// ask() builds the frame with request(), sends it and waits for a response with the same four
// header bytes; word() then picks 32-bit fields out of it. Each test body runs inside
// with_commands, which has to register the command family before the first request.
constexpr uint32_t kFlags = ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED;

bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The frame is 4 header bytes, the log number as 4 bytes with the lowest first, then the command's
// own fields. Commands that concern no single log are sent with number 0.
bytes request(uint8_t op, uint32_t number, const bytes &fields = {}) {
  bytes r = {75, ULOG_DIAG_SUBSYS_ID, op, 0x01};
  bytes n = le32(number);
  r.insert(r.end(), n.begin(), n.end());
  r.insert(r.end(), fields.begin(), fields.end());
  return r;
}

// The response to one command: header {75, 77, op, 1}, then words.
bytes ask(uint8_t op, uint32_t number, const bytes &fields = {}) {
  dgt::send(request(op, number, fields));
  return dgt::wait_prefix({75, ULOG_DIAG_SUBSYS_ID, op, 0x01});
}

// Words are counted after the 4 header bytes, so word 2 covers bytes 12 to 15. A word the response
// does not hold reads as 0, which is why tests check the size too where 0 is a valid answer.
uint32_t word(const bytes &rsp, uint32_t i) {
  uint32_t v = 0;
  if (4 + 4 * i + 4 <= rsp.size()) memcpy(&v, rsp.data() + 4 + 4 * i, 4);
  return v;
}

// The closing 0 is part of the field.
bytes name_field(const char *name) { return bytes(name, name + strlen(name) + 1); }

// Runs body on a booted image with the command family registered.
void with_commands(const std::function<void()> &body) {
  dgt::isolated([&] {
    vekt_mem_init(nullptr);  // the tracer maps its hardware when a log goes to the trace
    ulog::forget_boot();
    ulog_backend();
    body();
  });
}

uint32_t find(const char *name, uint32_t *status = nullptr) {
  bytes rsp = ask(ULOG_DIAG_FIND, 0, name_field(name));
  // Four header bytes, the log's number and a status word.
  EXPECT_EQ(rsp.size(), 12u);
  if (status) *status = word(rsp, 1);
  return word(rsp, 0);
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the line feed and gives no empty last entry for text that ends in one, so the
  // result has one entry for each printed line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ULogDiag, WrappedThousandByteLogReadsBackAsTextThroughTheDispatcher) {
  with_commands([] {
    ULogHandle h = nullptr;
    ASSERT_EQ(ULogFront_CreateLog(&h, "drv_log", 1000, kFlags, ULOG_LOCK_OS), ULOG_SUCCESS);
    // A size of 1000 gives a 512-byte ring, so a hundred messages wrap it several times.
    for (uint32_t i = 0; i < 100; i++) ULogFront_Printf(h, 1, "message %d of the driver's log", i);

    uint32_t status = 99;
    uint32_t number = find("drv_log", &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(number, 1u);

    std::vector<std::string> read_back;
    int reads = 0;
    for (;; reads++) {
      // Each read carries on where the previous one stopped, so the loop collects the log piece by
      // piece.
      bytes rsp = ask(ULOG_DIAG_READ, number, le32(0));
      // The smallest response is 13 bytes: header, status, length and the single 0 that ends an
      // empty text.
      ASSERT_GE(rsp.size(), 13u);
      uint32_t length = word(rsp, 1);
      ASSERT_EQ(rsp.size(), 12u + length);
      ASSERT_EQ(rsp.back(), 0);  // the text ends with its 0
      // Length 1 means only the closing 0 came back, so the log is drained.
      if (length == 1) break;
      EXPECT_EQ(word(rsp, 0), 0u);
      for (const std::string &l : lines(std::string(rsp.begin() + 12, rsp.end() - 1))) read_back.push_back(l);
    }
    EXPECT_GE(reads, 2);  // more text than one response carries
    // 512 bytes of 20-byte messages: the last 25 survive, oldest first.
    ASSERT_EQ(read_back.size(), 25u);
    // 25 messages take 500 of the 512 bytes, so numbers 75 to 99 are left. Each line starts with
    // 20 characters: "0x", 16 more and ": ". A message cut between two responses would show up
    // here as a broken line.
    for (uint32_t i = 0; i < 25; i++) {
      const std::string &l = read_back[i];
      ASSERT_GT(l.size(), 20u) << l;
      EXPECT_EQ(l.substr(0, 2), "0x");
      EXPECT_EQ(l.substr(18, 2), ": ");
      EXPECT_EQ(l.substr(20), "message " + std::to_string(75 + i) + " of the driver's log");
    }
  });
}

TEST(ULogDiag, FindGivesEachLogItsNumberOnce) {
  with_commands([] {
    ULogHandle a = nullptr, b = nullptr;
    ULogFront_CreateLog(&a, "first", 256, kFlags, 0);
    ULogFront_CreateLog(&b, "second", 256, kFlags, 0);
    uint32_t status = 0;
    // Numbers are handed out by the first successful find, not by creation: "second" is asked for
    // first and becomes 1. Asking again gives the same number, and 0 stands for no log.
    EXPECT_EQ(find("second"), 1u);
    EXPECT_EQ(find("first"), 2u);
    EXPECT_EQ(find("second"), 1u);
    EXPECT_EQ(find("absent", &status), 0u);
    EXPECT_EQ(status, ULOG_DIAG_NO_SUCH_LOG);
    // 24 characters is one more than a log name can have, and the answer is the same as for an
    // unknown name.
    EXPECT_EQ(find(std::string(24, 'x').c_str(), &status), 0u);
    EXPECT_EQ(status, ULOG_DIAG_NO_SUCH_LOG);
  });
}

TEST(ULogDiag, RawReadCarriesTheStoredMessages) {
  with_commands([] {
    ULogHandle h = nullptr;
    ULogFront_CreateLog(&h, "raw", 256, kFlags, 0);
    ULogFront_Printf(h, 2, "%d %d", 5, 6);
    uint32_t number = find("raw");
    bytes rsp = ask(ULOG_DIAG_READ, number, le32(ULOG_DIAG_READ_RAW));
    EXPECT_EQ(word(rsp, 0), ULOG_DIAG_STATUS_RAW);
    ASSERT_EQ(word(rsp, 1), 4u + 24u);  // write-status word, one printf message of two arguments
    ASSERT_EQ(rsp.size(), 12u + 28u);
    // Word 2 is the write status, so the message starts at word 3 with its type in the low half
    // and its length of 24 in the high half. Time stamp and format pointer take words 4 to 6,
    // which puts the arguments in words 7 and 8.
    EXPECT_EQ(word(rsp, 3), ULOG_TYPE_PRINTF | (24u << 16));
    EXPECT_EQ(word(rsp, 7), 5u);
    EXPECT_EQ(word(rsp, 8), 6u);
  });
}

TEST(ULogDiag, ControlCommandsAnswerTheResultOfTheirULogCall) {
  with_commands([] {
    ULogHandle h = nullptr;
    ULogFront_CreateLog(&h, "steered", 0, kFlags, ULOG_LOCK_OS);
    ULogCore_SetHeader(h, "Content-Type: text/tagged-log-1.0;");
    uint32_t n = find("steered");
    // Response words are unsigned, so the code is converted once for the comparison.
    const uint32_t failed = static_cast<uint32_t>(ULOG_ERR_FAILED);
    // The rows run in order on one log, and each depends on the state the earlier ones left.
    // Enabling fails until a buffer is allocated, and the second switch to trace text is refused
    // because the first took effect. Protocol 200 is over the limit of 127. Hook data of 2048
    // bytes passes the length check and finds no hook, while 2049 is too long.
    struct control {
      uint8_t op;
      uint32_t number;
      bytes fields;
      uint32_t result;
    } cases[] = {
        {ULOG_DIAG_ENABLE, n, {}, ULOG_ERR_NO_MEMORY_ASSIGNED},  // created without a buffer
        {ULOG_DIAG_ALLOCATE, n, le32(2048), ULOG_SUCCESS},
        {ULOG_DIAG_ENABLE, n, {}, ULOG_SUCCESS},
        {ULOG_DIAG_ENABLE, n, {}, ULOG_ERR_ALREADY_ENABLED},
        {ULOG_DIAG_DISABLE, n, {}, ULOG_SUCCESS},
        {ULOG_DIAG_DISABLE, n, {}, failed},
        {ULOG_DIAG_TO_RAM, n, {}, ULOG_SUCCESS},
        {ULOG_DIAG_TO_TRACE_BINARY, n, {200}, ULOG_ERR_PARAM},
        {ULOG_DIAG_TO_TRACE_TEXT, n, {5}, ULOG_SUCCESS},  // a tracer client of entity 11
        {ULOG_DIAG_TO_TRACE_TEXT, n, {5}, ULOG_ERR_ALREADY_ENABLED},
        {ULOG_DIAG_TO_RAM, n, {}, ULOG_SUCCESS},
        {ULOG_DIAG_HOOK_WORD, n, le32(1), ULOG_DIAG_NO_HOOK},
        {ULOG_DIAG_HOOK_DATA, n, bytes(2048, 1), ULOG_DIAG_NO_HOOK},
        {ULOG_DIAG_HOOK_DATA, n, bytes(2049, 1), ULOG_DIAG_HOOK_TOO_LONG},
        {ULOG_DIAG_ENABLE, 7, {}, failed},  // a number never given: no log
        {ULOG_DIAG_TO_RAM, 7, {}, ULOG_ERR_MULTI},
    };
    for (const control &c : cases) {
      bytes rsp = ask(c.op, c.number, c.fields);
      EXPECT_EQ(rsp.size(), 8u) << int(c.op);
      EXPECT_EQ(word(rsp, 0), c.result) << int(c.op);
    }
    bytes version = ask(ULOG_DIAG_VERSION, 0);
    EXPECT_EQ(version, (bytes{75, 77, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));

    bytes header = ask(ULOG_DIAG_HEADER, n, le32(14));
    EXPECT_EQ(word(header, 0), 0u);
    // The header text has 34 characters, so 20 are left from offset 14, sent without a closing 0.
    EXPECT_EQ(word(header, 1), 20u);
    EXPECT_EQ(std::string(header.begin() + 12, header.end()), "text/tagged-log-1.0;");
  });
}

TEST(ULogDiag, ListGivesTheNamesFromTheOffset) {
  with_commands([] {
    for (const char *name : {"la", "lb", "lc"}) {
      ULogHandle h = nullptr;
      ULogFront_CreateLog(&h, name, 64, kFlags, 0);
    }
    bytes rsp = ask(ULOG_DIAG_LIST, 0, le32(1));
    EXPECT_EQ(word(rsp, 0), 0u);
    EXPECT_EQ(word(rsp, 1), 1u);
    EXPECT_EQ(word(rsp, 2), 2u);
    // The list runs from the newest log, so skipping one passes over "lc". Names start at byte 16,
    // after the header and three words, and the explicit length of 6 keeps the zeros between them.
    EXPECT_EQ(std::string(rsp.begin() + 16, rsp.end()), std::string("lb\0la\0", 6));
  });
}

TEST(ULogDiag, ShortUnknownAndUnservedOperationsGetDiagErrors) {
  with_commands([] {
    dgt::send({75, ULOG_DIAG_SUBSYS_ID, ULOG_DIAG_READ, 0x01, 1, 0});
    // Only two of the number's four bytes were sent. The error is a code byte followed by the
    // whole request, 1 + 6 bytes here.
    EXPECT_EQ(dgt::wait_prefix({21}), (bytes{21, 75, 77, 5, 1, 1, 0}));
    dgt::send(request(ULOG_DIAG_ALLOCATE, 1, {1, 2}));  // the size word cut short
    // The same form again: 1 + 10 bytes, the request being 4 of header, 4 of number and 2 of the
    // size word.
    EXPECT_EQ(dgt::wait_prefix({21}).size(), 11u);
    for (uint8_t op : {8, 14}) {
      dgt::send(request(op, 1));
      // Operations 8 and 14 lie inside the registered range but are not served, which gives a
      // different code from a request that is too short.
      EXPECT_EQ(dgt::wait_prefix({20}), (bytes{20, 75, 77, op, 1, 1, 0, 0, 0})) << int(op);
    }
    dgt::send({75, ULOG_DIAG_SUBSYS_ID, 0x0F, 0x01, 0, 0, 0, 0});  // outside 0x100-0x10E
    EXPECT_EQ(dgt::wait_prefix({19}).size(), 9u);
  });
}

}  // namespace
