// Application modules put onto a state's file system with hxfs are loaded
// and run by the image at boot; hxfs reads back what it wrote and refuses
// a missing state, a state in use and a path the file system refuses.
#include <gtest/gtest.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "image.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const bytes &b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

uint32_t get32(const bytes &b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t get16(const bytes &b, size_t at) {
  uint16_t v = 0;
  if (at + 2 <= b.size()) memcpy(&v, b.data() + at, 2);
  return v;
}

// The offset in the file of the module's data (its mailbox first): in a raw
// image at the preamble's code size; in an ELF image where the loadable
// segment at that address lies. 0 when not found.
constexpr size_t kCodeSizeWord = 48, kMailboxParam = 12;
size_t data_offset(const bytes &image) {
  if (get32(image, 0) == 0x4D4F4455u) return get32(image, kCodeSizeWord);
  uint32_t phoff = get32(image, 28);
  uint16_t phentsize = get16(image, 42), phnum = get16(image, 44);
  uint32_t code_size = 0;
  for (uint16_t i = 0; i < phnum; i++) {
    size_t ph = phoff + (size_t)i * phentsize;
    if (get32(image, ph) != 1) continue;  // PT_LOAD
    uint32_t offset = get32(image, ph + 4), vaddr = get32(image, ph + 8);
    if (!code_size) code_size = get32(image, offset + kCodeSizeWord);
    else if (vaddr == code_size) return offset;
  }
  return 0;
}

// rogue_app with its mailbox's param set as a host sets it before the
// start: 3 runs an undefined instruction.
bytes rogue_with_param(const std::string &file, uint32_t param) {
  bytes b = read_file(std::string(HX_APPS_DIR) + "/" + file);
  size_t at = data_offset(b);
  EXPECT_NE(at, 0u) << file;
  if (at && at + kMailboxParam + 4 <= b.size()) memcpy(b.data() + at + kMailboxParam, &param, 4);
  return b;
}

bool has(const harness::image_result &r, const std::string &text) {
  return r.console.find(text) != std::string::npos;
}

harness::image_result hxfs_put(const std::string &state, const bytes &data, const std::string &path) {
  std::string host = state + ".put";
  write_file(host, data);
  harness::image_result r = harness::run_hxfs({"--state", state, "put", host, path});
  fs::remove(host);
  return r;
}

bytes hxfs_get(const std::string &state, const std::string &path, int *status) {
  std::string host = state + ".get";
  fs::remove(host);
  harness::image_result r = harness::run_hxfs({"--state", state, "get", path, host});
  *status = r.exit_status;
  bytes b = read_file(host);
  fs::remove(host);
  return b;
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

std::string apps_file(const std::string &name) { return std::string(HX_APPS_DIR) + "/" + name; }

// rogue_app packed as the build packs it, but with its mailbox's param set
// in the linked ELF first: a module that authenticates and, once started,
// shows that it ran by its fault (3: an undefined instruction).
std::string packed_rogue(const std::string &dir, uint32_t param) {
  bytes elf = rogue_with_param("rogue_app.elf", param);
  std::string in = dir + "/rogue_app.elf", out = dir + "/rogue_app.mbn";
  write_file(in, elf);
  std::string cmd = std::string(HX_MODPACK_PATH) + " " + in + " " + out;
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  fs::remove(in);
  return out;
}

std::string hxfs_ls(const std::string &state, const std::string &dir) {
  return harness::run_hxfs({"--state", state, "ls", dir}).console;
}

// hxfs df's three numbers.
struct space {
  uint64_t total = 0, used = 0, free = 0;
};
space hxfs_df(const std::string &state) {
  harness::image_result r = harness::run_hxfs({"--state", state, "df"});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  space s;
  unsigned long long t = 0, u = 0, f = 0;
  EXPECT_EQ(sscanf(r.console.c_str(), "total %llu\nused %llu\nfree %llu\n", &t, &u, &f), 3) << r.console;
  s.total = t;
  s.used = u;
  s.free = f;
  return s;
}

// The module the list names runs from the flash: a raw image unchecked, so
// its undefined instruction faults it; the same module as an ELF image
// whose bytes no longer match its hash segment is refused and never runs.
TEST(Apps, ModulePutWithHxfsLoadsAtBootAndRunsOnlyWhenItsImageIsIntact) {
  struct module_case {
    const char *file;
    bool runs;
  } cases[] = {{"rogue_app.bin", true}, {"rogue_app.mbn", false}};
  for (const module_case &c : cases) {
    std::string state = harness::fresh_state_dir(std::string("apps-") + c.file);
    bytes module = rogue_with_param(c.file, 3);
    std::string path = std::string("/datatx/") + c.file;
    harness::image_result put = hxfs_put(state, module, path);
    ASSERT_EQ(put.exit_status, 0) << put.console;
    put = hxfs_put(state, text(c.file), "/datatx/oem_app_path.ini");
    ASSERT_EQ(put.exit_status, 0) << put.console;

    harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "5s", "--console", "--state", state});
    EXPECT_EQ(r.exit_status, 0) << r.console;
    std::string fault = std::string("txm: module ") + c.file + " fault: undefined instruction at 0x";
    EXPECT_EQ(has(r, fault), c.runs) << c.file << "\n" << r.console;
    EXPECT_TRUE(has(r, "rcinit: termination ends")) << r.console;

    // The image's own mount and shutdown left the files as put.
    int status = -1;
    EXPECT_EQ(hxfs_get(state, path, &status), module) << c.file;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hxfs_get(state, "/datatx/oem_app_path.ini", &status), text(c.file));
    fs::remove_all(state);
  }
}

