// The +M2M commands as the AT forwarding daemon hands them over, against
// the application interface on a client core with the test's own objects:
// every command's forms and their refusals (the port serving after each),
// the identifier map, and server requests reaching the host as unsolicited
// results that its answers close. The daemon's queue is the test's: records
// run in post order on the thread that pumps them.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "athdl.h"
#include "efs.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "lwm2m_app.h"
#include "lwm2m_fake_objects.h"
#include "lwm2m_service.h"
#include "test_fs.h"
#include "tx_api.h"

namespace {

using lwm2m_fake::object;
using lwm2m_fake::value;

std::mutex g_mu;
std::condition_variable g_cv;
std::deque<std::pair<int32_t, void *>> g_queue;
std::vector<std::string> g_urcs;  // "name: text"
std::string g_response;           // "OK", "OK <text>" or "ERROR <code>"
std::atomic<int> g_posted{0};

int post(int32_t kind, void *record) {
  std::lock_guard<std::mutex> l(g_mu);
  g_queue.emplace_back(kind, record);
  g_posted++;
  g_cv.notify_all();
  return 0;
}

int response(const char *, const char *text, int32_t result) {
  std::lock_guard<std::mutex> l(g_mu);
  g_response = result == 1 ? (text ? std::string("OK ") + text : "OK") : "ERROR";
  return 0;
}

int urc(const char *name, const char *text) {
  std::lock_guard<std::mutex> l(g_mu);
  g_urcs.push_back(std::string(name) + ": " + text);
  return 0;
}

// The daemon's routing of the handler's kinds; the result of the last command.
int pump() {
  int last = 0;
  for (;;) {
    std::pair<int32_t, void *> r;
    {
      std::lock_guard<std::mutex> l(g_mu);
      if (g_queue.empty()) return last;
      r = g_queue.front();
      g_queue.pop_front();
    }
    if (r.first == ATHDL_KIND_CMD) {
      last = athdl_reg_cmds(r.second);
    } else if (r.first == ATHDL_KIND_EVENT) {
      const uint8_t op = *static_cast<uint8_t *>(r.second);
      op == 10 || op == 11 ? athdl_send_m2mevent_urc(r.second) : athdl_send_m2mreq_urc(r.second);
    } else {
      athdl_send_m2mobjchanges_urc(r.second);
    }
  }
}

// A command line as the modem forwards it: the name, the operation mask and
// the parameters split at commas outside quotes, each ended by a NUL.
std::string at(const std::string &line) {
  std::string body = line.substr(2);
  std::string name = body, params;
  uint8_t mask = 1;
  const size_t eq = body.find('='), q = body.find('?');
  if (eq != std::string::npos) {
    name = body.substr(0, eq);
    std::string rest = body.substr(eq + 1);
    if (rest == "?") {
      mask = 7;
    } else {
      mask = 11;
      bool quoted = false;
      for (char c : rest) {
        if (c == '"') quoted = !quoted;
        params += c == ',' && !quoted ? '\0' : c;
      }
      params += '\0';
    }
  } else if (q != std::string::npos) {
    name = body.substr(0, q);
    mask = 5;
  }
  params += '\0';
  {
    std::lock_guard<std::mutex> l(g_mu);
    g_response = "(none)";
  }
  athdl_atfwd_callback(1, name.c_str(), mask == 11 ? params.data() : nullptr, mask, 0);
  const int rc = pump();
  std::lock_guard<std::mutex> l(g_mu);
  return g_response == "ERROR" ? "ERROR " + std::to_string(rc) : g_response;
}

std::vector<std::string> take_urcs() {
  std::lock_guard<std::mutex> l(g_mu);
  std::vector<std::string> out;
  out.swap(g_urcs);
  return out;
}

struct client {
  object security{0}, server{1}, acl{2}, device{3}, firmware{5};
  lwm2m_context_t *ctx = nullptr;
  int dummy = 0;
  client() {
    ctx = lwm2m_init(&dummy);
    security.add(0, lwm2m_fake::security("coap://127.0.0.1:5683", false, 101));
    server.add(0, lwm2m_fake::server(101, 300));
    device.add(0, {{0, value::text("maker")}, {1, value::text("model")}});
    lwm2m_object_t *objs[] = {&security.rec, &server.rec, &acl.rec, &device.rec, &firmware.rec};
    EXPECT_EQ(lwm2m_configure(ctx, nullptr, 5, objs), COAP_NO_ERROR);
    EXPECT_EQ(object_getServers(ctx), 0);
    lwm2m_client_context = ctx;
  }
  ~client() {
    lwm2m_client_context = nullptr;
    if (ctx) lwm2m_close(ctx);
  }
};

void with_handler(const std::function<void(client &)> &body) {
  kt::run([&] {
    fs_osal_reset_state();
    fs_device_reset_state();
    fs_counters_init();
    tfs::boot();
    efs_mkdir("/datatx", 0755);
    efs_mkdir("/datatx/lwm2m", 0755);
    lwm2m_services = lwm2m_core_services{};
    lwm2m_core_config_defaults();
    lwm2m_config.PER_REGSTATUS_FEAT = 0;
    lwm2m_psm_feature = 0;
    lwm2m_app_callback_rest_ms = 0;
    lwm2m_app_state = lwm2m_app_service{};
    lwm2m_app_set_random([] {
      static uint32_t next = 0x5000;
      return next += 0x11;
    });
    lwm2m_app_service_start();
    athdl_set_random([] {
      static uint32_t next = 0;
      return (next++ / 2) * 7;  // each id twice: a drawn id may be taken
    });
    const athdl_io io = {post, response, urc};
    athdl_set_io(&io);
    athdl_reset();
    ASSERT_EQ(cmdtbl_init(), 0);
    take_urcs();
    {
      client c;
      body(c);
      at("AT+M2MDEINIT");
      pump();
      athdl_reset();
    }
    lwm2m_info reset{};
    reset.msgType = LWM2M_MSG_CLIENT_EVENT;
    reset.eventCode = ZUBO_LWM2M_EV_CLIENT_RESET;
    lwm2m_client_application_notification(&reset);
    pump();
    lwm2m_services = lwm2m_core_services{};
    athdl_set_io(nullptr);
    athdl_set_random(nullptr);
  });
}

lwm2m_info request(uint8_t op, const char *path, const uint8_t *payload = nullptr, uint32_t len = 0) {
  lwm2m_info i{};
  i.msgType = LWM2M_MSG_SERVER_REQUEST;
  i.operation = op;
  lwm2m_obj_uri p{};
  EXPECT_TRUE(athdl_parse_uri(path, &p));
  i.uri = {p.id_set, p.obj_id, p.inst_id, p.res_id, p.res_inst_id};
  // A two-byte token and the server's short id.
  i.tokenLen = 4;
  i.token[0] = 0xA1;
  i.token[1] = 0xB2;
  i.token[2] = 101;
  i.shortID = 101;
  i.contentFormat = LWM2M_CONTENT_TLV;
  i.payload = payload;
  i.payloadLen = len;
  return i;
}

// The request id of a +M2MREQ line "<type>, <id>, ...".
int request_id(const std::string &line) {
  const size_t c = line.find(", ");
  return std::stoi(line.substr(c + 2));
}

struct row {
  std::string line;
  std::string want;  // a trailing '*' matches any rest
};

void run_rows(const std::vector<row> &rows) {
  for (const row &r : rows) {
    const std::string got = at(r.line);
    std::string want = r.want;
    if (!want.empty() && want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(got.substr(0, want.size()), want) << r.line;
    } else {
      EXPECT_EQ(got, want) << r.line;
    }
  }
}

TEST(AthdlHandler, EveryCommandAnswersItsFormsAndRefusesBadInputWithItsCode) {
  with_handler([](client &c) {
    const std::string q511 = "\"" + std::string(510, 'x') + "\"", q512 = "\"" + std::string(511, 'x') + "\"";
    std::string thirteen = "AT+M2MCREATEOBJ=1000", twelve;
    for (int k = 0; k < 12; k++) {
      if (k == 11) twelve = thirteen;
      thirteen += "," + std::to_string(k);
    }
    const std::vector<row> rows = {
        {"AT+M2MGETLIFETIME", "ERROR -21"},  // the interface refuses handle 0
        {"AT+M2MSET=\"3/0/1\",4,\"a\",0", "ERROR -31"},
        {"AT+M2MINI", "ERROR -70"},
        {"AT+M2MINIT?", "ERROR -70"},
        {"AT+M2MINIT=0", "ERROR -51"},
        {"AT+M2MINIT=2", "ERROR -51"},
        {"AT+M2MINIT=1,1", "ERROR -54"},
        {"AT+M2MINIT=x", "ERROR -51"},
        {"at+m2minit", "OK"},
        {"AT+M2MINIT=1", "OK"},
        {"AT+M2MINIT=?", "OK"},
        {"AT+M2MGETDEFATTR=0", "ERROR -51"},
        {"AT+M2MGETDEFATTR=65536", "ERROR -51"},
        {"AT+M2MGETDEFATTR", "ERROR -70"},
        {"AT+M2MGETDEFATTR=101", "OK +M2MGETDEFATTR: *"},
        {"AT+M2MGETDEFATTR=7", "ERROR -21"},
        {"AT+M2MGETLIFETIME", "OK +M2MGETLIFETIME: 300\n"},
        {"AT+M2MGETLIFETIME=coap", "ERROR -51"},
        {"AT+M2MGETLIFETIME=\"coap://127.0.0.1:5683", "ERROR -51"},
        {"AT+M2MSETLIFETIME=600", "OK"},
        {"AT+M2MSETLIFETIME=-1", "ERROR -51"},
        {"AT+M2MSETLIFETIME=600,x", "ERROR -51"},
        {"AT+M2MSETLIFETIME=600,\"a\",1", "ERROR -54"},
        {"AT+M2MGETLIFETIME", "OK +M2MGETLIFETIME: 600\n"},
        {"AT+M2MEVENT=?", "OK +M2MEVENT: (0,1), (0,1)\n"},
        {"AT+M2MEVENT=0,1", "OK"},
        {"AT+M2MEVENT=1", "OK"},
        {"AT+M2MEVENT?", "OK +M2MEVENT: 1, 1\n"},
        {"AT+M2MEVENT=2", "ERROR -51"},
        {"AT+M2MEVENT=1,0,1", "ERROR -54"},
        {"AT+M2MREQ=?", "OK +M2MREQ: (0,1), (0,1)\n"},
        {"AT+M2MREQ?", "OK +M2MREQ: 1, 0\n"},
        {"AT+M2MGET=\"3/0/0\"", "OK +M2MGET:\"3/0/0\", 4, \"maker\"\n"},
        {"AT+M2MGET=\"3/0/0", "ERROR -51"},
        {"AT+M2MGET=3/0/0", "ERROR -51"},
        {"AT+M2MGET=\"3/0/0/0\"", "ERROR -81"},
        {"AT+M2MGET=\"3/0/0/0/0\"", "ERROR -51"},
        {"AT+M2MGET=\"3/0/0\",1", "ERROR -54"},
        {"AT+M2MSET=\"3/0/1\",4,\"hx300\",0", "OK"},
        {"AT+M2MSET=\"3/0/2\",4,\"x\",0", "ERROR -81"},
        {"AT+M2MSET=\"3/0/1\",6,5,0", "ERROR -81"},
        {"AT+M2MSET=\"3/0/1\",3,\"x\",0", "ERROR -51"},
        {"AT+M2MSET=\"3/0/1\",4,\"x\",2", "ERROR -52"},
        {"AT+M2MSET=\"3/0/1\",4,x,0", "ERROR -51"},
        {"AT+M2MSET=\"3/0\",4,\"x\",0", "ERROR -51"},
        {"AT+M2MSET=\"3/0/1\",4,\"x\"", "ERROR -54"},
        {"AT+M2MSET=\"1/0/1\",6,3000000000,0", "ERROR -51"},
        {"AT+M2MSUBSCRIBE=\"3\",1", "ERROR -81"},
        {"AT+M2MSUBSCRIBE=\"9\",2", "ERROR -51"},
        {"AT+M2MSUBSCRIBE=\"9/0/1/0\",1", "ERROR -81"},
        {"AT+M2MCREATEOBJ=3,0", "ERROR -81"},
        {"AT+M2MCREATEOBJ=9,0,1", "ERROR -51"},
        {"AT+M2MCREATEOBJ=9,0", "ERROR -31"},
        {"AT+M2MCREATEOBJ=1000", "ERROR -54"},
        {"AT+M2MCREATEOBJ=-1,0", "ERROR -51"},
        {"AT+M2MCREATEOBJ=1000,x", "ERROR -51"},
        {twelve, "OK +M2MCREATEOBJ: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10\n"},
        {thirteen, "ERROR -50"},
        {"AT+M2MDELETEOBJ=1000,3,77", "OK +M2MDELETEOBJ: 3\n"},
        {"AT+M2MDELETEOBJ=1000,77", "ERROR -51"},
        {"AT+M2MSTOP=3", "ERROR -51"},
        {"AT+M2MSTOP", "ERROR -70"},
        {"AT+M2MSTART=1", "ERROR -70"},
        {"AT+M2MSENDMSG=1,70", "ERROR -71"},
        {"AT+M2MSETMSGDATA=1", "ERROR -54"},
        // A quoted value at the parser's length limit, staged for the
        // bootstrap configuration; one character more is refused.
        {("AT+M2MSET=\"0/0/0\",4," + q511 + ",0,1"), "OK"},
        {("AT+M2MSET=\"0/0/9\",4," + q512 + ",0,1"), "ERROR -51"},
        {"AT+M2MINIT=?", "OK"},
    };
    run_rows(rows);
    EXPECT_EQ(c.device.find(0)->res->at(1).s, "hx300");
  });
}

TEST(AthdlHandler, StagedPiecesCountDownAndAFailureDropsTheStage) {
  with_handler([](client &c) {
    run_rows({
        {"AT+M2MINIT", "OK"},
        {"AT+M2MSET=\"3/0/1\",4,\"ab\",2,1", "OK"},
        {"AT+M2MSET=\"3/0/0\",4,\"cd\",1,1", "ERROR -53"},  // another path; the stage goes
        {"AT+M2MSET=\"3/0/1\",4,\"cd\",0", "OK"},          // so this is a new value, set at once
        {"AT+M2MSET=\"3/0/1\",4,\"ab\",2,1", "OK"},
        {"AT+M2MSET=\"3/0/1\",4,\"cd\",0", "ERROR -53"},   // the count must fall by one
        {"AT+M2MSET=\"3/0/1\",4,\"ab\",2,1", "OK"},
        {"AT+M2MSET=\"3/0/1\",5,\"0x01\",1,1", "ERROR -53"},
        {"AT+M2MSET=\"3/0/1\",4,\"ab\",2,1", "OK"},
        {"AT+M2MSET=\"3/0/1\",4,\"cd\",1,1", "OK"},
        {"AT+M2MSET=\"3/0/1\",4,\"ef\",0", "OK"},
    });
    EXPECT_EQ(c.device.find(0)->res->at(1).s, "abcdef");
  });
}

// Values staged with "more" go to the client together when one comes
// without it; a refused value ends the series with ERROR and drops the rest.
TEST(AthdlHandler, StagedValuesOfSeveralResourcesAreAllSet) {
  with_handler([](client &c) {
    run_rows({
        {"AT+M2MINIT", "OK"},
        {"AT+M2MSET=\"3/0/0\",4,\"acme\",0,1", "OK"},
        {"AT+M2MSET=\"3/0/1\",4,\"hx9\",0", "OK"},
    });
    EXPECT_EQ(c.device.find(0)->res->at(0).s, "acme");
    EXPECT_EQ(c.device.find(0)->res->at(1).s, "hx9");
    EXPECT_EQ(athdl_state.set_stage, nullptr);
    run_rows({
        {"AT+M2MSET=\"3/0/1\",4,\"one\",0,1", "OK"},
        {"AT+M2MSET=\"3/7/0\",4,\"none\",0", "ERROR -21"},  // no instance 7
    });
    EXPECT_EQ(athdl_state.set_stage, nullptr);
    EXPECT_EQ(c.device.find(0)->res->at(1).s, "one") << "set before the refusal";
    run_rows({{"AT+M2MGET=\"3/0/0\"", "OK +M2MGET:\"3/0/0\", 4, \"acme\"\n"}});
  });
}

// A series is set only when every staged object is one a set may write:
// a settable value first does not carry the security key, the security
// URI or the server account behind it. Nothing of the series is set.
TEST(AthdlHandler, ASeriesWithAnyUnsettableObjectIsRefusedWhole) {
  with_handler([](client &c) {
    const std::vector<std::string> tails = {
        "AT+M2MSET=\"0/0/0\",4,\"coap://other\",0",
        "AT+M2MSET=\"0/0/5\",5,\"0x0102\",0",
        "AT+M2MSET=\"1/0/1\",6,5,0",
    };
    run_rows({{"AT+M2MINIT", "OK"}});
    for (const std::string &tail : tails) {
      run_rows({{"AT+M2MSET=\"3/0/1\",4,\"x\",0,1", "OK"}, {tail, "ERROR -81"}});
      EXPECT_EQ(athdl_state.set_stage, nullptr) << tail;
      EXPECT_EQ(c.device.find(0)->res->at(1).s, "model") << tail;
      EXPECT_EQ(c.security.find(0)->res->at(0).s, "coap://127.0.0.1:5683") << tail;
      EXPECT_EQ(c.security.find(0)->res->count(5), 0u) << tail;
      EXPECT_EQ(c.server.find(0)->res->at(1).i, 300) << tail;
    }
    // The same staged value with a settable one after it is set.
    run_rows({{"AT+M2MSET=\"3/0/1\",4,\"x\",0,1", "OK"}, {"AT+M2MSET=\"3/0/0\",4,\"y\",0", "OK"}});
    EXPECT_EQ(c.device.find(0)->res->at(1).s, "x");
    EXPECT_EQ(c.device.find(0)->res->at(0).s, "y");
  });
}

TEST(AthdlHandler, ABootstrapValueIsStagedUntilStart) {
  with_handler([](client &) {
    run_rows({
        {"AT+M2MSTART", "ERROR -31"},
        {"AT+M2MINIT", "OK"},
        {"AT+M2MSET=\"0/0/0\",4,\"coap://127.0.0.1\",0,1", "OK"},
        {"AT+M2MSET=\"0/0/9\",4,\"x\",0", "ERROR -81"},  // object 0 is never set
    });
    ASSERT_EQ(athdl_state.set_stage, nullptr) << "the failure dropped the stage";
    run_rows({{"AT+M2MSET=\"0/0/0\",4,\"coap://127.0.0.1\",0,1", "OK"}});
    ASSERT_NE(athdl_state.set_stage, nullptr);
    ASSERT_EQ(athdl_state.set_stage->objects->object_ID, 0);
    // The test's core has no client thread to start (its configuration
    // refuses), so the start answers ERROR and the stage is spent all the
    // same; the booted image's start is system_m2m_at_test's.
    run_rows({{"AT+M2MSTART", "ERROR -21"}});
    EXPECT_EQ(athdl_state.set_stage, nullptr);
  });
}

TEST(AthdlHandler, TheMapIsWrittenInPiecesLoadedOnceAndTranslatesBothWays) {
  with_handler([](client &) {
    const std::string l128 = "32770-26242:" + std::string(128 - 12 - 3, '0') + "1-0";
    const std::string l129 = "3" + l128;
    ASSERT_EQ(l128.size(), 128u);
    run_rows({
        {"AT+M2MIDMAPCFG=\"32769-26241:1-0,\",1,1", "OK"},
        {"AT+M2MIDMAPCFG=\"2-1\",1,1", "ERROR -53"},
        {"AT+M2MIDMAPCFG=\"32769-26241:1-0,\",1,1", "OK"},
        {"AT+M2MIDMAPCFG=\"2-1\",0,1", "OK"},
        {("AT+M2MIDMAPCFG=\"" + l129 + "\",0,1"), "ERROR -82"},
        {("AT+M2MIDMAPCFG=\"" + l128 + "\",0,1"), "OK"},
        {"AT+M2MIDMAPCFG=\"33000-26243\",0", "OK"},
        {"AT+M2MIDMAPCFG=\"x\",1", "ERROR -52"},
        {"AT+M2MIDMAPCFG=\"x\"", "ERROR -54"},
        {"AT+M2MINIT=1", "OK"},
        {"AT+M2MCREATEOBJ=32769,0", "OK +M2MCREATEOBJ: 0\n"},
        {"AT+M2MCREATEOBJ=26241,1", "ERROR -40"},  // a target id is not addressed directly
    });
    EXPECT_NE(lwm2m_app_owned_object(lwm2m_app_find_handle(athdl_state.handle), 26241), nullptr);
    take_urcs();
    lwm2m_info r = request(LWM2M_APP_READ, "26241/0/0");
    ASSERT_EQ(lwm2m_client_application_notification(&r), 0);
    pump();
    std::vector<std::string> u = take_urcs();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].substr(u[0].size() - 11), "\"32769/0/1\"");
    // Client resource 2 is hidden (the map's host resource 2 stands for
    // client resource 1): the host is not
    // told, the server is answered 4.04 (no session here, so the send fails
    // and the request stays, as a failed send keeps it).
    athdl_pending_free_all();
    r = request(LWM2M_APP_READ, "26241/0/2");
    ASSERT_EQ(lwm2m_client_application_notification(&r), 0);
    pump();
    EXPECT_TRUE(take_urcs().empty());
    ASSERT_NE(athdl_state.pending, nullptr);
    EXPECT_EQ(athdl_state.pending->path.res_id, 2);
    EXPECT_EQ(athdl_state.pending->next, nullptr);
    // Deinitialised, the first load drops the map and the next loads it again.
    run_rows({{"AT+M2MDEINIT", "OK"}, {"AT+M2MINIT=1", "ERROR -31"}, {"AT+M2MINIT=1", "OK"}});
    run_rows({{"AT+M2MDEINIT", "OK"}, {"AT+M2MIDMAPCFG=\"9-33000\",0", "OK"}, {"AT+M2MINIT=1", "ERROR -31"},
              {"AT+M2MINIT=1", "ERROR -55"}, {"AT+M2MGETLIFETIME", "ERROR -21"}});
  });
}

