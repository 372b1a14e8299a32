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
#include "hx_module.h"
#include "rtos_timer_env.h"
#include "vekt_mem.h"
#include "zubo_registry.h"

namespace {

// The files of the test's file system (EFS) and NAND partitions.
std::map<std::string, std::vector<unsigned char>> g_files[2];

int t_open(void *ctx, const char *name, void **handle) {
  auto &files = g_files[reinterpret_cast<uintptr_t>(ctx)];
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
    zubo_registry_init();
    const app_file_ops efs = {t_open, t_read, t_close, reinterpret_cast<void *>(0)};
    const app_file_ops nand = {t_open, t_read, t_close, reinterpret_cast<void *>(1)};
    app_module_file_ops_set(APP_STORAGE_EFS, &efs);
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
    app_module_file_ops_set(APP_STORAGE_EFS, nullptr);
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
