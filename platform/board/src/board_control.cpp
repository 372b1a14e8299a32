// The board's control socket: a listener thread on <state>/board.sock that
// serves up to eight clients a line at a time, and the table of the UARTs'
// V.24 lines that the socket sets from the host's side and the UART model
// from the module's.
#include "board_control.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_clkctl.h"
#include "control_lines.h"
#include "board_internal.h"
#include "board_pmic.h"
#include "board_rpm.h"
#include "board_usb.h"
#include "board_sensors.h"
#include "board_tlmm.h"
#include "board_yub.h"

namespace {


struct v24_uart {
  uint8_t level[BOARD_V24_LINES];
  board_v24_listener listener;
  void *ctx;
};

struct control_state {
  v24_uart uarts[BOARD_V24_UARTS];
  bool key_pressed;
  int listener = -1;
  int wake[2] = {-1, -1};
  int dir = -1;
  pthread_t thread;
  bool running;
};
control_state g;
bool g_use_socket;

// The controls run on the socket's thread, which holds no lock, and on test
// threads and model code that may: they take the lock unless held.
const char *const kLineNames[BOARD_V24_LINES] = {"dtr", "rts", "break", "cts", "dsr", "dcd", "ri"};

bool host_line(board_v24_line line) { return line < (board_v24_line)BOARD_V24_HOST_LINES; }

bool parse_u32(const std::string &s, uint32_t *out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s.c_str(), &end, 10);
  if (*end || errno || v > 0xFFFFFFFFul) return false;
  *out = (uint32_t)v;
  return true;
}

bool parse_level(const std::string &s, int *out) {
  if (s == "0" || s == "1") {
    *out = s == "1";
    return true;
  }
  return false;
}

const char kUsage[] =
    "ERROR commands: gpio PIN [0|1] | key [press|release] | uart N [dtr|rts|break 0|1] | rpm SET TYPE ID KEY | adc CHANNEL [MICROVOLTS] | temp SENSOR [CELSIUS] | clock cpu | vbus [0|1] | charger REG [VALUE]";

// A resource type or key: four characters as they lie in the message
// ("smpa", "uv"), or a number.
bool parse_tag(const std::string &s, uint32_t *out) {
  if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s.c_str(), &end, 0);
    if (*end || errno || v > 0xFFFFFFFFul) return false;
    *out = (uint32_t)v;
    return true;
  }
  if (s.empty() || s.size() > 4) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < s.size(); i++) v |= (uint32_t)(uint8_t)s[i] << (8 * i);
  *out = v;
  return true;
}

// The value the RPM holds for a set (0 active, 1 sleep), resource and key,
// as hex bytes.
std::string rpm(const std::vector<std::string> &w) {
  uint32_t set, type, id, key;
  if (w.size() != 5 || !parse_u32(w[1], &set) || !parse_tag(w[2], &type) || !parse_u32(w[3], &id) ||
      !parse_tag(w[4], &key))
    return kUsage;
  uint8_t value[64];
  int n = board_rpm_value(set, type, id, key, value, sizeof value);
  if (n < 0) return "ERROR no value held";
  std::string out = "OK " + std::to_string(n);
  if (n > 0) out += " ";
  char hex[3];
  for (int i = 0; i < n && i < (int)sizeof value; i++) {
    snprintf(hex, sizeof hex, "%02x", value[i]);
    out += hex;
  }
  return out;
}

bool parse_i64(const std::string &s, int64_t *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &end, 10);
  if (*end || errno || (s[0] != '-' && (s[0] < '0' || s[0] > '9'))) return false;
  *out = v;
  return true;
}

// The voltage on a multiplexer input of the PMIC's ADC, by net name or
// AMUX number.
std::string adc(const std::vector<std::string> &w) {
  int64_t uv;
  if (w.size() < 2 || w.size() > 3) return kUsage;
  int amux = board_vadc_amux_of(w[1].c_str());
  if (amux < 0) return "ERROR no ADC input " + w[1];
  if (w.size() == 2) return "OK adc " + w[1] + " " + std::to_string(board_vadc_input((uint32_t)amux));
  if (!parse_i64(w[2], &uv) || uv < 0 || uv > 100000000) return kUsage;
  board_vadc_set_input((uint32_t)amux, uv);
  return "OK";
}

std::string temp(const std::vector<std::string> &w) {
  uint32_t sensor;
  int64_t c;
  if (w.size() < 2 || w.size() > 3 || !parse_u32(w[1], &sensor)) return kUsage;
  if (sensor >= BOARD_TSENS_SENSORS) return "ERROR no sensor " + w[1];
  if (w.size() == 2) {
    int32_t now = 0;
    board_tsens_temp(sensor, &now);
    return "OK temp " + w[1] + " " + std::to_string(now);
  }
  if (!parse_i64(w[2], &c) || c < -273 || c > 1000) return kUsage;
  board_tsens_set_temp(sensor, (int32_t)c);
  return "OK";
}

