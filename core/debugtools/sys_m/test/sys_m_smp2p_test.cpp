// The system monitor's SMP2P task against a modem the test plays in the
// shared region: which changes of the modem's "slave-kernel" bits make a
// request. The requests are one-way flags, so a request made twice, or made
// by a falling bit, is seen only where it is made: the test's link wraps the
// three request entries and counts their calls.
#include <gtest/gtest.h>
#include <string.h>

#include "kernel_fixture.h"
#include "modem_link.h"
#include "mproc_test_env.h"
#include "npa.h"
#include "smp2p.h"
#include "sysdrv_test_env.h"
#include "smp2p_item.h"
#include "sys_m.h"

namespace {

struct request_counts {
  uint32_t resets, poweroffs, finishes;
  bool operator==(const request_counts &o) const {
    return resets == o.resets && poweroffs == o.poweroffs && finishes == o.finishes;
  }
};
request_counts g_calls;

std::ostream &operator<<(std::ostream &os, const request_counts &c) {
  return os << "{reset " << c.resets << ", power-off " << c.poweroffs << ", shutdown now " << c.finishes << "}";
}

}  // namespace

extern "C" {
void __real_sys_m_request_reset(void);
void __real_sys_m_request_poweroff(void);
void __real__Z18sys_m_shutdown_nowv(void);
void __wrap_sys_m_request_reset(void) {
  g_calls.resets++;
  __real_sys_m_request_reset();
}
void __wrap_sys_m_request_poweroff(void) {
  g_calls.poweroffs++;
  __real_sys_m_request_poweroff();
}
// sys_m_shutdown_now, a C++ name of the monitor's own.
void __wrap__Z18sys_m_shutdown_nowv(void) {
  g_calls.finishes++;
  __real__Z18sys_m_shutdown_nowv();
}
}

namespace {

using smp2p_item::entry;
using smp2p_item::header;

// The modem's item towards this processor with its one entry.
struct modem_item {
  volatile header *h = nullptr;
  void create() {
    modem_smem m = mpt::modem_view();
    h = static_cast<volatile header *>(modem_smem_part_alloc(&m, 435, 20 + 20 * 16));
    ASSERT_NE(h, nullptr);
    h->magic = smp2p_item::kMagic;
    h->version_features = 0x101;
    h->owner = 1;
    h->remote = 0;
    h->total = 16;
    h->flags = 0;
    volatile entry &e = first();
    for (int b = 0; b < 16; b++) e.name[b] = 0;
    memcpy(const_cast<char *>(e.name), "slave-kernel", 12);
    e.value = 0;
    h->valid = 1;
  }
  volatile entry &first() { return *reinterpret_cast<volatile entry *>(h + 1); }
};

// Each step is the modem's new value and the calls made so far: a rising
// request bit asks once; one that stays set while others change, or that
// falls, asks nothing; a bit that rises again asks again.
TEST(SysMSmp2p, OnlyARisingRequestBitRequestsAndAClearedOneRequestsNothing) {
  struct step {
    uint32_t value;
    request_counts calls;
  } steps[] = {
      {SYS_M_SMP2P_RESET, {1, 0, 0}},
      {0, {1, 0, 0}},
      {SYS_M_SMP2P_POWEROFF, {1, 1, 0}},
      {SYS_M_SMP2P_POWEROFF | SYS_M_SMP2P_ERR_ACK, {1, 1, 0}},
      {SYS_M_SMP2P_ERR_ACK, {1, 1, 0}},
      {SYS_M_SMP2P_ERR_ACK | SYS_M_SMP2P_SHUTDOWN_NOW, {1, 1, 1}},
      {0, {1, 1, 1}},
      {SYS_M_SMP2P_RESET | SYS_M_SMP2P_POWEROFF, {2, 2, 1}},
  };
  mpt::with_mproc([&] {
    sys_m_reset_state();
    g_calls = {};
    smp2p_init();
    sdt::start_npa();  // the task defines its marker, on a graph of this boot
    modem_item modem;
    modem.create();
    mpt::modem_rings(MODEM_IRQ_SMP2P);
    // Above the test's thread: it takes each ring before the test goes on.
    static kt::thread task;
    task.create("sys_m_smp2p", 8, [] { sys_m_smp2p_task(0); });
    mpt::settle();
    EXPECT_EQ(g_calls, (request_counts{0, 0, 0}));
    for (const step &s : steps) {
      modem.first().value = s.value;
      mpt::modem_rings(MODEM_IRQ_SMP2P);
      EXPECT_EQ(g_calls, s.calls) << "value " << std::hex << s.value;
    }
    EXPECT_EQ(sys_m_smp2p_get_ack(), SYS_M_SMP2P_ERR_ACK);
    // The run ends once its threads are gone.
    tx_thread_terminate(&task.tcb);
    tx_thread_delete(&task.tcb);
  });
}

}  // namespace