// A map line in pieces is refused at the piece that takes it past its
// limit (the stage goes, nothing is written); one that ends at the limit
// is written.
TEST(AthdlHandler, AMapLineInPiecesIsRefusedAtThePiecePastItsLimit) {
  with_handler([](client &) {
    const std::string head = "32770-26242:", fill = std::string(128 - head.size() - 3, '0');
    // At the limit: 127 characters after the second piece, 128 after the last.
    run_rows({
        {"AT+M2MIDMAPCFG=\"" + head + "\",2,1", "OK"},
        {"AT+M2MIDMAPCFG=\"" + fill + "1-\",1,1", "OK"},
        {"AT+M2MIDMAPCFG=\"0\",0", "OK"},
    });
    EXPECT_EQ(athdl_state.map_stage, nullptr);
    int fd = efs_open(ATHDL_MAP_FILE, EFS_O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[256] = {};
    const int n = efs_read(fd, buf, sizeof buf - 1);
    efs_close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), head + fill + "1-0\n");
    // One past, with a piece still to come: refused at that piece, the
    // line dropped, nothing written; the next piece starts a new line.
    efs_unlink(ATHDL_MAP_FILE);
    run_rows({
        {"AT+M2MIDMAPCFG=\"" + head + "\",2,1", "OK"},
        {"AT+M2MIDMAPCFG=\"" + fill + "001-\",1,1", "ERROR -82"},  // 129
    });
    EXPECT_EQ(athdl_state.map_stage, nullptr);
    efs_stat_type st;
    EXPECT_NE(efs_stat(ATHDL_MAP_FILE, &st), 0) << "nothing written";
    // A first piece already past the limit is refused at once.
    run_rows({{"AT+M2MIDMAPCFG=\"" + std::string(129, '1') + "\",1,1", "ERROR -82"}});
    EXPECT_EQ(athdl_state.map_stage, nullptr);
  });
}

