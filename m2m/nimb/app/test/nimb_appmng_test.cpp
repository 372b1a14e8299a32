// The application manager over the test file system and the module
// loader: the ini's delays on the virtual clock, the acceptance of images
// only after authentication, the backup and its restore with a reboot, the
// kill of the automatic start, and the ini's format.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app_module.h"
#include "appsfw_image.h"
#include "efs.h"
#include "efs_vnode.h"
#include "fs_device.h"
#include "fs_osal.h"
#include "kernel_fixture.h"
#include "nimb_app_internal.h"
#include "nimb_appmng.h"
#include "nimb_os_env.h"
#include "nimb_rm.h"
#include "nimb_rm_api.h"
#include "rtos_timer_env.h"
#include "test_fs.h"
#include "tx_api.h"
#include "vekt_mem.h"
#include "zubo_registry.h"

namespace {

// The flash file system and partitions, as the image registers them.
class ImageStorage : public ::testing::Environment {
 public:
  void SetUp() override { app_module_storage_set(&app_module_image_storage); }
};
const auto *const kImageStorage = ::testing::AddGlobalTestEnvironment(new ImageStorage);

std::vector<unsigned char> app_file(const std::string &name) {
  std::ifstream f(std::string(HX_APPS_DIR) + "/" + name, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

void efs_put(const std::string &path, const std::vector<unsigned char> &bytes) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    efs_mkdir(path.substr(0, at).c_str(), 0755);
  int fd = efs_open(path.c_str(), EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(efs_write(fd, bytes.data(), bytes.size()), static_cast<int32_t>(bytes.size()));
  }
  ASSERT_EQ(efs_close(fd), 0);
}
void efs_put_text(const std::string &path, const std::string &s) {
  efs_put(path, std::vector<unsigned char>(s.begin(), s.end()));
}

std::vector<unsigned char> efs_get(const std::string &path) {
  std::vector<unsigned char> out;
  int fd = efs_open(path.c_str(), EFS_O_RDONLY);
  if (fd < 0) return out;
  unsigned char buf[512];
  int32_t n;
  while ((n = efs_read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  efs_close(fd);
  return out;
}
std::string efs_text(const std::string &path) {
  auto b = efs_get(path);
  return std::string(b.begin(), b.end());
}
bool efs_exists(const std::string &path) {
  efs_stat_type st;
  return efs_stat(path.c_str(), &st) == 0;
}

// The trace lines with the tick they came at; "STARTED" lines of the task
// are counted on a semaphore that the tests wait on.
struct logged_line {
  uint64_t tick;
  std::string text;
};
TX_MUTEX g_log_mutex;
// Kernel threads write the log: a kernel mutex, which the scheduler knows.
struct log_lock {
  log_lock() { tx_mutex_get(&g_log_mutex, TX_WAIT_FOREVER); }
  ~log_lock() { tx_mutex_put(&g_log_mutex); }
};
std::vector<logged_line> g_log;
TX_SEMAPHORE g_started;
TX_SEMAPHORE g_task_done;
uint32_t g_reboots;

// The semaphores are given once the line's own strings are gone: the
// waiter runs at once, and may end the run before the task resumes.
void sink(uint32_t, const char *text) {
  bool started = false, done = false;
  {
    std::string t(text);
    started = t.rfind("appMngThread app_mng_start app: ", 0) == 0 && t.find(" STARTED") != std::string::npos;
    done = t.rfind("appMngThread APP_LOAD pAppMngHandle == NIMB_APPMNG_RESULT_ERROR", 0) == 0 ||
           t.find(" STOPPED") != std::string::npos;
    log_lock l;
    g_log.push_back({rtt::now_ticks(), std::move(t)});
  }
  if (started) tx_semaphore_put(&g_started);
  if (done) tx_semaphore_put(&g_task_done);
}
bool logged(const std::string &text) {
  log_lock l;
  for (const auto &l2 : g_log)
    if (l2.text == text) return true;
  return false;
}
std::string log_text() {
  log_lock l;
  std::string all;
  for (const auto &l2 : g_log) all += std::to_string(l2.tick) + " " + l2.text + "\n";
  return all;
}

void reboot_hook() { g_reboots++; }

// Generous bounds: the machine is loaded; the clock is virtual.
constexpr ULONG kWait = 20000;  // ticks

void manager_boot(const std::function<void()> &body) {
  nimbt::boot([&] {
    vekt_mem_init(nullptr);
    zubo_registry_init();
    fs_osal_reset_state();
    fs_device_reset_state();
    tfs::boot();
    g_log.clear();
    g_reboots = 0;
    tx_mutex_create(&g_log_mutex, const_cast<CHAR *>("log"), TX_NO_INHERIT);
    tx_semaphore_create(&g_started, const_cast<CHAR *>("started"), 0);
    tx_semaphore_create(&g_task_done, const_cast<CHAR *>("done"), 0);
    nimb_app_log_sink_set(sink);
    nimb_sys_reboot_hook_set(reboot_hook);
    ASSERT_EQ(vekt_txm_module_manager_start(), 0);
    efs_mkdir("/mod", 0755);
    body();
    nimb_appMng_reset_state();
    nimb_app_log_sink_set(nullptr);
    nimb_sys_reboot_hook_set(nullptr);
  });
}

std::string exe(const std::string &name, uint32_t delay, uint32_t run = 1, const std::string &extra = "") {
  return "[exe]\nname=" + name + "\ndelay=" + std::to_string(delay) + "\nrun=" + std::to_string(run) + "\n" + extra;
}

std::vector<unsigned char> g_image;
const std::vector<unsigned char> &image() {
  if (g_image.empty()) g_image = app_file("timer_app.mbn");
  return g_image;
}

// A byte of the code segment, as packed: the image stays well formed and
// only its hash no longer matches.
std::vector<unsigned char> flipped(std::vector<unsigned char> img) {
  Elf32_Phdr code;
  memcpy(&code, img.data() + sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr), sizeof code);
  img[code.p_offset + 0x90] ^= 0x40;
  return img;
}

uint32_t started_apps() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < nimb_appMng_getAppCount(); i++)
    if (nimb_appMng_getHandleByIndex(i)->is_running) n++;
  return n;
}

TEST(NimbAppMng, DelaysThirtyZeroFiveLoadInTheOrderZeroFiveThirty) {
  ASSERT_GT(image().size(), 0u);
  manager_boot([] {
    for (const char *n : {"a.mbn", "b.mbn", "c.mbn"}) efs_put(std::string("/mod/") + n, image());
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=1\ndelay=0\n" + exe("a.mbn", 30) + exe("b.mbn", 0) + exe("c.mbn", 5));
    const uint64_t t0 = rtt::now_ticks();
    ASSERT_EQ(nimb_appMng_init(), 0u) << log_text();
    for (int i = 0; i < 3; i++) ASSERT_EQ(tx_semaphore_get(&g_started, kWait), TX_SUCCESS) << log_text();
    std::vector<std::pair<std::string, uint64_t>> order;
    {
      log_lock l;
      for (const auto &e : g_log)
        if (e.text.rfind("appMngThread app_mng_start app: ", 0) == 0) order.push_back({e.text.substr(32, 5), e.tick});
    }
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0].first, "b.mbn");
    EXPECT_EQ(order[1].first, "c.mbn");
    EXPECT_EQ(order[2].first, "a.mbn");
    // 10.185 ms ticks: 5 s and 30 s after the automatic start.
    EXPECT_LT(order[0].second - t0, 100u);
    EXPECT_GE(order[1].second - t0, 490u);
    EXPECT_LT(order[1].second - t0, 600u);
    EXPECT_GE(order[2].second - t0, 2940u);
    EXPECT_EQ(started_apps(), 3u);
    // The first load wrote each module's base address back into the ini.
    EXPECT_EQ(efs_text("/mod/appcfg.ini").find("address=0x0\r\n"), std::string::npos) << efs_text("/mod/appcfg.ini");
  });
}

