// The secure register service and the download cookie against the secure
// world's OS itself: the cookie is its register, out of the normal world's
// reach; every other address is refused; without a secure world a failed
// cookie write at start-up is a fatal error.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "bam_env.h"
#include "board.h"
#include "board_secure.h"
#include "board_wdog.h"
#include "scm.h"
#include "scm_monitor_env.h"
#include "secure_peer_env.h"
#include "vekt_mem.h"

namespace {

constexpr uint32_t kCookie = 0x0193D100u;

TEST(ScmPeer, TheCookieIsTheSecureWorldsRegisterOutOfTheNormalWorldsReach) {
  secure_peer::state_dir dir;
  secure_peer::use();
  with_monitor_calls([] {
    ASSERT_GT(board_secure_peer_pid(), 0);
    ASSERT_EQ(tz_dload_cookie_write(0x10), 0);
    EXPECT_EQ(tz_dload_cookie_read(), 0x10u);
    // The processor's own bus reaches neither its value nor a change.
    EXPECT_EQ(board_reg_read32(kCookie), 0u);
    board_reg_write32(kCookie, 0x55);
    EXPECT_EQ(tz_dload_cookie_read(), 0x10u);
    ASSERT_EQ(tz_dload_cookie_write_nolock(0), 0);
    EXPECT_EQ(tz_secure_io_read_nolock(kCookie), 0u);
    ASSERT_EQ(tz_secure_io_write(kCookie, 1), 0);
    EXPECT_EQ(tz_dload_cookie_read(), 1u);
    const uint32_t cfg[2] = {1, 0};
    EXPECT_EQ(tz_secure_cfg_call(cfg), 0);
  });
  secure_peer::none();
}

// The register write reaches only the cookie: a neighbouring or unaligned
// address, or the normal world's own RAM, is refused and left as it was.
TEST(ScmPeer, EveryOtherAddressIsRefusedAndLeftAlone) {
  secure_peer::state_dir dir;
  secure_peer::use();
  with_monitor_calls([] {
    ASSERT_GT(board_secure_peer_pid(), 0);
    ASSERT_EQ(tz_dload_cookie_write(0x10), 0);
    for (uint32_t addr : {kCookie + 4, kCookie - 4, kCookie + 1, 0x0193D000u, 0u}) {
      EXPECT_EQ(tz_secure_io_write(addr, 7), -1) << std::hex << addr;
      EXPECT_EQ(tz_secure_io_read(addr), 0u) << std::hex << addr;
    }
    vekt_mem_region_t region = nullptr;
    vekt_mem_pool_t pool = nullptr;
    ASSERT_EQ(vekt_mem_pool_attach("DEFAULT_PHYSPOOL", &pool), 0);
    vekt_mem_region_attr_t attr;
    vekt_mem_region_attr_init(&attr);
    attr.mapping = VEKT_MEM_MAP_PHYS;
    ASSERT_EQ(vekt_mem_region_create(&region, 4096, pool, &attr), 0);
    vekt_mem_region_attr_t got;
    ASSERT_EQ(vekt_mem_region_attr_get(region, &got), 0);
    auto *word = reinterpret_cast<volatile uint32_t *>(got.virtaddr);
    *word = 0xA5A5A5A5u;
    EXPECT_EQ(tz_secure_io_write(got.physaddr, 7), -1);
    EXPECT_EQ(*word, 0xA5A5A5A5u);
    vekt_mem_region_delete(region);
    EXPECT_EQ(tz_dload_cookie_read(), 0x10u);
    // Straight on the monitor: a write of the cookie with the wrong count,
    // boot-service command 9 with other words than {1, 0}, and the cookie's
    // address handed over as a buffer (random bytes into it): a memory
    // access of the secure world never reaches a register.
    struct call {
      uint32_t regs[6];
      int32_t r0;
    } calls[] = {
        {{0x02000502u, 1, kCookie, 0, 0, 0}, -1},
        {{0x02000502u, 3, kCookie, 0, 0, 0}, -1},
        {{0x02000109u, 2, 2, 0, 0, 0}, -1},
        {{0x02000109u, 2, 1, 1, 0, 0}, -1},
        {{0x02000109u, 2, 1, 0, 0, 0}, 0},
        {{0x02000A01u, 2, kCookie, 4, 0, 0}, -1},
    };
    for (const call &c : calls) {
      uint32_t ret[3] = {};
      EXPECT_EQ(board_smc_call(c.regs, ret), c.r0) << std::hex << c.regs[0] << " " << c.regs[2];
    }
    EXPECT_EQ(tz_dload_cookie_read(), 0x10u);
  });
  secure_peer::none();
}

// No secure world: the lock-free form answers the failure, the locked one
// (start-up's) ends the run on the error path.
TEST(ScmPeerDeathTest, WithoutASecureWorldTheCookieWriteIsFatal) {
  secure_peer::state_dir dir;
  secure_peer::none();
  EXPECT_EXIT(
      {
        with_monitor_calls([] {
          if (tz_dload_cookie_write_nolock(0x10) != -1) _exit(7);
          tz_dload_cookie_write(0x10);
        });
        _exit(9);  // the write did not end the run
      },
      testing::ExitedWithCode(BOARD_EXIT_RESET), "");
}

// The processor waits in the secure world for as long as its peer takes,
// which on a loaded host can be past the watchdog's bite where the chip's
// secure world takes milliseconds: the watchdog counts none of it. The
// peer is held stopped until the board's real clock is past the bite time.
TEST(ScmPeerDeathTest, AMonitorCallHeldPastTheBiteTimeLeavesTheWatchdogAlone) {
  secure_peer::state_dir dir;
  secure_peer::use();
  EXPECT_EXIT(
      {
        with_monitor_calls([] {
          const int pid = board_secure_peer_pid();
          if (pid <= 0 || tz_dload_cookie_write(0x10) != 0) _exit(5);
          constexpr uint32_t kBite = BOARD_WDOG_HZ;  // one second
          board_reg_write32(BOARD_WDOG_BASE + BOARD_WDOG_BARK_TIME, 0);
          board_reg_write32(BOARD_WDOG_BASE + BOARD_WDOG_BITE_TIME, kBite);
          board_reg_write32(BOARD_WDOG_BASE + BOARD_WDOG_ENABLE, 1);
          const uint64_t armed = board_clock_now();
          kill(pid, SIGSTOP);
          std::thread release([pid, armed] {
            while (board_clock_now() - armed < 2 * BOARD_COUNTS_PER_SECOND) usleep(1000);
            kill(pid, SIGCONT);
          });
          const uint32_t cookie = tz_dload_cookie_read();
          release.join();
          board_reg_write32(BOARD_WDOG_BASE + BOARD_WDOG_ENABLE, 0);
          if (cookie != 0x10u) _exit(6);
        }, BOARD_CLOCK_REAL);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  secure_peer::none();
}

}  // namespace
