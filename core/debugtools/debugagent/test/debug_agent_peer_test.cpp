// The agent's commands for the other processors against the modem peer's
// trace-control service: what they set lands in the peer's scenario and
// what they read comes from it; a failed result, a processor that serves
// nothing and the RPM's way through the ADSP once the modem fails it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "board_modem.h"
#include "debug_agent.h"
#include "glink.h"
#include "ipc_router.h"
#include "ipc_router_xport_glink.h"
#include "kelp.h"
#include "kelp_nexo_ctrl_v01.h"
#include "kernel_fixture.h"
#include "modem_client.h"
#include "modem_wait.h"
#include "mproc_test_env.h"
#include "nexo_client.h"
#include "nexo_fw.h"
#include "tracer.h"
#include "vekt_mem.h"
#include "xport_smem.h"

namespace {

std::string g_dir;
std::vector<std::string> g_msgs;

std::string ask(const std::string &line) { return modem_client::ask(g_dir + "/var/modem/control.sock", line); }
std::string scenario(const std::string &key) { return ask("scenario get " + key); }

void keep(uint32_t level, const char *text) {
  if (level <= 3) g_msgs.push_back(text);
}
bool said(const std::string &m) {
  for (const std::string &s : g_msgs)
    if (s == m) return true;
  return false;
}
std::string all_said() {
  std::string out;
  for (const std::string &s : g_msgs) out += s + "\n";
  return out;
}

void *fake_client(const char *, const char *) { return &g_msgs; }
void fake_request(void *, uint32_t) {}
const kelp_clock_ops kClock = {.create_client = fake_client, .request = fake_request};

// The parser's result of running text as the built-in configuration.
uint32_t run(const std::string &text) {
  char *buf = debug_agent_cfg_buffer();
  memset(buf, 0, DA_TEXT_MAX);
  memcpy(buf, text.data(), text.size());
  g_msgs.clear();
  uint32_t pos = 0, spare = 0;
  return debug_agent_run(1, &pos, &spare) >> 8;
}

bool offered(uint32_t instance) {
  nexo_service_info info{};
  return nexo_client_get_any_service(&kelp_nexo_ctrl_v01::kObject, instance, &info) == 0;
}

using modem_wait::eventually;

void with_peer(const std::string &scenario_text, const std::vector<uint32_t> &served, const std::function<void()> &body) {
  g_dir = (std::filesystem::temp_directory_path() / ("hx300-da-peer-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(g_dir);
  std::filesystem::create_directories(g_dir + "/var/modem");
  std::ofstream(g_dir + "/var/modem/scenario") << scenario_text;
  ASSERT_EQ(chdir(g_dir.c_str()), 0);
  board_modem_use_peer(HX_MODEM_PATH);
  mpt::with_mproc([&] {
    glink_init();
    xport_smem_init();
    ipc_router_init();
    nexo_fw_init();
    const bool up = eventually([&] {
      for (uint32_t n : served)
        if (!offered(n)) return false;
      return true;
    });
    EXPECT_TRUE(up) << ask("router");
    vekt_mem_init(nullptr);
    kelp_clock_ops_set(&kClock);
    kelp();
    tracer_simple();
    kelp_control();
    kelp_nexo_ctrl_client();
    debug_agent_msg_sink_set(keep);
    if (up) body();
    debug_agent_msg_sink_set(nullptr);
  });
  board_modem_use_peer(nullptr);
  if (chdir("/") == 0) std::filesystem::remove_all(g_dir);
}

struct line_case {
  const char *text;
  uint32_t parser;
  const char *message;  // null: none to look for
};

void run_cases(const std::vector<line_case> &cases) {
  for (const line_case &c : cases) {
    EXPECT_EQ(run(c.text), c.parser) << c.text << "\n" << all_said();
    if (c.message) {
      EXPECT_TRUE(said(c.message)) << c.text << "\n" << all_said();
    }
  }
}

TEST(DebugAgentPeer, ModemCommandsSetAndReadTheModemsTraceControl) {
  with_peer("trace.2.tag MPSSTAG00001\ntrace.2.etm_config.cfgA etm cycle-accurate\ntrace.2.events all 9\n", {2}, [] {
    run_cases({
        {"swt modem enable", DA_OK, "DA: SS2 SWT enabled"},
        {"swt modem get state", DA_OK, "DA: SS2 SWT=1 TO DO"},
        {"swt mpss enable diag", DA_OK, "DA: SS2 SW entity 13 enabled"},
        {"swt modem get diag", DA_OK, "DA: SS2 SW entity0xD=1"},
        {"swt modem get ulog", DA_OK, "DA: SS2 SW entity0xB=0"},
        {"swt modem disable all", DA_OK, "DA: SS2 SW entity 255 disabled"},
        {"swt modem get diag", DA_OK, "DA: SS2 SW entity0xD=0"},
        // The scenario's events: all but 9.
        {"swt modem get event id 9", DA_OK, "DA: SS2 SW envent0x9=0 TO DO"},
        {"swt modem get event id 0x30", DA_OK, "DA: SS2 SW envent0x30=1 TO DO"},
        // A single event is refused until the tag check of the same run.
        {"swt modem enable event id 9", DA_ERR_FAILED, nullptr},
        {"info check tag modem type event MPSSTAG00002", DA_ERR_FAILED, "DA: Check SS2 swevt tag failed MPSSTAG00002."},
        {"info check tag modem type event MPSSTAG00001\nswt modem enable event id 9", DA_OK,
         "DA: SS2 SW event 0x9 enabled"},
        {"swt modem get event id 9", DA_OK, "DA: SS2 SW envent0x9=1 TO DO"},
        {"swt modem disable event id 0xFFFFFFFF", DA_OK, "DA: SS2 SW event 0xFFFFFFFF disabled"},
        {"etm modem enable", DA_OK, "DA: SS2 ETM enabled"},
        {"etm modem get state", DA_OK, "DA: SS2 ETM=1"},
        {"etm modem get config cfgA", DA_OK, "DA: SS2 ETM config is etm cycle-accurate"},
        {"etm modem get config cfgB", DA_ERR_FAILED, "DA: SS2 ETM get config failed; cfgB"},
        {"etm modem config \"branch only\"", DA_OK, "DA: SS2 ETM set config branch only"},
        {"etm modem get config \"two words\"", DA_ERR_FAILED, "DA: SS2 ETM get config failed; two words"},
        {"etm wcnss config x", DA_ERR_FAILED, "DA: SS3 ETM set config failed: x"},  // the WCN keeps none
        {"swt rpm set event destination 1 group 2 mask 0x123456789A", DA_OK, "DA: RPM event configured"},
        {"swt rpm set event destination 1 group 3", DA_ERR_MISSING, nullptr},
        {"etm rpm enable", DA_OK, "DA: SS4 ETM enabled"},
        {"hwe modem setreg addr 0x1000 value 5", DA_ERR_FAILED, "DA: hwe set register failed"},  // chip not identified
    });
    EXPECT_EQ(scenario("trace.2.swt"), "OK 1");
    EXPECT_EQ(scenario("trace.2.entities"), "OK " + std::string(64, '0'));
    EXPECT_EQ(scenario("trace.2.events"), "OK ");
    EXPECT_EQ(scenario("trace.2.etm"), "OK 1");
    EXPECT_EQ(scenario("trace.2.etm_config"), "OK branch only");
    EXPECT_EQ(scenario("trace.2.rpm_event.2"), "OK 1 0x123456789a");
    EXPECT_EQ(scenario("trace.2.rpm_etm"), "OK 1");
    bool port = false;
    EXPECT_EQ(kelp_funnel_port_state("port_mpss", &port), KELP_OK);
    EXPECT_TRUE(port);
    EXPECT_EQ(kelp_funnel_port_state("port_rpm", &port), KELP_OK);
    EXPECT_TRUE(port);

    // With the chip identified, the register write goes to the modem.
    ASSERT_EQ(run("info get chipid"), DA_OK);
    ASSERT_EQ(g_msgs.size() >= 1, true);
    std::string id;
    for (const std::string &m : g_msgs)
      if (m.rfind("DA: chipID=", 0) == 0) id = m.substr(11);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(run("info check chipid " + id + "\nhwe modem setreg value 0x5 addr 0x6051004"), DA_OK) << all_said();
    EXPECT_TRUE(said("DA: hwe set register succeeded"));
    EXPECT_EQ(scenario("trace.2.hwe.0x6051004"), "OK 0x5");

    // swt modem reset: tracer, all entities and all events off.
    ASSERT_EQ(run("swt modem enable\nswt modem enable all\nswt modem enable event id 0xFFFFFFFF"), DA_OK);
    EXPECT_EQ(run("swt modem reset"), DA_OK);
    EXPECT_EQ(scenario("trace.2.swt"), "OK 0");
    EXPECT_EQ(scenario("trace.2.entities"), "OK " + std::string(64, '0'));
    EXPECT_EQ(scenario("trace.2.events"), "OK ");
  });
}

TEST(DebugAgentPeer, FailedResultsAndAbsentProcessorsFailTheCommandAndTheRpmMovesToTheAdsp) {
  with_peer("trace.instances 2 5\ntrace.2.fail 0x21 0x29\n", {2, 5}, [] {
    run_cases({
        {"swt modem enable\nswt apps enable", DA_ERR_FAILED, "DA: SS2 SWT enable failed"},
        {"swt wcnss enable", DA_ERR_FAILED, "DA: SS3 SWT enable failed"},  // no service on instance 3
        {"swt wcnss get diag", DA_ERR_FAILED, "DA: SS3 get SW entity state failed"},
        {"etm wcnss get state", DA_ERR_FAILED, "DA: SS3 ETM get state failed."},
        {"swt lumio enable", DA_ERR_FAILED, "DA: SS6 SWT enable failed"},  // no route at all
        {"info check tag wcnss type event ABCDEFGHIJKL", DA_ERR_FAILED, "DA: Check SS3 swevt tag failed ABCDEFGHIJKL."},
        {"swt adsp enable", DA_OK, "DA: SS5 SWT enabled"},
        // The modem fails the RPM event set: the ADSP takes it.
        {"swt rpm set event destination 0 group 1 mask 7", DA_OK, "DA: RPM event configured"},
    });
    EXPECT_FALSE(said("DA: SS1 SWT enabled")) << "the run goes on after a failure";
    EXPECT_EQ(scenario("trace.5.rpm_event.1"), "OK 0 0x7");
    // From then on the RPM is reached through the ADSP, even once the modem
    // would answer.
    ASSERT_EQ(ask("scenario set trace.2.fail"), "OK");
    EXPECT_EQ(run("swt rpm set event destination 1 group 4 mask 1"), DA_OK);
    EXPECT_EQ(scenario("trace.5.rpm_event.4"), "OK 1 0x1");
    // The peer refuses a destination other than 0 or 1, and a group above 15.
    EXPECT_EQ(run("swt rpm set event destination 2 group 4 mask 1"), DA_ERR_FAILED);
    EXPECT_EQ(run("swt rpm set event destination 0 group 16 mask 1"), DA_ERR_FAILED);
    EXPECT_EQ(scenario("trace.5.rpm_event.4"), "OK 1 0x1");
    EXPECT_NE(scenario("trace.2.rpm_event.4"), "OK 1 0x1");
    // The RPM's reset sets all sixteen groups.
    EXPECT_EQ(run("swt rpm reset"), DA_OK);
    EXPECT_EQ(scenario("trace.5.rpm_event.15"), "OK 0 0x0");
    EXPECT_EQ(scenario("trace.5.rpm_event.4"), "OK 0 0x0");
  });
}

}  // namespace