TEST(AthdlHandler, RequestsReachTheHostAndItsAnswersCloseThem) {
  with_handler([](client &) {
    run_rows({{"AT+M2MINIT", "OK"}, {"AT+M2MCREATEOBJ=1000,0", "OK +M2MCREATEOBJ: 0\n"}});
    take_urcs();
    lwm2m_info r = request(LWM2M_APP_READ, "1000/0");
    ASSERT_EQ(lwm2m_client_application_notification(&r), 0);
    pump();
    std::vector<std::string> u = take_urcs();
    ASSERT_EQ(u.size(), 1u);
    const int id = request_id(u[0].substr(strlen("+M2MREQ: ")));
    EXPECT_EQ(u[0], "+M2MREQ: 1, " + std::to_string(id) + ", \"1000/0\"");
    const std::string ids = std::to_string(id);
    run_rows({
        {("AT+M2MSETMSGDATA=" + ids + ",\"1001/0/1\",6,42"), "ERROR -52"},
        // A host's path or text past the longest quoted argument stages nothing.
        {("AT+M2MSETMSGDATA=" + ids + ",\"" + std::string(511, '1') + "\",6,42"), "ERROR -51"},
        {("AT+M2MSETMSGDATA=" + ids + ",\"1000/0/2\",4,\"" + std::string(511, 'a') + "\""), "ERROR -51"},
        {("AT+M2MSETMSGDATA=" + ids + ",\"1000/0/1\",6,42"), "OK"},
        {("AT+M2MSETMSGDATA=" + ids + ",\"1000/0/2\",4,\"ab\",1"), "OK"},
        {("AT+M2MSETMSGDATA=" + ids + ",\"1000/0/2\",4,\"cd\",0"), "OK"},
        {("AT+M2MSENDMSG=" + ids + ",70"), "ERROR -51"},
        {("AT+M2MSENDMSG=" + ids + ",69,1"), "ERROR -82"},
        // No CoAP session to the server here: the send fails and the request
        // stays for a retry.
        {("AT+M2MSENDMSG=" + ids + ",69"), "ERROR -21"},
        {("AT+M2MSENDMSG=" + ids + ",69"), "ERROR -21"},
    });
    // Text mode, a Delete All reported but not recorded.
    run_rows({{"AT+M2MREQ=1,1", "OK"}});
    lwm2m_info d{};
    d.msgType = LWM2M_MSG_DELETE_ALL;
    d.operation = 13;
    ASSERT_GE(lwm2m_client_application_notification(&d), 0);
    pump();
    u = take_urcs();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].substr(0, 22), "+M2MREQ: \"Delete All\",");
    run_rows({{"AT+M2MSENDMSG=" + std::to_string(request_id(u[0].substr(9))) + ",66", "ERROR -71"}});
    r = request(LWM2M_APP_DISCOVER, "1000/0");
    ASSERT_EQ(lwm2m_client_application_notification(&r), 0);
    pump();
    u = take_urcs();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].substr(0, 20), "+M2MREQ: \"Discover\",");
    EXPECT_EQ(u[0].substr(u[0].size() - 10), ", \"1000/0\"");
    // Off: a request is neither reported nor recorded.
    run_rows({{"AT+M2MREQ=0", "OK"}});
    ASSERT_EQ(lwm2m_client_application_notification(&r), 0);
    pump();
    EXPECT_TRUE(take_urcs().empty());
  });
}

