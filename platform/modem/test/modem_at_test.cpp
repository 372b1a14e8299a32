// The modem's AT processor between a host's port and the AT forwarding
// service, over fakes of the G-Link channel and the NEXO service (messages
// travel as their C structures): what a registered command hands the
// firmware, and what the host reads of the answers and unsolicited codes.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "atfwd_idl.h"
#include "m2m_at_idl.h"
#include "modem_layout.h"
#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"

namespace {

const modem_glink_client *g_ds;  // the "DS" channel's client
std::string g_host;              // what the host read on "DS"
const modem_glink_client *g_usb;  // "DATA11", the USB modem port's channel
std::string g_usb_host;
modem_nexo_handler g_fwd;        // the AT forwarding service's handler
modem_nexo_handler g_line;       // the AT service's handler
std::vector<m2m_at_idl::line_resp> g_line_replies;
std::vector<atfwd_idl::fwd_ind> g_forwarded;
modem_nexo_service *const kFwd = reinterpret_cast<modem_nexo_service *>(0x10);
modem_nexo_service *const kLine = reinterpret_cast<modem_nexo_service *>(0x20);

}  // namespace

int modem_glink_attach(const char *name, const modem_glink_client *client, std::string *) {
  if (strcmp(name, "DS") == 0) g_ds = client;
  if (strcmp(name, "DATA11") == 0) g_usb = client;
  return 0;
}
int modem_glink_write(const char *name, const std::string &data, std::string *) {
  if (strcmp(name, "DS") == 0) g_host += data;
  if (strcmp(name, "DATA11") == 0) g_usb_host += data;
  return 0;
}
modem_nexo_service *modem_nexo_service_add(const nexo_idl_service_object *idl, uint32_t, modem_nexo_handler handler) {
  if (idl == &atfwd_idl::kService) g_fwd = handler;
  if (idl == &m2m_at_idl::kService) g_line = handler;
  return idl == &atfwd_idl::kService ? kFwd : kLine;
}
int32_t modem_nexo_decode(const modem_nexo_service *, const modem_nexo_request &req, void *c_struct, uint32_t len) {
  if (req.body.size() != len) return -1;
  memcpy(c_struct, req.body.data(), len);
  return 0;
}
int modem_nexo_respond(modem_nexo_service *svc, const modem_nexo_request &, const void *c_struct, uint32_t len) {
  if (svc == kLine && len == sizeof(m2m_at_idl::line_resp))
    g_line_replies.push_back(*static_cast<const m2m_at_idl::line_resp *>(c_struct));
  return 0;
}
int modem_nexo_respond_error(modem_nexo_service *, const modem_nexo_request &, uint16_t) { return 0; }
int modem_nexo_indicate(modem_nexo_service *svc, uint16_t msg_id, const void *c_struct, uint32_t len) {
  if (svc != kFwd || msg_id != atfwd_idl::kMsgForward || len != sizeof(atfwd_idl::fwd_ind)) return 0;
  g_forwarded.push_back(*static_cast<const atfwd_idl::fwd_ind *>(c_struct));
  return 1;
}

namespace {

template <typename T>
void request(uint16_t id, const T &body, const modem_nexo_handler &to = g_fwd, modem_nexo_service *svc = kFwd) {
  modem_nexo_request r;
  r.msg_id = id;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&body);
  r.body.assign(p, p + sizeof body);
  to(svc, r);
}

// A line of the application processor's AT parser to the AT service.
void send_line(const std::string &line) {
  m2m_at_idl::line_req r{};
  memcpy(r.line, line.data(), line.size());
  request(m2m_at_idl::kMsgLine, r, g_line, kLine);
}

void register_names(bool long_params) {
  atfwd_idl::reg_req r{};
  r.count = 2;
  strcpy(r.entries[0].name, "+M2MGET");
  strcpy(r.entries[1].name, "+M2MEVENT");
  r.ext_valid = r.ext_wanted = long_params ? 1 : 0;
  request(atfwd_idl::kMsgRegister, r);
}

