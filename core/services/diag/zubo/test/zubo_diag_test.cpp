// The diagnostic family as a loaded application calls it: the two message
// calls answer 0 and reach the tool as F3 messages and the console as the
// module's lines; every other id of the range, a null or foreign pointer and
// a conversion the kernel does not take answer -1 and send nothing.
#include "zubo_diag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "board.h"
#include "diag_event.h"
#include "diag_log.h"
#include "diag_test_env.h"
#include "f3_test_util.h"
#include "txm_module.h"

namespace {

using dgt::bytes;
using f3t::get32;
using f3t::put16;
using f3t::put32;

constexpr uint8_t kExtMsg = 0x79;
constexpr uint32_t kMarkRefused = 0xBAD0BAD0u;  // the argument of every refused call

// The application's memory: its record and texts, and at its very end a
// text with no end inside it.
struct app_memory {
  f3_msg_const_full rec;
  char format[48];
  char file[16];
  char word[16];
  diag_log_record log;
  uint8_t log_payload[8];
  uint8_t longest_log[ZUBO_DIAG_LOG_MAX_LENGTH] __attribute__((aligned(4)));
  char unended[8];
};
alignas(8) app_memory g_app;
char g_kernel_text[] = "tick %u";  // the firmware's memory, not the module's

TXM_MODULE_INSTANCE g_module;

uint32_t addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void enter_module() {
  g_module = TXM_MODULE_INSTANCE{};
  g_module.txm_module_instance_areas.data_start = addr(&g_app);
  g_module.txm_module_instance_areas.data_end = addr(&g_app) + sizeof g_app;
  g_module.txm_module_instance_id = TXM_MODULE_ID;
  g_module.txm_module_instance_name = const_cast<CHAR *>("diag_app.mbn");
  g_module.txm_module_instance_state = TXM_MODULE_STARTED;
  tx_thread_identify()->tx_thread_module_instance_ptr = &g_module;
}
void leave_module() { tx_thread_identify()->tx_thread_module_instance_ptr = nullptr; }

// The record with the given format and the application's file, both in its memory.
uint32_t record(const char *format) {
  g_app = app_memory{};
  snprintf(g_app.format, sizeof g_app.format, "%s", format);
  snprintf(g_app.file, sizeof g_app.file, "diag_app.c");
  snprintf(g_app.word, sizeof g_app.word, "apples");
  memset(g_app.unended, 'x', sizeof g_app.unended);
  g_app.rec = {{42, ZUBO_DIAG_APP_SSID, ZUBO_DIAG_APP_LEVEL, {g_app.format}}, g_app.file};
  return addr(&g_app.rec);
}

int32_t call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t w0 = 0, uint32_t w1 = 0) {
  return zubo_diag_kcall_handler(id, a1, a2, w0, w1, 0, 0, 0, 0, 0, 0, 0, 0);
}

constexpr uint16_t kLogCode = 0x1011;  // equipment 1, item 17

// A log record of the application's with its length and payload 1, 2, ...
uint32_t log_record(uint16_t length) {
  record("tick %u");
  g_app.log = diag_log_record{length, kLogCode, 0, 0};
  for (uint8_t i = 0; i < sizeof g_app.log_payload; i++) g_app.log_payload[i] = static_cast<uint8_t>(i + 1);
  return addr(&g_app.log);
}

// Sub-command 4 of request 125: the application id's run-time mask, and the
// tool's answer.
void tool_wants_app_messages() {
  bytes r = {125, 4};
  put16(r, ZUBO_DIAG_APP_SSID), put16(r, ZUBO_DIAG_APP_SSID), put16(r, 0), put32(r, 0x1F);
  dgt::send(r);
  ASSERT_EQ(dgt::wait_prefix({125, 4})[6], 1);
}

// The format, file and arguments of an extended-message packet.
struct ext_msg {
  uint16_t line = 0, ssid = 0;
  std::vector<uint32_t> args;
  std::string format, file;
};
ext_msg parse(const bytes &p) {
  ext_msg m;
  m.line = static_cast<uint16_t>(p[12] | p[13] << 8);
  m.ssid = static_cast<uint16_t>(p[14] | p[15] << 8);
  size_t at = 20;
  for (uint8_t i = 0; i < p[2]; i++, at += 4) m.args.push_back(get32(p, at));
  m.format = std::string(reinterpret_cast<const char *>(&p[at]));
  m.file = std::string(reinterpret_cast<const char *>(&p[at + m.format.size() + 1]));
  return m;
}

