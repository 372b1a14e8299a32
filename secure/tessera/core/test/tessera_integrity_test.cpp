// libtessera.so as the build leaves it passes its own integrity check; a copy
// with one byte changed inside the covered region (its first and last bytes
// included) or in the stored value fails it. Each library is loaded in a
// child of its own, so the copies never share a process.
#include <dlfcn.h>
#include <elf.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "koru_services.h"
#include "tessera.h"

// The kernel entry the library resolves at load: every call fails (so the
// library is not in strict mode), and one thread record serves the child.
alignas(16) uint8_t g_area[512];
extern "C" __attribute__((visibility("default"))) uint64_t sw_svc(int32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                                  uint32_t, uint32_t) {
  return 0xFFFFFFFFu;
}
extern "C" __attribute__((visibility("default"))) void *sw_thread_area(void) { return g_area; }

namespace {

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// The file offset of the stored value, from the section headers.
uint32_t value_offset(const std::vector<unsigned char> &f) {
  Elf32_Ehdr eh;
  std::memcpy(&eh, f.data(), sizeof eh);
  Elf32_Shdr names;
  std::memcpy(&names, f.data() + eh.e_shoff + eh.e_shstrndx * sizeof names, sizeof names);
  for (unsigned i = 0; i < eh.e_shnum; i++) {
    Elf32_Shdr sh;
    std::memcpy(&sh, f.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    if (std::strcmp(reinterpret_cast<const char *>(f.data() + names.sh_offset + sh.sh_name), ".tessera_integrity") == 0)
      return sh.sh_offset;
  }
  return 0;
}

int32_t refuse(uint32_t, uint32_t op, ObjectArg *, ObjectCounts) { return (op & 0xffff) >= 0xfffe ? 0 : 2; }

// The heap's cookies come from the random service; the check takes none.
int32_t random_bytes(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if ((op & 0xffff) >= 0xfffe) return 0;
  if (op != 0 || counts != 0x10) return 2;
  auto *p = static_cast<uint8_t *>(args[0].b.ptr);
  for (uint32_t i = 0; i < args[0].b.size; ++i) p[i] = static_cast<uint8_t>(0xA5 ^ (i * 41));
  return 0;
}

int32_t env(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts counts) {
  if ((op & 0xffff) >= 0xfffe) return 0;
  if ((op & 0xffff) != 0 || counts != 0x1001 || args[0].b.size != 4) return 2;
  uint32_t id;
  std::memcpy(&id, args[0].b.ptr, 4);
  args[1].o = Object{id == KORU_SVC_RANDOM ? random_bytes : nullptr, 0};
  return id == KORU_SVC_RANDOM ? 0 : 10;
}

// The check's answer in a child that loads `path` and starts it as an
// application would (the check takes its scratch from the heap); 25x when
// it cannot load or start.
int check_in_child(const std::string &path) {
  pid_t pid = fork();
  if (pid == 0) {
    alarm(120);  // a fatal error in the library waits forever
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) _exit(255);
    auto init = reinterpret_cast<uint32_t (*)(tessera_start_record *)>(dlsym(lib, "tessera_init"));
    auto check = reinterpret_cast<uint32_t (*)(void)>(dlsym(lib, "integrity_check_module"));
    if (init == nullptr || check == nullptr) _exit(254);
    static std::vector<uint8_t> heap(0x10000 + 16);
    static koru_heap_ctl ctl{};
    static uint32_t ids[5] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    static uint16_t idx[5] = {0, 1, 2, 3, 4};
    static koru_heap_cookies cookies{ids, idx, 0};
    static tessera_start_record rec{};
    rec.version = 0x20001;
    rec.heap = &ctl;
    rec.heap_cookies = &cookies;
    rec.env = Object{env, 0};
    rec.app = Object{refuse, 0};
    rec.props.ta_heapAddr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(heap.data()));
    rec.props.ta_heapSize = 0x10000;
    rec.props.TA_APP_NAME = "integrity";
    if (init(&rec) != 0) _exit(253);
    _exit(static_cast<int>(check()));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class TesseraIntegrity : public ::testing::Test {
protected:
  void SetUp() override {
    image = read_file(TESSERA_LIBRARY);
    ASSERT_GT(image.size(), sizeof(Elf32_Ehdr));
    value = value_offset(image);
    ASSERT_GT(value, 0u);
    dir = ::testing::TempDir() + "tessera_integrity_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string altered(uint32_t offset) {
    std::vector<unsigned char> copy = image;
    copy[offset] ^= 0x01;
    std::string path = dir + "/libtessera_" + std::to_string(offset) + ".so";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(copy.data()), copy.size());
    return path;
  }
  std::vector<unsigned char> image;
  uint32_t value = 0;
  std::string dir;
};

TEST_F(TesseraIntegrity, TheBuiltLibraryPassesItsCheck) {
  EXPECT_EQ(check_in_child(TESSERA_LIBRARY), 0);
  EXPECT_EQ(check_in_child(TESSERA_IMAGE), 0) << "the stripped image is signed again";
}

TEST_F(TesseraIntegrity, OneChangedByteFailsTheCheck) {
  // The loader never reads the section-header offset, so that byte changes
  // nothing but the covered region's first bytes.
  const uint32_t cases[] = {static_cast<uint32_t>(offsetof(Elf32_Ehdr, e_shoff)), value - 1, value, value + 31};
  for (uint32_t offset : cases) EXPECT_EQ(check_in_child(altered(offset)), 20) << "byte " << offset;
}

}  // namespace
