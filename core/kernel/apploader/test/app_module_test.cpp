// The application module loader over a test file source: the list loads
// with their log lines, authentication of packed images, address spaces,
// and a sample ARM module whose timer expiry comes back as a callback.
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "app_module.h"
#include "appsfw_image.h"
#include "board_nand.h"
#include "board_tlmm.h"
#include "efs.h"
#include "efs_vnode.h"
#include "fs_device.h"
#include "flash_env.h"
#include "flash_part.h"
#include "fs_osal.h"
#include "gpioint.h"
#include "gpioint_internal.h"
#include "hx_module.h"
#include "rtos_timer_env.h"
#include "sysdrv_test_env.h"
#include "test_fs.h"
#include "vekt_mem.h"
#include "zubo_registry.h"
#include "zubo_timer.h"
#include "tlmm.h"
#include "fs_app.h"

namespace {

// The kernel-call families this test's application calls, as the image lists them.
const zubo_family kTestFamilies[] = {
    {ZUBO_TIMER_ID_BASE, ZUBO_TIMER_ID_COUNT, zubo_timer_handler, zubo_timer_module_stopped},
    {ZUBO_TLMM_ID_BASE, ZUBO_TLMM_ID_COUNT, zubo_TLMM_Handler, zubo_tlmm_module_stopped},
    {ZUBO_GPIOINT_ID_BASE, ZUBO_GPIOINT_ID_COUNT, zubo_gpioint_handler, zubo_gpioint_module_stopped},
    {ZUBO_FS_ID_FIRST, ZUBO_FS_ID_COUNT, zubo_fs_kcall_handler, zubo_fs_module_stopped},
    {ZUBO_FLASH_KCALL_FIRST, ZUBO_FLASH_KCALL_COUNT, zubo_flash_kcall_handler, nullptr},
};

// The flash file system and partitions, as the image registers them.
class ImageStorage : public ::testing::Environment {
 public:
  void SetUp() override { app_module_storage_set(&app_module_image_storage); }
};
const auto *const kImageStorage = ::testing::AddGlobalTestEnvironment(new ImageStorage);

// The files of the test's file system (EFS, written into the test file
// system mounted at the root) and of its NAND partitions (a file source of
// the test's own).
std::map<std::string, std::vector<unsigned char>> g_files[2];

int t_open(void *, const char *name, void **handle) {
  auto &files = g_files[1];
  auto it = files.find(name);
  if (it == files.end()) return -1;
  *handle = &it->second;
  return 0;
}
int32_t t_read(void *, void *handle, uint32_t offset, void *buf, uint32_t len) {
  auto *f = static_cast<std::vector<unsigned char> *>(handle);
  if (offset > f->size()) return -1;
  uint32_t n = std::min<uint32_t>(len, f->size() - offset);
  if (n) memcpy(buf, f->data() + offset, n);
  return static_cast<int32_t>(n);
}
void t_close(void *, void *) {}

// Writes a file of the EFS, making its directories.
void efs_put(const std::string &path, const std::vector<unsigned char> &bytes) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    efs_mkdir(path.substr(0, at).c_str(), 0755);
  int fd = efs_open(path.c_str(), EFS_O_CREAT | EFS_O_WRONLY | EFS_O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(efs_write(fd, bytes.data(), bytes.size()), static_cast<int32_t>(bytes.size())) << path;
  }
  ASSERT_EQ(efs_close(fd), 0);
}

// A fresh EFS front end, with the test file system as its root or no root.
void efs_fresh(bool root) {
  fs_osal_reset_state();
  fs_device_reset_state();
  if (root) {
    tfs::boot();
  } else {
    efs_vnode_init();
    efs_api_init();
  }
}

std::vector<std::string> g_log;
void t_sink(uint32_t level, const char *, uint32_t, const char *text) {
  g_log.push_back(std::to_string(level) + " " + text);
}

