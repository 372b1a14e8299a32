// <state>/ports: one line a host-facing port of the board, its name and where
// a user reaches it. Each model that binds a port sets its line at reset;
// the file is written whole at every change, so a reader never sees half.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "board_internal.h"

namespace {
std::vector<std::pair<std::string, std::string>> g_lines;  // in the order the models set them
std::string g_path;                                        // the file written, "" when none
bool g_up;  // bring-up done: until then the lines gather and the file waits


void write_file() {
  if (!g_up) return;
  const board_config *cfg = board_get_config();
  const char *dir = cfg ? cfg->state_dir : nullptr;
  std::string text;
  for (const auto &l : g_lines) text += l.first + " " + l.second + "\n";
  // The image has made its state (and holds its lock) before the board
  // comes up; a board brought up without one leaves the disk alone.
  struct stat st;
  if (!dir || !dir[0] || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  int dfd = board_state_dir_open(dir, nullptr);
  if (dfd < 0) return;
  if (g_lines.empty()) {
    // The ports are gone: a list left behind would send tools to someone else's.
    if (!g_path.empty()) unlinkat(dfd, BOARD_PORTS_FILE, 0);
    g_path.clear();
    close(dfd);
    return;
  }
  const char *tmp = BOARD_PORTS_FILE ".tmp";
  int fd = board_state_file_open(dfd, tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
  if (fd >= 0) close(fd);
  if (!ok || renameat(dfd, tmp, dfd, BOARD_PORTS_FILE) != 0) {
    unlinkat(dfd, tmp, 0);
    board_trace("board: %s/%s cannot be written", dir, BOARD_PORTS_FILE);
  } else {
    g_path = std::string(dir) + "/" + BOARD_PORTS_FILE;
  }
  close(dfd);
}
}  // namespace

void board_ports_publish(int up) {
  g_up = up != 0;
  if (g_up) write_file();
}

void board_ports_set(const char *name, const char *where) {
  board_trace("board: port %s %s", name, where);
  for (auto &l : g_lines)
    if (l.first == name) {
      l.second = where;
      write_file();
      return;
    }
  g_lines.emplace_back(name, where);
  write_file();
}

void board_ports_remove(const char *name) {
  for (size_t i = 0; i < g_lines.size(); i++)
    if (g_lines[i].first == name) {
      g_lines.erase(g_lines.begin() + (long)i);
      write_file();
      return;
    }
}