// The firmware's answer in one whole piece, or a URC in the pieces given.
void respond(uint32_t handle, bool ok, const std::string &text) {
  atfwd_idl::resp_req r{};
  r.handle = handle;
  r.result = ok ? 1 : 0;
  r.part = atfwd_idl::kPartWhole;
  r.len = static_cast<uint32_t>(text.size());
  memcpy(r.text, text.data(), text.size());
  request(atfwd_idl::kMsgResponse, r);
}
void urc(uint8_t part, const std::string &text) {
  atfwd_idl::urc_req r{};
  r.part = part;
  r.len = static_cast<uint32_t>(text.size());
  memcpy(r.text, text.data(), text.size());
  request(atfwd_idl::kMsgUrc, r);
}

// What the host reads for a typed line, its echo left out.
std::string type(const std::string &line) {
  g_host.clear();
  g_ds->rx(line + "\r");
  const std::string echo = line + "\r";
  return g_host.compare(0, echo.size(), echo) == 0 ? g_host.substr(echo.size()) : g_host;
}

std::string params_of(const atfwd_idl::fwd_ind &f, bool ext) {
  return ext ? std::string(f.ext, f.ext_len) : std::string(f.params, f.param_len);
}

struct ModemAt : ::testing::Test {
  static void SetUpTestSuite() {
    modem_scenario_reset();
    modem_scenario_set("at_ports", "DS DATA11");
    modem_at_start();
    ASSERT_NE(g_ds, nullptr);
    ASSERT_NE(g_usb, nullptr);
    g_usb->connected();
    ASSERT_TRUE(g_fwd);
    ASSERT_TRUE(g_line);
    g_ds->connected();
  }
  void SetUp() override {
    g_forwarded.clear();
    g_host.clear();  // an earlier test's output on the host's port is not this one's
    register_names(true);
  }
};

TEST_F(ModemAt, ASetsParametersSplitAtCommasOutsideQuotesAndAnOpenQuoteIsRefused) {
  struct {
    const char *line;
    const char *params;  // null: refused without forwarding
  } rows[] = {
      {"AT+M2MGET=\"3/0/1\",4,\"a,b\",0", "\"3/0/1\"\0" "4\0" "\"a,b\"\0" "0\0"},
      {"AT+M2MGET=", "\0"},
      {"AT+M2MGET=1,,2", "1\0\0" "2\0"},
      {"AT+M2MGET=\"3/0/0", nullptr},
      {"AT+M2MGET=\"a\",\"b", nullptr},
  };
  for (const auto &r : rows) {
    g_forwarded.clear();
    const std::string out = type(r.line);
    if (r.params == nullptr) {
      EXPECT_EQ(out, "\r\nERROR\r\n") << r.line;
      EXPECT_TRUE(g_forwarded.empty()) << r.line;
      continue;
    }
    ASSERT_EQ(g_forwarded.size(), 1u) << r.line;
    std::string want(r.params, strlen(r.line) - strlen("AT+M2MGET=") + 1);
    EXPECT_EQ(params_of(g_forwarded[0], true), want) << r.line;
    EXPECT_EQ(params_of(g_forwarded[0], false), want) << r.line;
    EXPECT_EQ(g_forwarded[0].op, 11);
    respond(g_forwarded[0].handle, true, "");
  }
}

TEST_F(ModemAt, ABlockPastTheShortFieldGoesInTheLongOneOnlyWhenTheFirmwareTookIt) {
  const std::string value(200, 'x');
  const std::string line = "AT+M2MGET=\"" + value + "\"";
  ASSERT_EQ(type(line), "");
  ASSERT_EQ(g_forwarded.size(), 1u);
  EXPECT_EQ(params_of(g_forwarded[0], true), "\"" + value + "\"" + std::string(1, '\0'));
  EXPECT_EQ(g_forwarded[0].param_len, 0u) << "not cut into the short field";
  respond(g_forwarded[0].handle, true, "");
  register_names(false);
  g_forwarded.clear();
  EXPECT_EQ(type(line), "\r\nERROR\r\n");
  EXPECT_TRUE(g_forwarded.empty());
}