// The text of the firmware's header of that name, "" when there is none.
std::string header_text(const std::string &name) {
  for (const char *top : {"core", "dataservices", "m2m", "location", "platform"})
    for (const auto &e : fs::recursive_directory_iterator(std::string(HX_SOURCE_DIR) + "/" + top))
      if (e.path().filename() == name && e.path().parent_path().filename() == "inc") {
        std::ifstream in(e.path());
        return std::string(std::istreambuf_iterator<char>(in), {});
      }
  return "";
}

// apps/README.md's table of kernel calls names each range a boot registers,
// and no other: its rows' "0xFIRST-0xLAST" against the console's
// "ZUBO registered Start ID - first End ID - one past the last"; and each
// row's first header gives the first id of each of its ranges (so that two
// rows' ranges are not swapped).
TEST(Apps, TheGuidesKernelCallTableNamesEveryRangeTheBootRegisters) {
  std::ifstream guide(std::string(HX_SOURCE_DIR) + "/apps/README.md");
  std::set<std::pair<unsigned long, unsigned long>> listed, registered;
  bool in_table = false;
  for (std::string line; std::getline(guide, line);) {
    if (line.rfind("## ", 0) == 0) in_table = line == "## The kernel calls";
    if (!in_table || line.rfind("| ", 0) != 0) continue;
    const size_t ids_at = line.find('|', 1) + 1, header_at = line.find('|', ids_at) + 1;
    const std::string ids = line.substr(ids_at, header_at - 1 - ids_at);
    const std::string cell = line.substr(header_at, line.find('|', header_at) - header_at);
    const size_t tick = cell.find('`');
    const std::string header =
        tick == std::string::npos ? "" : cell.substr(tick + 1, cell.find('`', tick + 1) - tick - 1);
    const std::string text = header.empty() ? "" : header_text(header);
    unsigned long first, last;
    for (size_t at = 0; (at = ids.find("0x", at)) != std::string::npos; at += 2) {
      if (sscanf(ids.c_str() + at, "0x%lx-0x%lx", &first, &last) != 2) continue;
      listed.insert({first, last});
      char id[16];
      snprintf(id, sizeof id, "0x%05lX", first);
      EXPECT_NE(text.find(id), std::string::npos) << line << ": " << id << " is not in " << header;
    }
  }
  std::string state = harness::fresh_state_dir("apps-ranges");
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "1s", "--console", "--state", state});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  const std::string key = "ZUBO registered Start ID - ";
  unsigned long first, end;
  for (size_t at = 0; (at = r.console.find(key, at)) != std::string::npos; at += key.size())
    if (sscanf(r.console.c_str() + at + key.size(), "%lu End ID - %lu", &first, &end) == 2)
      registered.insert({first, end - 1});
  EXPECT_EQ(registered.size(), 38u) << r.console;
  EXPECT_EQ(listed, registered);
  fs::remove_all(state);
}

