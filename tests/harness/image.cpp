// Runs the image in a child process with its stderr on a pipe, to its end
// or in the background.
#include "image.h"

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "board.h"
#include "err.h"

extern char **environ;

namespace harness {

namespace {

// Spawns the program (the image by default) with its stderr, and with
// `both` its stdout too, on a pipe; the read end goes to *err.
int spawn(const std::vector<std::string> &args, int *err, const char *program = HX_APPSFW_PATH, bool both = false) {
  int out[2];
  if (pipe(out) != 0) return -1;
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  if (both) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // A group of its own, as a shell gives a job: a test can signal the group
  // as a terminal's Ctrl-C does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  *err = out[0];
  return pid;
}

using action = std::function<void(int pid, const std::string &console)>;

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string state_of(const std::vector<std::string> &args) {
  for (size_t i = 0; i + 1 < args.size(); i++)
    if (args[i] == "--state") return args[i + 1];
  return {};
}

// The console of an image that reset its chip ends with what the reset
// left, so that a test that did not expect the reset says why it came: the
// fatal error's own text is in the dump, not on the console.
void add_reset_record(image_result &result, const std::string &state) {
  if (result.exit_status != BOARD_EXIT_RESET || state.empty()) return;
  const std::string record = reset_record(state);
  if (!record.empty()) result.console += "[harness] the chip reset's record:\n" + record;
}

// Reads the console to its end; once it shows each text of at_text in turn,
// runs the action of the same index.
image_result collect(int pid, int err, const std::string &state, const std::vector<std::string> &at_text = {},
                     const std::vector<action> &actions = {}) {
  image_result result;
  // The console goes on being read while an action runs: an action that
  // talks to the image for long (a burst typed on a port, thousands of
  // lines answered) would otherwise leave the image's output in a full pipe,
  // and the image would stop at its next console line.
  live_console console;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(err, buf, sizeof buf)) > 0) console.append(buf, (size_t)n);
    console.end();
  });
  size_t searched = 0;
  for (size_t next = 0; next < at_text.size() && next < actions.size(); next++) {
    while (!console.wait_for(at_text[next], 60, searched) && !console.ended()) {
    }
    const std::string so_far = console.text();
    const size_t at = so_far.find(at_text[next], searched);
    if (at == std::string::npos) break;  // the image ended first
    searched = at + at_text[next].size();
    actions[next](pid, so_far);
  }
  reader.join();
  result.console = console.text();
  close(err);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  add_reset_record(result, state);
  return result;
}

}  // namespace

// The crash record's failing site, as the fatal error named it. Its
// values are shown apart: the format is not applied to them.
std::string crash_site(const std::string &record) {
  if (record.size() != sizeof(err_crash_record_type)) return {};
  err_crash_record_type r;
  memcpy(&r, record.data(), sizeof r);
  std::string text("/dump/err_crash_record.bin: ");
  text.append(r.file, strnlen(r.file, sizeof r.file));
  char line[64];
  snprintf(line, sizeof line, ":%u: ", (unsigned)r.line);
  text.append(line);
  text.append(r.format, strnlen(r.format, sizeof r.format));
  char values[48];
  snprintf(values, sizeof values, " [0x%x 0x%x 0x%x]", r.params[0], r.params[1], r.params[2]);
  text.append(values);
  if (r.internal_text[0]) text.append(" ").append(r.internal_text, strnlen(r.internal_text, sizeof r.internal_text));
  text.append("\n");
  return text;
}

std::string reset_record(const std::string &state) {
  std::string text = slurp(state + "/dump/reset.txt");
  // What held the processor: which of a hang, a masked stretch or a host
  // that stalled the board ended in a bite.
  text += slurp(state + "/dump/reset_cpu.txt");
  text += crash_site(slurp(state + "/dump/err_crash_record.bin"));
  for (const char *region : {"/dump/sfr.bin", "/dump/err_exception_text.bin"}) {
    std::string printable;
    for (char c : slurp(state + region))
      if (c >= 32 && c < 127) printable += c;
      else if (!printable.empty() && printable.back() != ' ') printable += ' ';
    if (!printable.empty()) text += std::string(region) + ": " + printable + "\n";
  }
  return text;
}

image_result run_image(const std::vector<std::string> &args) { return run_image_signalled(args, {}, {}); }

image_result run_image_signalled(const std::vector<std::string> &args, const std::vector<std::string> &at_text,
                                 const std::vector<int> &signals) {
  std::vector<action> actions;
  for (int sig : signals) actions.push_back([sig](int pid, const std::string &) { kill(pid, sig); });
  return run_image_acting(args, at_text, actions);
}

image_result run_image_acting(const std::vector<std::string> &args, const std::vector<std::string> &at_text,
                              const std::vector<action> &actions) {
  int err = -1;
  int pid = spawn(args, &err);
  if (pid < 0) return image_result{};
  return collect(pid, err, state_of(args), at_text, actions);
}

image_result run_hxfs(const std::vector<std::string> &args) {
  int err = -1;
  int pid = spawn(args, &err, HX_HXFS_PATH, true);
  if (pid < 0) return image_result{};
  return collect(pid, err, {});
}

image_process::~image_process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
}

bool image_process::start(const std::vector<std::string> &args) {
  pid_ = spawn(args, &err_);
  state_ = state_of(args);
  return pid_ > 0;
}

image_result image_process::wait() {
  if (pid_ <= 0) return image_result{};
  image_result r = collect(pid_, err_, state_);
  pid_ = -1;
  err_ = -1;
  return r;
}

std::string live_console::text() const {
  std::lock_guard<std::mutex> g(m_);
  return text_;
}

bool live_console::ended() const {
  std::lock_guard<std::mutex> g(m_);
  return ended_;
}

bool live_console::wait_for(const std::string &what, int seconds, size_t from) const {
  std::unique_lock<std::mutex> g(m_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (text_.size() > from && text_.find(what, from) != std::string::npos) return true;
    if (ended_ || cv_.wait_until(g, until) == std::cv_status::timeout) break;
  }
  return text_.size() > from && text_.find(what, from) != std::string::npos;
}

void live_console::append(const char *data, size_t len) {
  {
    std::lock_guard<std::mutex> g(m_);
    text_.append(data, len);
  }
  cv_.notify_all();
}

void live_console::end() {
  {
    std::lock_guard<std::mutex> g(m_);
    ended_ = true;
  }
  cv_.notify_all();
}

image_result run_image_beside(const std::vector<std::string> &args, const std::string &at_text,
                              const std::function<void(int pid, const live_console &console)> &body) {
  int err = -1;
  const int pid = spawn(args, &err);
  if (pid < 0) return image_result{};
  live_console console;
  std::thread runner;
  char buf[4096];
  ssize_t n;
  while ((n = read(err, buf, sizeof buf)) > 0) {
    console.append(buf, (size_t)n);
    if (!runner.joinable() && console.text().find(at_text) != std::string::npos)
      runner = std::thread([&] {
        body(pid, console);
        kill(pid, SIGTERM);
      });
  }
  close(err);
  console.end();
  // The image is not reaped before the body is done: its pid stays its own
  // for the body's signals.
  if (runner.joinable()) runner.join();
  image_result result;
  result.console = console.text();
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  add_reset_record(result, state_of(args));
  return result;
}

std::vector<std::string> console_lines(const std::string &console) {
  std::vector<std::string> lines;
  std::istringstream in(console);
  std::string line;
  while (std::getline(in, line)) {
    size_t close = line.find("] ");
    lines.push_back(line[0] == '[' && close != std::string::npos ? line.substr(close + 2) : line);
  }
  return lines;
}

}  // namespace harness