std::vector<unsigned char> app_file(const std::string &name) {
  std::ifstream f(std::string(HX_APPS_DIR) + "/" + name, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}
std::vector<unsigned char> text(const std::string &s) { return std::vector<unsigned char>(s.begin(), s.end()); }

void loader_boot(const std::function<void()> &body) {
  rtt::boot([&] {
    vekt_mem_init(nullptr);
    zubo_registry_families_set(kTestFamilies, sizeof kTestFamilies / sizeof kTestFamilies[0]);
    zubo_registry_init();
    efs_fresh(true);
    for (const auto &[path, bytes] : g_files[0]) efs_put(path, bytes);
    const app_file_ops nand = {t_open, t_read, t_close, nullptr};
    app_module_file_ops_set(APP_STORAGE_NAND, &nand);
    app_module_log_sink_set(t_sink);
    g_log.clear();
    ASSERT_EQ(vekt_txm_module_manager_start(), 0);
    body();
    for (uint32_t i = 0; i < APP_LOADED_MAX; i++) {
      app_module_record *r = app_module_loaded(i);
      if (r->module.txm_module_instance_state == TXM_MODULE_STARTED) txm_module_manager_stop(&r->module);
    }
    app_module_log_sink_set(nullptr);
    app_module_file_ops_set(APP_STORAGE_NAND, nullptr);
  });
  g_files[0].clear();
  g_files[1].clear();
}

std::string log_text() {
  std::string all;
  for (const std::string &l : g_log) all += l;
  return all;
}

bool logged(const std::string &line) { return std::find(g_log.begin(), g_log.end(), line) != g_log.end(); }

hx_mailbox *mailbox(app_module_record *r) {
  return reinterpret_cast<hx_mailbox *>(r->module.txm_module_instance_areas.data_start);
}

TEST(AppModule, ListedSampleIsAuthenticatedGetsSpaceOneAndReceivesItsTimerExpiry) {
  g_files[0]["/datatx/oem_app_path.ini"] = text("timer_app.mbn");
  g_files[0]["/datatx/timer_app.mbn"] = app_file("timer_app.mbn");
  loader_boot([] {
    EXPECT_EQ(oem_app_load(), 0);
    ASSERT_EQ(app_module_loaded_count(), 1u) << log_text();
    app_module_record *r = app_module_loaded(0);
    EXPECT_EQ(r->asid, 1u);
    EXPECT_EQ(r->module.txm_module_instance_areas.asid, 1u);
    EXPECT_EQ(r->metadata, nullptr);  // freed once authentication ended
    tx_thread_sleep(10);              // the 10 ms timer expires on the way
    hx_mailbox *mb = mailbox(r);
    EXPECT_EQ(mb->magic, HX_MAILBOX_MAGIC);
    EXPECT_EQ(mb->result, 0u);
    EXPECT_EQ(mb->state, 1u);
    EXPECT_EQ(mb->callbacks, 1u);
    EXPECT_EQ(mb->last_data, 0x5A5A0001u);
    EXPECT_EQ(g_log.front(), "8 OEM APP LOAD CALLED\n");
    EXPECT_TRUE(logged("8 oem_app_load : Module name list EFS /datatx/oem_app_path.ini\n"));
    EXPECT_TRUE(logged("8 oem_app_load : Module name list timer_app.mbn;\n"));
    EXPECT_TRUE(logged("8 oem_app_load : Module name timer_app.mbn\n"));
    EXPECT_TRUE(logged("8 oem_app_load : Module path /datatx/timer_app.mbn\n"));
    EXPECT_TRUE(logged("1 oem_app_load : Done !!!\n"));
    // The data area is mapped in the module's space and the kernel's.
    EXPECT_NE(vekt_lookup_physaddr(r->data_virt), 0u);
    // A running module cannot be started twice; the table knows it.
    EXPECT_EQ(app_module_start_check(r), APP_ERR_FAILED);
    EXPECT_EQ(app_module_running_set(r, 1), APP_ERR_INVALID);
  });
}

TEST(AppModule, ImageAlteredAfterPackingFailsAuthenticationAndNeverRuns) {
  std::vector<unsigned char> img = app_file("timer_app.mbn");
  ASSERT_GT(img.size(), 8192u);
  // A byte of the code segment (the second program header), as packed.
  Elf32_Phdr code;
  memcpy(&code, img.data() + sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr), sizeof code);
  ASSERT_EQ(code.p_type, static_cast<uint32_t>(PT_LOAD));
  img[code.p_offset + 0x90] ^= 0x40;
  g_files[0]["/datatx/oem_app_path.ini"] = text("bad.mbn;");
  g_files[0]["/datatx/bad.mbn"] = img;
  loader_boot([] {
    oem_app_load();
    EXPECT_EQ(app_module_loaded_count(), 0u);
    EXPECT_TRUE(logged("8 oem_app_load : Module name bad.mbn file Integrity failed  at index 0\n"));
    app_module_record *r = app_module_loaded(0);
    EXPECT_NE(r->module.txm_module_instance_id, TXM_MODULE_ID);  // unloaded
    // It never got an address space: the next one is still id 1.
    int id = vekt_asid_alloc();
    EXPECT_EQ(id, 1);
    vekt_asid_free(id);
  });
}

