// The top README, followed as a new user follows it on a fresh state: its
// Quick start's `scripts/run` boots the module, and each of its examples is
// read from the README itself and checked against what the module does.
// The fenced blocks it reads, by their info string:
//   sh       the first one is the Quick start: `scripts/run`, `scripts/test`
//   ports    the lines scripts/run prints once the module is up (NAME PATH)
//   at       typed on UART1: a line starting with "AT" is a command, the
//            lines after it its answer (blank lines and the echo left out)
//   log      lines the terminal of scripts/run shows, in that order
//   console  "$ command" lines, run with var/ and build/ taken to the test's
//            state and build tree, each followed by the output it prints
// In every expected line "..." stands for any text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "image.h"
#include "modem_client.h"
#include "system_boot.h"
#include "usbip_host.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

std::string read_text(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

struct block {
  std::string tag;
  std::string where;  // file:line of the opening fence, for the messages
  std::vector<std::string> lines;
};

std::vector<block> fenced_blocks(const std::string &path) {
  const std::string name = path.substr(std::string(HX_SOURCE_DIR).size() + 1);
  std::vector<block> blocks;
  std::vector<std::string> lines = split_lines(read_text(path));
  block *open = nullptr;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string &l = lines[i];
    if (l.rfind("```", 0) == 0) {
      if (open) {
        open = nullptr;
      } else {
        blocks.push_back({l.substr(3), name + ":" + std::to_string(i + 1), {}});
        open = &blocks.back();
      }
    } else if (open) {
      open->lines.push_back(l);
    }
  }
  return blocks;
}

// The expected line with "..." for any text, matched against the whole line.
bool line_matches(const std::string &want, const std::string &got) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at; (at = want.find("...", from)) != std::string::npos; from = at + 3)
    parts.push_back(want.substr(from, at - from));
  parts.push_back(want.substr(from));
  if (parts.size() == 1) return want == got;
  if (got.compare(0, parts.front().size(), parts.front()) != 0) return false;
  size_t pos = parts.front().size();
  for (size_t i = 1; i + 1 < parts.size(); i++) {
    size_t at = got.find(parts[i], pos);
    if (at == std::string::npos) return false;
    pos = at + parts[i].size();
  }
  const std::string &last = parts.back();
  return got.size() >= pos + last.size() && got.compare(got.size() - last.size(), last.size(), last) == 0;
}

// Whether the lines hold each wanted line, in order; *missing names the
// first that is not there.
bool holds_in_order(const std::vector<std::string> &got, const std::vector<std::string> &want, std::string *missing) {
  size_t at = 0;
  for (const std::string &w : want) {
    while (at < got.size() && !line_matches(w, got[at])) at++;
    if (at == got.size()) {
      *missing = w;
      return false;
    }
    at++;
  }
  return true;
}