TEST_F(ModemAt, ALineAtTheParsersLengthRunsAndOnePastItIsRefused) {
  const std::string head = "AT+M2MEVENT=";
  const std::string at_limit = head + std::string(1024 - head.size(), '1');
  EXPECT_EQ(type(at_limit), "");
  ASSERT_EQ(g_forwarded.size(), 1u);
  EXPECT_EQ(g_forwarded[0].ext_len, 1024 - head.size() + 1);
  respond(g_forwarded[0].handle, true, "");
  g_forwarded.clear();
  EXPECT_EQ(type(at_limit + "1"), "\r\nERROR\r\n");
  EXPECT_TRUE(g_forwarded.empty()) << "a cut line never runs";
  // Garbage past the length is no command and gets no answer.
  EXPECT_EQ(type(std::string(1100, 'z')), "");
}

TEST_F(ModemAt, AnUnsolicitedCodeIsWrittenWholeAndWaitsForTheResultOfARunningCommand) {
  // Joined from the daemon's pieces and framed as the modem's own.
  g_host.clear();
  urc(atfwd_idl::kPartFirst, "\n\r+M2MREQ:1, 7, \"32769/");
  urc(atfwd_idl::kPartMiddle, "0/1\", 4, \"ab");
  urc(atfwd_idl::kPartLast, "c\"\n\n\r");
  EXPECT_EQ(g_host, "\r\n+M2MREQ:1, 7, \"32769/0/1\", 4, \"abc\"\r\n");
  // During a forwarded command it follows the command's result.
  EXPECT_EQ(type("AT+M2MEVENT?"), "");
  ASSERT_EQ(g_forwarded.size(), 1u);
  EXPECT_EQ(g_forwarded[0].op, 5);
  g_host.clear();
  urc(atfwd_idl::kPartWhole, "\n\r+M2MEVENT:\"Client Reset\"\n\n\r");
  EXPECT_EQ(g_host, "");
  respond(g_forwarded[0].handle, true, "\n\r+M2MEVENT: 1, 0\n\n\r");
  EXPECT_EQ(g_host, "\r\n+M2MEVENT: 1, 0\r\n\r\nOK\r\n\r\n+M2MEVENT:\"Client Reset\"\r\n");
}

// The application layer's parser sends the modem a line it has no command
// for: a registered one goes back to the firmware, and the service's answer
// waits for the firmware's; a second line meanwhile is refused.
TEST_F(ModemAt, ALineOfTheAtServiceForARegisteredCommandIsAnsweredWithTheFirmwaresAnswer) {
  g_line_replies.clear();
  send_line("AT+M2MGET=\"3/0/0\"");
  ASSERT_EQ(g_forwarded.size(), 1u);
  EXPECT_TRUE(g_line_replies.empty()) << "answered before the firmware";
  send_line("ATI");
  ASSERT_EQ(g_line_replies.size(), 1u);
  EXPECT_EQ(g_line_replies[0].result, 1);
  respond(g_forwarded[0].handle, true, "\n\r+M2MGET:\"3/0/0\", 4, \"HX\"\n\n\r");
  ASSERT_EQ(g_line_replies.size(), 2u);
  EXPECT_EQ(g_line_replies[1].result, 0);
  EXPECT_STREQ(g_line_replies[1].reply, "\r\n+M2MGET:\"3/0/0\", 4, \"HX\"\r\n\r\nOK\r\n");
  // The modem's own commands still answer at once.
  send_line("AT");
  ASSERT_EQ(g_line_replies.size(), 3u);
  EXPECT_EQ(g_line_replies[2].result, 0);
  EXPECT_TRUE(g_host.find("HX") == std::string::npos) << "nothing on the host's port";
}

