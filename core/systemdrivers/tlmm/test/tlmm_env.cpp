// The pin controller's test boot: fresh board, kernel, shared memory, global
// context and log registry for every run.
#include "tlmm_env.h"

#include <gtest/gtest.h>

#include "dalglbctxt_internal.h"
#include "kernel_fixture.h"
#include "smem_internal.h"
#include "tlmm.h"
#include "ulog.h"

namespace tlt {

namespace {
// Reading a log consumes what was read, so the lines are kept for the run.
std::vector<std::string> g_seen;
}  // namespace

void run(const std::function<void(DalDeviceHandle *)> &body) {
  g_seen.clear();
  kt::run([&] {
    dalglbctxt_reset_state();
    smem_reset_state();
    dalsys();
    DalDeviceHandle *h = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_TLMM, &h), DAL_SUCCESS);
    body(h);
    DalDev_Detach(h);
    dalsys_deinit();
    dalglbctxt_reset_state();
    smem_reset_state();
  });
}

std::vector<std::string> log_lines() {
  std::vector<std::string> &lines = g_seen;
  ULogHandle log = ULogCore_FindLog("TLMM Log");
  if (!log) return lines;
  std::vector<uint8_t> buf(4096);
  uint32_t length = 0;
  if (ULogCore_Read(log, buf.size(), buf.data(), &length, ULOG_READ_NO_LIMIT) != ULOG_SUCCESS) return lines;
  for (uint32_t pos = 4; pos + 4 <= length;) {
    char text[256];
    uint32_t consumed = 0;
    if (ULogParsers_FormatMsg(buf.data() + pos, text, sizeof text, &consumed) != 0 || consumed == 0) break;
    std::string s(text);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s.size() > 20 ? s.substr(20) : s);
    pos += consumed;
  }
  return lines;
}

bool logged(const std::string &line) {
  for (const std::string &l : log_lines())
    if (l == line) return true;
  return false;
}

}  // namespace tlt