// A byte flipped in an image that its own header still vouches for: the
// loader's authentication refuses it, the backup is put back and a reboot
// requested, and nothing of it runs.
TEST(NimbAppMng, FlippedByteIsRefusedRestoredFromTheBackupAndRebootRequested) {
  manager_boot([] {
    efs_put("/mod/a.mbn", image());
    efs_put_text("/m2m/backup_enable", "");
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=0\n" + exe("a.mbn", 0));
    ASSERT_EQ(nimb_appMng_init(), 0u);  // mode 0: no task, nothing started
    EXPECT_EQ(nimb_appMng_status(), NIMB_APPMNG_STATUS_DISABLED);
    nimb_app_handle *h = nimb_appMng_getHandleByName("a.mbn");
    // Without the task a request cannot be posted.
    EXPECT_EQ(select_start_app_on_delay(h), NIMB_APPMNG_RESULT_ERROR);
  });
  manager_boot([] {
    efs_put("/mod/a.mbn", image());
    efs_put_text("/m2m/backup_enable", "");
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=4\ndelay=60\n" + exe("a.mbn", 0, 0));
    ASSERT_EQ(nimb_appMng_init(), 0u);
    nimb_app_handle *h = nimb_appMng_getHandleByName("a.mbn");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(select_start_app_on_delay(h), 0u) << log_text();
    ASSERT_EQ(tx_semaphore_get(&g_started, kWait), TX_SUCCESS) << log_text();
    EXPECT_TRUE(logged("verifyAndStoreBackupApp -- BACKUP must be done")) << log_text();
    EXPECT_EQ(efs_get("/m2m/backup_app"), image());
    ASSERT_EQ(nimb_appMng_stop(h), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_task_done, kWait), TX_SUCCESS) << log_text();
    EXPECT_EQ(started_apps(), 0u);
    // The same sound file again: the copy is already the one stored.
    ASSERT_EQ(select_start_app_on_delay(h), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_started, kWait), TX_SUCCESS) << log_text();
    EXPECT_TRUE(logged("verifyAndStoreBackupApp -- Valid backup"));
    ASSERT_EQ(nimb_appMng_stop(h), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_task_done, kWait), TX_SUCCESS);

    efs_put("/mod/a.mbn", flipped(image()));
    // The file is checked before anything is posted, the stopped module
    // included.
    EXPECT_EQ(select_start_app_on_delay(h), NIMB_APPMNG_RESULT_INTEGRITY) << log_text();
    EXPECT_EQ(g_reboots, 1u);
    EXPECT_TRUE(logged("verifyAndRestoreBackupApp -- BACKUP restored"));
    EXPECT_TRUE(logged("verifyAndRestoreBackupApp -- Rebooting..."));
    EXPECT_EQ(efs_get("/mod/a.mbn"), image());
    EXPECT_EQ(started_apps(), 0u);
  });
}