// hog_app asks for the highest priority, a timer repeating every
// microsecond, every timer and every descriptor it can get, writes what it
// got, and spins; rogue_app, listed after it, faults. On the real clock (a
// spinning module holds the virtual one still) the firmware runs its time
// and shuts down cleanly: the watchdog is fed, the timer services and the
// file system keep their own, the loader opens the second module and the
// second module gets its turn beside the spinning one.
TEST(Apps, AModuleThatTakesEverythingAndSpinsNeverStopsTheFirmware) {
  std::string state = harness::fresh_state_dir("apps-hog");
  ASSERT_EQ(hxfs_put(state, read_file(std::string(HX_APPS_DIR) + "/hog_app.bin"), "/datatx/hog_app.bin").exit_status,
            0);
  ASSERT_EQ(hxfs_put(state, rogue_with_param("rogue_app.bin", 3), "/datatx/rogue_app.bin").exit_status, 0);
  ASSERT_EQ(hxfs_put(state, text("hog_app.bin;rogue_app.bin;"), "/datatx/oem_app_path.ini").exit_status, 0);

  harness::image_result r = harness::run_image({"--clock", "real", "--for", "4s", "--console", "--state", state});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_TRUE(has(r, "rcinit: termination ends")) << r.console;
  EXPECT_FALSE(has(r, "watchdog")) << r.console;
  EXPECT_TRUE(has(r, "txm: module rogue_app.bin fault: undefined instruction at 0x")) << r.console;

  int status = -1;
  bytes got = hxfs_get(state, "/datatx/hog.out", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(got.size(), 20u);
  struct word_case {
    const char *what;
    int32_t value;
  } words[] = {{"a period of one microsecond", -2},
               {"timers armed", 8},
               {"the arm past its share", -3},
               {"files opened", 4},
               {"the open past its share", -150008}};
  for (size_t i = 0; i < 5; i++) EXPECT_EQ((int32_t)get32(got, i * 4), words[i].value) << words[i].what;
  fs::remove_all(state);
}

TEST(Apps, HxfsReadsBackWhatItPutAndReplacesAFileWhole) {
  std::string state = harness::fresh_state_dir("hxfs-rw");
  bytes timer = read_file(std::string(HX_APPS_DIR) + "/timer_app.mbn");
  ASSERT_GT(timer.size(), 4096u);
  ASSERT_EQ(hxfs_put(state, timer, "/datatx/sub/timer_app.mbn").exit_status, 0);
  int status = -1;
  EXPECT_EQ(hxfs_get(state, "/datatx/sub/timer_app.mbn", &status), timer);
  EXPECT_EQ(status, 0);
  // A shorter file over a longer one: nothing of the old one stays.
  ASSERT_EQ(hxfs_put(state, text("short"), "/datatx/sub/timer_app.mbn").exit_status, 0);
  EXPECT_EQ(hxfs_get(state, "/datatx/sub/timer_app.mbn", &status), text("short"));
  ASSERT_EQ(hxfs_put(state, bytes{}, "/datatx/empty").exit_status, 0);
  EXPECT_EQ(hxfs_get(state, "/datatx/empty", &status), bytes{});
  EXPECT_EQ(status, 0);

  harness::image_result ls = harness::run_hxfs({"--state", state, "ls", "/datatx"});
  EXPECT_EQ(ls.exit_status, 0) << ls.console;
  // Sorted; a directory's size is the file system's own.
  std::vector<std::string> lines = harness::console_lines(ls.console);
  ASSERT_EQ(lines.size(), 2u) << ls.console;
  EXPECT_EQ(lines[0], "-          0 empty");
  EXPECT_EQ(lines[1].substr(0, 2) + lines[1].substr(lines[1].size() - 4), "d  sub") << lines[1];
  fs::remove_all(state);
}

TEST(Apps, HxfsRefusesClearlyAndChangesNothing) {
  std::string state = harness::fresh_state_dir("hxfs-bad");
  ASSERT_EQ(hxfs_put(state, text("kept"), "/datatx/file").exit_status, 0);
  std::string missing = state + "-none";
  std::string host = state + ".host";
  write_file(host, text("new"));
  struct bad_case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"--state", state, "get", "/datatx/absent"}, 1, "hxfs: /datatx/absent: no such file or directory"},
      {{"--state", state, "put", host, "/datatx"}, 1, "hxfs: /datatx: is a directory"},
      {{"--state", state, "put", host, "/datatx/file/below"}, 1, "hxfs: /datatx/file: not a directory"},
      {{"--state", state, "put", host, "relative"}, 1, "hxfs: relative: invalid argument"},
      {{"--state", state, "ls", "/datatx/file"}, 1, "hxfs: /datatx/file:"},
      {{"--state", state, "put", host + "-none", "/datatx/file"}, 2, "hxfs: " + host + "-none: "},
      // A host file whose read fails (here at an unmapped address).
      {{"--state", state, "put", "/proc/self/mem", "/datatx/file"}, 2, "hxfs: /proc/self/mem: Input/output error"},
      {{"--state", missing, "ls", "/"}, 2, "hxfs: no state directory " + missing},
      {{"--state", state, "cat", "/datatx/file"}, 2, "usage: hxfs"},
  };
  for (const bad_case &c : cases) {
    harness::image_result r = harness::run_hxfs(c.args);
    EXPECT_EQ(r.exit_status, c.status) << c.message << "\n" << r.console;
    EXPECT_TRUE(has(r, c.message)) << r.console;
  }
  EXPECT_FALSE(fs::exists(missing));
  int status = -1;
  EXPECT_EQ(hxfs_get(state, "/datatx/file", &status), text("kept"));
  harness::image_result ls = harness::run_hxfs({"--state", state, "ls", "/datatx"});
  EXPECT_EQ(ls.console, "-          4 file\n");

  // A state whose chip was never written has no file system to read.
  std::string blank = harness::fresh_state_dir("hxfs-blank");
  harness::image_result r = harness::run_hxfs({"--state", blank, "get", "/x"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_TRUE(has(r, "has no file system yet")) << r.console;
  EXPECT_FALSE(fs::exists(blank + "/nand.img"));
  fs::remove(host);
  fs::remove_all(blank);
  fs::remove_all(state);
}

// A chip whose file-system partition holds garbage is refused, and the
// firmware's crash dump of that run stays out of the state (where it would
// replace one an image left).
TEST(Apps, HxfsRefusesAFileSystemTheFirmwareCannotMount) {
  std::string state = harness::fresh_state_dir("hxfs-garbage");
  ASSERT_EQ(hxfs_put(state, text("x"), "/x").exit_status, 0);
  {
    // "0:ZOD2APPS" starts at block 260 of the board's default chip (64
    // pages of 2048 + 64 bytes).
    std::fstream img(state + "/nand.img", std::ios::in | std::ios::out | std::ios::binary);
    img.seekp(260ll * 64 * 2112);
    std::string junk(2112 * 64 * 24, '\0');
    for (size_t i = 0; i < junk.size(); i++) junk[i] = (char)(i * 7 % 251);
    img.write(junk.data(), (std::streamsize)junk.size());
    ASSERT_TRUE(img.good());
  }
  harness::image_result r = harness::run_hxfs({"--state", state, "ls", "/"});
  EXPECT_EQ(r.exit_status, 2) << r.console;
  EXPECT_TRUE(has(r, "hxfs: the file system in " + state + " could not be used: the firmware stopped (")) << r.console;
  EXPECT_FALSE(fs::exists(state + "/dump"));
  fs::remove_all(state);
}

// A file with a page the flash cannot read (one byte changed under its ECC)
// gives an I/O error; the rest of the file system reads, takes new files
// and mounts again.
TEST(Apps, HxfsGetOfAFileWithAnUnreadablePageFailsAndTheRestGoesOn) {
  std::string state = harness::fresh_state_dir("hxfs-eio");
  bytes big(3 * 2048);
  for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)(i * 13 + i / 509);
  ASSERT_EQ(hxfs_put(state, big, "/big").exit_status, 0);
  ASSERT_EQ(hxfs_put(state, text("other"), "/other").exit_status, 0);
  {
    bytes img = read_file(state + "/nand.img");
    std::vector<size_t> at;
    for (size_t off = 0; off + 2112 <= img.size(); off += 2112)
      if (memcmp(img.data() + off, big.data() + 2048, 64) == 0) at.push_back(off);
    ASSERT_EQ(at.size(), 1u);
    std::fstream f(state + "/nand.img", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((std::streamoff)(at[0] + 100));
    char b = (char)(img[at[0] + 100] ^ 0x10);
    f.write(&b, 1);
    ASSERT_TRUE(f.good());
  }
  harness::image_result r = harness::run_hxfs({"--state", state, "get", "/big"});
  EXPECT_EQ(r.exit_status, 1) << r.console;
  EXPECT_TRUE(has(r, "hxfs: /big: input/output error")) << r.console;
  int status = -1;
  EXPECT_EQ(hxfs_get(state, "/other", &status), text("other"));
  EXPECT_EQ(status, 0);
  ASSERT_EQ(hxfs_put(state, big, "/again").exit_status, 0);
  EXPECT_EQ(hxfs_get(state, "/again", &status), big);
  EXPECT_EQ(status, 0);
  r = harness::run_hxfs({"--state", state, "get", "/big"});
  EXPECT_EQ(r.exit_status, 1) << r.console;
  fs::remove_all(state);
}

// A running image holds its state: hxfs leaves its chip alone.
TEST(Apps, HxfsRefusesAStateInUseByARunningImage) {
  std::string state = harness::fresh_state_dir("hxfs-busy");
  {
  harness::image_process image;
  ASSERT_TRUE(image.start({"--clock", "real", "--for", "1000h", "--state", state}));
  std::string want = std::to_string(image.pid()) + "\n", got;
  // Bounded by host time, and generously: a loaded host boots slowly.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
       got != want && std::chrono::steady_clock::now() < end;) {
    std::ifstream in(state + "/appsfw.lock");
    got.assign(std::istreambuf_iterator<char>(in), {});
    if (got != want) usleep(5000);
  }
  ASSERT_EQ(got, want);
  harness::image_result r = hxfs_put(state, text("x"), "/datatx/x");
  EXPECT_EQ(r.exit_status, 2) << r.console;
  EXPECT_TRUE(has(r, "hxfs: state directory " + state + " is in use by another image (pid " +
                         std::to_string(image.pid()) + ")"))
      << r.console;
  }  // the image is killed here
  fs::remove_all(state);
}

