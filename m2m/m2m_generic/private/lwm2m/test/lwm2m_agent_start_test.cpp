// The service task's start over the client core: a factory reset asked
// before the restart, or the first start after an update, clears the
// agents' stored objects before any agent task loads them; without either
// the stored objects stay.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lwm2m_agent_client.h"
#include "lwm2m_agent_env.h"
#include "lwm2m_obj_if.h"
#include "ostra_lwm2m_core_port.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_main.h"
#include "ostra_lwm2m_utils_files.h"

namespace {

std::vector<std::string> g_started;
int32_t record_create(const char *name, const char *, uint32_t *task) {
  g_started.push_back(name);
  *task = 200 + static_cast<uint32_t>(g_started.size());
  return 0;
}

const char *g_carrier;
int32_t nv_init(uint32_t *h, lwm2m_nv_cb) { return *h = 5, 1; }
int32_t nv_size(uint32_t, uint32_t) { return static_cast<int32_t>(strlen(g_carrier)); }
int32_t nv_read(uint32_t h, uint32_t, void *, uint32_t) {
  nv_ind_cb(h, LWM2M_NV_EV_READ, 1, g_carrier, static_cast<uint32_t>(strlen(g_carrier)));
  return 1;
}
int32_t nv_deinit(uint32_t) { return 1; }
const lwm2m_nv_ops kNv = {nv_init, nv_size, nv_read, nv_deinit};

uint8_t g_root;  // the agents' files root the service task set

bool present(const char *path) { return ostra_lwm2m_utils_files_exists(path) == 0; }

// The service task of one boot, with the files on flash before it.
void boot_service(const char *carrier, const std::vector<std::string> &files) {
  g_started.clear();
  g_carrier = carrier;
  for (const auto &f : files) ASSERT_EQ(lat::put("/" + f, "x"), 0) << f;
  lwm2m_agent_client_install();
  lwm2m_agent_nv_ops_set(&kNv);
  lwm2m_agent_task_create_set(record_create);
  lat::on_task("lwm2m", [] { lwm2m_agent_main(); });
  g_root = agent_file_root_flag();
  lwm2m_agent_main_reset_state();
  ostra_lwm2m_core_ops_set(nullptr);
}

const std::vector<std::string> kStored = {
    "lwm2m/KRV/lwm2m_KRV.ini", "lwm2m/KRV/CUR/3_0",      "lwm2m/KRV/BST/1_0", "lwm2m/KRV/custom/x",
    "lwm2m/KRV/0_0_STS",       "lwm2m/TMO/lwm2m_TMO.ini", "lwm2m/TMO/CUR/3_0", "lwm2m/KRV/DEF/3_0"};

std::vector<std::string> with(std::vector<std::string> v, const char *more) {
  v.push_back(more);
  return v;
}

TEST(Lwm2mAgentStart, AFactoryResetMarkerSetBeforeTheBootResetsTheObjects) {
  lat::boot([] {
    boot_service("TMO", with(kStored, "lwm2m/KRV/factoryReset"));
    EXPECT_EQ(g_root, 1) << "the agents' files are under lwm2m";
    for (const char *gone : {"lwm2m/KRV/CUR", "lwm2m/KRV/BST", "lwm2m/KRV/custom", "lwm2m/KRV/0_0_STS",
                             "lwm2m/KRV/factoryReset"})
      EXPECT_FALSE(present(gone)) << gone;
    EXPECT_TRUE(present("lwm2m/TMO/CUR/3_0")) << "the carrier agent asked for no reset";
    EXPECT_TRUE(present("lwm2m/KRV/DEF/3_0")) << "the defaults stay";
    EXPECT_TRUE(present("lwm2m/KRV/lwm2m_KRV.ini"));
    EXPECT_EQ(g_started, (std::vector<std::string>{"KRV", "TMO"})) << "the agents start after the reset";
    EXPECT_TRUE(lat::traced("Factory Reset condition raised for 'KRV' client"));
  });
}

TEST(Lwm2mAgentStart, TheFirstStartAfterAnUpdateResetsBothAgentsOnce) {
  lat::boot([] {
    boot_service("TMO", with(kStored, "lwm2m/fwUpdated"));
    for (const char *gone : {"lwm2m/KRV/CUR", "lwm2m/KRV/custom", "lwm2m/TMO/CUR", "lwm2m/fwUpdated"})
      EXPECT_FALSE(present(gone)) << gone;
  });
}

// Without a carrier the module maker's own agent's folder is the one checked.
TEST(Lwm2mAgentStart, WithoutAMarkerOrACarrierTheStoredObjectsStay) {
  lat::boot([] {
    boot_service("TMO", kStored);
    for (const auto &f : kStored) EXPECT_TRUE(present(f.c_str())) << f;
  });
  lat::boot([] {
    boot_service("", with(kStored, "lwm2m/fwUpdated"));
    EXPECT_FALSE(present("lwm2m/KRV/CUR")) << "the own agent's folder";
    EXPECT_FALSE(present("lwm2m/fwUpdated")) << "both resets succeeded";
    EXPECT_EQ(g_started, std::vector<std::string>{"KRV"});
  });
}

}  // namespace