// Images are accepted on the loader's authentication only: a raw image,
// which carries no hash segment, and a flipped one without a backup are
// both refused, nothing starts and nothing reboots.
TEST(NimbAppMng, ImagesWithoutAuthenticationNeverRun) {
  manager_boot([] {
    efs_put("/mod/raw.bin", app_file("timer_app.bin"));
    efs_put("/mod/bad.mbn", flipped(image()));
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=4\ndelay=60\n" + exe("raw.bin", 0, 0) + exe("bad.mbn", 0, 0));
    ASSERT_EQ(nimb_appMng_init(), 0u);
    EXPECT_EQ(select_start_app_on_delay(nimb_appMng_getHandleByName("raw.bin")), NIMB_APPMNG_RESULT_INTEGRITY);
    EXPECT_EQ(select_start_app_on_delay(nimb_appMng_getHandleByName("bad.mbn")), NIMB_APPMNG_RESULT_INTEGRITY);
    EXPECT_TRUE(logged("verifyAndRestoreBackupApp -- Backup not allowed")) << log_text();
    EXPECT_EQ(g_reboots, 0u);
    EXPECT_EQ(started_apps(), 0u);
    EXPECT_EQ(app_module_loaded_count(), 0u);
  });
}

// An application whose start fails once its memory is mapped (the table of
// running modules is full) gives its address space and its data mappings
// back: the next module gets the first address space again, and the
// application starts once there is room.
TEST(NimbAppMng, AnApplicationThatFailsToStartAfterItsMemoryIsMappedGivesItsSpaceBack) {
  manager_boot([] {
    efs_put("/mod/a.mbn", image());
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=4\ndelay=60\n" + exe("a.mbn", 0, 0));
    ASSERT_EQ(nimb_appMng_init(), 0u);
    nimb_app_handle *h = nimb_appMng_getHandleByName("a.mbn");
    ASSERT_NE(h, nullptr);
    // Modules that hold every running slot, each with its own start.
    static app_module_record running[APP_RUNNING_MAX];
    for (uint32_t i = 0; i < APP_RUNNING_MAX; i++) {
      running[i] = app_module_record{};
      running[i].module.txm_module_instance_descriptor.start_entry = reinterpret_cast<VOID (*)(ULONG)>(0x100 + i);
      ASSERT_EQ(app_module_running_set(&running[i], 1), 0);
    }
    h->phys_base = 0;
    ASSERT_EQ(select_start_app_on_delay(h), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_task_done, kWait), TX_SUCCESS) << log_text();
    EXPECT_TRUE(logged("Skerry: app a.mbn NOT STARTED! error: -7 ")) << log_text();
    EXPECT_EQ(h->is_running, 0u);
    EXPECT_EQ(h->module, nullptr);
    ASSERT_NE(h->phys_base, 0u) << "the data was mapped before the start failed";
    EXPECT_EQ(vekt_lookup_physaddr(h->phys_base), 0u) << "the data's mappings went";
    int id = vekt_asid_alloc();
    EXPECT_EQ(id, 1) << "the address space went";
    vekt_asid_free(id);
    for (app_module_record &r : running) ASSERT_EQ(app_module_running_set(&r, 0), 0);
    ASSERT_EQ(select_start_app_on_delay(h), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_started, kWait), TX_SUCCESS) << log_text();
    EXPECT_NE(vekt_lookup_physaddr(h->phys_base), 0u);
    ASSERT_EQ(nimb_appMng_stop(h), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_task_done, kWait), TX_SUCCESS);
  });
}

// A kill (an AT command line before the automatic start) cancels that
// start and nothing else: the task stays, and start and stop requests
// still work afterwards.
TEST(NimbAppMng, KillCancelsTheAutomaticStartAndKeepsTheTask) {
  manager_boot([] {
    efs_put("/mod/a.mbn", image());
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=4\ndelay=10\n" + exe("a.mbn", 0));
    ASSERT_EQ(nimb_appMng_init(), 0u);
    nimb_appMng_kill();
    EXPECT_EQ(tx_semaphore_get(&g_started, 1500), TX_NO_INSTANCE);  // past the 10 s
    EXPECT_EQ(started_apps(), 0u);
    EXPECT_TRUE(nimb_appMng_task_alive());
    nimb_app_handle *h = nimb_appMng_getHandleByName("a.mbn");
    ASSERT_EQ(select_start_app_on_delay(h), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_started, kWait), TX_SUCCESS) << log_text();
    nimb_appMng_kill();
    EXPECT_EQ(h->is_running, 1u);
    ASSERT_EQ(nimb_appMng_stop(h), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_task_done, kWait), TX_SUCCESS);
    EXPECT_EQ(h->is_running, 0u);
    uint32_t state = 0;
    EXPECT_EQ(nimb_appMng_getItem(h, 10, &state, 0), 0u);
    EXPECT_EQ(state, NIMB_APP_STATE_STOPPED);
    EXPECT_EQ(nimb_appMng_stop(h), NIMB_APPMNG_RESULT_NOT_RUNNING);
  });
}