TEST(AthdlHandler, AWriteOfTwoResourcesIsTwoLinesTheFirstMarkedToContinue) {
  with_handler([](client &) {
    run_rows({{"AT+M2MINIT", "OK"}, {"AT+M2MCREATEOBJ=1000,0", "OK +M2MCREATEOBJ: 0\n"}});
    // The decoder is the client application's: here the test's own,
    // whatever the bytes, two resources.
    lwm2m_services.tlv_parse = [](const uint8_t *, size_t, lwm2m_data_t **out) {
      lwm2m_data_t *v = lwm2m_data_new(2);
      v[0].id = 1;
      lwm2m_data_encode_int(7, &v[0]);
      v[1].id = 2;
      lwm2m_data_encode_string(std::string(300, 'y').c_str(), &v[1]);
      *out = v;
      return 2;
    };
    static const uint8_t payload[] = {0xC1, 0x01, 0x07};
    take_urcs();
    lwm2m_info r = request(LWM2M_APP_WRITE_REPLACE, "1000/0", payload, sizeof payload);
    ASSERT_EQ(lwm2m_client_application_notification(&r), 0);
    pump();
    std::vector<std::string> lines = take_urcs();
    ASSERT_EQ(lines.size(), 4u) << "an integer, then the text in three pieces";
    const std::string head = "+M2MREQ: 2, " + std::to_string(request_id(lines[0].substr(9))) + ", \"1000/0/";
    EXPECT_EQ(lines[0], head + "1\", 6, 7,, 1\n");
    // The text is the last value: its pieces count down to the final one.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 5), "\", 2\n");
    EXPECT_EQ(lines[2].substr(lines[2].size() - 5), "\", 1\n");
    EXPECT_EQ(lines[3].substr(lines[3].size() - 2), "\"\n");
    std::string whole;
    for (int k = 1; k < 4; k++) {
      const std::string body = lines[k].substr(head.size());
      const size_t open = body.find(", \"") + 3;
      whole += body.substr(open, body.find('"', open) - open);
      EXPECT_LE(lines[k].size() - strlen("+M2MREQ: "), 140u);
    }
    EXPECT_EQ(whole, std::string(300, 'y'));
  });
}

