// The debug agent's configurations: the built-in text, nesting, the line
// reader and tokeniser, numbers, and its trace commands on a booted board
// with the trace control and the tracer started.
#include "debug_agent.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dal.h"
#include "diag_test_env.h"
#include "kelp.h"
#include "kelp_nexo_ctrl_v01.h"
#include "tracer.h"
#include "vekt_mem.h"

namespace {

std::vector<std::string> g_msgs;
void keep(uint32_t level, const char *text) {
  if (level <= 3) g_msgs.push_back(text);
}
void *fake_client(const char *, const char *) { return &g_msgs; }
void fake_request(void *, uint32_t) {}
const kelp_clock_ops kClock = {.create_client = fake_client, .request = fake_request};

bool said(const std::string &m) {
  for (const std::string &s : g_msgs)
    if (s == m) return true;
  return false;
}

// Runs text as the built-in configuration: (reader | parser << 8).
uint32_t run_text(const std::string &text, uint32_t *position = nullptr) {
  char *buf = debug_agent_cfg_buffer();
  memset(buf, 0, DA_TEXT_MAX);
  memcpy(buf, text.data(), text.size());
  g_msgs.clear();
  uint32_t pos = 0, spare = 1;
  uint32_t rc = debug_agent_run(1, &pos, &spare);
  EXPECT_EQ(spare, 0u);
  if (position) *position = pos;
  return rc;
}

void booted(const std::function<void()> &body) {
  dgt::isolated([&] {
    vekt_mem_init(nullptr);
    dalsys();
    kelp_clock_ops_set(&kClock);
    kelp();
    tracer_simple();
    kelp_control();
    debug_agent_msg_sink_set(keep);
    body();
  });
}

TEST(DebugAgent, BuiltInConfigurationNestsTheEmptyDefaultAndEnds) {
  booted([] {
    g_msgs.clear();
    uint32_t pos = 0, spare = 0;
    EXPECT_EQ(debug_agent_run(1, &pos, &spare), 1u);  // reader at the end, parser 0
    EXPECT_TRUE(said("No Cfg file specified."));
    EXPECT_TRUE(said("DA end instruction."));
    EXPECT_TRUE(said("Config done."));
    EXPECT_EQ(debug_agent_run(9, &pos, &spare), 2u);  // no such configuration
    EXPECT_EQ(debug_agent_version(), 0x01010000u);
  });
}

TEST(DebugAgent, CommandsSwitchTheTracerAndReportTheirFailures) {
  booted([] {
    // A last line without its line ending still runs; CR, LF and CR LF all end lines.
    EXPECT_EQ(run_text("swt apps enable diag\r\nswt apps enable\rstm enable\nsink set etb\r\nswt apps disable"), 1u);
    EXPECT_TRUE(said("DA: SS1 SW entity 13 enabled"));
    EXPECT_TRUE(said("DA: APPS   SW entity enabled"));
    EXPECT_TRUE(said("DA: SS1 SWT disabled"));
    EXPECT_TRUE(said("DA: sink set to ETB"));
    EXPECT_TRUE(tracer_entity_is_enabled(TRACER_ENTITY_DIAG));
    EXPECT_FALSE(tracer_is_enabled());

    struct line_case {
      const char *text;
      uint32_t parser;
    };
    const line_case cases[] = {
        {"sink set tpiuB", DA_ERR_FAILED},
        {"swt modem enable event id 5", DA_ERR_FAILED},  // tag not verified in this run
        {"swt apps enable event id -1", DA_ERR_UNSUPPORTED},
        {"swt apps enable event id 0xFFFFFFFF", DA_OK},
        {"hwe apps setreg addr 0x1000", DA_ERR_MISSING},
        {"hwe apps setreg value 1 addr 0x06051004", DA_ERR_FAILED},  // chip not identified in this run
        {"hwe enable", DA_OK},
        {"hwe set detect 0xF0", DA_OK},
        {"swt rpm set event destination 1 group 2", DA_ERR_MISSING},
        {"swt modem set event", DA_ERR_FORMAT},
        // No NEXO framework in this boot: the other processors cannot be reached.
        {"swt modem enable", DA_ERR_FAILED},
        {"swt rpm set event destination 1 group 2 mask 3", DA_ERR_FAILED},
        {"etm lumio enable", DA_ERR_FAILED},
        {"delay 08", DA_ERR_UNSUPPORTED},
        {"delay 010", DA_OK},
        {"delay 0x10", DA_OK},
        {"delay 18446744073709551616", DA_ERR_UNSUPPORTED},
        {"a b c d e f g h i j k l m", DA_ERR_FORMAT},  // thirteen tokens
        {"cti map block \"apps cti0\" type input trigger 1 channel 2", DA_ERR_FAILED},  // no such block
        {"cti map block apps_cti type input trigger 7 channel 3", DA_OK},
        {"cti map block apps_cti type input trigger 8 channel 3", DA_ERR_FAILED},
        {"cti map block x type input", DA_ERR_MISSING},
        {"frobnicate", DA_ERR_UNSUPPORTED},
        {"info get version", DA_OK},
        {"reset", DA_ERR_FAILED},
    };
    for (const line_case &c : cases) {
      uint32_t rc = run_text(c.text);
      EXPECT_EQ(rc >> 8, c.parser) << c.text;
    }
    run_text("a b c d e f g h i j k l m");
    EXPECT_TRUE(said("Instruction format error"));
    run_text("info get version");
    EXPECT_TRUE(said("DA: ver=1.1.0"));
  });
}

TEST(DebugAgent, TheTraceControlServiceObjectIsGivenOnlyForIdlOneOneAndLibrarySix) {
  const nexo_idl_service_object *o = kelp_ctrl_service_object_v01(1, 1, 6);
  ASSERT_EQ(o, &kelp_nexo_ctrl_v01::kObject);
  EXPECT_EQ(o->service_id, 0x33u);
  EXPECT_EQ(o->max_msg_len, 138u);
  const struct {
    uint32_t major, minor, library;
  } refused[] = {{0, 1, 6}, {2, 1, 6}, {1, 0, 6}, {1, 2, 6}, {1, 1, 5}};
  for (const auto &v : refused)
    EXPECT_EQ(kelp_ctrl_service_object_v01(v.major, v.minor, v.library), nullptr) << v.major << "." << v.minor;
}

// The longest configuration name and answer fit the largest message the
// service declares; one character more is refused, not cut.
TEST(DebugAgent, TraceControlTextsCodeUpToTheirLimit) {
  const nexo_idl_service_object *o = &kelp_nexo_ctrl_v01::kObject;
  kelp_nexo_ctrl_text_resp resp{};
  resp.text_valid = 1;
  memset(resp.text, 'c', KELP_NEXO_CTRL_TEXT_MAX);
  uint8_t buf[256];
  uint32_t len = 0;
  ASSERT_EQ(nexo_idl_message_encode(o, NEXO_IDL_RESPONSE, KELP_NEXO_CTRL_GET_ETM_CONFIG, &resp, sizeof resp, buf,
                                    sizeof buf, &len),
            0);
  EXPECT_EQ(len, 138u);
  kelp_nexo_ctrl_text_resp back{};
  ASSERT_EQ(nexo_idl_message_decode(o, NEXO_IDL_RESPONSE, KELP_NEXO_CTRL_GET_ETM_CONFIG, buf, len, &back, sizeof back), 0);
  EXPECT_EQ(std::string(back.text), std::string(KELP_NEXO_CTRL_TEXT_MAX, 'c'));

  kelp_nexo_ctrl_text_req req{};
  memset(req.text, 'n', sizeof req.text);  // no terminator within the limit
  EXPECT_NE(nexo_idl_message_encode(o, NEXO_IDL_REQUEST, KELP_NEXO_CTRL_SET_ETM_CONFIG, &req, sizeof req, buf,
                                    sizeof buf, &len),
            0);
}

TEST(DebugAgent, NestingStopsAtFourLevels) {
  booted([] {
    // The buffer names itself: levels 0 to 3 open, the fifth fails.
    uint32_t pos = 0;
    uint32_t rc = run_text("startup agent_cfg_buffer\n", &pos);
    EXPECT_EQ(rc >> 8, DA_ERR_FAILED);
    EXPECT_EQ(pos >> 12, 3u);
    EXPECT_TRUE(said("Cfg files supported exceeded (max is 4)."));
  });
}

TEST(DebugAgent, RunCommandOverTheDiagnosticPortAnswersResultAndPosition) {
  booted([] {
    dgt::send({75, TRACER_DIAG_SUBSYS_ID, 0xFE, 0x01, 1, 1, 0, 0});
    dgt::bytes r = dgt::wait_prefix({75, TRACER_DIAG_SUBSYS_ID, 0xFE, 0x01});
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(r[4] | r[5] << 8, 1);  // end of text, parser 0
    EXPECT_EQ(r[8] | r[9] << 8, 0);
  });
}

}  // namespace