// A stop before a delayed start's timer expires cancels the start; so does
// deleting the application, whose handle the timer must not reach.
TEST(NimbAppMng, AStopOrADeleteBeforeTheDelayCancelsTheStart) {
  manager_boot([] {
    efs_put("/mod/a.mbn", image());
    efs_put("/mod/b.mbn", image());
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=4\ndelay=60\n" + exe("a.mbn", 5, 0) + exe("b.mbn", 5, 0));
    ASSERT_EQ(nimb_appMng_init(), 0u);
    nimb_app_handle *a = nimb_appMng_getHandleByName("a.mbn");
    nimb_app_handle *b = nimb_appMng_getHandleByName("b.mbn");
    ASSERT_EQ(select_start_app_on_delay(a), 0u);
    ASSERT_EQ(select_start_app_on_delay(b), 0u);
    EXPECT_EQ(nimb_appMng_stop(a), NIMB_APPMNG_RESULT_NOT_RUNNING);
    EXPECT_EQ(nimb_appMng_deleteItem(b), 0u);
    EXPECT_EQ(tx_semaphore_get(&g_started, 1000), TX_NO_INSTANCE);  // past the 5 s
    EXPECT_EQ(started_apps(), 0u);
    EXPECT_EQ(nimb_appMng_getAppCount(), 1u);
    // The stopped one starts when asked again, after its delay.
    ASSERT_EQ(select_start_app_on_delay(a), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_started, kWait), TX_SUCCESS) << log_text();
  });
}

TEST(NimbAppMng, AutomaticStartModesAndDelays) {
  struct row {
    const char *m2m;
    uint32_t result;
    uint8_t status;
  } rows[] = {
      {"run=4\ndelay=9\n", NIMB_APPMNG_RESULT_M2M, NIMB_APPMNG_STATUS_CONFIG_ERROR},
      {"run=4\ndelay=61\n", NIMB_APPMNG_RESULT_M2M, NIMB_APPMNG_STATUS_CONFIG_ERROR},
      {"run=2\n", NIMB_APPMNG_RESULT_M2M, NIMB_APPMNG_STATUS_CONFIG_ERROR},
      {"run=0\n", 0, NIMB_APPMNG_STATUS_DISABLED},
      {"run=4\ndelay=10\n", 0, NIMB_APPMNG_STATUS_RUNNING},
  };
  for (const row &r : rows) {
    manager_boot([&] {
      efs_put("/mod/a.mbn", image());
      efs_put_text("/mod/appcfg.ini", std::string("[m2m]\n") + r.m2m + exe("a.mbn", 0));
      EXPECT_EQ(nimb_appMng_init(), r.result) << r.m2m;
      EXPECT_EQ(nimb_appMng_status(), r.status) << r.m2m;
      EXPECT_EQ(nimb_appMng_task_alive(), r.status == NIMB_APPMNG_STATUS_RUNNING) << r.m2m;
    });
  }
  // Mode 1 with a delay: rewritten with delay 0, started at once.
  manager_boot([] {
    efs_put("/mod/a.mbn", image());
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=1\ndelay=30\n" + exe("a.mbn", 0));
    const uint64_t t0 = rtt::now_ticks();
    ASSERT_EQ(nimb_appMng_init(), 0u);
    EXPECT_EQ(efs_text("/mod/appcfg.ini").rfind("\r\n[m2m]\r\nrun=1\r\ndelay=0\r\n", 0), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_started, kWait), TX_SUCCESS);
    EXPECT_LT(rtt::now_ticks() - t0, 100u);
  });
  // Mode 4 with delay 10: nothing before 10 s, then the start.
  manager_boot([] {
    efs_put("/mod/a.mbn", image());
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=4\ndelay=10\n" + exe("a.mbn", 0));
    const uint64_t t0 = rtt::now_ticks();
    ASSERT_EQ(nimb_appMng_init(), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_started, kWait), TX_SUCCESS);
    EXPECT_GE(rtt::now_ticks() - t0, 980u);
  });
}

