/*
 * Moves files on and off the board's file system by way of host files that hxfs copies, and drives
 * a booted image through UART1's pty or the hxdiag command. The files and the device map are put
 * in place first, since the image reads them from the state it is started on. run_with_uart1 then
 * boots, finds and opens the pty, and hands the descriptor to a callback, in which read_until, ask
 * and ask_until talk to the image. Waits here are bounded by the steady clock, and one that runs
 * out returns what it has for the caller to check.
 */
#include "system_boot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace sysboot {

namespace fs = std::filesystem;

bytes read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int put(const std::string &state, const bytes &data, const std::string &path) {
  std::string host = state + ".put";
  // The temporary stream closes at the end of this statement, so the bytes are on the host before
  // hxfs opens the file.
  std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
  int status = harness::run_hxfs({"--state", state, "put", host, path}).exit_status;
  fs::remove(host);
  return status;
}

bytes get(const std::string &state, const std::string &path) {
  std::string host = state + ".get";
  // A leftover of an earlier get would otherwise pass for the answer when hxfs writes nothing.
  std::filesystem::remove(host);
  harness::run_hxfs({"--state", state, "get", path, host});
  bytes b = read_file(host);
  std::filesystem::remove(host);
  return b;
}

uint32_t word(const bytes &b, size_t i) {
  uint32_t v = 0;
  // The whole word must fit: of 10 bytes, word 1 ends at 8 and is read, word 2 would end at 12 and
  // gives 0.
  if ((i + 1) * 4 <= b.size()) memcpy(&v, b.data() + i * 4, 4);
  return v;
}

int install_app(const std::string &state, const std::string &name) {
  const std::string mbn = name + ".mbn";
  if (int status = put(state, read_file(std::string(HX_APPS_DIR) + "/" + mbn), "/mod/" + mbn)) return status;
  const std::string ini = "[m2m]\nrun=1\ndelay=0\n[exe]\nname=" + mbn + "\ndelay=0\nrun=1\n";
  return put(state, bytes(ini.begin(), ini.end()), "/mod/appcfg.ini");
}

namespace {

// Pads the text with NULs to the 2048 bytes the map must have; longer text would be cut. A failed
// ASSERT leaves only this function, so a caller that must stop wraps the call in
// ASSERT_NO_FATAL_FAILURE.
void put_map(const std::string &state, std::string text) {
  text.resize(2048, '\0');
  ASSERT_EQ(put(state, bytes(text.begin(), text.end()), "/rdm_config.csv"), 0);
}

}  // namespace

void leave_uart1_to_the_application(const std::string &state) {
  put_map(state,
          "#Format Version:145.4.2\n"
          "#------HEADER: May be removed------\n"
          "1,RDM_UART1_DEV, ,RDM_DUN_SRVC,\n"
          "2,RDM_UART2_DEV,RDM_DIAG_SRVC,RDM_DUN_SRVC,\n");
}

void put_run_map(const std::string &state) {
  put_map(state,
          "#Format Version:145.4.2\n"
          "#------HEADER: May be removed------\n"
          "# Do NOT modify Format Version above or file will be regenerated!\n"
          "# Total size for file MUST remain exactly 2048 bytes!\n"
          "# Required line format: \"ID,Device_Name,Mapped_Service,Default_Service,\"\n"
          "# \"ID,Device_Name\" pair must be valid RDM device ID coupled with correct name!\n"
          "# \"Mapped_Service\", and \"Default_Service\" if present, must be valid RDM services!\n"
          "#------HEADER: May be removed------\n"
          "1,RDM_UART1_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
          "2,RDM_UART2_DEV,RDM_DIAG_SRVC,RDM_DUN_SRVC,\n"
          "4,RDM_USB_VCX_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
          "5,RDM_USB_VCX2_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
          "7,RDM_USB_SER1_DEV, ,RDM_DIAG_SRVC,\n");
}

std::string uart1_pty_of_console(const std::string &console) {
  const std::string key = "board: port UART1 ";
  const size_t at = console.find(key);
  if (at == std::string::npos) return "";
  const size_t end = console.find_first_of("\r\n", at);
  // "board: port UART1 /dev/pts/5\r\n" gives "/dev/pts/5"; with no line end yet, the rest of the
  // text is taken.
  return console.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

std::string uart1_pty_of_ports(const std::string &state) {
  std::ifstream in(state + "/ports");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, pty;
    words >> name >> pty;
    if (name == "UART1") return pty;
  }
  return "";
}

int open_raw(const std::string &pty) {
  const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << pty;
  if (fd < 0) return fd;
  termios t;
  tcgetattr(fd, &t);
  // Raw mode stops echo and line-end translation, so the "\r\n" that ask looks for arrives
  // unchanged.
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

harness::image_result run_with_uart1(const std::string &state, const std::string &at_text, pty_from from,
                                     const std::function<void(int fd)> &terminal) {
  return harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {at_text},
      {[&](int pid, const std::string &console) {
        const std::string pty = from == pty_from::console ? uart1_pty_of_console(console) : uart1_pty_of_ports(state);
        const int fd = open_raw(pty);
        if (fd >= 0) {
          terminal(fd);
          close(fd);
        }
        // Sent even when the pty did not open, or the image would run on and the harness would
        // keep waiting for it.
        kill(pid, SIGTERM);
      }});
}

namespace {

// Reads into out until done holds or the deadline has passed.
template <typename Done>
void read_into(int fd, std::string &out, std::chrono::steady_clock::time_point end, Done done) {
  while (!done() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll only leads back to the checks above; the 500 ms slice is
    // also how far a silent line can overrun the deadline.
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string read_until(int fd, const std::string &until, int seconds) {
  std::string out;
  read_into(fd, out, std::chrono::steady_clock::now() + std::chrono::seconds(seconds),
            [&] { return out.find(until) != std::string::npos; });
  return out;
}

std::string ask(int fd, const std::string &line, int seconds) {
  std::string got;
  EXPECT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
  read_into(fd, got, std::chrono::steady_clock::now() + std::chrono::seconds(seconds), [&] {
    // The line end is part of the match, so the wait does not stop on half an answer.
    return got.find("OK\r\n") != std::string::npos || got.find("ERROR\r\n") != std::string::npos;
  });
  return got;
}

std::string ask_until(int fd, const std::string &line, const std::string &want, int seconds) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
    // Each try replaces the last, so the result is one answer, not a log. A try begun just before
    // the end still gets its 5 seconds.
    out = ask(fd, line, 5);
    if (out.find(want) == std::string::npos) usleep(100000);
  }
  return out;
}

run_result hxdiag(const std::string &args) {
  run_result r;
  // The shell splits args, so quoting is up to the caller.
  std::string cmd = std::string(HX_HXDIAG_PATH) + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Reads to the end of the output before pclose, as a child with a full pipe could not finish.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool wait_version(const std::string &state, std::string *last) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < until) {
    run_result r = hxdiag("-s " + state + " -t 1000 version");
    *last = r.out;
    if (r.status == 0 && r.out.find("version: compiled ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

}  // namespace sysboot
