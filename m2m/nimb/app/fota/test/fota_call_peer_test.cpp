// The FOTA API's FTP download through a data call against the modem peer:
// with no context active on its cid the download brings the cid's call up
// itself through the PDP API, fetches the file from pyftpdlib on the host's
// loopback (10.0.2.2 from the call, through the peer's gateway) into the
// package area of the board's NAND, and takes the call down at its end.
// With the modem refusing every call, the SMS-triggered update's downloads
// all fail: its carrier decides the first cid and the further cids tried.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "board_nand.h"
#include "call_path_env.h"
#include "flash.h"
#include "host_ftp_dir.h"
#include "nimb_fota.h"
#include "nimb_os.h"
#include "nimb_pdp.h"

namespace {

using bytes = std::vector<uint8_t>;
alignas(8) uint8_t g_pool[4u << 20];

struct outcome {
  std::atomic<bool> done{false};
  std::atomic<uint32_t> event{99}, result{99};
};
void on_done(nimb_fota_handle, uint32_t event, uint32_t, void *response, void *user) {
  auto *o = static_cast<outcome *>(user);
  o->event = event;
  o->result = static_cast<nimb_fota_download_response *>(response)->result;
  o->done = true;
}

uint8_t cid_state(uint8_t cid) {
  uint8_t s = 99;
  nimb_pdp_get_status(nullptr, cid, &s);
  return s;
}

// The packets the peer's gateway carried up ("OK up N down N ...").
unsigned long gateway_up() {
  const std::string a = cpe::ask("gateway");
  const size_t at = a.find(" up ");
  return at == std::string::npos ? 0 : std::stoul(a.substr(at + 4));
}

TEST(FotaCallPeer, AnFtpDownloadOnAnInactiveCidBringsTheCallUpStoresTheFileAndTakesTheCallDown) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("hx300-fotacall-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/ftp");
  std::filesystem::create_directories(dir + "/nand");
  bytes file(40000);
  std::mt19937 r(3);
  for (auto &b : file) b = static_cast<uint8_t>(r());
  std::ofstream(dir + "/ftp/pkg.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
  host_ftp_dir server(dir + "/ftp", "fw", "fw-pass");
  if (server.port == 0) GTEST_SKIP() << "no pyftpdlib (python3-pyftpdlib)";

  board_nand_use_dir((dir + "/nand").c_str());
  board_nand_set_partitions(nullptr, 0);
  cpe::with_call_path({"hx300-fotacall-peer-", "", nullptr, 0x1000}, [&] {
    flash_driver_reset_state();
    ASSERT_EQ(nimb_os_mem_pool_init(g_pool, sizeof g_pool), 0);
    nimb_fota_reset_state();
    // The download's own waits, on time.
    fota_update_env env{};
    fota_update_env_set(&env);
    ASSERT_EQ(cid_state(1), 0) << "no call yet";

    outcome o;
    nimb_fota_handle h = nullptr;
    auto req = std::make_unique<fota_ftp_request>();
    memset(req.get(), 0, sizeof *req);
    snprintf(req->url, sizeof req->url, "ftp://10.0.2.2:%u/pkg.bin", static_cast<unsigned>(server.port));
    strcpy(req->user, "fw");
    strcpy(req->password, "fw-pass");
    req->passive = 1;
    req->cid = 1;
    req->context_active = 0;
    uint32_t started = 0;
    cpe::run_on_thread([&] {
      if (nimb_fota_init(&h, on_done, &o) == 1) started = nimb_fota_get_delta(h, FOTA_DOWNLOAD_FTP, req.get());
    });
    ASSERT_EQ(started, 1u);
    // The download's end lands in o, of this frame: waited for behind a
    // failed check too.
    ASSERT_TRUE(cpe::eventually("the download's end", [&] { return o.done.load(); }, 180, hx::after_failure::wait))
        << cpe::ask("netsvc");
    EXPECT_EQ(o.event.load(), FOTA_EVENT_FTP);
    EXPECT_EQ(o.result.load(), 0u) << cpe::ask("gateway");
    EXPECT_GT(gateway_up(), 0u) << "the download went through the call";
    bytes stored(file.size());
    ASSERT_EQ(nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, 0, stored.data(), (uint32_t)stored.size()), 1u);
    EXPECT_TRUE(stored == file);
    // The call the download made is its own to take down.
    EXPECT_TRUE(cpe::eventually([] { return cid_state(1) == 0; }, 30));
    cpe::run_on_thread([&] { nimb_fota_deinit(h); });
    fota_update_env_set(nullptr);
  });
  board_nand_use_dir(nullptr);
  board_nand_set_partitions(nullptr, -2);
  std::filesystem::remove_all(dir);
}

const char *g_carrier_text = "";
int32_t carrier_reader(uint32_t item, char *out, uint32_t size) {
  if (item != SMS_FOTA_CARRIER_NV_ITEM) return 0;
  snprintf(out, size, "%s", g_carrier_text);
  return 1;
}

// Every way out frees the run for the next SMS.
TEST(FotaCallPeer, AnSmsUpdateTriesTheCidsItsCarrierAllowsAndThenGivesUp) {
  struct row {
    const char *carrier;
    uint8_t last_cid;
  } rows[] = {{"VZW", 3}, {"ATT", 1}, {"TMO", 6}, {"", 6}};
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("hx300-fotasms-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  board_nand_use_dir(dir.c_str());
  board_nand_set_partitions(nullptr, 0);
  cpe::with_call_path({"hx300-fotasms-peer-", "wds.start.error 14\n", nullptr, 0x1000}, [&] {
    flash_driver_reset_state();
    ASSERT_EQ(nimb_os_mem_pool_init(g_pool, sizeof g_pool), 0);
    nimb_fota_reset_state();
    fota_update_env env{};
    env.sleep_ms = [](uint32_t) {};
    fota_update_env_set(&env);
    for (const row &r : rows) {
      g_carrier_text = r.carrier;
      sms_fota_nv_reader_set(carrier_reader);
      sms_fota_info info{};
      snprintf(info.host, sizeof info.host, "ftp://10.0.2.2:2121");
      strcpy(info.user, "fw");
      strcpy(info.password, "update-me");
      strcpy(info.path, "fw/hx300/p.pkg");
      uint32_t started = 0;
      cpe::run_on_thread([&] {
        sms_fota_busy_set(1);
        started = sms_fota_start(info);
      });
      ASSERT_EQ(started, 1u) << r.carrier;
      // The run uses env, of this frame, and the next row would start
      // beside it: waited for behind a failed check too.
      EXPECT_TRUE(cpe::eventually("the run to end", [] { return sms_fota_busy_get() == 0; }, 120,
                                  hx::after_failure::wait))
          << r.carrier;
      EXPECT_EQ(sms_fota_cid_get(), r.last_cid) << r.carrier;
      uint32_t st = 0;
      ASSERT_EQ(nimb_fota_state_get(&st), 1u);
      EXPECT_NE(st, 0u) << "no update may be started";
    }
    cpe::run_on_thread([] { sms_fota_reset_state(); });
    fota_update_env_set(nullptr);
  });
  board_nand_use_dir(nullptr);
  board_nand_set_partitions(nullptr, -2);
  std::filesystem::remove_all(dir);
}

}  // namespace