std::vector<std::string> without_blanks(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The command of a Quick start line: what stands before its comment.
std::string command_of(const std::string &line) {
  std::string c = line.substr(0, line.find('#'));
  c.erase(c.find_last_not_of(" \t") + 1);
  return c;
}

// scripts/run as a terminal runs it: a process group of its own (Ctrl-C
// reaches the group), its stdout and its stderr each collected.
class run_session {
public:
  run_session() = default;
  run_session(const run_session &) = delete;
  run_session &operator=(const run_session &) = delete;
  ~run_session() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (std::thread &t : readers_) t.join();
  }

  bool start(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    int out[2], err[2];
    if (pipe(out) != 0) return false;
    if (pipe(err) != 0) return false;
    std::vector<std::string> argv_s = {std::string(HX_SOURCE_DIR) + "/scripts/run"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (char **e = environ; *e; e++) env_s.push_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      close(err[0]);
      return false;
    }
    readers_.emplace_back([this, fd = out[0]] { collect(fd, &out_); });
    readers_.emplace_back([this, fd = err[0]] { collect(fd, &err_); });
    return true;
  }

  // Waits until done(stdout, stderr) holds, at the latest until then; false
  // when it never did.
  using outputs = std::function<bool(const std::string &out, const std::string &err)>;
  bool wait_for(const outputs &done, clock_type::time_point until) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_until(hold, until, [&] { return done(out_, err_); });
  }

  std::string out() {
    std::lock_guard<std::mutex> hold(lock_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> hold(lock_);
    return err_;
  }
  // The terminal's last lines, for a message.
  std::string err_tail() {
    std::lock_guard<std::mutex> hold(lock_);
    size_t at = err_.size();
    for (int n = 0; n < 40 && at > 0; n++) at = err_.rfind('\n', at - 1);
    return at == std::string::npos ? err_ : err_.substr(at);
  }

  // Ctrl-C, then the exit status (-1 when it did not exit normally).
  int interrupt() {
    kill(-pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    for (std::thread &t : readers_) t.join();
    readers_.clear();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The exit status once it ends by itself, at the latest until then (-1
  // when it did not end, or not normally).
  int wait_exit(clock_type::time_point until) {
    int status = 0;
    pid_t got = 0;
    while ((got = waitpid(pid_, &status, WNOHANG)) == 0 && clock_type::now() < until) {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait_for(hold, std::chrono::milliseconds(100));
    }
    if (got != pid_) return -1;
    pid_ = -1;
    for (std::thread &t : readers_) t.join();
    readers_.clear();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  void collect(int fd, std::string *into) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard<std::mutex> hold(lock_);
      into->append(buf, (size_t)n);
      changed_.notify_all();
    }
    close(fd);
  }

  pid_t pid_ = -1;
  std::vector<std::thread> readers_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string out_, err_;
};

// Each word of text that starts with word, where a word begins after one of
// `after` (or at the start) and, with end_with, ends at one of those or the
// end of the text, replaced by with.
std::string replace_words(const std::string &text, const std::string &word, const std::string &with,
                          const std::string &after, const std::string &end_with) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool starts = (i == 0 || after.find(text[i - 1]) != std::string::npos) && text.compare(i, word.size(), word) == 0;
    size_t next = i + word.size();
    if (starts && (end_with.empty() || next == text.size() || end_with.find(text[next]) != std::string::npos)) {
      out += with;
      i = next;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// A README command with its var/ and build/ taken to the test's state and
// build tree, and hxfs given the state (its default is the checkout's var/).
std::string localised(const std::string &command, const std::string &state) {
  std::string c = replace_words(command, "var", state, " :=\"'", "/ ");
  c = replace_words(c, "build/", std::string(HX_BUILD_DIR) + "/", " \"'", "");
  const std::string hxfs = std::string(HX_BUILD_DIR) + "/hxfs";
  if (c.find(hxfs) != std::string::npos && c.find(hxfs + " --state") == std::string::npos)
    c = replace_words(c, hxfs, hxfs + " --state " + state, " \"'", " ");
  return c;
}

sysboot::run_result shell(const std::string &command) {
  sysboot::run_result r;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

int open_raw(const std::string &pty) {
  int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}

// Each "AT" line of the block typed on the port, its answer against the
// lines the README shows after it.
void check_at_block(int fd, const block &b) {
  std::vector<std::pair<std::string, std::vector<std::string>>> exchanges;
  for (const std::string &l : b.lines) {
    if (l.rfind("AT", 0) == 0 || l.rfind("at", 0) == 0) {
      exchanges.push_back({l, {}});
    } else if (!exchanges.empty() && !l.empty()) {
      exchanges.back().second.push_back(l);
    }
  }
  ASSERT_FALSE(exchanges.empty()) << b.where << ": an at block with no command";
  for (const auto &[command, want] : exchanges) {
    // "The module echoes what you type."
    std::vector<std::string> got = without_blanks(split_lines(sysboot::ask(fd, command + "\r", 20)));
    EXPECT_TRUE(!got.empty() && got.front() == command) << b.where << ": " << command << " not echoed";
    if (!got.empty() && got.front() == command) got.erase(got.begin());
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); i++) same = line_matches(want[i], got[i]);
    std::string shown;
    for (const std::string &l : got) shown += "\n  " + l;
    EXPECT_TRUE(same) << b.where << ": " << command << " answered:" << shown;
  }
}

// Each "$ command" of the block run until it exits 0 with the output the
// README shows (a command shown without output is checked for its status);
// the diagnostic port answers only once start-up has handed it UART2.
void check_console_block(const block &b, const std::string &state, clock_type::time_point until) {
  std::vector<std::pair<std::string, std::vector<std::string>>> commands;
  for (const std::string &l : b.lines) {
    if (l.rfind("$ ", 0) == 0) {
      commands.push_back({l.substr(2), {}});
    } else if (!commands.empty() && !l.empty()) {
      commands.back().second.push_back(l);
    }
  }
  for (const auto &[command, want] : commands) {
    const std::string local = localised(command, state);
    sysboot::run_result r;
    bool same = false;
    while (!same && clock_type::now() < until) {
      r = shell(local);
      std::vector<std::string> got = without_blanks(split_lines(r.out));
      same = r.status == 0 && (want.empty() || got.size() == want.size());
      for (size_t i = 0; same && !want.empty() && i < got.size(); i++) same = line_matches(want[i], got[i]);
      if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(same) << b.where << ": " << local << " exited " << r.status << " with:\n" << r.out;
  }
}

// The names of the modules the README's "run: modules ... installed" line
// says scripts/run installed.
std::vector<std::string> installed_names(const std::vector<block> &blocks) {
  for (const block &b : blocks) {
    if (b.tag != "log") continue;
    for (const std::string &l : b.lines) {
      const std::string head = "run: modules ", tail = " installed on";
      size_t end = l.find(tail);
      if (l.rfind(head, 0) != 0 || end == std::string::npos) continue;
      std::istringstream words(l.substr(head.size(), end - head.size()));
      std::vector<std::string> names;
      for (std::string w; words >> w;) names.push_back(w);
      return names;
    }
  }
  return {};
}

const std::string kReadme = std::string(HX_SOURCE_DIR) + "/README.md";
// The page the README hands a new user on to, followed on the same state.
const std::string kFirstSteps = std::string(HX_SOURCE_DIR) + "/docs/first-steps.md";
const std::string kUsbNotes = std::string(HX_SOURCE_DIR) + "/docs/usb.md";
const std::string kBuildEnv = std::string("HX_BUILD_DIR=") + HX_BUILD_DIR;

TEST(Readme, QuickStartIsRunAndTestAsCiRunsAndRunHelpNamesItsOptions) {
  std::vector<block> blocks = fenced_blocks(kReadme);
  ASSERT_FALSE(blocks.empty());
  ASSERT_EQ(blocks[0].tag, "sh") << blocks[0].where;
  std::vector<std::string> commands = without_blanks(blocks[0].lines);
  ASSERT_EQ(commands.size(), 2u) << blocks[0].where << ": the Quick start has two commands";
  EXPECT_EQ(command_of(commands[0]), "scripts/run");
  EXPECT_EQ(command_of(commands[1]), "scripts/test");
  // CI runs what the README tells a user to run for the tests.
  std::string ci;
  for (const std::string &l : split_lines(read_text(std::string(HX_SOURCE_DIR) + "/.ci/run")))
    if (l.rfind("exec ", 0) == 0) ci = l.substr(5);
  EXPECT_EQ(ci, command_of(commands[1]));
  // "scripts/run --help lists its options and variables: ..." names each.
  std::string said;
  for (const std::string &l : split_lines(read_text(kReadme))) {
    if (!said.empty() && l.empty()) break;
    if (!said.empty() || l.find("`scripts/run --help`") != std::string::npos) said += " " + l;
  }
  ASSERT_FALSE(said.empty()) << "the README names no scripts/run --help";
  sysboot::run_result help = shell(std::string(HX_SOURCE_DIR) + "/scripts/run --help");
  EXPECT_EQ(help.status, 0) << help.out;
  std::istringstream quoted(said);
  for (std::string q; std::getline(quoted, q, '`') && std::getline(quoted, q, '`');) {
    const std::string name = q.substr(0, q.find_first_of(" ="));
    if (name.rfind("--", 0) == 0 || name.rfind("HX_", 0) == 0) {
      EXPECT_NE(help.out.find(name), std::string::npos) << name << " is not in scripts/run --help:\n" << help.out;
    }
  }
}

// The README's run, then its first steps', from the first example to the
// Ctrl-C, on one fresh state: a second state would not be the fresh one the
// README starts from.
TEST(Readme, FollowedOnAFreshStateEveryExampleShowsWhatItSays) {
  std::vector<block> blocks = fenced_blocks(kReadme);
  ASSERT_FALSE(blocks.empty());
  std::vector<block> more = fenced_blocks(kFirstSteps);
  ASSERT_FALSE(more.empty()) << kFirstSteps;
  blocks.insert(blocks.end(), more.begin(), more.end());
  ASSERT_EQ(command_of(without_blanks(blocks[0].lines).at(0)), "scripts/run");
  // The README's "var/" is the state; the lines it quotes end in ".../var".
  const std::string state = harness::fresh_state_dir("readme") + "/var";
  // One bound for the whole walk, so that a README the module does not follow
  // fails within the test's time-out, whatever step it fails at.
  const clock_type::time_point until = clock_type::now() + std::chrono::seconds(420);
  run_session run;
  ASSERT_TRUE(run.start({"--state", state}, {kBuildEnv}));
  std::string uart1;
  int fd = -1;
  for (size_t i = 1; i < blocks.size(); i++) {
    const block &b = blocks[i];
    // Booted, a step waits at most 90 s: one that fails leaves the others
    // their time.
    const clock_type::time_point step = std::min(until, clock_type::now() + std::chrono::seconds(90));
    SCOPED_TRACE(b.where + " (" + b.tag + ")");
    if (b.tag == "ports") {
      // Each port named, on a pty of the host.
      std::vector<std::string> want;
      // The USB device is a USB/IP port on the loopback instead.
      for (const std::string &l : without_blanks(b.lines))
        want.push_back(l.rfind("USB ", 0) == 0 ? "USB 127.0.0.1:..." : l.substr(0, l.find(' ')) + " /dev/pts/...");
      std::string missing;
      auto printed_all = [&](const std::string &out, const std::string &) {
        return holds_in_order(split_lines(out), want, &missing);
      };
      ASSERT_TRUE(run.wait_for(printed_all, until))
          << "scripts/run printed no line " << missing << "; its terminal:\n" << run.err_tail();
      std::vector<std::string> printed;
      for (const std::string &l : split_lines(run.out())) {
        if (l.rfind("UART", 0) == 0 || l.rfind("USB ", 0) == 0) printed.push_back(l);
        if (l.rfind("UART1 ", 0) == 0) uart1 = l.substr(6);
      }
      // "<state>/ports holds the same list while the image runs"
      EXPECT_EQ(without_blanks(split_lines(read_text(state + "/ports"))), printed);
    } else if (b.tag == "at") {
      ASSERT_FALSE(uart1.empty()) << "the README opens UART1 before it says where it is";
      if (fd < 0) {
        fd = open_raw(uart1);
        ASSERT_GE(fd, 0) << uart1;
        // Until the bridge has the port and the modem has registered, what is
        // typed goes nowhere or answers ERROR.
        ASSERT_NE(sysboot::ask_until(fd, "AT\r", "OK\r\n").find("OK\r\n"), std::string::npos);
      }
      check_at_block(fd, b);
    } else if (b.tag == "log") {
      std::vector<std::string> want = without_blanks(b.lines);
      std::string missing;
      auto shown_all = [&](const std::string &, const std::string &err) {
        return holds_in_order(harness::console_lines(err), want, &missing);
      };
      EXPECT_TRUE(run.wait_for(shown_all, step))
          << "the terminal shows no line " << missing << " (after the lines before it); it shows:\n" << run.err_tail();
    } else if (b.tag == "console") {
      check_console_block(b, state, step);
    }
  }
  if (fd >= 0) close(fd);
  // "<state>/board.sock and <state>/modem/control.sock are the board's and
  // the modem's control sockets"
  for (const char *sock : {"/board.sock", "/modem/control.sock"})
    EXPECT_TRUE(std::filesystem::is_socket(state + sock)) << state << sock;
  // The modules the README says are installed start at boot.
  std::vector<std::string> names = installed_names(blocks);
  ASSERT_FALSE(names.empty()) << "the README quotes no \"run: modules ... installed\" line";
  // "the sample modules that apps/ builds for it (build/apps/modules.txt)"
  EXPECT_EQ(without_blanks(split_lines(read_text(std::string(HX_BUILD_DIR) + "/apps/modules.txt"))), names);
  for (const std::string &name : names) {
    std::string started = "txm: module " + name + ".mbn started (id ...)";
    EXPECT_TRUE(run.wait_for([&](const std::string &, const std::string &err) {
      for (const std::string &l : harness::console_lines(err))
        if (line_matches(started, l)) return true;
      return false;
    }, until)) << started;
  }
  // A normal first boot shows no error on its terminal.
  for (const std::string &l : harness::console_lines(run.err()))
    EXPECT_EQ(l.find("Error"), std::string::npos) << "a first boot's terminal shows: " << l;
  // "Ctrl-C shuts the module down in order and exits 0."
  EXPECT_EQ(run.interrupt(), 0) << run.err_tail();
  // "console.log, the whole console of the last boot": the board's lines the
  // README quotes are in it.
  std::vector<std::string> logged = harness::console_lines(read_text(state + "/console.log"));
  for (const block &b : blocks) {
    if (b.tag != "log") continue;
    for (const std::string &want : without_blanks(b.lines)) {
      if (want.rfind("run: ", 0) == 0) continue;  // scripts/run's own, not the board's
      std::string missing;
      EXPECT_TRUE(holds_in_order(logged, {want}, &missing)) << "console.log has no line " << want;
    }
  }
  // And they are the boot's list, on the state's flash.
  harness::image_result list = harness::run_hxfs({"--state", state, "get", "/datatx/oem_app_path.ini"});
  ASSERT_EQ(list.exit_status, 0) << list.console;
  std::set<std::string> listed;
  std::istringstream entries(list.console);
  for (std::string e; std::getline(entries, e, ';');) {
    e.erase(e.find_last_not_of(" \r\n\t") + 1);
    e.erase(0, e.find_first_not_of(" \r\n\t"));
    if (!e.empty()) listed.insert(e);
  }
  std::set<std::string> said;
  for (const std::string &name : names) said.insert(name + ".mbn");
  EXPECT_EQ(listed, said);
}

// "HX_MOD_APPS=... scripts/run": the application manager starts the module
// from /mod, and the console names it by its image as it names the loader's.
TEST(Readme, ModAppsAreStartedByTheApplicationManagerUnderTheirImageName) {
  const std::string state = harness::fresh_state_dir("readme-mod") + "/var";
  run_session run;
  const std::string mod_apps = std::string("HX_MOD_APPS=") + HX_BUILD_DIR + "/apps/timer_app.mbn";
  ASSERT_TRUE(run.start({"--state", state}, {kBuildEnv, mod_apps}));
  // The loader's start of timer_app from /datatx, and the manager's from /mod.
  const std::string started = "txm: module timer_app.mbn started (id 1)";
  EXPECT_TRUE(run.wait_for([&](const std::string &, const std::string &err) {
    int n = 0;
    for (const std::string &l : harness::console_lines(err)) n += l == started;
    return n == 2;
  }, clock_type::now() + std::chrono::seconds(420))) << run.err_tail();
  EXPECT_EQ(run.interrupt(), 0) << run.err_tail();
  // The manager's check loads the image and unloads it again before the
  // start: its lines say that they are the check's.
  std::string missing;
  EXPECT_TRUE(holds_in_order(harness::console_lines(run.err()),
                             {"txm: module timer_app.mbn (the application manager's check) loaded at ...",
                              "txm: module timer_app.mbn (the application manager's check) unloaded (id 1)", started},
                             &missing))
      << missing << "\n" << run.err_tail();
  for (const std::string &l : harness::console_lines(run.err()))
    EXPECT_NE(l, "txm: module timer_app.mbn unloaded (id 1)") << "an unload that does not say it is the check's";
  harness::image_result ini = harness::run_hxfs({"--state", state, "get", "/mod/appcfg.ini"});
  EXPECT_NE(ini.console.find("name=timer_app.mbn"), std::string::npos) << ini.console;
}

// "A restart the module asks for (... `AT+CFUN=1,1`) boots it again; a crash
// ends the run with exit status 3 and says why and where its dump is": the
// README's crash lines on the terminal, and no lock or ports left behind.
TEST(Readme, ARestartBootsAgainAndACrashIsSaidWithItsReasonAndDump) {
  std::vector<block> said;
  for (const block &b : fenced_blocks(kReadme))
    if (b.tag == "crash") said.push_back(b);
  ASSERT_EQ(said.size(), 1u) << "the README shows no crash";
  const std::string readme = read_text(kReadme);
  ASSERT_NE(readme.find("`AT+CFUN=1,1`) boots it again"), std::string::npos) << "the README says no restart";
  const std::string state = harness::fresh_state_dir("readme-crash") + "/var";
  const clock_type::time_point until = clock_type::now() + std::chrono::seconds(420);
  run_session run;
  ASSERT_TRUE(run.start({"--state", state}, {kBuildEnv}));
  auto uart1_lines = [](const std::string &out) {
    int n = 0;
    for (const std::string &l : split_lines(out)) n += l.rfind("UART1 ", 0) == 0;
    return n;
  };
  ASSERT_TRUE(run.wait_for([&](const std::string &out, const std::string &) { return uart1_lines(out) == 1; }, until))
      << run.err_tail();
  std::string uart1;
  for (const std::string &l : split_lines(run.out()))
    if (l.rfind("UART1 ", 0) == 0) uart1 = l.substr(6);
  int fd = open_raw(uart1);
  ASSERT_GE(fd, 0) << uart1;
  ASSERT_NE(sysboot::ask_until(fd, "AT\r", "OK\r\n").find("OK\r\n"), std::string::npos);
  EXPECT_NE(sysboot::ask(fd, "AT+CFUN=1,1\r", 20).find("OK\r\n"), std::string::npos);
  close(fd);
  // The restart: said, and the ports of the new boot printed.
  EXPECT_TRUE(run.wait_for([&](const std::string &out, const std::string &err) {
    return uart1_lines(out) == 2 && err.find("run: the module restarts (") != std::string::npos;
  }, until)) << run.out() << run.err_tail();
  // A watchdog bite asked of the diagnostic service's crash injection.
  std::string last;
  ASSERT_TRUE(sysboot::wait_version(state, &last)) << last;
  sysboot::hxdiag("-s " + state + " -t 1000 '4b 25 03 01 01'");
  EXPECT_EQ(run.wait_exit(until), 3) << run.err_tail();
  std::string missing;
  EXPECT_TRUE(holds_in_order(split_lines(run.err()), without_blanks(said[0].lines), &missing))
      << said[0].where << ": the terminal shows no line " << missing << "; it shows:\n" << run.err_tail();
  EXPECT_TRUE(std::filesystem::exists(state + "/dump/reset.txt"));
  EXPECT_FALSE(std::filesystem::exists(state + "/appsfw.lock")) << "a stale lock";
  EXPECT_FALSE(std::filesystem::exists(state + "/ports")) << "a stale list of ports";
}

// docs/usb.md's USB port from a host: what a USB/IP host sees of the device.
struct usb_interface_seen {
  uint8_t cls = 0, subclass = 0;
  bool notify = false, bulk = false, ethernet = false;  // an interrupt IN endpoint; bulk ones; the Ethernet descriptor
};

struct usb_seen {
  int imported = -1;
  uint16_t vendor = 0, product = 0;
  std::vector<usb_interface_seen> interfaces;  // alternate setting 0; class 0x0A data interfaces by their setting 1
  std::string why;
};

// An attach as a host makes it: the import, the device and configuration
// descriptors; then the host leaves.
usb_seen attach_and_look(uint16_t port) {
  usb_seen s;
  usbip_host host;
  usbip_device dev;
  if (port && host.connect(port)) s.imported = host.import("1-1", &dev, 60000);
  usbip_ret d, c;
  if (s.imported != 0 || !host.get_descriptor(1, 0, 18, &d) || d.data.size() < 18 ||
      !host.get_descriptor(2, 0, 1024, &c) || !usb_config_check(c.data, &s.why))
    return s;
  s.vendor = (uint16_t)(d.data[8] | d.data[9] << 8);
  s.product = (uint16_t)(d.data[10] | d.data[11] << 8);
  bool counted = false;
  for (size_t i = 0; i + 1 < c.data.size() && c.data[i] >= 2; i += c.data[i]) {
    const uint8_t type = c.data[i + 1];
    if (type == 4 && i + 6 < c.data.size()) {
      const uint8_t alt = c.data[i + 3], cls = c.data[i + 5];
      // A data interface's endpoints are in its setting 1.
      counted = alt == 0 || (cls == 0x0A && alt == 1);
      if (alt == 0) s.interfaces.push_back({cls, c.data[i + 6]});
    } else if (type == 0x24 && i + 2 < c.data.size() && c.data[i + 2] == 0x0F && !s.interfaces.empty()) {
      s.interfaces.back().ethernet = true;
    } else if (type == 5 && counted && i + 3 < c.data.size() && !s.interfaces.empty()) {
      const uint8_t attr = c.data[i + 3] & 3;
      if (attr == 3 && (c.data[i + 2] & 0x80)) s.interfaces.back().notify = true;
      if (attr == 2) s.interfaces.back().bulk = true;
    }
  }
  host.close();
  return s;
}

size_t listed_now(uint16_t port, std::vector<usbip_device> *devs) {
  devs->clear();
  return usbip_devlist(port, devs) ? devs->size() : (size_t)-1;
}

// "After a boot the cable is out, and `usbip ... list` lists nothing";
// "A host's attach is the cable too"; "`vbus 1` ... plugs it in, and a
// moment later the list shows the device"; "With `vbus 1` a detach leaves
// the device plugged in and listed"; the default composition's four
// vendor-class interfaces; and composition 131, written with `hxfs` as the
// README shows, with its CDC ECM function.
TEST(Readme, UsbPortListsTheDeviceWithItsCableAndShowsItsCompositions) {
  const std::string notes = read_text(kUsbNotes);
  for (const char *claim : {"product id 0x110A", "composition 131 (product id 0x1102)",
                            "/nv/item_files/hsusb/device_composition", "printf '\\203' > comp.bin"})
    EXPECT_NE(notes.find(claim), std::string::npos) << "docs/usb.md no longer says " << claim;
  const std::string state = harness::fresh_state_dir("readme-usb");
  size_t at_boot = 0, plugged = 0, after_detach = 0;
  usb_seen cable, held;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        const uint16_t port = usbip_port_of_state(state);
        std::vector<usbip_device> devs;
        at_boot = listed_now(port, &devs);
        cable = attach_and_look(port);
        // The detach pulled the cable; VBUS held up from the socket now.
        if (modem_client::ask(state + "/board.sock", "vbus 1").rfind("OK", 0) == 0) {
          const auto until = clock_type::now() + std::chrono::seconds(60);
          while ((plugged = listed_now(port, &devs)) != 1 && clock_type::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          held = attach_and_look(port);
          after_detach = listed_now(port, &devs);
        }
        kill(pid, SIGTERM);
      }});
  EXPECT_EQ(r.exit_status, 0) << r.console;
  EXPECT_EQ(at_boot, 0u) << "listed with the cable out";
  EXPECT_EQ(plugged, 1u) << "not listed with VBUS up";
  EXPECT_EQ(after_detach, 1u) << "gone from the list after a detach with VBUS held up";
  for (const usb_seen *s : {&cable, &held}) {
    ASSERT_EQ(s->imported, 0) << s->why;
    EXPECT_EQ(s->vendor, 0x05C6);
    EXPECT_EQ(s->product, 0x110A);
    ASSERT_EQ(s->interfaces.size(), 4u) << s->why;
    size_t obex = 0, with_notify = 0;
    for (const usb_interface_seen &i : s->interfaces) {
      EXPECT_EQ(i.cls, 0xFF) << "vendor-class, and no CDC driver binds the network function";
      EXPECT_FALSE(i.ethernet);
      (i.notify ? with_notify : obex)++;
    }
    EXPECT_EQ(obex, 1u) << "the diagnostic port";
    EXPECT_EQ(with_notify, 3u) << "the two modem ports and the network function";
  }
  // Composition 131 as the README writes it.
  const std::string ecm_state = harness::fresh_state_dir("readme-usb-ecm");
  // The host's file goes in a folder of its own, removed with the state.
  const std::string comp = harness::fresh_state_dir("readme-usb-ecm-host") + "/comp.bin";
  ASSERT_EQ(shell("printf '\\203' > " + comp).status, 0);
  harness::image_result put = harness::run_hxfs({"--state", ecm_state, "put", comp, "/nv/item_files/hsusb/device_composition"});
  ASSERT_EQ(put.exit_status, 0) << put.console;
  usb_seen ecm;
  harness::image_result e = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", ecm_state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        ecm = attach_and_look(usbip_port_of_state(ecm_state));
        kill(pid, SIGTERM);
      }});
  EXPECT_EQ(e.exit_status, 0) << e.console;
  ASSERT_EQ(ecm.imported, 0) << e.console;
  EXPECT_EQ(ecm.product, 0x1102);
  bool cdc_ecm = false, data = false;
  for (const usb_interface_seen &i : ecm.interfaces) {
    if (i.cls == 2 && i.subclass == 6 && i.ethernet && i.notify) cdc_ecm = true;
    if (i.cls == 0x0A && i.bulk) data = true;
  }
  EXPECT_TRUE(cdc_ecm) << "a CDC ECM communication interface with its Ethernet descriptor";
  EXPECT_TRUE(data) << "its data interface with the bulk pair";
}