TEST(AppModule, RawImageLoadsWithoutAuthentication) {
  g_files[0]["/datatx/oem_app_path.ini"] = text("timer_app.bin");
  g_files[0]["/datatx/timer_app.bin"] = app_file("timer_app.bin");
  loader_boot([] {
    oem_app_load();
    ASSERT_EQ(app_module_loaded_count(), 1u);
    tx_thread_sleep(10);
    EXPECT_EQ(mailbox(app_module_loaded(0))->callbacks, 1u);
  });
}

TEST(AppModule, EmptyListLogsDoneAndLoadsNothing) {
  g_files[0]["/datatx/oem_app_path.ini"] = text("");
  loader_boot([] {
    oem_app_load();
    EXPECT_EQ(app_module_loaded_count(), 0u);
    EXPECT_TRUE(logged("8 oem_app_load : Module name list ;\n"));
    EXPECT_TRUE(logged("1 oem_app_load : Done !!!\n"));
  });
}

// The loaded-module table holds ten, the address spaces and the running
// table eight: with twelve entries, eight start and the rest are logged and
// skipped; a failed entry (the missing file first) does not count.
TEST(AppModule, TwelveEntriesStartNoMoreThanTheTablesHold) {
  std::string list = "missing.bin;";
  for (int i = 0; i < 12; i++) {
    std::string name = "m" + std::to_string(i) + ".bin";
    list += name + ";";
    g_files[0]["/datatx/" + name] = app_file("timer_app.bin");
  }
  g_files[0]["/datatx/oem_app_path.ini"] = text(list);
  loader_boot([] {
    oem_app_load();
    EXPECT_EQ(app_module_loaded_count(), 8u) << log_text();
    EXPECT_TRUE(logged("8 oem_app_load : Module name missing.bin\n"));
    EXPECT_FALSE(logged("8 oem_app_load : Module name missing.bin failed file load and index 0\n"));
    EXPECT_TRUE(logged("8 oem_app_load : Module name m8.bin failed setup mmu and index 8\n"));
    EXPECT_TRUE(logged("8 oem_app_load : Module name m11.bin failed setup mmu and index 8\n"));
    EXPECT_TRUE(logged("1 oem_app_load : Done !!!\n"));
    EXPECT_STREQ(app_module_loaded(7)->name, "m7.bin");
  });
}

TEST(AppModule, NandListStopsAtTheFirstEntryWithoutColon) {
  g_files[0]["/datatx/oem_app_path_nand.ini"] = text("first:apps_a;second;third:apps_c");
  g_files[1]["apps_a"] = app_file("timer_app.bin");
  g_files[1]["apps_c"] = app_file("timer_app.bin");
  loader_boot([] {
    oem_app_load();
    EXPECT_EQ(app_module_loaded_count(), 1u);
    EXPECT_TRUE(logged("8 oem_app_load : Module name list NAND /datatx/oem_app_path_nand.ini\n"));
    EXPECT_STREQ(app_module_loaded(0)->name, "first");
    // The EFS list was absent: its load ended quietly; the NAND one wrote
    // no final line.
    EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "1 oem_app_load : Done !!!\n"), 0);
  });
}

// The fixed module comes from the root file system too.
TEST(AppModule, ZemraLoadsFromTheCoreDirectoryAndRuns) {
  g_files[0]["/core/zemra.bin"] = app_file("timer_app.bin");
  loader_boot([] {
    ASSERT_EQ(zemra_load(), 0);
    app_module_record *r = app_module_zemra();
    EXPECT_EQ(r->asid, 1u);
    tx_thread_sleep(10);
    EXPECT_EQ(mailbox(r)->callbacks, 1u);
    // Not one of the list's records.
    EXPECT_EQ(app_module_loaded_count(), 0u);
    EXPECT_EQ(txm_module_manager_stop(&r->module), static_cast<UINT>(TX_SUCCESS));
  });
}