// What a probe on the processor's clock would show.
std::string clock(const std::vector<std::string> &w) {
  if (w.size() != 2 || w[1] != "cpu") return kUsage;
  return "OK clock cpu " + std::to_string(board_clkctl_cpu_hz());
}

std::string gpio(const std::vector<std::string> &w) {
  uint32_t pin;
  if (w.size() < 2 || w.size() > 3 || !parse_u32(w[1], &pin)) return kUsage;
  if (pin >= BOARD_TLMM_PINS) return "ERROR no GPIO " + w[1];
  if (w.size() == 2) return "OK gpio " + w[1] + " " + std::to_string(board_tlmm_pin_level(pin));
  int level;
  if (!parse_level(w[2], &level)) return kUsage;
  board_tlmm_set_input(pin, level);
  return "OK";
}

std::string key(const std::vector<std::string> &w) {
  if (w.size() == 1) {
    board_lock_unless_held_guard lock;
    return std::string("OK key ") + (g.key_pressed ? "pressed" : "released");
  }
  if (w.size() != 2 || (w[1] != "press" && w[1] != "release")) return kUsage;
  bool pressed = w[1] == "press";
  {
    board_lock_unless_held_guard lock;
    g.key_pressed = pressed;
  }
  board_pmic_power_key(pressed ? 1 : 0);
  return "OK";
}

std::string uart(const std::vector<std::string> &w) {
  uint32_t n;
  if (w.size() < 2 || !parse_u32(w[1], &n)) return kUsage;
  if (n < 1 || n > BOARD_V24_UARTS) return "ERROR no UART " + w[1];
  if (w.size() == 2) {
    std::string out = "OK uart " + w[1];
    for (uint32_t l = 0; l < BOARD_V24_LINES; l++)
      out += std::string(" ") + kLineNames[l] + " " + std::to_string(board_v24_get(n, (board_v24_line)l));
    return out;
  }
  int level;
  if (w.size() != 4 || !parse_level(w[3], &level)) return kUsage;
  for (uint32_t l = 0; l < BOARD_V24_LINES; l++) {
    if (w[2] != kLineNames[l]) continue;
    if (!host_line((board_v24_line)l)) return "ERROR " + w[2] + " is driven by the module";
    board_v24_host_set(n, (board_v24_line)l, level);
    return "OK";
  }
  return kUsage;
}

void *control_main(void *) {
  control_lines clients(BOARD_CONTROL_MAX_CLIENTS, board_control_command);
  for (;;) {
    std::vector<pollfd> fds = {{g.wake[0], POLLIN, 0}};
    const size_t at = clients.watch(g.listener, fds);
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    clients.serve(g.listener, fds, at);
  }
  return nullptr;
}

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Lock held. The socket lives under the state the image has locked, so a
// socket left by an earlier run is the board's own and is replaced.
void listen_socket() {
  const char *state = board_get_config()->state_dir ? board_get_config()->state_dir : "var";
  std::string path = std::string(state) + "/" + BOARD_CONTROL_SOCKET;
  g.dir = board_state_dir_open(state, nullptr);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  bool ok = g.dir >= 0 && fd >= 0 && path.size() < sizeof a.sun_path;
  if (ok) {
    memcpy(a.sun_path, path.c_str(), path.size());
    unlinkat(g.dir, BOARD_CONTROL_SOCKET, 0);
    ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 4) == 0;
  }
  if (!ok || pipe2(g.wake, O_CLOEXEC) != 0) {
    board_trace("board: no control socket at %s: %s", path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    close_fd(g.dir);
    return;
  }
  g.listener = fd;
  if (pthread_create(&g.thread, nullptr, control_main, nullptr) != 0) board_fatal("board: no control socket thread");
  g.running = true;
  board_trace("board: control socket %s", path.c_str());
}

}  // namespace

// VBUS from a USB host, on the charger and the PMIC GPIO it is wired to.
std::string vbus(const std::vector<std::string> &w) {
  if (w.size() == 1) return "OK vbus " + std::to_string(board_vbus_get());
  int on = 0;
  if (w.size() != 2 || !parse_level(w[1], &on)) return kUsage;
  board_usb_vbus_from_outside(on);
  return "OK";
}

// One charger register (0 to 255), read or written.
std::string charger(const std::vector<std::string> &w) {
  auto byte = [](const std::string &s, uint8_t *out) {
    char *end = nullptr;
    unsigned long v = strtoul(s.c_str(), &end, 0);
    if (s.empty() || *end || v > 0xFF) return false;
    *out = (uint8_t)v;
    return true;
  };
  uint8_t reg = 0, value = 0;
  if (w.size() < 2 || w.size() > 3 || !byte(w[1], &reg)) return kUsage;
  if (w.size() == 2) return "OK charger " + w[1] + " " + std::to_string(board_charger_get(reg));
  if (!byte(w[2], &value)) return kUsage;
  board_charger_set(reg, value);
  return "OK";
}