TEST(AthdlHandler, EventsFollowTheSwitchesAndAResetClearsTheHandle) {
  with_handler([](client &) {
    run_rows({{"AT+M2MINIT", "OK"}});
    take_urcs();
    lwm2m_info e{};
    e.msgType = LWM2M_MSG_CLIENT_EVENT;
    e.eventCode = ZUBO_LWM2M_EV_REGISTRATION_COMPLETED;
    ASSERT_GE(lwm2m_client_application_notification(&e), 0);
    pump();
    run_rows({{"AT+M2MEVENT=1,1", "OK"}});
    ASSERT_GE(lwm2m_client_application_notification(&e), 0);
    pump();
    run_rows({{"AT+M2MEVENT=0", "OK"}});
    ASSERT_GE(lwm2m_client_application_notification(&e), 0);
    pump();
    EXPECT_EQ(take_urcs(), (std::vector<std::string>{"+M2MEVENT: 4\n", "+M2MEVENT: \"Registration Completed\"\n"}));
    run_rows({{"AT+M2MSET=\"3/0/1\",4,\"ab\",0,1", "OK"}});
    e.eventCode = ZUBO_LWM2M_EV_CLIENT_RESET;
    ASSERT_GE(lwm2m_client_application_notification(&e), 0);
    pump();
    EXPECT_EQ(athdl_state.handle, 0u);
    EXPECT_EQ(athdl_state.set_stage, nullptr);
    run_rows({{"AT+M2MWAKEUP", "ERROR -21"}, {"AT+M2MSTOP=0", "ERROR -31"}, {"AT+M2MGET=\"3/0/0\"", "ERROR -21"}});
  });
}

