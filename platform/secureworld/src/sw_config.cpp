// Configuration properties of the secure kernel, set once at start.
#include "sw_config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace {

// Guards g_props. It is held for a single lookup or store, not for a whole load, so a concurrent
// reader can see a file partly applied.
std::mutex g_m;
std::map<std::string, uint32_t> g_props;

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool sw_config_load(const std::string &path, std::string *error) {
  std::ifstream f(path);
  if (!f) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  for (int n = 1; std::getline(f, line); ++n) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    line = trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    std::string name = eq == std::string::npos ? "" : trim(line.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
    char *end = nullptr;
    // strtoul sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number.
    errno = 0;
    unsigned long v = value.empty() ? 0 : std::strtoul(value.c_str(), &end, 0);
    // The empty-value test must precede *end, which is still null then. The minus test is needed
    // because strtoul accepts a sign and wraps the result.
    if (name.empty() || name.size() > 63 || value.empty() || *end != '\0' || errno != 0 || v > 0xffffffffUL ||
        value[0] == '-') {
      *error = path + ":" + std::to_string(n) + ": expected name = number";
      return false;
    }
    sw_config_set(name, static_cast<uint32_t>(v));
  }
  return true;
}

void sw_config_set(const std::string &name, uint32_t value) {
  std::lock_guard<std::mutex> lk(g_m);
  g_props[name] = value;
}

bool sw_config_get(const std::string &name, uint32_t *value) {
  std::lock_guard<std::mutex> lk(g_m);
  auto it = g_props.find(name);
  // An unknown name leaves *value untouched.
  if (it == g_props.end()) return false;
  *value = it->second;
  return true;
}