// One command installs a packed module: it is loaded, authenticated and
// started at the next boot, the state made when it was missing; a second
// install of the same name replaces the file and lists it once.
TEST(Apps, AModuleInstalledWithHxfsIsLoadedAndStartedAtTheNextBoot) {
  std::string dir = harness::fresh_state_dir("hxfs-install");
  std::string state = dir + "/state";  // not there yet
  std::string rogue = packed_rogue(dir, 3);
  struct step {
    std::string module, said, list;
  } steps[] = {
      {apps_file("timer_app.mbn"), "hxfs: /datatx/timer_app.mbn installed and listed", "timer_app.mbn"},
      {rogue, "hxfs: /datatx/rogue_app.mbn installed and listed", "timer_app.mbn;rogue_app.mbn"},
      {apps_file("timer_app.mbn"), "hxfs: /datatx/timer_app.mbn installed (already listed)",
       "timer_app.mbn;rogue_app.mbn"},
  };
  for (const step &st : steps) {
    harness::image_result r = harness::run_hxfs({"--state", state, "install", st.module});
    EXPECT_EQ(r.exit_status, 0) << r.console;
    EXPECT_TRUE(has(r, st.said)) << r.console;
    int status = -1;
    EXPECT_EQ(hxfs_get(state, "/datatx/oem_app_path.ini", &status), text(st.list));
  }
  int status = -1;
  EXPECT_EQ(hxfs_get(state, "/datatx/rogue_app.mbn", &status), read_file(rogue));

  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "5s", "--console", "--state", state});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_TRUE(has(r, "txm: module rogue_app.mbn fault: undefined instruction at 0x")) << r.console;
  fs::remove_all(dir);
}