// An observed software package's change reaches the host under its own
// name; after the cancel it does not.
TEST(AthdlHandler, ObservedChangesAreReportedUntilCancelled) {
  with_handler([](client &) {
    run_rows({{"AT+M2MINIT", "OK"}, {"AT+M2MSUBSCRIBE=\"9\",1", "OK"}});
    std::string pkg = "pkg";
    lwm2m_resource_info res{};
    res.resource_id = 0;
    res.type = LWM2M_TYPE_STRING;
    res.value.as_buffer.length = 3;
    res.value.as_buffer.buffer = reinterpret_cast<uint8_t *>(pkg.data());
    lwm2m_instance_info_v2 inst{nullptr, 0, 1, &res};
    lwm2m_object_info_v2 obj{nullptr, 9, 1, &inst};
    take_urcs();
    lwm2m_app_observe_notify(ZUBO_LWM2M_MASK_OBJECT, 9, 0, 0, &obj);
    pump();
    EXPECT_EQ(take_urcs(), (std::vector<std::string>{"+M2MOBJCHANGES: \"9/0/0\", 4, \"pkg\"\n"}));
    run_rows({{"AT+M2MSUBSCRIBE=\"9\",0", "OK"}});
    lwm2m_app_observe_notify(ZUBO_LWM2M_MASK_OBJECT, 9, 0, 0, &obj);
    pump();
    EXPECT_TRUE(take_urcs().empty());
  });
}

