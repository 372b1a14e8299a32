// The data services' log lines a test takes through the log's tap: kept
// under a lock of their own, since the lines come from the firmware's
// threads while the test's thread reads them.
#ifndef DS_LOG_LINES_H
#define DS_LOG_LINES_H

#include <stddef.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

namespace ds_log_lines {

struct store {
  std::mutex m;
  std::vector<std::string> lines;
};
inline store &the() {
  static store s;
  return s;
}

// What ds_log_tap_set is given.
inline void tap(const char *line) {
  std::lock_guard<std::mutex> l(the().m);
  the().lines.emplace_back(line);
}

inline void clear() {
  std::lock_guard<std::mutex> l(the().m);
  the().lines.clear();
}

inline std::vector<std::string> lines() {
  std::lock_guard<std::mutex> l(the().m);
  return the().lines;
}

// Lines that hold text.
inline size_t count(const std::string &text) {
  std::lock_guard<std::mutex> l(the().m);
  size_t n = 0;
  for (const auto &s : the().lines) n += s.find(text) != std::string::npos;
  return n;
}

// Every line, each followed by a newline.
inline std::string joined() {
  std::lock_guard<std::mutex> l(the().m);
  std::string all;
  for (const auto &s : the().lines) all += s + "\n";
  return all;
}

inline void print_to_stderr() { fputs(joined().c_str(), stderr); }

}  // namespace ds_log_lines

#endif