// With every address space taken by the list's modules the fixed module
// cannot run: it is unloaded again, not left holding module memory.
TEST(AppModule, ZemraThatCannotRunIsUnloaded) {
  std::string list;
  for (int i = 0; i < 8; i++) {
    std::string name = "m" + std::to_string(i) + ".bin";
    list += name + ";";
    g_files[0]["/datatx/" + name] = app_file("timer_app.bin");
  }
  g_files[0]["/datatx/oem_app_path.ini"] = text(list);
  g_files[0]["/core/zemra.bin"] = app_file("timer_app.bin");
  loader_boot([] {
    oem_app_load();
    ASSERT_EQ(app_module_loaded_count(), 8u) << log_text();
    EXPECT_EQ(zemra_load(), APP_ERR_FAILED);
    app_module_record *z = app_module_zemra();
    EXPECT_NE(z->module.txm_module_instance_id, TXM_MODULE_ID);
    EXPECT_EQ(z->asid, 0u);
  });
}

// A module whose start fails once its data is mapped (every running slot
// is taken) gives its address space and its mappings back, on the list's
// path as on the fixed module's: the next module gets space 1 again.
TEST(AppModule, AModuleWhoseStartFailsAfterItsDataIsMappedGivesItsSpaceBack) {
  g_files[0]["/datatx/m0.bin"] = app_file("timer_app.bin");
  g_files[0]["/datatx/oem_app_path.ini"] = text("m0.bin;");
  g_files[0]["/core/zemra.bin"] = app_file("timer_app.bin");
  loader_boot([] {
    static app_module_record running[APP_RUNNING_MAX];
    for (uint32_t i = 0; i < APP_RUNNING_MAX; i++) {
      running[i] = app_module_record{};
      running[i].module.txm_module_instance_descriptor.start_entry = reinterpret_cast<VOID (*)(ULONG)>(0x100 + i);
      ASSERT_EQ(app_module_running_set(&running[i], 1), 0);
    }
    const struct {
      const char *what;
      std::function<void()> load;
      app_module_record *record;
    } paths[] = {
        {"the list", [] { oem_app_load(); }, app_module_loaded(0)},
        {"the fixed module", [] { EXPECT_EQ(zemra_load(), APP_ERR_FAILED); }, app_module_zemra()},
    };
    for (const auto &p : paths) {
      SCOPED_TRACE(p.what);
      p.record->data_virt = 0;
      p.load();
      EXPECT_EQ(app_module_loaded_count(), 0u) << log_text();
      EXPECT_NE(p.record->module.txm_module_instance_id, TXM_MODULE_ID) << "unloaded";
      EXPECT_EQ(p.record->asid, 0u);
      ASSERT_NE(p.record->data_virt, 0u) << "the data was mapped before the start failed";
      EXPECT_EQ(vekt_lookup_physaddr(p.record->data_virt), 0u) << "the data's mappings went";
      int id = vekt_asid_alloc();
      EXPECT_EQ(id, 1) << "the address space went";
      vekt_asid_free(id);
    }
    EXPECT_TRUE(logged("8 oem_app_load : Module name m0.bin failed module start and index 0\n")) << log_text();
    for (app_module_record &r : running) ASSERT_EQ(app_module_running_set(&r, 0), 0);
  });
}

// Entries that name a directory or an empty file are skipped; the entry
// after them loads, at the index they left free.
TEST(AppModule, DirectoriesAndEmptyFilesInTheListAreSkipped) {
  g_files[0]["/datatx/oem_app_path.ini"] = text("sub;empty.bin;timer_app.bin");
  g_files[0]["/datatx/sub/x"] = text("x");
  g_files[0]["/datatx/empty.bin"] = {};
  g_files[0]["/datatx/timer_app.bin"] = app_file("timer_app.bin");
  loader_boot([] {
    oem_app_load();
    ASSERT_EQ(app_module_loaded_count(), 1u) << log_text();
    EXPECT_STREQ(app_module_loaded(0)->name, "timer_app.bin");
    EXPECT_FALSE(logged("8 oem_app_load : Module name sub failed file load and index 0\n"));
    EXPECT_TRUE(logged("8 oem_app_load : Module name empty.bin failed file load and index 0\n"));
    tx_thread_sleep(10);
    EXPECT_EQ(mailbox(app_module_loaded(0))->callbacks, 1u);
  });
}

// Only the first 2048 bytes of a list are read: an entry cut there names a
// file that does not exist, and the entries after it are never seen.
TEST(AppModule, ListIsReadUpTo2048Bytes) {
  std::string list = std::string(2040, ';') + "timer_app.bin;m1.bin";
  g_files[0]["/datatx/oem_app_path.ini"] = text(list);
  g_files[0]["/datatx/timer_ap"] = app_file("timer_app.bin");
  g_files[0]["/datatx/m1.bin"] = app_file("timer_app.bin");
  loader_boot([] {
    oem_app_load();
    ASSERT_EQ(app_module_loaded_count(), 1u) << log_text();
    EXPECT_STREQ(app_module_loaded(0)->name, "timer_ap");
    EXPECT_FALSE(logged("8 oem_app_load : Module name m1.bin\n"));
  });
}