// docs/running.md's table of the kernel-call ranges is every range a boot
// registers, as the registry prints them, each row's hex the same range and
// its first id defined in the header the row names.
TEST(RunningNotes, KernelCallTableIsEveryRangeABootRegisters) {
  std::set<std::pair<long, long>> table;
  for (const std::string &l : split_lines(read_text(std::string(HX_SOURCE_DIR) + "/docs/running.md"))) {
    long first = 0, end = 0, hex_first = 0, hex_last = 0;
    if (sscanf(l.c_str(), "| %ld-%ld | 0x%lx-0x%lx |", &first, &end, &hex_first, &hex_last) != 4) continue;
    EXPECT_EQ(hex_first, first) << l;
    EXPECT_EQ(hex_last, end - 1) << l;
    EXPECT_TRUE(table.insert({first, end}).second) << "twice: " << l;
    const size_t open = l.rfind("| `"), close = l.rfind("` |");
    ASSERT_TRUE(open != std::string::npos && close > open) << "no header named: " << l;
    const std::string header = read_text(std::string(HX_SOURCE_DIR) + "/" + l.substr(open + 3, close - open - 3));
    char id[16];
    snprintf(id, sizeof id, "0X%lX", first);
    std::string upper = header;
    for (char &c : upper) c = (char)toupper((unsigned char)c);
    EXPECT_NE(upper.find(std::string(id) + "U"), std::string::npos) << "the header does not define " << id << ": " << l;
  }
  harness::image_result boot = harness::run_image(
      {"--clock", "virtual", "--for", "1s", "--console", "--state", harness::fresh_state_dir("readme-ranges")});
  ASSERT_EQ(boot.exit_status, 0) << boot.console;
  std::set<std::pair<long, long>> registered;
  const std::string key = "ZUBO registered Start ID - ";
  for (const std::string &l : harness::console_lines(boot.console)) {
    size_t at = l.find(key);
    long first = 0, end = 0;
    if (at != std::string::npos && sscanf(l.c_str() + at + key.size(), "%ld End ID - %ld", &first, &end) == 2)
      registered.insert({first, end});
  }
  ASSERT_FALSE(registered.empty()) << boot.console;
  EXPECT_EQ(table, registered);
}

}  // namespace