std::string read_all(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ZuboDiag, IdsAndPointersTheFamilyRefusesAnswerMinusOne) {
  dgt::isolated([] {
    enter_module();
    struct row {
      const char *what;
      uint32_t id;
      const char *format;
      int count;
      int32_t want;
    };
    // A format of "@word", "@unended" or "@kernel" passes that text as the
    // %s argument; the other rows pass the words 7 and 8.
    const row rows[] = {
        {"first id of the range", ZUBO_DIAG_ID_BASE, "tick %u", 1, ZUBO_DIAG_ERR},
        {"id before the counted send", ZUBO_DIAG_ID_MSG_SEND - 1, "tick %u", 1, ZUBO_DIAG_ERR},
        {"counted send", ZUBO_DIAG_ID_MSG_SEND, "tick %u", 1, ZUBO_DIAG_OK},
        {"formatted send", ZUBO_DIAG_ID_MSG_SPRINTF, "tick %u", 1, ZUBO_DIAG_OK},
        {"id after the formatted send", ZUBO_DIAG_ID_MSG_SPRINTF + 1, "tick %u", 1, ZUBO_DIAG_ERR},
        {"last id of the range", ZUBO_DIAG_ID_BASE + ZUBO_DIAG_ID_COUNT - 1, "tick %u", 1, ZUBO_DIAG_ERR},
        {"a text of the module", ZUBO_DIAG_ID_MSG_SPRINTF, "@word", 1, ZUBO_DIAG_OK},
        {"a text running off the module's memory", ZUBO_DIAG_ID_MSG_SPRINTF, "@unended", 1, ZUBO_DIAG_ERR},
        {"a text of the firmware", ZUBO_DIAG_ID_MSG_SEND, "@kernel", 1, ZUBO_DIAG_ERR},
        {"%s past the count (null)", ZUBO_DIAG_ID_MSG_SPRINTF, "%u %s", 1, ZUBO_DIAG_ERR},
        {"%n writes", ZUBO_DIAG_ID_MSG_SPRINTF, "tick %n", 1, ZUBO_DIAG_ERR},
        {"floating point", ZUBO_DIAG_ID_MSG_SEND, "tick %f", 1, ZUBO_DIAG_ERR},
        {"64-bit", ZUBO_DIAG_ID_MSG_SPRINTF, "tick %llu", 2, ZUBO_DIAG_ERR},
        {"a width from an argument", ZUBO_DIAG_ID_MSG_SPRINTF, "tick %*u", 2, ZUBO_DIAG_ERR},
        {"a lone % at the end", ZUBO_DIAG_ID_MSG_SEND, "tick %", 1, ZUBO_DIAG_ERR},
        {"every length of a word", ZUBO_DIAG_ID_MSG_SPRINTF, "%hhx %hd %lu %zu %td %-4c|%p %%", 9,
         ZUBO_DIAG_OK},
    };
    for (const row &r : rows) {
      const bool text = r.format[0] == '@';
      const uint32_t rec = record(text ? "word %s" : r.format);
      uint32_t w0 = 7;
      if (text && !strcmp(r.format, "@word")) w0 = addr(g_app.word);
      if (text && !strcmp(r.format, "@unended")) w0 = addr(g_app.unended);
      if (text && !strcmp(r.format, "@kernel")) w0 = addr(g_kernel_text);
      EXPECT_EQ(call(r.id, rec, static_cast<uint32_t>(r.count), w0, 8), r.want) << r.what;
    }

    // Null and foreign records and texts, for both calls.
    for (uint32_t id : {ZUBO_DIAG_ID_MSG_SEND, ZUBO_DIAG_ID_MSG_SPRINTF}) {
      EXPECT_EQ(call(id, 0, 1, kMarkRefused), ZUBO_DIAG_ERR) << "null record";
      record("tick %u");
      g_app.rec.desc.text.str = nullptr;
      EXPECT_EQ(call(id, addr(&g_app.rec), 1, kMarkRefused), ZUBO_DIAG_ERR) << "null format";
      record("tick %u");
      g_app.rec.file = nullptr;
      EXPECT_EQ(call(id, addr(&g_app.rec), 1, kMarkRefused), ZUBO_DIAG_ERR) << "null file";
      record("tick %u");
      g_app.rec.desc.text.str = g_kernel_text;
      EXPECT_EQ(call(id, addr(&g_app.rec), 1, kMarkRefused), ZUBO_DIAG_ERR) << "format of the firmware";
      static f3_msg_const_full kernel_rec = {{1, ZUBO_DIAG_APP_SSID, ZUBO_DIAG_APP_LEVEL, {g_kernel_text}}, "k.c"};
      EXPECT_EQ(call(id, addr(&kernel_rec), 1, kMarkRefused), ZUBO_DIAG_ERR) << "record of the firmware";
      // The record's last bytes past the module's memory.
      EXPECT_EQ(call(id, addr(g_app.unended) + 4, 1, kMarkRefused), ZUBO_DIAG_ERR) << "record off the end";
    }
    // The ids of the range that no operation serves.
    for (uint32_t id : {ZUBO_DIAG_ID_BASE, ZUBO_DIAG_ID_BASE + 3, ZUBO_DIAG_ID_LOG_SUBMIT - 1,
                        ZUBO_DIAG_ID_LOG_STATUS + 1, ZUBO_DIAG_ID_EVENT - 1, ZUBO_DIAG_ID_EVENT_PAYLOAD + 1}) {
      EXPECT_EQ(call(id, log_record(20), 0, addr(g_app.log_payload)), ZUBO_DIAG_ERR) << std::hex << id;
    }
    // Null and foreign log records and event payloads.
    static diag_log_record kernel_log = {20, kLogCode, 0, 0};
    for (uint32_t id : {ZUBO_DIAG_ID_LOG_SUBMIT, ZUBO_DIAG_ID_LOG_SET_LENGTH, ZUBO_DIAG_ID_LOG_SET_CODE,
                        ZUBO_DIAG_ID_LOG_SET_TIME}) {
      EXPECT_EQ(call(id, 0, 20), ZUBO_DIAG_ERR) << std::hex << id;
      EXPECT_EQ(call(id, addr(&kernel_log), 20), ZUBO_DIAG_ERR) << std::hex << id;
      EXPECT_EQ(call(id, addr(g_app.unended), 20), ZUBO_DIAG_ERR) << std::hex << id;
    }
    EXPECT_EQ(kernel_log.len, 20);
    diag_log_config_mask(kLogCode, true, 1, 1);
    // A record 20 bytes before the end of the module's memory: 20 bytes
    // long it is the module's, 21 reach past it.
    const uint32_t near_end = addr(g_app.unended) + sizeof g_app.unended - 20;
    for (uint16_t length : {20, 21}) {
      const diag_log_record head = {length, kLogCode, 0, 0};
      memcpy(reinterpret_cast<void *>(near_end), &head, sizeof head);
      EXPECT_EQ(call(ZUBO_DIAG_ID_LOG_SUBMIT, near_end, 0), length == 20 ? 1 : ZUBO_DIAG_ERR) << length;
    }
    EXPECT_EQ(call(ZUBO_DIAG_ID_EVENT_PAYLOAD, 5, 2, 0), ZUBO_DIAG_ERR);
    EXPECT_EQ(call(ZUBO_DIAG_ID_EVENT_PAYLOAD, 5, 2, addr(&kernel_log)), ZUBO_DIAG_ERR);
    EXPECT_EQ(call(ZUBO_DIAG_ID_EVENT_PAYLOAD, 5, sizeof g_app.unended + 1, addr(g_app.unended)), ZUBO_DIAG_ERR);
    EXPECT_EQ(call(ZUBO_DIAG_ID_EVENT_PAYLOAD, 5, sizeof g_app.unended, addr(g_app.unended)), ZUBO_DIAG_OK);
    leave_module();
    // A firmware thread is no module: nothing of its memory is taken.
    EXPECT_EQ(call(ZUBO_DIAG_ID_MSG_SPRINTF, record("tick %u"), 1, kMarkRefused), ZUBO_DIAG_ERR);
  });
}

