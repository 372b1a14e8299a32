// Random numbers from the secure world: against its OS itself (two draws
// differ, every byte of a long request arrives), and against a stand-in
// monitor (a failed call gives 0, and a data-service handle drawn while the
// generator gives 0 is drawn again).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "dirs.h"
#include "bam_env.h"
#include "board.h"
#include "board_secure.h"
#include "memheap.h"
#include "net_os.h"
#include "netmgr_service.h"
#include "scm.h"
#include "scm_monitor_env.h"
#include "tz_prng.h"
#include "vekt_mem.h"

namespace {

// The peer keeps its state under the working folder: the test's own.
struct state_dir : harness::working_dir {
  state_dir() : harness::working_dir("secure_random") { EXPECT_FALSE(path.empty()); }
};

TEST(SecureRandom, TwoDrawsFromTheSecureWorldDifferAndALongRequestIsFilledWhole) {
  state_dir dir;
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  with_monitor_calls([] {
    ASSERT_GT(board_secure_peer_pid(), 0);
    const uint32_t a = secure_random_u32(), b = secure_random_u32();
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    // 512 bytes, the most one request takes: a byte the secure world left
    // unwritten would stay at the marker (each byte equal to it by chance
    // with 1/256; more than 24 of 512 is far outside chance).
    std::vector<uint8_t> buf(TZ_PRNG_MAX_LEN + 1, 0xA5);
    ASSERT_EQ(ssl_tz_get_prng_data(TZ_PRNG_MAX_LEN, buf.data()), 0);
    int marked = 0;
    for (uint32_t i = 0; i < TZ_PRNG_MAX_LEN; i++) marked += buf[i] == 0xA5;
    EXPECT_LT(marked, 24);
    EXPECT_EQ(buf[TZ_PRNG_MAX_LEN], 0xA5) << "nothing past the length";
    EXPECT_EQ(ssl_tz_get_prng_data(TZ_PRNG_MAX_LEN + 1, buf.data()), -1);
    EXPECT_EQ(ssl_tz_get_prng_data(4, nullptr), -1);
  });
  board_secure_use_peer(nullptr);
}

// What the stand-in monitor answers the random call: a result, and the word
// it writes into the caller's buffer on success.
struct answer {
  int32_t r0;
  uint32_t word;
};
std::deque<answer> g_answers;
uint32_t g_prng_calls;

int32_t monitor(const uint32_t regs[6], uint32_t ret[3]) {
  if (regs[0] == 0x82000601u) {
    ret[0] = 1;
    return 0;
  }
  if ((regs[0] & ~0xC0000000u) != 0x02000A01u || regs[1] != 0x22 || regs[3] != 4) return -1;
  g_prng_calls++;
  answer a = g_answers.empty() ? answer{-1, 0} : g_answers.front();
  if (!g_answers.empty()) g_answers.pop_front();
  if (a.r0 == 0) {
    void *p = board_phys_to_host(regs[2], 4);
    if (!p) return -1;
    memcpy(p, &a.word, 4);
  }
  return a.r0;
}

TEST(SecureRandom, AFailedCallGivesZero) {
  g_answers = {{-1, 0x12345678u}, {-2, 0x12345678u}, {0, 0x12345678u}};
  g_prng_calls = 0;
  board_secure_set_monitor_for_test(monitor);
  with_monitor_calls([] {
    EXPECT_EQ(secure_random_u32(), 0u);
    EXPECT_EQ(secure_random_u32(), 0u) << "any failed answer";
    EXPECT_EQ(secure_random_u32(), 0x12345678u);
  });
  board_secure_set_monitor_for_test(nullptr);
  EXPECT_GE(g_prng_calls, 3u);
}

int cm_start(netmgr_link_info *, netmgr_store *, int32_t, int) { return -1; }
netmgr_link_info *cm_create(netmgr_store *, int) { return nullptr; }
int cm_stop(netmgr_link_info *, netmgr_store *, int) { return 0; }
int cm_release(netmgr_link_info *) { return 0; }
void cm_free(netmgr_link_info *) {}
const netmgr_call_mgr_ops kCallMgr = {cm_create, cm_start, cm_stop, cm_release, cm_free};

TEST(SecureRandom, AHandleDrawnWhileTheGeneratorGivesZeroIsDrawnAgain) {
  g_answers = {{0, 0}, {-1, 0}, {0, 0x5EC0DEu}};
  board_secure_set_monitor_for_test(monitor);
  with_monitor_calls([] {
    ASSERT_EQ(netmgr_ctx_init(&kCallMgr), 0);
    ASSERT_EQ(g_netmgr_ctx.random_u32, &secure_random_u32) << "the ids come from the secure world";
    auto *client = static_cast<dss_client_record *>(sys_malloc(sizeof(dss_client_record)));
    memset(client, 0, sizeof *client);
    netmgr_hndl h = 0;
    netmgr_srvc_hndls pair{client, &h};
    ASSERT_EQ(netmgr_service_get_data_srvc_hndl(&pair), 0);
    EXPECT_EQ(h, 0x5EC0DEu) << "a zero and a failed draw are drawn again";
    EXPECT_EQ(netmgr_service_rel_data_srvc_hndl(h), 0) << "the release frees the client record too";
  });
  board_secure_set_monitor_for_test(nullptr);
}

}  // namespace