// What is not a packed module is refused before the state is touched.
TEST(Apps, HxfsInstallRefusesWhatIsNotAPackedModuleAndChangesNothing) {
  std::string state = harness::fresh_state_dir("hxfs-install-bad");
  ASSERT_EQ(harness::run_hxfs({"--state", state, "install", apps_file("timer_app.mbn")}).exit_status, 0);
  std::string before = hxfs_ls(state, "/datatx");
  bytes mbn = read_file(apps_file("gpio_app.mbn"));
  bytes no_preamble = mbn;
  // The first loadable segment (a page after the headers) without "MODU".
  ASSERT_GT(no_preamble.size(), 4096u + 4);
  memset(no_preamble.data() + 4096, 0, 4);
  struct bad_case {
    std::string name;
    bytes data;
    std::string why;
  } cases[] = {
      {"gpio_app.elf", read_file(apps_file("gpio_app.elf")), "no hash segment"},
      {"gpio_app.bin", read_file(apps_file("gpio_app.bin")), "not an ELF file"},
      {"notes.txt", text("timer_app.mbn"), "not an ELF file"},
      {"cut.mbn", bytes(mbn.begin(), mbn.begin() + 100), "not a 32-bit ARM ELF image"},
      {"blank.mbn", no_preamble, "no module preamble"},
      {"a;b.mbn", mbn, "without ';'"},
  };
  for (const bad_case &c : cases) {
    std::string host = state + "-" + c.name;
    write_file(host, c.data);
    for (const std::string &st : {state, state + "-none"}) {
      harness::image_result r = harness::run_hxfs({"--state", st, "install", host});
      EXPECT_EQ(r.exit_status, 2) << c.name << "\n" << r.console;
      EXPECT_TRUE(has(r, "hxfs: " + host + ": ")) << r.console;
      EXPECT_TRUE(has(r, c.why)) << c.name << "\n" << r.console;
    }
    fs::remove(host);
  }
  EXPECT_FALSE(fs::exists(state + "-none"));
  EXPECT_EQ(hxfs_ls(state, "/datatx"), before);
  int status = -1;
  EXPECT_EQ(hxfs_get(state, "/datatx/oem_app_path.ini", &status), text("timer_app.mbn"));

  // A list the new name would take past the 2048 bytes the loader reads.
  std::string full = "timer_app.mbn;" + std::string(2048 - 14 - 12, 'x');  // 2036 bytes, 2049 with ";gpio_app.mbn"
  ASSERT_EQ(hxfs_put(state, text(full), "/datatx/oem_app_path.ini").exit_status, 0);
  before = hxfs_ls(state, "/datatx");
  harness::image_result r = harness::run_hxfs({"--state", state, "install", apps_file("gpio_app.mbn")});
  EXPECT_EQ(r.exit_status, 1) << r.console;
  EXPECT_TRUE(has(r, "hxfs: /datatx/oem_app_path.ini: the list would be longer than the 2048 bytes")) << r.console;
  EXPECT_EQ(hxfs_ls(state, "/datatx"), before);
  EXPECT_EQ(hxfs_get(state, "/datatx/oem_app_path.ini", &status), text(full));
  // One byte less fits exactly.
  full.pop_back();
  ASSERT_EQ(hxfs_put(state, text(full), "/datatx/oem_app_path.ini").exit_status, 0);
  r = harness::run_hxfs({"--state", state, "install", apps_file("gpio_app.mbn")});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_EQ(hxfs_get(state, "/datatx/oem_app_path.ini", &status).size(), 2048u);
  fs::remove_all(state);
}