// A host that drives the client from the USB modem port hears its codes
// there: they go to the port of the last forwarded command (an AT-service
// line moves nothing), and to the main port again once that port goes.
TEST_F(ModemAt, AnUnsolicitedCodeGoesToThePortTheHostLastForwardedACommandFrom) {
  const std::string code = "\n\r+M2MREQ:1, 7, \"3/0\"\n\n\r", seen = "\r\n+M2MREQ:1, 7, \"3/0\"\r\n";
  g_usb_host.clear();
  g_usb->rx("AT+M2MEVENT?\r");
  ASSERT_EQ(g_forwarded.size(), 1u);
  respond(g_forwarded[0].handle, true, "\n\r+M2MEVENT: 1, 0\n\n\r");
  EXPECT_EQ(g_usb_host, "AT+M2MEVENT?\r\r\n+M2MEVENT: 1, 0\r\n\r\nOK\r\n");
  g_host.clear();
  g_usb_host.clear();
  urc(atfwd_idl::kPartWhole, code);
  EXPECT_EQ(g_usb_host, seen);
  EXPECT_EQ(g_host, "");
  g_line_replies.clear();
  send_line("AT+M2MGET=\"3/0/0\"");
  ASSERT_EQ(g_forwarded.size(), 2u);
  respond(g_forwarded[1].handle, true, "");
  ASSERT_EQ(g_line_replies.size(), 1u);
  g_usb_host.clear();
  urc(atfwd_idl::kPartWhole, code);
  EXPECT_EQ(g_usb_host, seen) << "moved by the AT service's line";
  g_usb->disconnected();
  g_host.clear();
  urc(atfwd_idl::kPartWhole, code);
  EXPECT_EQ(g_host, seen);
  g_usb->connected();
}

}  // namespace

namespace {

// A region as the modem's boot lays it out, with an image-version table
// entry for the application processor's slot as the firmware writes it.
struct smem_region {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x00200000u);
  uint32_t mutexes[8] = {};
  modem_smem m{bytes.data(), static_cast<uint32_t>(bytes.size()), mutexes, 2};
  smem_region() { modem_smem_layout(&m); }
  void publish(const std::string &entry) {
    auto *table = static_cast<uint8_t *>(modem_smem_alloc(&m, 469, 4096));
    ASSERT_NE(table, nullptr);
    memset(table, 0, 128);
    memcpy(table, entry.data(), entry.size());
  }
};

}  // namespace

// AT+CGSN answers the module's one IMEI, the DMS serial request's: the
// scenario's, or the same default for both.
TEST_F(ModemAt, CgsnAnswersTheImeiTheDeviceServiceGives) {
  EXPECT_EQ(modem_scenario_imei(), "350000000000006");
  EXPECT_EQ(type("AT+CGSN"), "\r\n350000000000006\r\n\r\nOK\r\n");
  modem_scenario_set("imei", "356938035643809");
  EXPECT_EQ(modem_scenario_imei(), "356938035643809");
  EXPECT_EQ(type("AT+CGSN"), "\r\n356938035643809\r\n\r\nOK\r\n");
  modem_scenario_command("scenario unset imei", {"scenario", "unset", "imei"});
  EXPECT_EQ(modem_scenario_imei(), "350000000000006");
}

// The module's revision is the running image's version, as the image left
// it in shared memory; without it the modem claims none.
TEST_F(ModemAt, CgmrAndAtiAnswerTheImageVersionTheApplicationProcessorPublished) {
  smem_region r;
  using namespace std::string_literals;
  struct {
    bool table;
    std::string entry;  // slot 0 of the table
    const char *version;
  } cases[] = {
      {false, "", "unknown"},
      {true, "00:HX300.07.01\0\0debug"s, "HX300.07.01"},  // the variant after the field stays out
      {true, "00:", "unknown"},                          // an empty version field
      {true, "05:HX300.07.01", "unknown"},               // another image's entry in the slot
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    if (c.table) r.publish(c.entry);
    modem_version_start(&r.m);
    EXPECT_EQ(modem_image_version(), c.version);
    EXPECT_EQ(type("AT+CGMR"), std::string("\r\n") + c.version + "\r\n\r\nOK\r\n");
    EXPECT_EQ(type("ATI"), std::string("\r\nHX HX300\r\nRevision: ") + c.version + "\r\n\r\nOK\r\n");
  }
  // A scenario's own revision still stands for both.
  modem_scenario_set("revision", "HX300.SCN");
  EXPECT_EQ(type("AT+CGMR"), "\r\nHX300.SCN\r\n\r\nOK\r\n");
  EXPECT_EQ(type("ATI"), "\r\nHX HX300\r\nRevision: HX300.SCN\r\n\r\nOK\r\n");
  modem_scenario_reset();
  modem_scenario_set("at_ports", "DS DATA11");
  modem_version_start(nullptr);
}