// Without a root file system the set-up ends at its first step: the
// start-up entries load nothing and say why, and nothing breaks.
TEST(AppModule, WithoutARootTheStartUpEntriesLoadNothingAndSaySo) {
  rtt::boot([] {
    vekt_mem_init(nullptr);
    zubo_registry_families_set(kTestFamilies, sizeof kTestFamilies / sizeof kTestFamilies[0]);
    zubo_registry_init();
    efs_fresh(false);
    app_module_log_sink_set(t_sink);
    g_log.clear();
    vekt_txm_module_manager_rcinit();
    zemra_rcinit();
    oem_app_load_rcinit();
    EXPECT_EQ(app_module_loaded_count(), 0u);
    EXPECT_EQ(oem_app_load(), APP_ERR_FAILED);
    EXPECT_EQ(g_log.at(0), "8 module manager not started: no root file system (error 1019)\n");
    EXPECT_EQ(g_log.at(1), "8 zemra : not loaded (-7)\n");
    EXPECT_EQ(g_log.at(2), "8 OEM APP LOAD CALLED\n");
    EXPECT_EQ(g_log.at(3), "8 oem_app_load : module manager not started (no root file system), no module loaded\n");
    EXPECT_FALSE(logged("1 oem_app_load : Done !!!\n"));
    app_module_log_sink_set(nullptr);
  });
}

// Before the image hands over its storage there is no root to find: the
// manager does not start, even over a mounted file system.
TEST(AppModule, WithoutTheImagesStorageTheManagerDoesNotStart) {
  rtt::boot([] {
    vekt_mem_init(nullptr);
    efs_fresh(true);
    app_module_log_sink_set(t_sink);
    g_log.clear();
    app_module_storage_set(nullptr);
    EXPECT_EQ(vekt_txm_module_manager_start(), APP_ERR_FAILED);
    EXPECT_EQ(oem_app_load(), APP_ERR_FAILED);
    app_module_storage_set(&app_module_image_storage);
    EXPECT_EQ(g_log.at(0), "8 module manager not started: no root file system (error 0)\n");
    app_module_log_sink_set(nullptr);
  });
}

// The NAND list over the real driver: the list in the file system names
// partitions of the board's NAND chip, whose pages hold the images up to
// the first erased page. A raw image that ends inside a page loads without
// the page's padding.
TEST(AppModule, NandListLoadsImagesFromPartitionsOfTheNandChip) {
  static const board_nand_partition parts[] = {
      {"apps_a", 200, 8, {0xFF, 0x01, 0xFF}},
      {"apps_b", 208, 8, {0xFF, 0x01, 0xFF}},
      {"zod2apps", 256, 0xFFFFFFFFu, {0xFF, 0x01, 0xFF}},
  };
  board_nand_set_partitions(parts, 3);
  flt::run(
      flt::fresh_dir("apploader-nand"),
      [] {
        flash_part_reset_state();
        vekt_mem_init(nullptr);
        zubo_registry_families_set(kTestFamilies, sizeof kTestFamilies / sizeof kTestFamilies[0]);
        zubo_registry_init();
        efs_fresh(true);
        efs_put("/datatx/oem_app_path_nand.ini", text("timer:apps_a;raw:apps_b"));
        auto put = [](const char *partition, const std::vector<unsigned char> &img) {
          flash_part_handle h = nullptr;
          ASSERT_EQ(flash_part_open(&h, partition), 0);
          zubo_flash_info info{};
          ASSERT_EQ(flash_part_get_info(h, &info), 0);
          const uint32_t page = info.page_size_kb * 1024u;
          std::vector<unsigned char> pages((img.size() + page - 1) / page * page, 0);
          std::copy(img.begin(), img.end(), pages.begin());
          ASSERT_EQ(flash_part_write(h, 0, pages.size() / page, pages.data()), 0);
          ASSERT_EQ(flash_part_close(&h), 0);
        };
        put("apps_a", app_file("timer_app.mbn"));
        std::vector<unsigned char> raw = app_file("timer_app.bin");
        ASSERT_NE(raw.size() % 2048, 0u);  // ends inside a page
        put("apps_b", raw);
        app_module_log_sink_set(t_sink);
        g_log.clear();
        ASSERT_EQ(vekt_txm_module_manager_start(), 0);
        oem_app_load();
        ASSERT_EQ(app_module_loaded_count(), 2u) << log_text();
        EXPECT_TRUE(logged("8 oem_app_load : Module name list timer:apps_a;raw:apps_b;\n"));
        tx_thread_sleep(2);
        const char *names[] = {"timer", "raw"};
        for (uint32_t i = 0; i < 2; i++) {
          app_module_record *r = app_module_loaded(i);
          EXPECT_STREQ(r->name, names[i]);
          EXPECT_EQ(r->storage, APP_STORAGE_NAND);
          EXPECT_EQ(r->asid, i + 1);
          EXPECT_EQ(r->metadata, nullptr);  // authenticated, or never kept (raw)
          EXPECT_EQ(mailbox(r)->magic, HX_MAILBOX_MAGIC);
          EXPECT_EQ(txm_module_manager_stop(&r->module), static_cast<UINT>(TX_SUCCESS));
        }
        // The partitions are closed again: the partition layer takes them anew.
        flash_part_handle h = nullptr;
        ASSERT_EQ(flash_part_open(&h, "apps_a"), 0);
        EXPECT_EQ(flash_part_close(&h), 0);
        app_module_log_sink_set(nullptr);
        flash_part_reset_state();
      },
      false);
}