// The counted send leaves the arguments to the tool, the formatted one
// formats them (a %s from the module's memory); a refused call before them
// left nothing in the drained stream.
TEST(ZuboDiag, MessagesReachTheToolAsTheApplicationsRecordSaysAndRefusedOnesDoNot) {
  dgt::isolated([] {
    tool_wants_app_messages();
    enter_module();
    record("refused %n");
    ASSERT_EQ(call(ZUBO_DIAG_ID_MSG_SPRINTF, addr(&g_app.rec), 1, kMarkRefused), ZUBO_DIAG_ERR);
    ASSERT_EQ(call(ZUBO_DIAG_ID_MSG_SEND, addr(&g_app.rec), 1, kMarkRefused), ZUBO_DIAG_ERR);

    ASSERT_EQ(call(ZUBO_DIAG_ID_MSG_SEND, record("tick %u of %u"), 12, 7, 9), ZUBO_DIAG_OK);
    ext_msg counted = parse(dgt::wait_prefix({kExtMsg}));
    EXPECT_EQ(counted.line, 42);
    EXPECT_EQ(counted.ssid, ZUBO_DIAG_APP_SSID);
    EXPECT_EQ(counted.args, (std::vector<uint32_t>{7, 9, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(counted.format, "tick %u of %u");
    EXPECT_EQ(counted.file, "diag_app.c");

    const uint32_t rec = record("%u %s");
    ASSERT_EQ(call(ZUBO_DIAG_ID_MSG_SPRINTF, rec, 2, 3, addr(g_app.word)), ZUBO_DIAG_OK);
    ext_msg formatted = parse(dgt::wait_packet([](const bytes &p) {
      return p.size() > 20 && p[0] == kExtMsg && p[2] == 0 && parse(p).format == "3 apples";
    }));
    EXPECT_EQ(formatted.file, "diag_app.c");
    EXPECT_EQ(formatted.line, 42);
    leave_module();

    for (const bytes &p : dgt::host().packets) {
      if (p.size() <= 20 || p[0] != kExtMsg) continue;
      EXPECT_EQ(parse(p).format.find("refused"), std::string::npos);
    }
  });
}

// The events of a report packet {0x60, length, events}.
struct event {
  uint16_t id;
  bytes payload;
};
std::vector<event> parse_report(const bytes &p) {
  std::vector<event> out;
  for (size_t at = 3; at + 2 <= p.size();) {
    const uint16_t field = static_cast<uint16_t>(p[at] | p[at + 1] << 8);
    at += 2 + ((field & 0x8000) ? 2 : 8);
    uint32_t length = (field >> 13) & 3;
    if (length == 3) length = at < p.size() ? p[at++] : 0;
    if (at + length > p.size()) break;
    out.push_back({static_cast<uint16_t>(field & 0xFFF), bytes(p.begin() + at, p.begin() + at + length)});
    at += length;
  }
  return out;
}
std::vector<event> wait_report_with(uint16_t id) {
  return parse_report(dgt::wait_packet([id](const bytes &b) {
    if (b[0] != EVENT_REPORT_CODE || b.size() <= 3) return false;
    for (const event &e : parse_report(b))
      if (e.id == id) return true;
    return false;
  }));
}

bool has_event(const std::vector<event> &report, uint16_t id, const bytes &payload) {
  for (const event &e : report)
    if (e.id == id && e.payload == payload) return true;
  return false;
}

// A log record of the module's leaves while its code is on and its length
// lies from 12 to 6172; the record's fields are set in the module's memory;
// events leave with their payloads.
TEST(ZuboDiag, LogRecordsAndEventsOfTheApplicationReachTheTool) {
  dgt::isolated([] {
    dgt::send({EVENT_REPORT_CODE, 1});
    ASSERT_EQ(dgt::wait_prefix({EVENT_REPORT_CODE}), (bytes{EVENT_REPORT_CODE, 0, 0}));
    enter_module();
    const uint32_t rec = log_record(20);
    EXPECT_EQ(call(ZUBO_DIAG_ID_LOG_STATUS, kLogCode, 0), 0);
    EXPECT_EQ(call(ZUBO_DIAG_ID_LOG_SUBMIT, rec, 0), 0) << "its code is off";
    diag_log_config_mask(kLogCode, true, 1, 1);
    EXPECT_EQ(call(ZUBO_DIAG_ID_LOG_STATUS, kLogCode, 0), 1);
    EXPECT_EQ(call(ZUBO_DIAG_ID_LOG_STATUS, kLogCode + 1, 0), 0);
    // The lengths at the limits and one past them (the log service itself
    // takes a record with at least one byte after its header).
    for (uint16_t length : {11, 13}) {
      log_record(length);
      EXPECT_EQ(call(ZUBO_DIAG_ID_LOG_SUBMIT, rec, 0), length == 13 ? 1 : 0) << length;
    }
    for (uint16_t length : {6172, 6173}) {
      const diag_log_record head = {length, kLogCode, 0, 0};
      memcpy(g_app.longest_log, &head, sizeof head);
      EXPECT_EQ(call(ZUBO_DIAG_ID_LOG_SUBMIT, addr(g_app.longest_log), 0), length == 6172 ? 1 : 0) << length;
    }
    log_record(0);
    g_app.log.code = 0;
    ASSERT_EQ(call(ZUBO_DIAG_ID_LOG_SET_LENGTH, rec, 19), ZUBO_DIAG_OK);
    ASSERT_EQ(call(ZUBO_DIAG_ID_LOG_SET_CODE, rec, kLogCode), ZUBO_DIAG_OK);
    dgt::idle(10);
    ASSERT_EQ(call(ZUBO_DIAG_ID_LOG_SET_TIME, rec, 0), ZUBO_DIAG_OK);
    EXPECT_EQ(g_app.log.len, 19);
    EXPECT_EQ(g_app.log.code, kLogCode);
    EXPECT_NE(g_app.log.ts_lo | g_app.log.ts_hi, 0u);
    ASSERT_EQ(call(ZUBO_DIAG_ID_LOG_SUBMIT, rec, 0), 1);
    const bytes p = dgt::wait_packet([](const bytes &b) { return b[0] == 0x10 && b.size() == 4u + 19; });
    ASSERT_EQ(p.size(), 4u + 19);
    EXPECT_EQ(p[6] | p[7] << 8, kLogCode);
    EXPECT_EQ(bytes(p.begin() + 16, p.end()), (bytes{1, 2, 3, 4, 5, 6, 7}));

    ASSERT_EQ(call(ZUBO_DIAG_ID_EVENT_PAYLOAD, 5, 3, addr(g_app.log_payload)), ZUBO_DIAG_OK);
    ASSERT_EQ(call(ZUBO_DIAG_ID_EVENT, 6, 0), ZUBO_DIAG_OK);
    leave_module();
    // Both in one report, or 6 in the next.
    const std::vector<event> first = wait_report_with(5);
    EXPECT_TRUE(has_event(first, 5, {1, 2, 3}));
    EXPECT_TRUE(has_event(first, 6, {}) || has_event(wait_report_with(6), 6, {}));
  });
}

// The console shows a print formatted under the module's name, at most
// two lines in a second of board time, and again once the second is over.
TEST(ZuboDiag, PrintsShowOnTheConsoleUnderTheModulesNameTwoASecond) {
  // The case's child runs the test program again, in the same folder.
  const std::string dir = std::filesystem::absolute("zubo_diag_console");
  std::filesystem::create_directories(dir);
  dgt::isolated([&] {
    ASSERT_EQ(board_console_log_open(dir.c_str()), 0);
    enter_module();
    for (uint32_t n = 1; n <= 3; n++)
      ASSERT_EQ(call(ZUBO_DIAG_ID_MSG_SPRINTF, record("tick %u of %s\n"), 2, n, addr(g_app.word)), ZUBO_DIAG_OK);
    leave_module();
    dgt::idle(1000);
    enter_module();
    ASSERT_EQ(call(ZUBO_DIAG_ID_MSG_SEND, record("tick %u"), 1, 4), ZUBO_DIAG_OK);
    leave_module();
    board_console_log_close();
  });
  const std::string console = read_all(dir + "/console.log");
  EXPECT_NE(console.find("txm: module diag_app.mbn print: tick 1 of apples (id 0)\n"), std::string::npos) << console;
  EXPECT_NE(console.find("txm: module diag_app.mbn print: tick 2 of apples (id 0)\n"), std::string::npos) << console;
  EXPECT_EQ(console.find("tick 3"), std::string::npos) << console;
  EXPECT_NE(console.find("txm: module diag_app.mbn print: tick 4 (id 0)\n"), std::string::npos) << console;
  std::filesystem::remove_all(dir);
}

}  // namespace
