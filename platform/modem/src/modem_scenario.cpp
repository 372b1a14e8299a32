// The modem's scenario settings (see modem_scenario.h).
#include "modem_scenario.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <utility>

namespace {

// Kept sorted by key, so the bare "scenario" command lists the settings in key order.
std::map<std::string, std::string> g_settings;
// Equal keys keep their insertion order in a multimap, which is what calls a key's watchers in the
// order they came.
std::multimap<std::string, std::function<void(const std::string &)>> g_watchers;

// Keys are one word of letters, digits, '_', '.' and '-'; anything else in
// a file or a control line is a mistake worth reporting, not a new key.
bool good_key(const std::string &k) {
  if (k.empty() || k.size() > 64) return false;
  // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
  for (char c : k)
    if (!(isalnum((unsigned char)c) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

std::string trim(const std::string &s) {
  // '\r' counts as blank, so a file with CRLF line ends reads the same as one without.
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The text after the first `n` words of a line, as typed.
std::string rest_after(const std::string &line, size_t n) {
  // Each pass skips blanks, then one word, so `at` ends on the blank after word n. "scenario set k
  // a b" with n = 3 gives "a b"; a line that ends with word n gives "".
  size_t at = 0;
  for (size_t i = 0; i < n; i++) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos) return "";
    at = line.find_first_of(" \t", at);
    if (at == std::string::npos) return "";
  }
  return trim(line.substr(at));
}

}  // namespace

int modem_scenario_load(const std::string &path, std::string *why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return 0;
  std::ifstream in(path);
  if (!in || !S_ISREG(st.st_mode)) {
    *why = path + ": cannot be read";
    return -1;
  }
  std::string line;
  unsigned n = 0;
  while (std::getline(in, line)) {
    n++;
    const size_t hash = line.find('#');
    // A '#' cuts the line wherever it stands, so a value from a file cannot hold one; a value set
    // through the command can.
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    const size_t sp = line.find_first_of(" \t");
    const std::string key = line.substr(0, sp);
    // Settings from the lines before a refused one are already applied and stay so.
    if (!good_key(key)) {
      *why = path + ":" + std::to_string(n) + ": not a setting: " + key;
      return -1;
    }
    // A key alone on its line is stored with an empty value. Going through the setter also runs
    // the watchers registered by then.
    modem_scenario_set(key, sp == std::string::npos ? "" : trim(line.substr(sp)));
  }
  return 0;
}

std::string modem_scenario_get(const std::string &key, const std::string &fallback) {
  auto it = g_settings.find(key);
  return it == g_settings.end() ? fallback : it->second;
}

std::string modem_scenario_imei(void) { return modem_scenario_get("imei", "350000000000006"); }

unsigned long modem_scenario_number(const std::string &key, unsigned long fallback) {
  auto it = g_settings.find(key);
  // An empty value has to be caught here: strtoul would stop at once with *end == 0 and pass it
  // off as a valid 0.
  if (it == g_settings.end() || it->second.empty()) return fallback;
  char *end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(it->second.c_str(), &end, 0);
  // strtoul accepts a minus sign and wraps the result, so "-1" is turned away by its first
  // character. Base 0 also reads a leading 0 as octal: "010" is 8.
  return *end || errno || it->second[0] == '-' ? fallback : v;
}

void modem_scenario_set(const std::string &key, const std::string &value) {
  g_settings[key] = value;
  // Watchers may set other keys; the range is taken afresh for each.
  auto range = g_watchers.equal_range(key);
  // The callbacks are copied out before the first one runs, so a watcher that adds or clears
  // watchers does not disturb this walk.
  std::vector<std::function<void(const std::string &)>> calls;
  for (auto it = range.first; it != range.second; ++it) calls.push_back(it->second);
  for (auto &call : calls) call(value);
}

// Registering does not call the watcher with the present value; it first hears the next set of the
// key.
void modem_scenario_watch(const std::string &key, std::function<void(const std::string &value)> watcher) {
  g_watchers.emplace(key, std::move(watcher));
}

std::string modem_scenario_command(const std::string &line, const std::vector<std::string> &w) {
  if (w.size() == 1) {
    std::string s = "OK " + std::to_string(g_settings.size());
    for (const auto &kv : g_settings) s += " " + kv.first;
    return s;
  }
  if (w.size() == 3 && w[1] == "get") {
    auto it = g_settings.find(w[2]);
    return it == g_settings.end() ? "ERROR no setting " + w[2] : "OK " + it->second;
  }
  if (w.size() >= 3 && w[1] == "set") {
    if (!good_key(w[2])) return "ERROR not a setting: " + w[2];
    modem_scenario_set(w[2], rest_after(line, 3));
    return "OK";
  }
  // Erasing a setting does not call its watchers.
  if (w.size() == 3 && w[1] == "unset") return g_settings.erase(w[2]) ? "OK" : "ERROR no setting " + w[2];
  return "ERROR commands: scenario | scenario get KEY | scenario set KEY VALUE | scenario unset KEY";
}

void modem_scenario_reset(void) {
  g_settings.clear();
  g_watchers.clear();
}
