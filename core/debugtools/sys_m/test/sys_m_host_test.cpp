// The host's text commands as the system monitor judges them: what each one
// asks the task to do and what the host is answered.
#include <gtest/gtest.h>

#include <string>

#include "sys_m_internal.h"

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

}  // namespace
