// A run of the firmware with the secure world's peer up, tessera loaded
// from the file system and the test application's service open, for the
// tests that drive trusted applications through the secure channel; and
// the firmware file system's contents carried across a restart.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board_secure.h"
#include "dirs.h"
#include "efs.h"
#include "fake_clock.h"
#include "fs_listener.h"
#include "fs_test_run.h"
#include "korucom.h"
#include "scm.h"
#include "sysdrv_test_env.h"
#include "vekt_mem.h"
#include "vemo_invoke.h"

namespace sct {

constexpr uint32_t kOpGpObject = 19;

inline std::string host_file(const char *path) { return harness::file_bytes(path); }

// The peer keeps its state under the working folder: a folder of the
// test's own, removed afterwards.
struct state_dir : harness::working_dir {
  state_dir() : harness::working_dir("secure_channel") { EXPECT_FALSE(path.empty()); }
};

inline void put(uint8_t *p, uint32_t off, uint32_t v) { memcpy(p + off, &v, 4); }
inline uint32_t get(const uint8_t *p, uint32_t off) {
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
inline void secure_end() {
  fs_stop();
  drv_obj_reset_for_test();
  korucom_reset_for_test();
  scm_reset_for_test();
  fclk::uninstall();
}

inline void secure_start(loaded_ta *ta) {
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

// A test's run with the secure world up and the application's service
// open: a fatal failure in the start or the body ends the run there, as it
// would in the body's own run.
inline void with_loaded_ta(const std::function<void(loaded_ta &)> &body) {
  state_dir dir;
  board_secure_use_peer(HX_SECUREWORLD_PATH);
  fst::run([&body] {
    {
      loaded_ta ta;
      secure_start(&ta);
      if (testing::Test::HasFatalFailure()) return;
      body(ta);
      if (testing::Test::HasFatalFailure()) return;
    }
    secure_end();
  });
  board_secure_use_peer(nullptr);
}

inline std::vector<std::string> files_under(const std::string &dir) {
  std::vector<std::string> names;
  EFSDIR *d = efs_opendir(dir.c_str());
  if (!d) return names;
  while (struct efs_dirent *e = efs_readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  efs_closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// One persistent-object call of the test application: its result; the
// count and data it answered.
inline uint32_t gp_object(loaded_ta &ta, uint32_t action, const std::string &id, const std::string &data = "",
                   uint32_t arg = 0, std::string *read = nullptr) {
  std::vector<uint8_t> in(76 + data.size(), 0), out(8 + 8000, 0);
  put(in.data(), 0, action);
  put(in.data(), 4, (uint32_t)id.size());
  memcpy(in.data() + 8, id.data(), id.size());
  put(in.data(), 72, arg);
  memcpy(in.data() + 76, data.data(), data.size());
  ObjectArg a[2];
  a[0].b = {in.data(), (uint32_t)in.size()};
  a[1].b = {out.data(), (uint32_t)out.size()};
  if (Object_invoke(ta.service, kOpGpObject, a, ObjectCounts_pack(1, 1, 0, 0)) != 0) return 0xDEAD;
  if (read) read->assign(reinterpret_cast<char *>(out.data()) + 8, a[1].b.size - 8);
  return get(out.data(), 0);
}

// Every file under a folder of the firmware's file system, by path, as
// it lies on flash.
inline void collect_files(const std::string &dir, std::map<std::string, std::string> *flash) {
  EFSDIR *d = efs_opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct efs_dirent *e = efs_readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  efs_closedir(d);
  for (const std::string &n : names) {
    const std::string path = dir + "/" + n;
    if (fst::type_of(path.c_str()) == EFS_S_IFDIR)
      collect_files(path, flash);
    else
      (*flash)[path] = fst::read_file(path.c_str());
  }
}

// What a restart finds: the files back in place, folders made on the way.
inline void restore_files(const std::map<std::string, std::string> &flash) {
  for (const auto &[path, data] : flash) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
      efs_mkdir(path.substr(0, at).c_str(), 0755);
    ASSERT_EQ(fst::write_file(path.c_str(), data), 0) << path;
  }
}

}  // namespace sct
