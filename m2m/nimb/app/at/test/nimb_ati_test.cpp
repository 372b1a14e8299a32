// The AT-instance API over an AT stack of the test's own: the rings'
// bounds, the parser-side events, and the ports an instance attaches.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "nimb_ati.h"
#include "nimb_atp.h"
#include "nimb_os_env.h"
#include "vekt.h"

namespace {

std::vector<std::pair<uint32_t, uint32_t>> g_attaches;
uint32_t g_served = 1;
uint32_t port_map(uint32_t instance, uint32_t *available) {
  *available = instance < g_served ? 1 : 0;
  return 1;
}
int32_t attach(uint32_t user, uint32_t lower) {
  g_attaches.push_back({user, lower});
  return 0;
}
int32_t reattach(uint32_t user, uint32_t lower) {
  g_attaches.push_back({user, 100 + lower});
  return 0;
}
uint32_t attached(uint32_t) { return 3; }
const nimb_ati_stack_ops kStack = {
    .get_port_map = port_map, .attach = attach, .reattach = reattach, .attached = attached};

std::vector<uint32_t> g_events;
uint32_t g_last_count;
void on_event(nimb_ati_handle, uint32_t event, uint32_t size, void *data, void *) {
  g_events.push_back(event);
  if (event == NIMB_ATI_EV_RESPONSE && size == 2) g_last_count = *static_cast<uint16_t *>(data);
}
std::vector<uint32_t> g_notified;
void notify(uint32_t, uint32_t waiting) { g_notified.push_back(waiting); }

TEST(NimbAti, InitChecksTheInstanceTheMapAndTheCallback) {
  nimbt::boot([] {
    nimb_ati_handle h = nullptr;
    nimb_ati_stack_set(nullptr);
    EXPECT_EQ(nimb_ati_init(&h, 0, on_event, nullptr), -1) << "no AT stack: no port map";
    nimb_ati_stack_set(&kStack);
    g_served = 1;
    EXPECT_EQ(nimb_ati_init(&h, 3, on_event, nullptr), -1);
    EXPECT_EQ(nimb_ati_init(&h, 1, on_event, nullptr), -1) << "instance 1 not served";
    EXPECT_EQ(nimb_ati_init(&h, 0, nullptr, nullptr), -1);
    g_attaches.clear();
    ASSERT_EQ(nimb_ati_init(&h, 0, on_event, nullptr), 1);
    EXPECT_EQ(g_attaches, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {1, 5}}));
    g_attaches.clear();
    EXPECT_EQ(nimb_ati_deinit(h), 1);
    EXPECT_EQ(g_attaches, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {1, 103}})) << "the saved port 3 back";
    EXPECT_EQ(nimb_ati_deinit(h), -1);
    nimb_ati_stack_set(nullptr);
  });
}