// A GPIO interrupt reaches the ARM module's routine through its callback
// thread, with the context word it registered; a burst of edges while the
// module is busy is not lost as a whole.
TEST(AppModule, GpioInterruptReachesTheModulesRoutineWithItsContext) {
  g_files[0]["/datatx/oem_app_path.ini"] = text("gpio_app.mbn");
  g_files[0]["/datatx/gpio_app.mbn"] = app_file("gpio_app.mbn");
  loader_boot([] {
    sdt::start_npa();
    gpioint_init();
    zubo_gpioint_init();
    oem_app_load();
    ASSERT_EQ(app_module_loaded_count(), 1u) << log_text();
    app_module_record *r = app_module_loaded(0);
    hx_mailbox *mb = mailbox(r);
    tx_thread_sleep(5);  // the module's start thread registers the pin
    EXPECT_EQ(mb->result, 0u);
    EXPECT_EQ(mb->state, 1u);
    EXPECT_EQ(zubo_gpioint_module_pins(&r->module), 1u);
    board_tlmm_set_input(30, 1);
    tx_thread_sleep(5);
    EXPECT_EQ(mb->callbacks, 1u);
    EXPECT_EQ(mb->last_data, 0x6A10C0DEu);
    board_tlmm_set_input(30, 0);  // a falling edge: not asked for
    tx_thread_sleep(5);
    EXPECT_EQ(mb->callbacks, 1u);
    board_tlmm_set_input(30, 1);
    tx_thread_sleep(5);
    EXPECT_EQ(mb->callbacks, 2u);
    // Stopping the module takes its pin down.
    EXPECT_EQ(txm_module_manager_stop(&r->module), static_cast<UINT>(TX_SUCCESS));
    EXPECT_EQ(zubo_gpioint_module_pins(&r->module), 0u);
    board_tlmm_set_input(30, 0);
    board_tlmm_set_input(30, 1);
    tx_thread_sleep(5);
    EXPECT_EQ(mb->callbacks, 2u);
    gpioint::shutdown();
  });
}

TEST(AppModule, RecordChecks) {
  loader_boot([] {
    EXPECT_EQ(app_module_set_option(nullptr, 0), APP_ERR_NULL);
    EXPECT_EQ(app_module_is_elf(nullptr, nullptr, 0), APP_ERR_INVALID);
    EXPECT_EQ(app_module_is_elf(nullptr, "\x7f" "ELF", 0), 0);
    EXPECT_EQ(app_module_is_elf(nullptr, "MODU", 0), APP_ERR_INVALID);
    static app_module_record r;
    r = app_module_record{};
    EXPECT_EQ(app_module_is_elf(&r, "/nowhere", 1), APP_ERR_FAILED);
    EXPECT_EQ(app_module_authenticate(&r), APP_ERR_INVALID);  // no metadata
    EXPECT_EQ(app_module_start_check(&r), APP_ERR_INVALID);   // not a module
    EXPECT_EQ(app_module_running_set(&r, 0), APP_ERR_INVALID);
  });
}

}  // namespace