TEST(NimbAppMng, IniIsReadMergedSortedAndWrittenBack) {
  manager_boot([] {
    for (const char *n : {"a", "b", "c"}) efs_put(std::string("/mod/") + n, image());
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=0\n"
                                    "[exe]\nname=a\naddress=0x1F\ndelay=7\nrun=1\n"
                                    "[exe]\nname=b\naddress=12\ndelay=3\nargs=x, y\n"
                                    "[exe]\nname=c\naddress=1f\ndelay=3\n"
                                    "[exe]\nname=a\ndelay=2\naddress=1g\n"
                                    "[other]\nname=zzz\n");
    ASSERT_EQ(nimb_appMng_init(), 0u);
    EXPECT_EQ(nimb_appMng_getAppCount(), 0u);  // mode 0 builds no list
    ASSERT_EQ(nimb_appMng_update(), 0u);
    ASSERT_EQ(nimb_appMng_getAppCount(), 3u);
    // Sorted by delay, equal delays in file order; the repeated name
    // selected the first entry.
    const char *names[] = {"a", "b", "c"};
    const uint32_t addresses[] = {0x1F, 0, 0x1F};
    for (uint32_t i = 0; i < 3; i++) {
      nimb_app_handle *h = nimb_appMng_getHandleByIndex(i);
      char name[8] = {};
      ASSERT_EQ(nimb_appMng_getItem(h, 1, name, 0), 0u);
      EXPECT_STREQ(name, names[i]);
    }
    uint32_t v = 0;
    nimb_app_handle *a = nimb_appMng_getHandleByName("a");
    nimb_app_handle *b = nimb_appMng_getHandleByName("b");
    nimb_app_handle *c = nimb_appMng_getHandleByName("c");
    EXPECT_EQ(nimb_appMng_getItem(a, 2, &v, 0), 0u);
    EXPECT_EQ(v, 0u) << "1g is no number";
    EXPECT_EQ(nimb_appMng_getItem(b, 2, &v, 0), 0u);
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(nimb_appMng_getItem(c, 2, &v, 0), 0u);
    EXPECT_EQ(v, addresses[2]);
    EXPECT_EQ(nimb_appMng_getItem(a, 7, &v, 0), 0u);
    EXPECT_EQ(v, 2u);
    // Arguments: none on a, two on b.
    uint8_t count = 0;
    EXPECT_EQ(nimb_appMng_getItem(a, 3, &count, 0), NIMB_APPMNG_RESULT_NO_ARG);
    EXPECT_EQ(nimb_appMng_getItem(b, 3, &count, 0), 0u);
    EXPECT_EQ(count, 2u);
    char arg[16] = {};
    EXPECT_EQ(nimb_appMng_getItem(b, 4, arg, 3), NIMB_APPMNG_RESULT_NO_ARG);
    EXPECT_EQ(nimb_appMng_setItem(b, 4, reinterpret_cast<uintptr_t>("c"), 5), NIMB_APPMNG_RESULT_INI_WRITE);
    EXPECT_EQ(nimb_appMng_setItem(b, 5, 16, 0), 0u);
    EXPECT_EQ(nimb_appMng_setItem(a, 4, reinterpret_cast<uintptr_t>("c"), 1), NIMB_APPMNG_RESULT_BAD_ARG);
    EXPECT_EQ(nimb_appMng_setItem(b, 4, reinterpret_cast<uintptr_t>("c"), 5), 0u);
    EXPECT_NE(efs_text("/mod/appcfg.ini").find("\r\n[exe]\r\nname=b\r\naddress=0xc\r\nargs=x,y,c\r\ndelay=3\r\nrun=0\r\n"),
              std::string::npos)
        << efs_text("/mod/appcfg.ini");
    EXPECT_EQ(nimb_appMng_setItem(b, 99, 0, 0), NIMB_APPMNG_RESULT_SELECTOR);
    // Handle checks.
    nimb_app_handle fake = *a;
    fake.magic = 0;
    EXPECT_EQ(nimb_appMng_getItem(&fake, 0, &v, 0), NIMB_APPMNG_RESULT_MAGIC);
    fake.magic = NIMB_APPMNG_MAGIC;
    EXPECT_EQ(nimb_appMng_getItem(&fake, 0, &v, 0), NIMB_APPMNG_RESULT_NOT_IN_LIST);
    EXPECT_EQ(nimb_appMng_getItem(nullptr, 0, &v, 0), NIMB_APPMNG_RESULT_BAD_ARG);
    EXPECT_EQ(nimb_appMng_getItem(a, 0, nullptr, 0), NIMB_APPMNG_RESULT_BAD_ARG);
    // A file removed from /mod takes its application with it.
    efs_unlink("/mod/c");
    EXPECT_EQ(nimb_appMng_getItem(a, 0, &v, 0), 0u);
    EXPECT_EQ(nimb_appMng_getAppCount(), 2u);
    EXPECT_EQ(efs_text("/mod/appcfg.ini").find("name=c"), std::string::npos);
    // Deleting the last one deletes the ini.
    EXPECT_EQ(nimb_appMng_deleteItem(nimb_appMng_getHandleByName("b")), 0u);
    EXPECT_TRUE(efs_exists("/mod/appcfg.ini"));
    EXPECT_EQ(nimb_appMng_deleteItem(nimb_appMng_getHandleByName("a")), 0u);
    EXPECT_FALSE(efs_exists("/mod/appcfg.ini"));
    EXPECT_EQ(nimb_appMng_getAppCount(), 0u);
    // A new application written by the AT commands.
    EXPECT_EQ(nimb_appMng_add("missing", 1), -1);
    EXPECT_EQ(nimb_appMng_add("a", 2), 0);
    EXPECT_EQ(nimb_appMng_add("a", 2), 0);
    EXPECT_EQ(nimb_appMng_getAppCount(), 1u);
    EXPECT_NE(efs_text("/mod/appcfg.ini").find("name=a\r\naddress=0x0\r\nargs=\r\ndelay=0\r\nrun=1\r\n"),
              std::string::npos);
  });
}

