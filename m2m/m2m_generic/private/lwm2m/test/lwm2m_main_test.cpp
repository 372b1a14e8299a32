// The service task's start decisions (skip markers, the ATT flag, the
// carrier name from NV, the power-saving marker), the primitive budget of
// an agent loop cycle, and the lock and wait helpers.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>

#include <string>
#include <vector>

#include "lwm2m_agent_env.h"
#include "nimb_lwm2m.h"
#include "nimb_os.h"
#include "nimb_os_task.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_main.h"
#include "ostra_lwm2m_primitive.h"
#include "ostra_lwm2m_state_machine.h"
#include "ostra_lwm2m_utils_files.h"
#include "ostra_lwm2m_utils_os.h"
#include "tx_api.h"

namespace {

std::vector<std::string> g_created;
int32_t record_create(const char *name, const char *, uint32_t *task) {
  g_created.push_back(name);
  *task = 100 + static_cast<uint32_t>(g_created.size());
  return 0;
}

const char *g_nv_value;
int32_t nv_init(uint32_t *h, lwm2m_nv_cb) { return *h = 5, 1; }
int32_t nv_size(uint32_t, uint32_t item) { return item == LWM2M_CARRIER_NV_ITEM ? static_cast<int32_t>(strlen(g_nv_value)) : 0; }
int32_t nv_read(uint32_t h, uint32_t, void *, uint32_t) {
  // The answer comes on the callback, here before the service task waits.
  nv_ind_cb(h, LWM2M_NV_EV_READ, 1, g_nv_value, static_cast<uint32_t>(strlen(g_nv_value)));
  return 1;
}
int32_t nv_deinit(uint32_t) { return 1; }
const lwm2m_nv_ops kNv = {nv_init, nv_size, nv_read, nv_deinit};

void service(const char *nv, const std::vector<std::string> &files) {
  g_created.clear();
  g_nv_value = nv;
  for (const auto &f : files) ASSERT_EQ(lat::put("/" + f, "[x]\n"), 0) << f;
  lwm2m_agent_nv_ops_set(&kNv);
  lwm2m_agent_task_create_set(record_create);
  lat::on_task("lwm2m", [] { lwm2m_agent_main(); });
  lwm2m_agent_main_reset_state();
}

TEST(Lwm2mAgentMain, TheSkipFileStopsEveryAgent) {
  lat::boot([] {
    service("VZW", {"lwm2m_skip", "lwm2m/KRV/lwm2m_KRV.ini", "lwm2m/VZW/lwm2m_VZW.ini"});
    EXPECT_TRUE(g_created.empty());
    EXPECT_TRUE(lat::traced("Any lwm2m agent is being skipped by AT command!"));
  });
}

TEST(Lwm2mAgentMain, FourNvCharactersGiveTheCarrierAndBothAgentsStart) {
  lat::boot([] {
    service("VZWX", {"lwm2m/KRV/lwm2m_KRV.ini", "lwm2m/VZW/lwm2m_VZW.ini"});
    EXPECT_TRUE(lat::traced("NV READ: value=VZW"));
    EXPECT_EQ(g_created, (std::vector<std::string>{"KRV", "VZW"}));
  });
}

TEST(Lwm2mAgentMain, AttWithoutItsFlagStartsTheOwnAgentOnly) {
  lat::boot([] {
    service("ATT", {"lwm2m/KRV/lwm2m_KRV.ini", "lwm2m/ATT/lwm2m_ATT.ini"});
    EXPECT_EQ(g_created, std::vector<std::string>{"KRV"});
    EXPECT_TRUE(lat::traced("special ATT agent skip!"));
  });
  lat::boot([] {
    service("ATT", {"lwm2m/KRV/lwm2m_KRV.ini", "lwm2m/ATT/lwm2m_ATT.ini", "att_ag_flag"});
    EXPECT_EQ(g_created, (std::vector<std::string>{"KRV", "ATT"}));
  });
}

TEST(Lwm2mAgentMain, AnAgentSkipMarkerOrAMissingFileStopsThatAgent) {
  lat::boot([] {
    service("VZW", {"lwm2m/KRV/lwm2m_KRV.ini", "lwm2m/KRV/lwm2m_skip", "lwm2m/VZW/lwm2m_VZW.ini"});
    EXPECT_EQ(g_created, std::vector<std::string>{"VZW"});
  });
  lat::boot([] {
    service("", {});
    EXPECT_TRUE(g_created.empty());
    EXPECT_TRUE(lat::traced("INI file DOESN'T exist. Bye bye LWM2M..."));
  });
}

TEST(Lwm2mAgentMain, WithoutPowerSavingTheEnabledMarkerIsRemoved) {
  lat::boot([] {
    service("", {"lwm2m_enabled"});
    EXPECT_NE(ostra_lwm2m_utils_files_exists("lwm2m_enabled"), 0);
  });
}

TEST(Lwm2mAgentMain, ALoopCycleTakesAtMostThreePrimitivesAndAnEmptyQueueGivesATick) {
  lat::boot([] {
    lat::on_task("KRV", [] {
      ASSERT_EQ(setTaskIdentifier(0, 0), 0);
      ASSERT_EQ(lwm2m_primitive_create(0), 0);
      ASSERT_EQ(lwm2m_sm_init(0, nullptr, 0), 0);
      for (int i = 0; i < 5; i++) ASSERT_EQ(ostra_lwm2m_primitive_send(0, OSTRA_RESET_TOUT_IND, nullptr), 0);
      EXPECT_EQ(lwm2m_manage_primitives(3), 0);
      uint8_t id = 0;
      void *p = nullptr;
      int left = 0;
      while (lwm2m_primitive_get(0, &id, &p) == 0) left++;
      EXPECT_EQ(left, 2);
      lwm2m_sm_record()->ring_sent = 1;
      EXPECT_EQ(lwm2m_manage_primitives(3), 0);
      EXPECT_EQ(lwm2m_sm_record()->ring_sent, 0) << "the tick of an empty queue";
      EXPECT_EQ(lwm2m_sm_free(), 0);
    });
    lat::on_task("VZW", [] {
      ASSERT_EQ(setTaskIdentifier(0, LWM2M_AGENT_NONE), 0);
      EXPECT_EQ(lwm2m_manage_primitives(3), -1) << "no agent";
    });
  });
}

TEST(Lwm2mAgentMain, LocksAndWaits) {
  lat::boot([] {
    EXPECT_EQ(lwm2m_lock("f", 1, nullptr), -1);
    EXPECT_TRUE(lat::traced("Error acquiring mutex. INVALID ARG"));
    ASSERT_EQ(lwm2m_agent_mutexes_init(), 0);
    ASSERT_NE(lwm2m_mtx_dtls(), nullptr);
    EXPECT_EQ(lwm2m_lock("f", 2, lwm2m_mtx_dtls()), 0);
    // Released: another task takes it.
    EXPECT_EQ(lwm2m_unlock("f", 3, lwm2m_mtx_dtls()), 0);
    lat::on_task("other", [] {
      EXPECT_EQ(lwm2m_lock("g", 1, lwm2m_mtx_dtls()), 0);
      EXPECT_EQ(lwm2m_unlock("g", 2, lwm2m_mtx_dtls()), 0);
    });
    nimb_os_ev_t ev = nullptr;
    ASSERT_EQ(ostra_lwm2m_utils_os_ev_init(&ev), 0);
    uint32_t bits = 0;
    EXPECT_EQ(ostra_lwm2m_utils_wait_resource_ready(nullptr, 1, &bits), -2);
    ASSERT_EQ(lwm2m_signal_bits(ev, 0x30001), 0);
    ASSERT_EQ(lwm2m_clear_bits(ev, 0x20001), 0);
    EXPECT_EQ(ostra_lwm2m_utils_wait_resource_ready(ev, 0x30000, &bits), 0);
    EXPECT_EQ(bits & 0x30000u, 0x20000u) << "only the given bits stayed";
    ostra_lwm2m_utils_os_ev_deinit(ev);
    lwm2m_agent_time_record t;
    EXPECT_EQ(m2m_get_timeofday(nullptr), -2);
    lat::set_clock(1700000123u);
    ASSERT_EQ(m2m_get_timeofday(&t), 0);
    EXPECT_EQ(t.seconds, 1700000123u);
    EXPECT_EQ(lwm2m_time(nullptr), 1700000123u);
    lwm2m_agent_main_reset_state();
  });
}

}  // namespace