// mkdir makes one directory, rm takes a file or an empty directory away,
// df counts what they use; each bad request is told and changes nothing.
TEST(Apps, HxfsMkdirRmAndDfWorkAndRefuseBadInputClearly) {
  std::string dir = harness::fresh_state_dir("hxfs-mkdir");
  std::string state = dir + "/state";  // mkdir makes the state, as put does
  harness::image_result r = harness::run_hxfs({"--state", state, "mkdir", "/my"});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  space empty = hxfs_df(state);
  EXPECT_GT(empty.total, 1024u * 1024);
  EXPECT_EQ(empty.total, empty.used + empty.free);
  ASSERT_EQ(hxfs_put(state, bytes(100000, 0x5A), "/my/file").exit_status, 0);
  space one = hxfs_df(state);
  EXPECT_GE(one.used, empty.used + 100000);
  EXPECT_EQ(one.total, empty.total);
  ASSERT_EQ(harness::run_hxfs({"--state", state, "mkdir", "/my/sub/"}).exit_status, 0);
  EXPECT_EQ(hxfs_ls(state, "/my").substr(0, 2), "- ");

  std::string before = hxfs_ls(state, "/my");
  struct bad_case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"mkdir", "/none/sub"}, 1, "hxfs: /none/sub: its folder /none does not exist"},
      {{"mkdir", "/my/file/sub"}, 1, "hxfs: /my/file/sub: /my/file is not a directory"},
      {{"mkdir", "/my/sub"}, 1, "hxfs: /my/sub: exists"},
      {{"mkdir", "relative"}, 1, "hxfs: relative: invalid argument"},
      {{"mkdir", "/"}, 1, "hxfs: /: invalid argument"},
      {{"rm", "/"}, 1, "hxfs: /: the root cannot be removed"},
      {{"rm", "/my"}, 1, "hxfs: /my: directory not empty"},
      {{"rm", "/my/absent"}, 1, "hxfs: /my/absent: no such file or directory"},
      {{"rm", "my/file"}, 1, "hxfs: my/file: invalid argument"},
      {{"mkdir"}, 2, "usage: hxfs"},
      {{"rm", "/my/file", "/my/sub"}, 2, "usage: hxfs"},
      {{"df", "/"}, 2, "usage: hxfs"},
  };
  for (const bad_case &c : cases) {
    std::vector<std::string> args = {"--state", state};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = harness::run_hxfs(args);
    EXPECT_EQ(r.exit_status, c.status) << c.message << "\n" << r.console;
    EXPECT_TRUE(has(r, c.message)) << r.console;
  }
  EXPECT_EQ(hxfs_ls(state, "/my"), before);
  EXPECT_EQ(hxfs_df(state).used, one.used);

  for (const char *gone : {"/my/file", "/my/sub", "/my"}) {
    r = harness::run_hxfs({"--state", state, "rm", gone});
    EXPECT_EQ(r.exit_status, 0) << gone << "\n" << r.console;
  }
  EXPECT_EQ(harness::run_hxfs({"--state", state, "ls", "/my"}).exit_status, 1);
  EXPECT_EQ(hxfs_df(state).used, empty.used);

  // What only reads or removes has no file system on a state without a
  // chip, and makes none.
  std::string blank = dir + "/blank";
  fs::create_directories(blank);
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"ls", "/"}, {"get", "/x"}, {"rm", "/x"}, {"df"}}) {
    std::vector<std::string> a = {"--state", blank};
    a.insert(a.end(), args.begin(), args.end());
    r = harness::run_hxfs(a);
    EXPECT_EQ(r.exit_status, 2) << args[0] << "\n" << r.console;
    EXPECT_TRUE(has(r, "hxfs: state " + blank + " has no file system yet (no nand.img)")) << r.console;
  }
  EXPECT_FALSE(fs::exists(blank + "/nand.img"));
  fs::remove_all(dir);
}

