// What a user sees of a boot: the modules' events on the console with or
// without --console, the timer sample's ticks and prints, a faulting or refused
// module's lines, a start-up step as one line, and <state>/console.log as
// the copy of everything the board traced in the last boot.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "modem_client.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string &path) {
  bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

bytes app(const std::string &file) { return read_file(std::string(HX_APPS_DIR) + "/" + file); }

// rogue_app.bin with its mailbox's param (the word 12 bytes into its data,
// at the preamble's code size) set to 3: it runs an undefined instruction.
bytes rogue_undefined() {
  bytes b = app("rogue_app.bin");
  uint32_t code_size = 0, mode = 3;
  if (b.size() >= 52) memcpy(&code_size, b.data() + 48, 4);
  EXPECT_GE(b.size(), (size_t)code_size + 16);
  if (b.size() >= (size_t)code_size + 16) memcpy(b.data() + code_size + 12, &mode, 4);
  return b;
}

void put(const std::string &state, const bytes &data, const std::string &path) {
  std::string host = state + ".put";
  {
    std::ofstream f(host, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
  }
  harness::image_result r = harness::run_hxfs({"--state", state, "put", host, path});
  fs::remove(host);
  ASSERT_EQ(r.exit_status, 0) << path << "\n" << r.console;
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

bool has_line(const std::vector<std::string> &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool has_prefix(const std::vector<std::string> &lines, const std::string &prefix) {
  for (const std::string &l : lines)
    if (l.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

size_t count_of(const std::vector<std::string> &lines, const std::string &part) {
  size_t n = 0;
  for (const std::string &l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// The samples run from the flash; without --console the terminal shows
// only the modules' lines, and the state's console.log holds them with the
// platform trace. A second boot, with --console, starts the log afresh.
TEST(Console, ModulesShowTheirEventsAndTicksWithoutConsoleAndTheLogHoldsEverything) {
  std::string state = harness::fresh_state_dir("console-modules");
  put(state, app("timer_app.mbn"), "/datatx/timer_app.mbn");
  put(state, app("gpio_app.mbn"), "/datatx/gpio_app.mbn");
  put(state, rogue_undefined(), "/datatx/rogue_app.bin");
  put(state, text("timer_app.mbn;gpio_app.mbn;absent.mbn;rogue_app.bin"), "/datatx/oem_app_path.ini");

  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "3500ms", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  std::vector<std::string> lines = harness::console_lines(r.console);
  const char *want[] = {
      "apploader: module timer_app.mbn authenticated (id 1)",
      "txm: module timer_app.mbn started (id 1)",
      // Its first expiry after 10 ms, then one a second: a tick a line,
      // and the tick the module prints.
      "txm: module timer_app.mbn ran callback 1 (id 1)",
      "txm: module timer_app.mbn ran callback 2 (id 1)",
      "txm: module timer_app.mbn ran callback 3 (id 1)",
      "txm: module timer_app.mbn ran callback 4 (id 1)",
      "txm: module timer_app.mbn print: tick 1 (id 1)",
      "txm: module timer_app.mbn print: tick 2 (id 1)",
      "txm: module timer_app.mbn print: tick 3 (id 1)",
      "txm: module timer_app.mbn print: tick 4 (id 1)",
      "apploader: module gpio_app.mbn authenticated (id 5)",
      "txm: module gpio_app.mbn started (id 5)",
      // GPIO 30's rising edges, type 56 of the callback registry.
      "txm: module gpio_app.mbn bound callback type 56, identity 0x1e (id 5)",
      "apploader: module rogue_app.bin not authenticated: not an ELF image (id 3)",
      "txm: module rogue_app.bin started (id 3)",
      "txm: module rogue_app.bin stopped (id 3)",
      "apploader: module absent.mbn skipped: /datatx/absent.mbn cannot be opened",
  };
  for (const char *w : want) EXPECT_TRUE(has_line(lines, w)) << w << "\n" << r.console;
  EXPECT_FALSE(has_line(lines, "txm: module timer_app.mbn ran callback 5 (id 1)")) << r.console;
  EXPECT_TRUE(has_prefix(lines, "txm: module timer_app.mbn loaded at 0x")) << r.console;
  EXPECT_TRUE(has_prefix(lines, "txm: module rogue_app.bin fault: undefined instruction at 0x")) << r.console;
  // Nothing drives GPIO 30 in this run (the test below does, through the
  // board's control socket): gpio_app takes no edge.
  EXPECT_EQ(count_of(lines, "gpio_app.mbn ran callback"), 0u) << r.console;
  // The platform trace stays off the terminal.
  EXPECT_EQ(count_of(lines, "rcinit"), 0u) << r.console;

  // The copy under the state: every line the terminal showed, and the
  // platform trace besides.
  std::vector<std::string> logged = harness::console_lines(read_text(state + "/console.log"));
  for (const std::string &l : lines) EXPECT_TRUE(has_line(logged, l)) << l;
  EXPECT_TRUE(has_line(logged, "rcinit: initialization ends, waiting for shutdown"));
  EXPECT_EQ(count_of(logged, "board: up, clock virtual"), 1u);

  r = harness::run_image({"--clock", "virtual", "--for", "1s", "--console", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  logged = harness::console_lines(read_text(state + "/console.log"));
  EXPECT_EQ(count_of(logged, "board: up, clock virtual"), 1u) << "the log of one boot only";
  EXPECT_EQ(logged, harness::console_lines(r.console));
  EXPECT_FALSE(has_line(logged, "txm: module timer_app.mbn ran callback 2 (id 1)"));
  fs::remove_all(state);
}

// One line to the board's control socket and its answer; "" when the
// socket cannot be reached. It speaks as the modem peer's socket does.
std::string ask_board(const std::string &state, const std::string &line) {
  return modem_client::ask(state + "/board.sock", line);
}

// gpio_app's rising edge comes from outside, as on the module: GPIO 30
// driven high through the board's control socket once the application has
// registered for it. The run ends by a signal once the callback is seen.
// The bound-callback line comes before the controller has the pin's trigger,
// so on a loaded host the first edge can land before the pin is armed and be
// lost, as on the chip: until the callback is seen the pin is dropped and
// raised again, a second apart.
TEST(Console, GpioThirtyDrivenThroughTheBoardSocketReachesGpioApp) {
  std::string state = harness::fresh_state_dir("console-gpio");
  put(state, app("gpio_app.mbn"), "/datatx/gpio_app.mbn");
  put(state, text("gpio_app.mbn"), "/datatx/oem_app_path.ini");
  std::string answers;
  std::mutex m;
  std::condition_variable cv;
  bool seen = false;
  std::thread again;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--for", "600s", "--state", state},
      {"txm: module gpio_app.mbn bound callback type 56, identity 0x1e", "txm: module gpio_app.mbn ran callback 1"},
      {[&](int, const std::string &) {
         answers += ask_board(state, "gpio 30") + ";";
         answers += ask_board(state, "gpio 30 1") + ";";
         answers += ask_board(state, "gpio 30") + ";";
         again = std::thread([&] {
           std::unique_lock<std::mutex> hold(m);
           while (!cv.wait_for(hold, std::chrono::seconds(1), [&] { return seen; })) {
             hold.unlock();
             ask_board(state, "gpio 30 0");
             ask_board(state, "gpio 30 1");
             hold.lock();
           }
         });
       },
       [&](int pid, const std::string &) {
         {
           std::lock_guard<std::mutex> hold(m);
           seen = true;
         }
         cv.notify_all();
         kill(pid, SIGTERM);
       }});
  {
    std::lock_guard<std::mutex> hold(m);
    seen = true;
  }
  cv.notify_all();
  if (again.joinable()) again.join();
  ASSERT_EQ(r.exit_status, 0) << r.console;
  EXPECT_EQ(answers, "OK gpio 30 0;OK;OK gpio 30 1;");
  std::vector<std::string> lines = harness::console_lines(r.console);
  EXPECT_TRUE(has_prefix(lines, "txm: module gpio_app.mbn ran callback 1 (id ")) << r.console;
  EXPECT_FALSE(fs::exists(state + "/board.sock")) << "the socket goes with the image";
  fs::remove_all(state);
}

// An ELF image whose bytes no longer match its hash segment is refused with
// the loader's own line, unloaded, and never started.
TEST(Console, ARefusedModuleShowsTheLoadersLineAndNeverStarts) {
  std::string state = harness::fresh_state_dir("console-refused");
  bytes timer = app("timer_app.mbn");
  ASSERT_GT(timer.size(), 4096u);
  // A code byte after the preamble, in the first loadable segment.
  uint32_t phoff = 0, offset = 0, type = 0;
  memcpy(&phoff, timer.data() + 28, 4);
  for (uint32_t ph = phoff; ph + 32 <= timer.size() && type != 1; ph += 32) {
    memcpy(&type, timer.data() + ph, 4);
    memcpy(&offset, timer.data() + ph + 4, 4);
  }
  ASSERT_EQ(type, 1u);
  ASSERT_LT(offset + 0x80u, timer.size());
  timer[offset + 0x80] ^= 0x5A;
  put(state, timer, "/datatx/timer_app.mbn");
  put(state, text("timer_app.mbn"), "/datatx/oem_app_path.ini");
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "2s", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  std::vector<std::string> lines = harness::console_lines(r.console);
  EXPECT_TRUE(has_line(lines, "apploader: oem_app_load : Module name timer_app.mbn file Integrity failed  at index 0 "
                              "(id 1)"))
      << r.console;
  EXPECT_TRUE(has_line(lines, "txm: module timer_app.mbn unloaded (id 1)")) << r.console;
  EXPECT_EQ(count_of(lines, "started"), 0u) << r.console;
  EXPECT_EQ(count_of(lines, "authenticated (id"), 0u) << r.console;
  fs::remove_all(state);
}

// With --console a start-up step is one line (its exit, with what it took);
// the registry's message with its line breaks is one line; the secure
// monitor call the board leaves to the secure world reads as expected.
TEST(Console, AStartUpStepIsOneLineAndAMessageWithBreaksIsOneLine) {
  std::string state = harness::fresh_state_dir("console-steps");
  harness::image_result r = harness::run_image({"--clock", "virtual", "--for", "1s", "--console", "--state", state});
  ASSERT_EQ(r.exit_status, 0) << r.console;
  std::vector<std::string> lines = harness::console_lines(r.console);
  EXPECT_EQ(count_of(lines, "function enter"), 0u) << r.console;
  std::map<std::string, int> steps;
  for (const std::string &l : lines) {
    if (l.compare(0, 21, "rcinit: function exit") != 0) continue;
    size_t name = l.find("func_name ");
    size_t took = l.find(", took ");
    ASSERT_NE(name, std::string::npos) << l;
    ASSERT_NE(took, std::string::npos) << l;
    EXPECT_EQ(l.substr(l.size() - 3), " ms") << l;
    steps[l.substr(name + 10, took - name - 10)]++;
  }
  for (const char *step : {"dalsys", "vekt_txm_module_manager", "err_init", "oem_app_load"})
    EXPECT_EQ(steps[step], 1) << step << "\n" << r.console;
  for (const auto &s : steps) EXPECT_EQ(s.second, 1) << s.first;

  // The timer family, ids 0x100FA to 0x1012C.
  EXPECT_TRUE(has_line(lines, "ZUBO registered Start ID - 65786 End ID - 65836")) << r.console;
  EXPECT_FALSE(has_prefix(lines, "Start ID")) << r.console;
  EXPECT_FALSE(has_prefix(lines, "End ID")) << r.console;
  EXPECT_FALSE(has_line(lines, "")) << r.console;

  EXPECT_TRUE(has_line(lines, "board: secure monitor call 0x0200fe03 (the error action, service 254 command 3) not "
                              "offered by the board: answered 'not supported'"))
      << r.console;
  EXPECT_EQ(count_of(lines, "not answered"), 0u);
  fs::remove_all(state);
}

}  // namespace