std::string board_control_command(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) return kUsage;
  if (w[0] == "gpio") return gpio(w);
  if (w[0] == "key") return key(w);
  if (w[0] == "uart") return uart(w);
  if (w[0] == "rpm") return rpm(w);
  if (w[0] == "adc") return adc(w);
  if (w[0] == "temp") return temp(w);
  if (w[0] == "clock") return clock(w);
  if (w[0] == "vbus") return vbus(w);
  if (w[0] == "charger") return charger(w);
  return kUsage;
}

extern "C" void board_control_use_socket(int use) { g_use_socket = use != 0; }

extern "C" int board_v24_get(uint32_t uart, board_v24_line line) {
  if (uart < 1 || uart > BOARD_V24_UARTS || line >= BOARD_V24_LINES) return 0;
  board_lock_unless_held_guard lock;
  return g.uarts[uart - 1].level[line];
}

extern "C" int board_v24_module_set(uint32_t uart, board_v24_line line, int level) {
  if (uart < 1 || uart > BOARD_V24_UARTS || line >= BOARD_V24_LINES || host_line(line)) return -1;
  board_lock_unless_held_guard lock;
  g.uarts[uart - 1].level[line] = level != 0;
  return 0;
}

extern "C" int board_v24_host_set(uint32_t uart, board_v24_line line, int level) {
  if (uart < 1 || uart > BOARD_V24_UARTS || line >= BOARD_V24_LINES || !host_line(line)) return -1;
  board_lock_unless_held_guard lock;
  v24_uart &u = g.uarts[uart - 1];
  uint8_t v = level != 0;
  if (u.level[line] == v) return 0;
  u.level[line] = v;
  // The UART model listens here: RTS is its CTS input. DTR and break are
  // only held here; nothing of the module reads them yet.
  if (u.listener) u.listener(u.ctx, uart, line, v);
  return 0;
}

extern "C" void board_v24_listen(uint32_t uart, board_v24_listener fn, void *ctx) {
  if (uart < 1 || uart > BOARD_V24_UARTS) return;
  board_lock_unless_held_guard lock;
  g.uarts[uart - 1].listener = fn;
  g.uarts[uart - 1].ctx = ctx;
}

// The surroundings a run starts in: the state's "scenario", one control
// command a line ('#' starts a comment), applied before the firmware runs.
// A line the socket would refuse refuses the state, rather than booting a
// module in surroundings other than the ones asked for. Lock held.
static void apply_scenario(void) {
  if (!board_get_config()->state_dir) return;
  const std::string path = std::string(board_get_config()->state_dir) + "/" + BOARD_SCENARIO_FILE;
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  unsigned n = 0, applied = 0;
  while (std::getline(in, line)) {
    n++;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // A command takes the machine lock as it does from the socket's thread
    // (VBUS through the charger and the PMIC, the power key, the clocks):
    // the bring-up, which holds it, lets go: every model is up, and the
    // board's stop state set (board_init).
    board_unlock();
    const std::string answer = board_control_command(line);
    board_lock();
    if (answer.rfind("OK", 0) != 0) board_state_refuse("board: scenario %s:%u: %s", path.c_str(), n, answer.c_str());
    applied++;
  }
  board_trace("board: scenario %s, %u settings", path.c_str(), applied);
}

static void board_control_init(void) {
  // The UART model, brought up before this one, has registered its
  // listeners already: only the levels start afresh.
  for (v24_uart &u : g.uarts) {
    board_v24_listener fn = u.listener;
    void *ctx = u.ctx;
    u = v24_uart{};
    u.listener = fn;
    u.ctx = ctx;
    // A terminal raises RTS when it opens the port: a port with hardware
    // flow control can send until the host says otherwise.
    u.level[BOARD_V24_RTS] = true;
  }
  g.key_pressed = false;
  g.running = false;
  if (g_use_socket) {
    apply_scenario();
    listen_socket();
  }
}

static void board_control_fini(void) {
  if (g.running) {
    if (write(g.wake[1], "x", 1) < 0) {
    }
    // A command in progress takes the machine lock.
    board_unlock();
    pthread_join(g.thread, nullptr);
    board_lock();
    g.running = false;
  }
  if (g.listener >= 0 && g.dir >= 0) unlinkat(g.dir, BOARD_CONTROL_SOCKET, 0);
  close_fd(g.listener);
  close_fd(g.wake[0]);
  close_fd(g.wake[1]);
  close_fd(g.dir);
}

extern const board_model board_model_control = {
    .name = "control socket",
    .init = board_control_init,
    .fini = board_control_fini,
};