namespace {

void wait_until(const std::function<bool()> &done) {
  while (!done()) tx_thread_sleep(1);
}

TEST(Lwm2mAgentMain, ACarrierAgentStartsAndStopsAndASecondOfItsIdIsRefused) {
  lat::boot([] {
    ASSERT_EQ(lat::put("/lwm2m/VZW/lwm2m_VZW.ini", "[GENERAL]\nAGENT_ID=1\nOPERATOR=VZW\n"), 0);
    static char path[] = "lwm2m/VZW/lwm2m_VZW.ini";
    uint32_t task = 0;
    ASSERT_EQ(lwm2m_create_agent_task(path, "VZW", &task), 0);
    wait_until([] { return isAgentRunning(1) == 0 && lwm2m_primitive_ready(1); });
    EXPECT_EQ(getTaskIdentifier(task), 1);
    // A second task of the same agent id is refused.
    lat::on_task("VZW2", [] {
      EXPECT_EQ(lwm2m_agent_run("lwm2m/VZW/lwm2m_VZW.ini"), 0);
      EXPECT_TRUE(lat::traced("Error activating agent 1. Already running. "));
    });
    ASSERT_EQ(setTaskRequiredAction(task, LWM2M_ACTION_STOP), 0);
    wait_until([task] { return getTaskCurrentAction(task) == LWM2M_ACTION_STOP; });
    EXPECT_TRUE(lat::traced("Terminating task"));
    // The agent task body returns; its record goes with the kernel task.
    nimb_os_task_delete(reinterpret_cast<nimb_task_record *>(static_cast<uintptr_t>(task)));
  });
}

}  // namespace