TEST(NimbAppMng, MissingOrUnparsableIni) {
  manager_boot([] { EXPECT_EQ(nimb_appMng_init(), NIMB_APPMNG_RESULT_INI_OPEN); });
  manager_boot([] {
    efs_put_text("/mod/appcfg.ini", "[m2m\nrun=1\n");
    EXPECT_EQ(nimb_appMng_init(), NIMB_APPMNG_RESULT_INI_PARSE);
  });
}

// The reserved application starts only when it is not disabled, and only
// once the module loader has authenticated it.
TEST(NimbAppMng, ReservedApplicationIsAuthenticatedAndCanBeDisabled) {
  manager_boot([] {
    EXPECT_EQ(nimb_reserved_app_start(nullptr), 10u);
    EXPECT_EQ(nimb_reserved_app_start("/firmware/simos.bin"), 23u);
    efs_put("/firmware/simos.bin", app_file("timer_app.bin"));
    EXPECT_EQ(nimb_reserved_app_start("/firmware/simos.bin"), 1u);
    efs_put("/firmware/simos.bin", flipped(image()));
    EXPECT_EQ(nimb_reserved_app_start("/firmware/simos.bin"), 1u);
    int id = vekt_asid_alloc();
    EXPECT_EQ(id, 1) << "a refused image got no address space";
    vekt_asid_free(id);
  });
  manager_boot([] {
    efs_put("/firmware/simos.bin", image());
    efs_put_text("/firmware/vsim_disable", "");
    nimb_app_startup();
    EXPECT_FALSE(logged("Reserved app: app /firmware/simos.bin STARTED ")) << log_text();
    efs_unlink("/firmware/vsim_disable");
    EXPECT_EQ(nimb_reserved_app_start("/firmware/simos.bin"), 0u) << log_text();
    EXPECT_TRUE(logged("Reserved app: app /firmware/simos.bin STARTED "));
  });
}

// Family 29 as the firmware's own caller sees it (no module memory to
// check): a handle that is not the manager's is refused unread.
TEST(NimbAppMng, FamilyTwentyNineReachesTheManager) {
  manager_boot([] {
    efs_put("/mod/a.mbn", image());
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=4\ndelay=60\n" + exe("a.mbn", 4));
    ASSERT_EQ(nimb_appMng_init(), 0u);
    auto call = [](uint16_t sub, nimb_appmng_req req, uint32_t *word) {
      req.size = sizeof req;
      nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
      uint32_t r = nimb_appMng_dispatcher_req_priv(sub, &req, &resp, nullptr);
      *word = resp.result;
      return r;
    };
    uint32_t word = 0;
    ASSERT_EQ(call(NIMB_APPMNG_SUB_COUNT, {}, &word), 0u);
    EXPECT_EQ(word, 1u);
    nimb_appmng_req by_name{};
    by_name.value = reinterpret_cast<uint32_t>("a.mbn");
    ASSERT_EQ(call(NIMB_APPMNG_SUB_BY_NAME, by_name, &word), 0u);
    EXPECT_EQ(word, reinterpret_cast<uint32_t>(nimb_appMng_getHandleByName("a.mbn")));
    nimb_appmng_req by_index{};
    by_index.index = 1;
    uint32_t same = 0;
    ASSERT_EQ(call(NIMB_APPMNG_SUB_BY_INDEX, by_index, &same), 0u);
    EXPECT_EQ(same, word);
    char name[8] = {};
    nimb_appmng_req get{};
    get.handle = word;
    get.selector = 1;
    get.out = reinterpret_cast<uint32_t>(name);
    get.out_size = 5;
    ASSERT_EQ(call(NIMB_APPMNG_SUB_GET_ITEM, get, &word), 0u);
    EXPECT_EQ(word, NIMB_APPMNG_RESULT_BAD_ARG) << "no room for the terminator";
    get.out_size = sizeof name;
    ASSERT_EQ(call(NIMB_APPMNG_SUB_GET_ITEM, get, &word), 0u);
    EXPECT_EQ(word, 0u);
    EXPECT_STREQ(name, "a.mbn");
    nimb_appmng_req bogus{};
    bogus.handle = 0x10;  // nothing to read there
    ASSERT_EQ(call(NIMB_APPMNG_SUB_STOP, bogus, &word), 0u);
    EXPECT_EQ(word, NIMB_APPMNG_RESULT_NOT_IN_LIST);
    ASSERT_EQ(call(NIMB_APPMNG_SUB_NOTHING, {}, &word), 0u);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(call(9, {}, &word), NIMB_REQIND_ERROR_SUBFAMILY);
    EXPECT_EQ(nimb_appMng_dispatcher_req_priv(0, nullptr, nullptr, nullptr), NIMB_REQIND_ERROR_INVALID_PARAMETER);
  });
}