// Requests posted from the client's thread while the daemon's task runs
// commands: every one is reported once, with an id no other pending one has.
TEST(AthdlHandler, RequestsFromAnotherThreadInterleaveWithCommands) {
  with_handler([](client &) {
    run_rows({{"AT+M2MINIT", "OK"}, {"AT+M2MCREATEOBJ=1000,0", "OK +M2MCREATEOBJ: 0\n"}});
    take_urcs();
    constexpr int kRequests = 40;
    std::atomic<bool> done{false};
    int commands = 0;
    {
      kt::thread server;
      server.create("server", kt::kMainPriority, [&] {
        for (int k = 0; k < kRequests; k++) {
          lwm2m_info r = request(LWM2M_APP_READ, "1000/0/1");
          r.token[0] = static_cast<uint8_t>(k);
          lwm2m_client_application_notification(&r);
          tx_thread_sleep(1);
        }
        done = true;
      });
      while (!done) {
        EXPECT_EQ(at("AT+M2MREQ?"), "OK +M2MREQ: 1, 0\n");
        commands++;
        tx_thread_sleep(1);
      }
      while (kt::state_of(&server.tcb) != TX_COMPLETED) tx_thread_sleep(1);
      tx_thread_delete(&server.tcb);
    }
    pump();
    const std::vector<std::string> u = take_urcs();
    ASSERT_EQ(u.size(), static_cast<size_t>(kRequests));
    std::set<int> ids;
    for (const std::string &l : u) ids.insert(request_id(l.substr(9)));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests));
    int pending = 0;
    for (athdl_pending_request *p = athdl_state.pending; p != nullptr; p = p->next) pending++;
    EXPECT_EQ(pending, kRequests);
    EXPECT_GT(commands, 0);
  });
}

}  // namespace

