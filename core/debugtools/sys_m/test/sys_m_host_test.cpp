// The host's text commands as the system monitor judges them: what each one
// asks the task to do and what the host is answered.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "appsfw_image.h"
#include "board_tlmm.h"
#include "dal.h"
#include "dalglbctxt.h"
#include "dalprop.h"
#include "mproc_test_env.h"
#include "sys_m.h"
#include "sys_m_internal.h"
#include "tlmm.h"

namespace {

TEST(SysMHost, EachCommandIsJudgedOnItsFirstFiftyBytes) {
  const std::string pad38(38, 'x');
  struct {
    std::string text;
    sys_m_host_action action;
    int notification;
    const char *answer;
  } cases[] = {
      {"ssr:shutdown", sys_m_host_action::reset, -1, "ssr:ack"},
      {"system:reset", sys_m_host_action::reset, -1, "system:ack"},
      {"ssr:poweroff", sys_m_host_action::poweroff, -1, "ssr:ack"},
      {"system:shutdown", sys_m_host_action::poweroff, -1, "system:ack"},
      {"ssr:retrieve:sfr", sys_m_host_action::send_sfr, -1, ""},
      {"ssr:modem:before_shutdown", sys_m_host_action::notify, 0, "ssr:ack"},
      {"ssr:adsp:after_powerup", sys_m_host_action::notify, 13, "ssr:ack"},
      {"info:version", sys_m_host_action::answer, -1, "info:version:0:1"},
      {"ssr:" + pad38.substr(4) + "info:version", sys_m_host_action::answer, -1, "info:version:0:1"},
      // One byte further the version ask crosses byte 50 and is not seen.
      {"ssr:" + pad38.substr(3) + "info:version", sys_m_host_action::answer, -1, "ssr:unknown"},
      {"ssr:reboot", sys_m_host_action::answer, -1, "ssr:unknown"},
      {"info:date", sys_m_host_action::answer, -1, "info:unknown"},
      {"ssr", sys_m_host_action::answer, -1, "ssr:unknown"},
      {"ssrx:shutdown", sys_m_host_action::answer, -1, "err:unknown"},
      {"system:sleep", sys_m_host_action::answer, -1, "err:unknown"},
      {"ssr:shutdown2", sys_m_host_action::answer, -1, "ssr:unknown"},
      {"", sys_m_host_action::answer, -1, "err:unknown"},
  };
  for (const auto &c : cases) {
    const sys_m_host_verdict v = sys_m_host_judge(c.text.data(), (uint32_t)c.text.size());
    EXPECT_EQ(v.action, c.action) << c.text;
    EXPECT_EQ(v.notification, c.notification) << c.text;
    EXPECT_STREQ(v.answer, c.answer) << c.text;
  }
}

// A text without its terminator is read only as far as it goes.
TEST(SysMHost, ACommandIsReadOnlyToItsLength) {
  const char text[] = "ssr:poweroffXXXX";
  const sys_m_host_verdict v = sys_m_host_judge(text, 12);
  EXPECT_EQ(v.action, sys_m_host_action::poweroff);
}

// A platform with an external host: the boot loader's platform record says
// so in its fourth word, and the device configuration names the host lines.
constexpr uint32_t kErrorGpio = 20, kAckGpio = 21;
const uint32_t kLines[] = {kErrorGpio, kAckGpio};
const DalPropSourceEntry kSysMProps[] = {
    {"pl_info_struct_arr", 0, DALPROP_SRC_STRUCT, 0, nullptr, kLines, sizeof kLines},
};
const DalPropDeviceSource kSysMSource = {"tms_sys_m", 0, nullptr, 1, kSysMProps};

void host_attached_record() {
  void *entry = nullptr;
  ASSERT_EQ(DALGLBCTXT_AllocCtxt("DAL_PLATFORM_INFO", sizeof(DALGLBCTXT_HDR) + 20, 0, &entry), 0);
  const uint32_t words[] = {8, 0x00030001, 2, 1, 0};
  memcpy(static_cast<uint8_t *>(entry) + sizeof(DALGLBCTXT_HDR), words, sizeof words);
}

// The lines as the board sees them: whether the pin drives, and its level.
bool driving(uint32_t gpio) { return (board_tlmm_pin_config(gpio) & BOARD_TLMM_CFG_OE) != 0; }

TEST(SysMHost, OnAHostAttachedPlatformTheErrorLineRisesAndTheAckLineDropsEachOnItsOwn) {
  // Made once: a list that grew by a record each run would be refused by
  // the property build of a repeated run.
  static const std::vector<const DalPropDeviceSource *> sources = [] {
    std::vector<const DalPropDeviceSource *> v(g_dalprop_system_sources,
                                               g_dalprop_system_sources + g_dalprop_system_source_count);
    v.push_back(&kSysMSource);
    return v;
  }();
  dalprop_system_sources_set(sources.data(), (uint32_t)sources.size());
  mpt::with_mproc([] {
    sys_m_reset_state();
    // Without the record the platform has no host: the lines are left alone.
    EXPECT_EQ(sys_m_host_attached(), 0u);
    sys_m_gpio_init();
    sys_m_error_line_raise();
    EXPECT_FALSE(driving(kErrorGpio));
    EXPECT_EQ(board_tlmm_pin_output(kErrorGpio), 0);
    host_attached_record();
    ASSERT_NE(sys_m_host_attached(), 0u);
    sys_m_gpio_init();
    EXPECT_TRUE(driving(kErrorGpio));
    EXPECT_TRUE(driving(kAckGpio));
    EXPECT_EQ(board_tlmm_pin_output(kErrorGpio), 0) << "low until an error";
    EXPECT_EQ(board_tlmm_pin_output(kAckGpio), 1) << "high until an acknowledgement";
    sys_m_error_line_raise();
    EXPECT_EQ(board_tlmm_pin_output(kErrorGpio), 1);
    EXPECT_EQ(board_tlmm_pin_output(kAckGpio), 1);
    sys_m_host_ack_line_low();
    EXPECT_EQ(board_tlmm_pin_output(kAckGpio), 0);
    EXPECT_EQ(board_tlmm_pin_output(kErrorGpio), 1);
    sys_m_reset_state();
  });
  dalprop_system_sources_set(g_dalprop_system_sources, g_dalprop_system_source_count);
}

}  // namespace
