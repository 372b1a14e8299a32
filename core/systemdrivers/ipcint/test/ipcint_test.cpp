// The IPC interrupt device: which bit of the outgoing IPC register each
// (target, interrupt) pair writes, and the pairs it refuses.
#include <gtest/gtest.h>

#include "board_gic.h"
#include "dal.h"
#include "ipcint.h"
#include "kernel_fixture.h"
#include "sysdrv_test_env.h"

namespace {

enum class op { trigger, trigger_by_source, is_supported, is_supported_by_source };

struct ipc_case {
  op kind;
  uint32_t source;  // for the _by_source forms
  uint32_t target;
  uint32_t interrupt;
  int status;
  uint32_t written;  // the register value, 0 when nothing may be written
};

int call(DalDeviceHandle *h, const ipc_case &c) {
  switch (c.kind) {
  case op::trigger: return IPCInt_Trigger(h, c.target, c.interrupt);
  case op::trigger_by_source: return IPCInt_TriggerBySource(h, c.source, c.target, c.interrupt);
  case op::is_supported: return IPCInt_IsSupported(h, c.target, c.interrupt);
  case op::is_supported_by_source: return IPCInt_IsSupportedBySource(h, c.source, c.target, c.interrupt);
  }
  return 1;
}

TEST(IPCInt, EachPairWritesItsOwnBitAloneAndUnsupportedPairsWriteNothing) {
  const ipc_case cases[] = {
      {op::trigger, 0, 8, 1, 0, 0x2},        // the MPM ringing the RPM
      {op::trigger, 0, 4, 0, -1, 0},         // this processor itself
      {op::trigger, 0, 2, 3, 0, 0x8000},
      {op::trigger, 0, 9, 0, 0, 0x10000},
      {op::trigger, 0, 12, 2, 0, 0x40},
      {op::trigger, 0, 6, 0, 0, 0x100},
      {op::trigger, 0, 11, 3, 0, 0x800},
      {op::trigger, 0, 5, 0, -1, 0},         // no bits for processor 5
      {op::trigger, 0, 8, 4, -1, 0},         // interrupts are 0 to 3
      {op::trigger_by_source, 8, 8, 0, -1, 0},
      {op::trigger_by_source, 2, 4, 1, 0, 0x2},
      {op::is_supported, 0, 5, 0, -1, 0},
      {op::is_supported, 0, 8, 3, 0, 0},
      {op::is_supported, 0, 9, 4, -1, 0},
      {op::is_supported, 0, 4, 0, 0, 0},     // listed as a target, though Trigger refuses it
      {op::is_supported_by_source, 2, 8, 1, -1, 0},  // only this processor is a source
      {op::is_supported_by_source, 4, 12, 0, 0, 0},
  };
  sdt::with_device(
      DALDEVICEID_IPCINT,
      [&](DalDeviceHandle *h) {
        uint32_t info[10] = {};
        ASSERT_EQ(h->iface->Info(h, info, sizeof info), DAL_SUCCESS);
        EXPECT_EQ(info[1], IPCINT_INTERFACE_VERSION);
        for (const ipc_case &c : cases) {
          uint32_t writes = board_ipc_write_count();
          EXPECT_EQ(call(h, c), c.status) << (int)c.kind << " " << c.source << " " << c.target << " " << c.interrupt;
          if (c.written) {
            EXPECT_EQ(board_ipc_write_count(), writes + 1) << c.target << " " << c.interrupt;
            EXPECT_EQ(board_ipc_last_value(), c.written) << c.target << " " << c.interrupt;
          } else {
            EXPECT_EQ(board_ipc_write_count(), writes) << c.target << " " << c.interrupt;
          }
        }
        EXPECT_EQ(IPCInt_Trigger(nullptr, 8, 1), -1);
      },
      {.tick = false});
}

}  // namespace