namespace {

// What the daemon still holds when it stops goes back to the handler unrun:
// each kind's record is freed whole (the leak check sees the rest) and
// nothing reaches the host.
TEST(AthdlHandler, RecordsTheDaemonDropsAreFreedWholeAndNotRun) {
  with_handler([](client &) {
    run_rows({{"AT+M2MINIT", "OK"},
              {"AT+M2MCREATEOBJ=1000,0", "OK +M2MCREATEOBJ: 0\n"},
              {"AT+M2MSUBSCRIBE=\"9\",1", "OK"}});
    take_urcs();
    athdl_atfwd_callback(1, "+M2MREQ", "1\0", 11, 7);
    const uint8_t tlv[] = {0xC1, 0x01, 0x2A};
    lwm2m_info r = request(LWM2M_APP_WRITE_REPLACE, "1000/0/1", tlv, sizeof tlv);
    lwm2m_client_application_notification(&r);
    std::string pkg = "pkg";
    lwm2m_resource_info res{};
    res.resource_id = 0;
    res.type = LWM2M_TYPE_STRING;
    res.value.as_buffer.length = 3;
    res.value.as_buffer.buffer = reinterpret_cast<uint8_t *>(pkg.data());
    lwm2m_instance_info_v2 inst{nullptr, 0, 1, &res};
    lwm2m_object_info_v2 obj{nullptr, 9, 1, &inst};
    lwm2m_app_observe_notify(ZUBO_LWM2M_MASK_OBJECT, 9, 0, 0, &obj);
    std::deque<std::pair<int32_t, void *>> held;
    {
      std::lock_guard<std::mutex> l(g_mu);
      held.swap(g_queue);
    }
    std::set<int32_t> kinds;
    for (auto &[kind, record] : held) {
      kinds.insert(kind);
      athdl_free_record(kind, record);
    }
    EXPECT_EQ(kinds, (std::set<int32_t>{ATHDL_KIND_CMD, ATHDL_KIND_EVENT, ATHDL_KIND_OBJCHANGE}));
    EXPECT_TRUE(take_urcs().empty());
  });
}

}  // namespace