// Family 29 as an application sees it: a place it names for an item ends
// inside its data, and a name it gives has its terminator there too; at the
// data's last byte both are taken, one byte further they are refused unread.
TEST(NimbAppMng, FamilyTwentyNineTakesAnApplicationsPlacesUpToTheLastByteOfItsData) {
  manager_boot([] {
    efs_put("/mod/a.mbn", image());
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=4\ndelay=60\n" + exe("a.mbn", 4));
    ASSERT_EQ(nimb_appMng_init(), 0u);
    const uint32_t handle = reinterpret_cast<uint32_t>(nimb_appMng_getHandleByName("a.mbn"));
    ASSERT_NE(handle, 0u);
    alignas(8) static uint8_t data[64];
    uint8_t *const end = data + sizeof data;
    TXM_MODULE_INSTANCE m{};
    m.txm_module_instance_areas.data_start = reinterpret_cast<ULONG>(data);
    m.txm_module_instance_areas.data_end = reinterpret_cast<ULONG>(end);
    nimb_rm_context app{};
    app.module = &m;
    auto call = [&](uint16_t sub, nimb_appmng_req req, uint32_t *word) {
      req.size = sizeof req;
      nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
      uint32_t r = nimb_appMng_dispatcher_req_priv(sub, &req, &resp, &app);
      *word = resp.result;
      return r;
    };
    for (uint32_t past : {0u, 1u}) {
      SCOPED_TRACE(past ? "one past" : "at the limit");
      std::memset(data, 0x5A, sizeof data);
      uint32_t word = 0;
      // The item's place: its address, four bytes, ending at the data's end.
      nimb_appmng_req get{};
      get.handle = handle;
      get.selector = 2;
      get.out = reinterpret_cast<uint32_t>(end - 4 + past);
      get.out_size = 4;
      if (past) {
        EXPECT_EQ(call(NIMB_APPMNG_SUB_GET_ITEM, get, &word), NIMB_REQIND_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(end[-1], 0x5A) << "nothing written";
      } else {
        ASSERT_EQ(call(NIMB_APPMNG_SUB_GET_ITEM, get, &word), 0u);
        EXPECT_EQ(word, 0u);
        uint32_t address = 0;
        std::memcpy(&address, end - 4, 4);
        EXPECT_EQ(address, nimb_appMng_getHandleByName("a.mbn")->entry->address);
      }
      // The name, its terminator the data's last byte (or past it).
      std::memcpy(end - 6 + past, "a.mbn", 6 - past);
      nimb_appmng_req by_name{};
      by_name.value = reinterpret_cast<uint32_t>(end - 6 + past);
      if (past) {
        EXPECT_EQ(call(NIMB_APPMNG_SUB_BY_NAME, by_name, &word), NIMB_REQIND_ERROR_INVALID_PARAMETER);
      } else {
        ASSERT_EQ(call(NIMB_APPMNG_SUB_BY_NAME, by_name, &word), 0u);
        EXPECT_EQ(word, handle);
      }
    }
  });
}

// Family 24: an application's backup handle makes the copy of the first
// application as its check found it, only once backups are allowed; the
// handle is its context's alone, and a stopped module's handles close.
TEST(NimbAppMng, FamilyTwentyFourBacksUpTheFirstApplicationWhenAllowed) {
  manager_boot([] {
    efs_put("/mod/a.mbn", image());
    efs_put_text("/mod/appcfg.ini", "[m2m]\nrun=4\ndelay=60\n" + exe("a.mbn", 0, 0));
    ASSERT_EQ(nimb_appMng_init(), 0u);
    nimb_app_handle *app = nimb_appMng_getHandleByName("a.mbn");
    ASSERT_EQ(select_start_app_on_delay(app), 0u) << log_text();
    ASSERT_EQ(tx_semaphore_get(&g_started, kWait), TX_SUCCESS) << log_text();
    EXPECT_TRUE(logged("verifyAndStoreBackupApp -- Backup not allowed"));
    EXPECT_FALSE(efs_exists("/m2m/backup_app"));

    nimb_rm_context mine{}, other{};
    auto call = [](nimb_rm_context *c, uint16_t sub, uint32_t handle, uint32_t value, uint32_t *out) {
      nimb_dev_req req{sizeof req, 0, handle, 0, 0, reinterpret_cast<uint32_t>(out), value};
      nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
      EXPECT_EQ(nimb_backup_dispatcher_req_priv(sub, &req, &resp, c), 0u) << sub;
      return resp.result;
    };
    const uint32_t handle = 0x24;
    ASSERT_EQ(call(&mine, NIMB_BACKUP_SUB_INIT, handle, 0, nullptr), 1u);
    EXPECT_EQ(call(&mine, NIMB_BACKUP_SUB_REQUEST, handle, 0, nullptr), 0u) << "backups not allowed";
    EXPECT_FALSE(efs_exists("/m2m/backup_app"));
    EXPECT_EQ(call(&other, NIMB_BACKUP_SUB_SET_ENABLE, handle, 1, nullptr), 0u) << "another context's handle";
    EXPECT_FALSE(efs_exists("/m2m/backup_enable"));
    EXPECT_EQ(call(&mine, NIMB_BACKUP_SUB_SET_ENABLE, handle, 2, nullptr), 0u);
    EXPECT_EQ(call(&mine, NIMB_BACKUP_SUB_SET_ENABLE, handle, 1, nullptr), 1u);
    EXPECT_TRUE(efs_exists("/m2m/backup_enable"));
    EXPECT_EQ(call(&other, NIMB_BACKUP_SUB_REQUEST, handle, 0, nullptr), 0u);
    EXPECT_FALSE(efs_exists("/m2m/backup_app"));
    EXPECT_EQ(call(&mine, NIMB_BACKUP_SUB_REQUEST, handle, 0, nullptr), 1u);
    EXPECT_EQ(efs_get("/m2m/backup_app"), image());
    // A request on the handle while another runs on it is refused at once:
    // the first is held inside the file system, whose lock the test has.
    static TX_SEMAPHORE first_done;
    static uint32_t first_result;
    static uint32_t held_handle;
    static nimb_rm_context *held_context;
    tx_semaphore_create(&first_done, const_cast<CHAR *>("first"), 0);
    first_result = 9;
    held_handle = handle;
    held_context = &mine;
    efs_unlink("/m2m/backup_app");
    efs_global_lock();
    static kt::thread first;
    first.create("first", kt::kMainPriority - 1, [&call] {
      first_result = call(held_context, NIMB_BACKUP_SUB_REQUEST, held_handle, 0, nullptr);
      tx_semaphore_put(&first_done);
    });
    EXPECT_EQ(tx_semaphore_get(&first_done, TX_NO_WAIT), TX_NO_INSTANCE) << "the first is held";
    EXPECT_EQ(call(&mine, NIMB_BACKUP_SUB_REQUEST, handle, 0, nullptr), 0u);
    EXPECT_TRUE(logged("Handle in use"));
    efs_global_unlock();
    ASSERT_EQ(tx_semaphore_get(&first_done, kWait), TX_SUCCESS);
    EXPECT_EQ(first_result, 1u);
    EXPECT_EQ(efs_get("/m2m/backup_app"), image());
    EXPECT_EQ(call(&mine, NIMB_BACKUP_SUB_REQUEST, handle, 0, nullptr), 1u) << "the handle is free again";
    // The copy is the one the check found: a file changed since is not
    // stored under its identity.
    efs_put("/mod/a.mbn", flipped(image()));
    efs_unlink("/m2m/backup_app");
    EXPECT_EQ(call(&mine, NIMB_BACKUP_SUB_REQUEST, handle, 0, nullptr), 1u);
    uint8_t valid = 1;
    nimb_backup_handle b = nullptr;
    ASSERT_EQ(nimb_backup_init(&b, 0, 0), 1);
    EXPECT_EQ(nimb_backup_check(b, nullptr, 0, &valid), 1);
    EXPECT_EQ(valid, 0u) << "a copy that is not the checked file is never valid";
    nimb_backup_deinit(b);
    EXPECT_EQ(call(&mine, NIMB_BACKUP_SUB_SET_ENABLE, handle, 0, nullptr), 1u);
    EXPECT_FALSE(efs_exists("/m2m/backup_enable"));
    nimb_dev_req req{sizeof req, 0, handle, 0, 0, 0, 0};
    nimb_rm_word_resp resp{sizeof resp, 0, 0xEEEEEEEEu};
    EXPECT_EQ(nimb_backup_dispatcher_req_priv(4, &req, &resp, &mine), NIMB_REQIND_ERROR_SUBFAMILY);
    EXPECT_EQ(resp.result, 0xEEEEEEEEu);
    EXPECT_EQ(call(&other, NIMB_BACKUP_SUB_DEINIT, handle, 0, nullptr), 0u);
    EXPECT_EQ(call(&mine, NIMB_BACKUP_SUB_DEINIT, handle, 0, nullptr), 1u);
    EXPECT_EQ(call(&mine, NIMB_BACKUP_SUB_DEINIT, handle, 0, nullptr), 0u) << "closed once";
    const uint32_t second = 0x25;
    ASSERT_EQ(call(&mine, NIMB_BACKUP_SUB_INIT, second, 0, nullptr), 1u);
    nimb_backup_release_context(&mine);
    EXPECT_EQ(nimb_rm_handle_firmware(&mine, NIMB_FAMILY_BACKUP, second), 0u);
    ASSERT_EQ(nimb_appMng_stop(app), 0u);
    ASSERT_EQ(tx_semaphore_get(&g_task_done, kWait), TX_SUCCESS) << log_text();
  });
}

}  // namespace