TEST(NimbAti, RingsHold4095BytesAndEventsFollowTheParser) {
  nimbt::boot([] {
    nimb_ati_stack_set(&kStack);
    g_served = 3;
    nimb_ati_handle h = nullptr;
    ASSERT_EQ(nimb_ati_init(&h, 2, on_event, nullptr), 1);
    EXPECT_EQ(nimb_ati_send_cmd(h, "ATI\r", 4), 0) << "no notify function yet";
    ASSERT_EQ(nimb_ati_set_notify(2, notify), 0);
    EXPECT_EQ(nimb_ati_set_notify(1, notify), -1);
    std::string big(4096, 'A');
    EXPECT_EQ(nimb_ati_send_cmd(h, big.data(), 4096), 0);
    char buf[5000];
    EXPECT_EQ(nimb_ati_read_cmd(2, buf, sizeof buf), 0) << "refused whole, the ring stays empty";
    g_notified.clear();
    ASSERT_EQ(nimb_ati_send_cmd(h, "ATI\r", 4), 1);
    EXPECT_EQ(g_notified, std::vector<uint32_t>{4});
    EXPECT_EQ(nimb_ati_read_cmd(2, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ATI\r");
    // Responses pile up until the ring is full; the last write stores what fits.
    EXPECT_EQ(nimb_ati_resp_room(2), 4095u);
    std::string chunk(1000, 'r');
    for (int i = 0; i < 4; i++) EXPECT_EQ(nimb_ati_write_resp(2, chunk.data(), 1000), 1000);
    g_events.clear();
    EXPECT_EQ(nimb_ati_write_resp(2, chunk.data(), 1000), 95);
    EXPECT_EQ(g_last_count, 95u);
    EXPECT_EQ(nimb_ati_write_resp(2, chunk.data(), 1000), 0);
    EXPECT_EQ(g_events, std::vector<uint32_t>{NIMB_ATI_EV_RESPONSE}) << "nothing written, no event";
    EXPECT_EQ(nimb_ati_rcv_resp(h, buf, sizeof buf), 4095u);
    // Running and online states.
    g_events.clear();
    EXPECT_EQ(nimb_ati_running_state(2, 1), 0);
    EXPECT_EQ(nimb_ati_running_state(2, 1), -1) << "no change";
    EXPECT_EQ(nimb_ati_online_mode(2, 1), 0);
    EXPECT_EQ(nimb_ati_running_state(5, 1), -1);
    EXPECT_EQ(g_events, (std::vector<uint32_t>{NIMB_ATI_EV_RUNNING, NIMB_ATI_EV_ONLINE + NIMB_ATI_EV_STOPPED}));
    EXPECT_EQ(nimb_ati_running_state(2, 1), 0) << "the online change cleared it";
    EXPECT_EQ(nimb_ati_deinit(h), 1);
    nimb_ati_stack_set(nullptr);
  });
}

// A callback that holds the parser's thread inside it until the test lets
// it go.
vekt_signal_t g_hold;
constexpr uint32_t kEntered = 1, kLetGo = 2;
void on_event_held(nimb_ati_handle, uint32_t, uint32_t, void *, void *) {
  vekt_signal_set(&g_hold, kEntered);
  vekt_signal_wait(&g_hold, kLetGo, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
}

// A deinit on another thread while the parser's side is in the handle's
// callback waits for the call to end: the handle and its mutex are not
// freed under it, and no callback of the handle is still running once the
// deinit has returned.
TEST(NimbAti, ADeinitWaitsForAParserCallInTheHandlesCallback) {
  struct row {
    const char *name;
    int32_t (*call)();
    int32_t answer;
  };
  const row rows[] = {
      {"write_resp", [] { return nimb_ati_write_resp(0, "\r\nOK\r\n", 6); }, 6},
      {"running_state", [] { return nimb_ati_running_state(0, 1); }, 0},
      {"online_mode", [] { return nimb_ati_online_mode(0, 1); }, 0},
  };
  for (const row &r : rows) {
    nimbt::boot([&] {
      nimb_ati_stack_set(&kStack);
      g_served = 1;
      ASSERT_EQ(vekt_signal_init(&g_hold), VEKT_OK);
      nimb_ati_handle h = nullptr;
      ASSERT_EQ(nimb_ati_init(&h, 0, on_event_held, nullptr), 1);
      int32_t answer = -2, deinit = -2;
      bool deinit_back = false, back_while_held = true;
      {
        nimbt::beside parser("test_parser", false, [&] { answer = r.call(); });
        vekt_signal_wait(&g_hold, kEntered, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
        nimbt::beside app("test_app", true, [&] {
          deinit = nimb_ati_deinit(h);
          deinit_back = true;
        });
        back_while_held = deinit_back;
        vekt_signal_set(&g_hold, kLetGo);
      }
      EXPECT_FALSE(back_while_held) << r.name;
      EXPECT_EQ(deinit, 1) << r.name;
      EXPECT_EQ(answer, r.answer) << r.name;
      EXPECT_EQ(nimb_ati_write_resp(0, "x", 1), -1) << r.name << ": the instance is gone";
      vekt_signal_destroy(&g_hold);
      nimb_ati_stack_set(nullptr);
    });
  }
}

// The modem's AT processor as the test plays it: the lines it was given,
// and an answer as it writes one.
std::vector<std::string> g_lines;
int modem_line(const char *line, char *reply, uint32_t size) {
  g_lines.push_back(line);
  const std::string a = std::string(line) == "ATI" ? "\r\nHX HX300\r\nRevision: HX300.1.0\r\n\r\nOK\r\n"
                                                   : "\r\nERROR\r\n";
  snprintf(reply, size, "%s", a.c_str());
  return std::string(line) == "ATI" ? 0 : -1;
}

vekt_signal_t g_answered;
std::string g_answer;
nimb_ati_handle g_h;
void on_answer(nimb_ati_handle h, uint32_t event, uint32_t, void *, void *) {
  if (event != NIMB_ATI_EV_RESPONSE) return;
  char buf[512];
  const uint32_t n = nimb_ati_rcv_resp(h, buf, sizeof buf);
  g_answer.append(buf, n);
  if (g_answer.find("OK\r\n") != std::string::npos || g_answer.find("ERROR\r\n") != std::string::npos)
    vekt_signal_set(&g_answered, 1);
}
std::string wait_answer() {
  vekt_signal_wait(&g_answered, 1, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
  std::string a;
  a.swap(g_answer);
  return a;
}

// The acceptance: an application's ATI reaches the AT parser, which has the
// modem run it, and the answer comes back into the application's ring.
TEST(NimbAtiParser, AnApplicationsAtiIsAnsweredByTheModemsParser) {
  nimbt::boot([] {
    nimb_atp_reset_state();
    nimb_atp_link_start();
    nimb_atp_set_line_sender(modem_line);
    ASSERT_EQ(vekt_signal_init(&g_answered), VEKT_OK);
    g_lines.clear();
    g_answer.clear();
    ASSERT_EQ(nimb_ati_init(&g_h, 1, on_answer, nullptr), 1);
    ASSERT_EQ(nimb_ati_send_cmd(g_h, "ATI\r", 4), 1);
    EXPECT_EQ(wait_answer(), "\r\nHX HX300\r\nRevision: HX300.1.0\r\n\r\nOK\r\n");
    // A line cut across two writes is one line; a second line in the same
    // write is run after it.
    ASSERT_EQ(nimb_ati_send_cmd(g_h, "AT", 2), 1);
    ASSERT_EQ(nimb_ati_send_cmd(g_h, "+CGMX\rATI\r", 10), 1);
    std::string both = wait_answer();
    if (both.find("OK\r\n") == std::string::npos) both += wait_answer();
    EXPECT_EQ(both, "\r\nERROR\r\n\r\nHX HX300\r\nRevision: HX300.1.0\r\n\r\nOK\r\n");
    EXPECT_EQ(g_lines, (std::vector<std::string>{"ATI", "AT+CGMX", "ATI"}));
    EXPECT_EQ(nimb_ati_deinit(g_h), 1);
    nimb_ati_stack_set(nullptr);
    nimb_atp_reset_state();
  });
}

TEST(NimbAtiParser, ThePortMapFollowsThePortConfiguration) {
  struct row {
    uint8_t portcfg;
    uint32_t instance;
    uint32_t worked, available;
  };
  const row rows[] = {{0, 0, 1, 1}, {0, 4, 1, 1}, {3, 2, 1, 1},  {8, 4, 1, 1}, {13, 1, 1, 1},
                      {13, 2, 1, 0}, {13, 4, 1, 0}, {0, 5, 0, 0}, {5, 0, 0, 0}};
  for (const row &r : rows) {
    uint32_t available = 7;
    EXPECT_EQ(nimb_atp_get_port_map(r.portcfg, r.instance, &available, 0), r.worked) << int(r.portcfg) << " " << r.instance;
    if (r.worked) {
      EXPECT_EQ(available, r.available) << int(r.portcfg) << " " << r.instance;
    }
  }
  EXPECT_EQ(nimb_atp_get_port_map(0, 0, nullptr, 0), 0u);
}

void on_unused(nimb_atp_handle, uint32_t, const char *, const char *, uint8_t, void *) {}

// The forwarding daemon as the test plays it.
nimb_atp_fwd_cb g_daemon_cb;
std::vector<std::string> g_daemon;
int fake_reg(const char *names, nimb_atp_fwd_cb cb) {
  g_daemon.push_back(std::string("reg ") + names);
  g_daemon_cb = cb;
  return 0;
}
int fake_dereg(const char *names) {
  g_daemon.push_back(std::string("dereg ") + names);
  return 0;
}
int fake_respond(const char *name, const char *text, int32_t result) {
  g_daemon.push_back(std::string("resp ") + name + " " + (text ? text : "(none)") + " " + std::to_string(result));
  return 0;
}
int fake_urc(const char *name, const char *text) {
  g_daemon.push_back(std::string("urc [") + name + "][" + text + "]");
  return 0;
}
const nimb_atp_fwd_ops kFakeDaemon = {
    .reg = fake_reg, .dereg = fake_dereg, .respond = fake_respond, .urc = fake_urc};

// The handle is there once the API has been initialised; a broadcast goes
// to the daemon under the code's name, a text without one as it stands.
TEST(NimbAtp, AnUnsolicitedBroadcastGoesUnderItsNameAndTheHandleFollowsInit) {
  nimbt::boot([] {
    nimb_atp_reset_state();
    nimb_atp_link_start();
    nimb_atp_set_fwd_ops(&kFakeDaemon);
    g_daemon.clear();
    nimb_atp_handle h = reinterpret_cast<nimb_atp_handle>(1), a = nullptr;
    EXPECT_EQ(nimb_atp_get_atp_handle(&h), 0);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(nimb_atp_init(&a, on_unused, nullptr), 1);
    EXPECT_EQ(nimb_atp_get_atp_handle(&h), 1);
    EXPECT_EQ(h, a);
    struct row {
      const char *text, *sent;
    } rows[] = {
        {"#OTAEV: \"FOTA REBOOT\"", "urc [#OTAEV][ \"FOTA REBOOT\"]"},
        {"#OTAEV: Module Upgraded To New Fw", "urc [#OTAEV][ Module Upgraded To New Fw]"},
        {"[OTA] Phase 1", "urc [][[OTA] Phase 1]"},
        {"[OTA] Ver.3.0: x", "urc [][[OTA] Ver.3.0: x]"},  // a colon after a space names nothing
        {":x", "urc [][:x]"},
    };
    for (const row &r : rows) {
      g_daemon.clear();
      EXPECT_EQ(nimb_atp_unsolicited_broadcast(nullptr, r.text, 0), 1) << r.text;
      ASSERT_EQ(g_daemon.size(), 1u) << r.text;
      EXPECT_EQ(g_daemon[0], r.sent);
    }
    g_daemon.clear();
    EXPECT_EQ(nimb_atp_unsolicited_broadcast(a, nullptr, 0), 0);
    EXPECT_TRUE(g_daemon.empty());
    EXPECT_EQ(nimb_atp_deinit(a), 1);
    EXPECT_EQ(nimb_atp_get_atp_handle(&h), 0);
    nimb_atp_set_fwd_ops(nullptr);
  });
}

struct seen_cmd {
  nimb_atp_handle h;
  std::string name, params;
  uint8_t op;
};
std::vector<seen_cmd> g_cmds;
void on_command(nimb_atp_handle h, uint32_t event, const char *name, const char *params, uint8_t op, void *) {
  if (event != NIMB_ATP_EV_COMMAND) return;
  std::string p;
  for (const char *q = params; *q; q += strlen(q) + 1) p += std::string(q) + ";";
  g_cmds.push_back({h, name, p, op});
}

// An application's registered command arrives at its own callback, and the
// answer it builds goes back through the daemon with its result.
TEST(NimbAtp, ARegisteredCommandReachesItsCallbackAndItsAnswerGoesBack) {
  nimbt::boot([] {
    nimb_atp_reset_state();
    nimb_atp_link_start();
    nimb_atp_set_fwd_ops(&kFakeDaemon);
    g_daemon.clear();
    g_cmds.clear();
    nimb_atp_handle a = nullptr, b = nullptr;
    ASSERT_EQ(nimb_atp_init(&a, on_command, nullptr), 1);
    ASSERT_EQ(nimb_atp_init(&b, on_command, nullptr), 1);
    EXPECT_EQ(nimb_atp_register(a, "+HXAPP"), 1);
    EXPECT_EQ(nimb_atp_register(b, "+hxapp"), 0) << "one owner a name";
    EXPECT_EQ(nimb_atp_register(b, "+HX APP"), 0);
    EXPECT_EQ(nimb_atp_register(b, "+HXOTHER"), 1);
    EXPECT_EQ(nimb_atp_msgout(a, "early"), 0) << "no command being served";
    ASSERT_TRUE(g_daemon_cb);
    g_daemon_cb(1, "+HXAPP", "7\0x\0\0", 11, 6);
    ASSERT_EQ(g_cmds.size(), 1u);
    EXPECT_EQ(g_cmds[0].h, a);
    EXPECT_EQ(g_cmds[0].name, "+HXAPP");
    EXPECT_EQ(g_cmds[0].params, "7;x;");
    EXPECT_EQ(g_cmds[0].op, 11);
    EXPECT_EQ(nimb_atp_release(b, 1), 0) << "not b's command";
    EXPECT_EQ(nimb_atp_msgout(a, "+HXAPP: "), 1);
    EXPECT_EQ(nimb_atp_msgout(a, "7"), 1);
    EXPECT_EQ(nimb_atp_release(a, 1), 1);
    EXPECT_EQ(nimb_atp_release(a, 1), 0) << "answered once";
    g_daemon_cb(1, "+HXOTHER", "", 5, 6);
    ASSERT_EQ(g_cmds.size(), 2u);
    EXPECT_EQ(g_cmds[1].h, b);
    EXPECT_EQ(nimb_atp_release(b, 0), 1);
    g_daemon_cb(0, "+HXAPP", "", 0, 0);  // a deregistration's report: no command
    EXPECT_EQ(g_cmds.size(), 2u);
    EXPECT_EQ(nimb_atp_deinit(a), 1);
    EXPECT_EQ(nimb_atp_deinit(a), 0);
    EXPECT_EQ(g_daemon, (std::vector<std::string>{"reg +HXAPP", "reg +HXOTHER", "resp +HXAPP +HXAPP: 7 1",
                                                  "resp +HXOTHER (none) 0", "dereg +HXAPP"}));
    EXPECT_EQ(nimb_atp_deinit(b), 1);
    nimb_atp_reset_state();
  });
}

// The names the daemon holds, and a registration it holds up until the test
// lets it go, answering it with g_held_answer.
std::vector<std::string> g_held_names;
int32_t g_held_answer;
int held_reg(const char *names, nimb_atp_fwd_cb) {
  if (std::string(names) == "+HXSLOW") {
    vekt_signal_set(&g_hold, kEntered);
    vekt_signal_wait(&g_hold, kLetGo, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
    if (g_held_answer != 0) return g_held_answer;
  }
  g_held_names.push_back(names);
  return 0;
}
int held_dereg(const char *names) {
  for (auto i = g_held_names.begin(); i != g_held_names.end(); ++i)
    if (*i == names) {
      g_held_names.erase(i);
      return 0;
    }
  return -1;
}
const nimb_atp_fwd_ops kHeldDaemon = {
    .reg = held_reg, .dereg = held_dereg, .respond = fake_respond, .urc = fake_urc};

// A handle deinitialised, and made again with a name of its own, while a
// registration of it waits on the daemon: whether the daemon takes the
// name or refuses it, it holds no name once every handle is gone.
TEST(NimbAtp, ADeinitDuringARegistrationLeavesTheDaemonNoNameWithoutOwner) {
  for (int32_t daemon_answer : {0, -1}) {
    nimbt::boot([&] {
      nimb_atp_reset_state();
      nimb_atp_link_start();
      nimb_atp_set_fwd_ops(&kHeldDaemon);
      ASSERT_EQ(vekt_signal_init(&g_hold), VEKT_OK);
      g_held_names.clear();
      g_held_answer = daemon_answer;
      nimb_atp_handle first = nullptr, again = nullptr;
      ASSERT_EQ(nimb_atp_init(&first, on_unused, nullptr), 1);
      uint8_t registered = 2, other = 2;
      {
        nimbt::beside app("test_register", false, [&] { registered = nimb_atp_register(first, "+HXSLOW"); });
        vekt_signal_wait(&g_hold, kEntered, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
        nimbt::beside closer("test_deinit", true, [&] {
          EXPECT_EQ(nimb_atp_deinit(first), 1);
          ASSERT_EQ(nimb_atp_init(&again, on_unused, nullptr), 1);
          other = nimb_atp_register(again, "+HXOWN");
        });
        vekt_signal_set(&g_hold, kLetGo);
      }
      EXPECT_EQ(registered, daemon_answer == 0 ? 1 : 0) << daemon_answer;
      EXPECT_EQ(other, 1) << daemon_answer;
      EXPECT_EQ(nimb_atp_deinit(again), 1) << daemon_answer;
      EXPECT_EQ(g_held_names, std::vector<std::string>{}) << daemon_answer;
      vekt_signal_destroy(&g_hold);
      nimb_atp_reset_state();
    });
  }
}

}  // namespace