// A file larger than the free space is refused at once: nothing written,
// the old file of that path kept.
TEST(Apps, HxfsPutLargerThanTheFreeSpaceIsRefusedBeforeItWrites) {
  std::string state = harness::fresh_state_dir("hxfs-full");
  ASSERT_EQ(hxfs_put(state, text("old"), "/big").exit_status, 0);
  space before = hxfs_df(state);
  std::string listing = hxfs_ls(state, "/");
  harness::image_result r = hxfs_put(state, bytes(before.free + 1, 0xA5), "/big");
  EXPECT_EQ(r.exit_status, 1) << r.console;
  EXPECT_TRUE(has(r, "hxfs: /big: " + std::to_string(before.free + 1) + " bytes do not fit, the file system has " +
                         std::to_string(before.free) + " bytes free"))
      << r.console;
  EXPECT_EQ(hxfs_df(state).used, before.used);
  EXPECT_EQ(hxfs_ls(state, "/"), listing);
  int status = -1;
  EXPECT_EQ(hxfs_get(state, "/big", &status), text("old"));
  fs::remove_all(state);
}

// On a terminal a long put tells how far it got; into a pipe it says
// nothing (the other tests' output).
TEST(Apps, HxfsPutShowsItsProgressOnATerminal) {
  std::string state = harness::fresh_state_dir("hxfs-progress");
  std::string host = state + ".big";
  write_file(host, bytes(300 * 1024, 0x3C));
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(HX_HXFS_PATH, "hxfs", "--state", state.c_str(), "put", host.c_str(), "/big", (char *)nullptr);
    _exit(127);
  }
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  close(master);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << out;
  EXPECT_NE(out.find("\rhxfs: /big: 64 of 300 KB"), std::string::npos) << out;
  EXPECT_NE(out.find("\rhxfs: /big: 300 of 300 KB\r\n"), std::string::npos) << out;
  harness::image_result piped = hxfs_put(state, bytes(300 * 1024, 0x3D), "/big2");
  EXPECT_EQ(piped.exit_status, 0);
  EXPECT_EQ(piped.console, "");
  fs::remove(host);
  fs::remove_all(state);
}

}  // namespace
