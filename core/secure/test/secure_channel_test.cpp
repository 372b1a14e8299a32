// The normal world's secure channel against the secure world's OS itself
// (hx_secureworld on the board's socket pair): tessera loaded from the file
// system, a trusted application loaded through the object interface, and a
// file request of the application parked on listener 10, served from the
// file system and resumed with the listener's answer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "board_secure.h"
#include "efs.h"
#include "fake_clock.h"
#include "fs_listener.h"
#include "fs_test_run.h"
#include "korucom.h"
#include "scm.h"
#include "sysdrv_test_env.h"
#include "vekt_mem.h"
#include "vemo_invoke.h"
#include "vemo_log.h"
#include "zubo_test_app.h"

namespace {

constexpr uint32_t kOpFileRequest = 15;

std::string host_file(const char *path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The peer keeps its state under the working folder: a folder of the
// test's own, removed afterwards.
struct state_dir {
  std::string path, old;
  state_dir() {
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/secure_channel_XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    path = mkdtemp(b.data()) ? b.data() : "";
    char cwd[4096];
    old = getcwd(cwd, sizeof cwd) ? cwd : ".";
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~state_dir() {
    EXPECT_EQ(chdir(old.c_str()), 0);
    std::string cmd = "rm -rf '" + path + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
};

void put(uint8_t *p, uint32_t off, uint32_t v) { memcpy(p + off, &v, 4); }
uint32_t get(const uint8_t *p, uint32_t off) {
  uint32_t v;
  memcpy(&v, p + off, 4);
  return v;
}

// The application's service 1, opened through its application object.
struct loaded_ta {
  Object controller{nullptr, nullptr}, app{nullptr, nullptr}, service{nullptr, nullptr};
  ~loaded_ta() {
    Object_release(service);
    Object_release(app);
    Object_release(controller);
  }
};

// The end of a run: nothing of the driver outlives its kernel.
void secure_end() {
  fs_stop();
  drv_obj_reset_for_test();
  korucom_reset_for_test();
  scm_reset_for_test();
  fclk::uninstall();
}

void secure_start(loaded_ta *ta) {
  scm_reset_for_test();
  // Invokes vote for the crypto clocks, which asks NPA for the bus arbiter.
  sdt::start_npa();
  // The secure clock goes on around the driver's calls that need it.
  fclk::install();
  vekt_mem_init(nullptr);
  // The heap's range is the system heap's, as at boot: no region may be carved from it.
  ASSERT_EQ(vekt_mem_heap_region_init(), 0);
  const std::string tessera = host_file(HX_TESSERA_PATH), app = host_file(HX_TEST_TA_PATH);
  ASSERT_FALSE(tessera.empty());
  ASSERT_EQ(efs_mkdir("/firmware", 0755), 0);
  ASSERT_EQ(efs_mkdir("/firmware/image", 0755), 0);
  ASSERT_EQ(fst::write_file("/firmware/image/tessera.mbn", tessera), 0);
  ASSERT_EQ(fst::write_file("/firmware/image/sw_test_ta.mbn", app), 0);
  ASSERT_EQ(scm_init(), 0);
  ASSERT_EQ(korucom_driver_init(), 0);
  ASSERT_TRUE(korucom_tessera_loaded());
  ASSERT_EQ(fs_start(FS_LISTENER_ID), 0);
  get_app_object(&ta->app, "/firmware/image/sw_test_ta.mbn", &ta->controller);
  ASSERT_NE(ta->app.invoke, nullptr);
  ASSERT_EQ(IOpener_open(ta->app, 1, &ta->service), 0);
}

// One request for listener 10 through the application: the invoke's result
// and the listener's response.
int32_t file_request(loaded_ta &ta, const std::vector<uint8_t> &req, std::vector<uint8_t> *rsp) {
  std::vector<uint8_t> in(4 + req.size());
  put(in.data(), 0, FS_LISTENER_ID);
  memcpy(in.data() + 4, req.data(), req.size());
  rsp->assign(16, 0);
  ObjectArg a[2];
  a[0].b = {in.data(), (uint32_t)in.size()};
  a[1].b = {rsp->data(), (uint32_t)rsp->size()};
  int32_t rc = Object_invoke(ta.service, kOpFileRequest, a, ObjectCounts_pack(1, 1, 0, 0));
  rsp->resize(a[1].b.size);
  return rc;
}

std::vector<uint8_t> path_request(uint32_t cmd, const char *path, uint32_t word = 0) {
  std::vector<uint8_t> r(264, 0);
  put(r.data(), 0, cmd);
  strncpy(reinterpret_cast<char *>(r.data()) + 4, path, 255);
  put(r.data(), 260, word);
  return r;
}

TEST(SecureChannel, AParkedCallIsServedByListener10AndResumes) {
  state_dir dir;
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  fst::run([] {
    {
    loaded_ta ta;
    secure_start(&ta);
    if (HasFatalFailure()) return;
    std::vector<uint8_t> rsp;
    // mkdir: the application's call parks, the listener creates the tree
    // in this file system, and the call resumes with the listener's answer.
    ASSERT_EQ(file_request(ta, path_request(0x210, "/sec/a/b"), &rsp), 0);
    ASSERT_GE(rsp.size(), 8u);
    EXPECT_EQ(get(rsp.data(), 0), 0x210u);
    EXPECT_EQ((int32_t)get(rsp.data(), 4), 0);
    EXPECT_TRUE(fst::exists("/sec/a/b"));
    // A second request through the same listener, after the first resumed.
    ASSERT_EQ(file_request(ta, path_request(0x211, "/sec/a"), &rsp), 0);
    EXPECT_EQ((int32_t)get(rsp.data(), 4), 0);
    // The file system's access rule holds for the secure world's requests.
    ASSERT_EQ(file_request(ta, path_request(0x202, "/firmware/image/tessera.mbn", 0), &rsp), 0);
    EXPECT_EQ((int32_t)get(rsp.data(), 4), -1);
    ASSERT_EQ(file_request(ta, path_request(0x210, "/sec/../.efs_private/x"), &rsp), 0);
    EXPECT_EQ((int32_t)get(rsp.data(), 4), -1);
    EXPECT_FALSE(fst::exists("/.efs_private/x"));
    // The secure world's log reached the ring the driver registered, and
    // the log driver's reader takes it out line by line.
    uint32_t size = 0;
    vemo_log_reader r{0, 0, static_cast<const uint8_t *>(korucom_log_buffer(&size)), 0};
    ASSERT_EQ(size, VEMO_LOG_BUF_SIZE);
    std::vector<std::string> lines;
    vemo_log_pass(&r, [](void *c, const char *l) { static_cast<std::vector<std::string> *>(c)->push_back(l); },
                  &lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "secureworld: tessera loaded from the normal world"), lines.end());
    }
    secure_end();
  });
  board_secure_use_peer(nullptr);
}

TEST(SecureChannel, ARequestNamingAnotherApplicationsMemoryIsRefused) {
  state_dir dir;
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  fst::run([] {
    {
    loaded_ta ta;
    secure_start(&ta);
    if (HasFatalFailure()) return;
    alignas(8) static uint8_t mem_a[4096], mem_b[4096];
    zbt::data_module a(mem_a, sizeof mem_a), b(mem_b, sizeof mem_b);
    a.areas.asid = 1;
    b.areas.asid = 2;
    // Application 1 opens the client environment into its own memory.
    zbt::enter(&a);
    int32_t rc = vemo_invoke_handler_user(VEMO_CMD_OPEN, zbt::addr(mem_a), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    zbt::leave();
    ASSERT_EQ(rc, 0);
    int32_t handle;
    memcpy(&handle, mem_a, 4);
    // Its request may name only its own memory: a null start, another
    // application's memory, firmware memory, a range that runs past its
    // memory are all refused before any secure call.
    auto *req = reinterpret_cast<vemo_invoke_req *>(mem_a + 64);
    auto *args = reinterpret_cast<uint32_t *>(mem_a + 128);
    static uint8_t firmware_buf[16];
    struct row {
      uint32_t buf, len;
      int32_t expect;
    } rows[] = {
        {0, 4, VEMO_ERR_BAD},
        {zbt::addr(mem_b), 4, VEMO_ERR_BAD},
        {zbt::addr(firmware_buf), 4, VEMO_ERR_BAD},
        {zbt::addr(mem_a + 4090), 8, VEMO_ERR_BAD},
        {zbt::addr(mem_a + 512), 4, 0},
    };
    for (const row &r : rows) {
      uint32_t id = 3;
      memcpy(mem_a + 512, &id, 4);
      *req = {0, ObjectCounts_pack(1, 0, 0, 1), 0, 8, zbt::addr(args)};
      args[0] = r.buf;
      args[1] = r.len;
      args[2] = 0;
      args[3] = 0;
      zbt::enter(&a);
      rc = vemo_invoke_handler_user(VEMO_CMD_INVOKE, (uint32_t)handle, zbt::addr(req), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
      zbt::leave();
      EXPECT_EQ(rc, r.expect) << std::hex << r.buf;
      if (rc == 0) {
        EXPECT_EQ(req->result, 0);
        zbt::enter(&a);
        EXPECT_EQ(vemo_invoke_handler_user(VEMO_CMD_RELEASE, args[2], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
        zbt::leave();
      }
    }
    // Another application's handle is not its to use, nor firmware code's.
    memcpy(mem_b + 64, req, sizeof *req);
    zbt::enter(&b);
    rc = vemo_invoke_handler_user(VEMO_CMD_INVOKE, (uint32_t)handle, zbt::addr(mem_b + 64), 0, 0, 0, 0, 0, 0, 0, 0,
                                  0, 0);
    EXPECT_EQ(vemo_invoke_handler_user(VEMO_CMD_RELEASE, (uint32_t)handle, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
              VEMO_ERR_BAD);
    zbt::leave();
    EXPECT_EQ(rc, VEMO_ERR_BAD);
    EXPECT_EQ(vemo_invoke_handler(VEMO_CMD_RELEASE, handle, nullptr), VEMO_ERR_BAD);
    zbt::enter(&a);
    EXPECT_EQ(vemo_invoke_handler_user(VEMO_CMD_RELEASE, (uint32_t)handle, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    zbt::leave();
    }
    secure_end();
  });
  board_secure_use_peer(nullptr);
}

}  // namespace
