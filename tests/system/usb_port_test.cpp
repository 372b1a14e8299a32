// The USB device of the running image as a USB/IP host finds it: listed on
// the port named in <state>/ports, imported (the host's import is the cable,
// raising VBUS while the idle processor is in power collapse), enumerated
// and configured with the default composition's ACM functions; the host
// leaves (VBUS falls, the USB core goes into low power) and a later import
// is served the same way; quick attach and detach cycles, each answered.
// AT, and AT+CMUX with a 27.010 host, on the first modem port; the
// diagnostic port to hxdiag.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "image.h"
#include "modem_client.h"
#include "mux_peer.h"
#include "system_boot.h"
#include "usbip_host.h"

namespace {

struct function_endpoints {
  uint8_t number = 0, cls = 0;
  uint8_t bulk_in = 0, bulk_out = 0, notify = 0;
};

// The interfaces of alternate setting 0 in a configuration descriptor set,
// with their endpoint numbers.
std::vector<function_endpoints> interfaces(const std::vector<uint8_t> &cfg) {
  std::vector<function_endpoints> out;
  bool in_alt0 = false;
  for (size_t i = 0; i + 1 < cfg.size() && cfg[i] >= 2; i += cfg[i]) {
    const uint8_t type = cfg[i + 1];
    if (type == 4 && i + 5 < cfg.size()) {
      in_alt0 = cfg[i + 3] == 0;
      if (in_alt0) out.push_back({cfg[i + 2], cfg[i + 5]});
    }
    if (type != 5 || !in_alt0 || out.empty() || i + 3 >= cfg.size()) continue;
    const uint8_t addr = cfg[i + 2], attr = cfg[i + 3] & 3;
    function_endpoints &e = out.back();
    if (attr == 2 && (addr & 0x80)) e.bulk_in = addr & 0x0F;
    if (attr == 2 && !(addr & 0x80)) e.bulk_out = addr & 0x0F;
    if (attr == 3 && (addr & 0x80)) e.notify = addr & 0x0F;
  }
  return out;
}

// The composition's serial functions are vendor-class interfaces: the
// modem ports (ACM) have a notification endpoint, the OBEX ports none. The
// first of each kind: the modem port 0x0201 and the diagnostic port 0x0202.
function_endpoints first_serial(const std::vector<uint8_t> &cfg, bool modem) {
  for (const function_endpoints &e : interfaces(cfg))
    if (e.cls == 0xFF && (e.notify != 0) == modem) return e;
  return {};
}

struct session {
  int imported = -1;
  usbip_ret desc, cfg, set, line;
  std::string why;
  bool config_ok = false;
  size_t modems = 0, obex = 0;
};

void attach(uint16_t port, session *s) {
  usbip_host host;
  usbip_device dev;
  if (port && host.connect(port)) s->imported = host.import("1-1", &dev);
  if (s->imported == 0) {
    host.get_descriptor(1, 0, 18, &s->desc);
    host.get_descriptor(2, 0, 255, &s->cfg);
    s->config_ok = usb_config_check(s->cfg.data, &s->why);
    host.set_configuration(1, &s->set);
    for (const function_endpoints &e : interfaces(s->cfg.data))
      if (e.cls == 0xFF) (e.notify ? s->modems : s->obex)++;
    // DTR and RTS on the first ACM function's interface.
    host.control(0x21, 0x22, 0x0003, first_serial(s->cfg.data, true).number, 0, nullptr, &s->line);
  }
  host.close();
}

TEST(UsbPort, AHostImportsTheDeviceAndConfiguresItAgainAfterLeaving) {
  std::string state = harness::fresh_state_dir("usb-port");
  session first, second;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        const uint16_t port = usbip_port_of_state(state);
        // Seconds of idling: the processor is in power collapse when the
        // import plugs the cable in, and again (with the USB core in low
        // power since VBUS fell) for the second.
        sleep(2);
        attach(port, &first);
        sleep(3);
        attach(port, &second);
        kill(pid, SIGTERM);
      }});
  for (const session *s : {&first, &second}) {
    ASSERT_EQ(s->imported, 0) << r.console;
    ASSERT_EQ(s->desc.data.size(), 18u);
    EXPECT_EQ(s->desc.data[8] | s->desc.data[9] << 8, 0x05C6);
    EXPECT_EQ(s->desc.data[10] | s->desc.data[11] << 8, 0x110A) << "composition 128, the default";
    EXPECT_TRUE(s->config_ok) << s->why;
    EXPECT_EQ(s->modems, 3u) << "the two ACM functions and the ECM function, vendor-class too";
    EXPECT_EQ(s->obex, 1u) << "the diagnostic port's OBEX function";
    EXPECT_EQ(s->set.status, 0);
    EXPECT_EQ(s->line.status, 0);
  }
  // The first import found the processor in power collapse: the device
  // connected (and the board enumerated it) only after a collapse.
  const size_t collapse = r.console.find("board: power collapse");
  const size_t enumerated = r.console.find("board: USB device enumerated");
  ASSERT_NE(collapse, std::string::npos) << r.console;
  EXPECT_LT(collapse, enumerated) << r.console;
  // The stack stopped with the image: nothing of it left behind.
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

// The board's chip has no serial number (its fuse reads 0): the device's
// serial number is the modem's IMEI, read before the device enumerates, so
// two modules on one host are two devices.
TEST(UsbPort, TheDevicesSerialNumberIsTheModemsImei) {
  std::string state = harness::fresh_state_dir("usb-serial");
  std::filesystem::create_directories(state + "/modem");
  std::ofstream(state + "/modem/scenario") << "imei 356938035643809\n";
  int imported = -1;
  usbip_ret dev, serial;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        usbip_host host;
        usbip_device d;
        const uint16_t port = usbip_port_of_state(state);
        if (port && host.connect(port)) imported = host.import("1-1", &d);
        if (imported == 0 && host.get_descriptor(1, 0, 18, &dev) && dev.data.size() == 18 && dev.data[16])
          host.get_descriptor(3, dev.data[16], 255, &serial, 0x0409);
        host.close();
        kill(pid, SIGTERM);
      }});
  ASSERT_EQ(imported, 0) << r.console;
  ASSERT_EQ(dev.data.size(), 18u);
  ASSERT_NE(dev.data[16], 0) << "an iSerialNumber";
  std::string text;
  for (size_t i = 2; i + 1 < serial.data.size(); i += 2) text += (char)serial.data[i];
  EXPECT_EQ(text, "356938035643809");
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

// Quick attach and detach cycles on the running image, each host leaving
// with a bulk IN on the diagnostic port and a control transfer in flight:
// first with every import plugging the cable in, then with VBUS held up
// from the board's socket. Every import is answered, and afterwards the
// device is listed and a fresh host imports it.
std::string quick_attach(uint16_t port, int timeout_ms) {
  usbip_host host;
  usbip_device dev;
  if (!port || !host.connect(port)) return "no connection";
  const int imported = host.import("1-1", &dev, timeout_ms);
  if (imported != 0) return imported < 0 ? "import not answered" : "import refused, status " + std::to_string(imported);
  usbip_ret cfg, set;
  if (!host.get_descriptor(2, 0, 255, &cfg) || !host.set_configuration(1, &set) || set.status != 0)
    return "not configured";
  const uint8_t none[8] = {};
  const uint8_t get_dev[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  if (host.submit(first_serial(cfg.data, false).bulk_in, true, none, nullptr, 512) == 0 ||
      host.submit(0, true, get_dev, nullptr, 18) == 0)
    return "URBs not sent";
  host.close();
  return "";
}

TEST(UsbPort, QuickAttachAndDetachCyclesAreEachAnswered) {
  constexpr int kCycles = 50, kImportMs = 20000;
  std::string state = harness::fresh_state_dir("usb-cycles");
  std::vector<std::string> failures;
  size_t listed = 0;
  // The host runs beside the console's reader: a hundred core restarts
  // trace more than the console's pipe holds.
  std::thread host;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        host = std::thread([&, pid] {
          const uint16_t port = usbip_port_of_state(state);
          for (int held = 0; held < 2 && failures.empty(); held++) {
            if (held && modem_client::ask(state + "/board.sock", "vbus 1").rfind("OK", 0) != 0)
              failures.push_back("vbus 1 refused");
            for (int i = 0; i < kCycles && failures.empty(); i++) {
              const std::string why = quick_attach(port, kImportMs);
              if (!why.empty()) failures.push_back(std::string(held ? "VBUS held" : "the import as the cable") +
                                                   ", cycle " + std::to_string(i) + ": " + why);
            }
          }
          std::vector<usbip_device> devs;
          if (failures.empty() && usbip_devlist(port, &devs)) listed = devs.size();
          if (failures.empty()) {
            const std::string why = quick_attach(port, kImportMs);
            if (!why.empty()) failures.push_back("after the cycles: " + why);
          }
          kill(pid, SIGTERM);
        });
      }});
  if (host.joinable()) host.join();
  EXPECT_TRUE(failures.empty()) << failures.front() << "\n" << r.console;
  EXPECT_EQ(listed, 1u) << "listed with VBUS held up after the cycles";
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

// A user's terminal on the USB modem port: the host opens it (line coding,
// DTR and RTS), types AT and reads the answer, as on UART1; the dial-up
// service's map puts the serial bridge on the USB device; the modem's
// lines come back as SERIAL_STATE on the interrupt endpoint. (AT+CMUX on
// UART1 beside the USB port's bridge: system_at_port_test with the USB
// stack's rows in, whose default map gives the dial-up service both.)
TEST(UsbPort, AtOnTheModemPortGetsOk) {
  std::string state = harness::fresh_state_dir("usb-at");
  // The dial-up service on the USB modem port, UART1 left without it.
  std::string map =
      "#Format Version:145.4.2\n"
      "#------HEADER: May be removed------\n"
      "1,RDM_UART1_DEV, ,RDM_DUN_SRVC,\n"
      "2,RDM_UART2_DEV,RDM_DIAG_SRVC,RDM_DUN_SRVC,\n"
      "4,RDM_USB_VCX_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n";
  map.resize(2048, '\0');
  ASSERT_EQ(sysboot::put(state, sysboot::bytes(map.begin(), map.end()), "/rdm_config.csv"), 0);
  int imported = -1;
  function_endpoints ep;
  usbip_ret coding, lines;
  std::string answer;
  struct sigs_row {
    const char *bits;
    uint8_t state;
  };
  const sigs_row rows[] = {{"0xA0000000", 0x03}, {"0x90000000", 0x0A}, {"0", 0x00}};
  std::vector<std::vector<uint8_t>> states;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        usbip_host host;
        usbip_device dev;
        const uint16_t port = usbip_port_of_state(state);
        if (port && host.connect(port)) imported = host.import("1-1", &dev);
        usbip_ret cfg, set;
        if (imported == 0 && host.get_descriptor(2, 0, 255, &cfg) && host.set_configuration(1, &set)) {
          ep = first_serial(cfg.data, true);
          const uint8_t line_coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};  // 115200 8N1
          host.control(0x21, 0x20, 0, ep.number, 7, line_coding, &coding);
          host.control(0x21, 0x22, 0x0003, ep.number, 0, nullptr, &lines);
        }
        if (ep.bulk_in && ep.bulk_out) {
          // Until the registration has reached the modem and the bridge has
          // the port, a line gets ERROR or nothing: typed again, within a minute or two.
          uint32_t reading = host.submit(ep.bulk_in, true, nullptr, nullptr, 512);
          for (int tries = 0; tries < 15 && answer.find("OK") == std::string::npos; tries++) {
            usbip_ret w;
            host.bulk_out(ep.bulk_out, {'A', 'T', '\r'}, &w, 0, 5000);
            usbip_ret got;
            while (reading && host.wait(reading, &got, 2000)) {
              answer.append(got.data.begin(), got.data.end());
              reading = host.submit(ep.bulk_in, true, nullptr, nullptr, 512);
              if (answer.find("OK") != std::string::npos) break;
            }
          }
        }
        // The modem's DTR, CD and RI on the port's data channel reach the
        // host as SERIAL_STATE notifications (DCD bit 0, DSR bit 1, RI bit 3).
        for (const sigs_row &row : rows) {
          if (!ep.notify || answer.find("OK") == std::string::npos) break;
          modem_client::ask(state + "/modem/control.sock", std::string("glink sigs DATA11 ") + row.bits);
          // One change is one notification, and the modem's lines change
          // one by one: read until the row's state arrives.
          std::vector<uint8_t> last;
          for (int n = 0; n < 4 && (last.size() < 9 || last[8] != row.state); n++) {
            usbip_ret got;
            const uint32_t seq = host.submit(ep.notify, true, nullptr, nullptr, 16);
            if (!seq || !host.wait(seq, &got, 30000)) break;
            last = got.data;
          }
          states.push_back(last);
        }
        host.close();
        kill(pid, SIGTERM);
      }});
  ASSERT_EQ(imported, 0) << r.console;
  ASSERT_NE(ep.bulk_in, 0);
  ASSERT_NE(ep.bulk_out, 0);
  EXPECT_NE(ep.notify, 0);
  EXPECT_EQ(coding.status, 0);
  EXPECT_EQ(lines.status, 0);
  EXPECT_NE(answer.find("OK"), std::string::npos) << answer << r.console;
  ASSERT_EQ(states.size(), std::size(rows));
  for (size_t i = 0; i < states.size(); i++)
    EXPECT_EQ(states[i], (std::vector<uint8_t>{0xA1, 0x20, 0, 0, ep.number, 0, 2, 0, rows[i].state, 0})) << rows[i].bits;
  EXPECT_EQ(r.exit_status, 0) << r.console;
}


double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A host's terminal on the first modem port: one bulk IN read kept waiting,
// what it brings gathered; bytes out on the bulk OUT endpoint.
struct usb_terminal {
  usbip_host host;
  function_endpoints ep;
  uint32_t reading = 0;
  std::string pending;
  bool open(uint16_t port) {
    usbip_device dev;
    usbip_ret cfg, set, coding, lines;
    if (!port || !host.connect(port) || host.import("1-1", &dev) != 0) return false;
    if (!host.get_descriptor(2, 0, 255, &cfg) || !host.set_configuration(1, &set)) return false;
    ep = first_serial(cfg.data, true);
    const uint8_t line_coding[7] = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};  // 115200 8N1
    host.control(0x21, 0x20, 0, ep.number, 7, line_coding, &coding);
    host.control(0x21, 0x22, 0x0003, ep.number, 0, nullptr, &lines);  // DTR and RTS
    return ep.bulk_in && ep.bulk_out && coding.status == 0 && lines.status == 0;
  }
  void send(const std::string &s) {
    usbip_ret w;
    host.bulk_out(ep.bulk_out, std::vector<uint8_t>(s.begin(), s.end()), &w, 0, 5000);
  }
  void send(const mux_peer::bytes &b) { send(std::string(b.begin(), b.end())); }
  // Reads until `done` holds of what came, or the bound (a hang guard).
  template <typename Done>
  std::string read_until(Done done, double seconds) {
    for (const double end = now() + seconds; !done(pending) && now() < end;) {
      if (!reading) reading = host.submit(ep.bulk_in, true, nullptr, nullptr, 512);
      usbip_ret got;
      if (!reading || !host.wait(reading, &got, 200)) continue;
      reading = 0;
      pending.append(got.data.begin(), got.data.end());
    }
    std::string out;
    out.swap(pending);
    return out;
  }
  // The answer of a line, from its echo on; typed again while the bridge
  // does not have the port yet (ERROR or nothing).
  std::string command(const std::string &line, int tries = 1, double seconds = 30) {
    std::string got;
    for (int i = 0; i < tries; i++) {
      send(line + "\r");
      got = read_until([&](const std::string &s) {
        const size_t at = s.rfind(line + "\r");
        return at != std::string::npos &&
               (s.find("\r\nOK\r\n", at) != std::string::npos || s.find("\r\nERROR\r\n", at) != std::string::npos);
      }, seconds);
      const size_t at = got.rfind(line + "\r");
      if (at != std::string::npos) got = got.substr(at);
      if (got.find("\r\nOK\r\n") != std::string::npos) break;
    }
    return got;
  }
  // The whole frames that came; a frame still arriving stays for the next call.
  std::vector<mux_peer::parsed> frames_until(size_t count, double seconds) {
    std::string got = read_until([&](const std::string &s) {
      return mux_peer::parse(mux_peer::bytes(s.begin(), s.end())).size() >= count;
    }, seconds);
    size_t used = 0;
    std::vector<mux_peer::parsed> f = mux_peer::parse(mux_peer::bytes(got.begin(), got.end()), &used);
    pending = got.substr(used) + pending;
    return f;
  }
};

// AT+CMUX on the USB modem port, as on UART1: the OK comes as text, then the
// port speaks 27.010; DLCI 1 carries AT to the modem's data channel and its
// answer back; the close-down gives the port back to AT, the modem told.
TEST(UsbPort, AtCmuxOnTheModemPortRunsTheMultiplexerAndTheCloseDownGivesAtBack) {
  std::string state = harness::fresh_state_dir("usb-cmux");
  std::string map =
      "#Format Version:145.4.2\n"
      "#------HEADER: May be removed------\n"
      "1,RDM_UART1_DEV, ,RDM_DUN_SRVC,\n"
      "2,RDM_UART2_DEV,RDM_DIAG_SRVC,RDM_DUN_SRVC,\n"
      "4,RDM_USB_VCX_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n";
  map.resize(2048, '\0');
  ASSERT_EQ(sysboot::put(state, sysboot::bytes(map.begin(), map.end()), "/rdm_config.csv"), 0);
  bool opened = false;
  std::string ok, cmux, answer, back, modem_at;
  mux_peer::bytes ua0;
  std::vector<mux_peer::parsed> ua1, ua_disc;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        usb_terminal t;
        opened = t.open(usbip_port_of_state(state));
        if (opened) ok = t.command("AT", 15, 4);
        if (ok.find("\r\nOK\r\n") != std::string::npos) {
          cmux = t.command("AT+CMUX=0");
          // The multiplexer takes the port once the OK has gone: until then
          // the host's SABM is the modem's text. Sent again until the UA.
          for (int i = 0; i < 20 && ua0.empty(); ++i) {
            t.send(mux_peer::bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9});
            std::string got = t.read_until([](const std::string &s) { return s.find('\xF9', 1) != std::string::npos; }, 1);
            if (!got.empty()) ua0.assign(got.begin(), got.end());
          }
          t.send(mux_peer::frame(1, mux_peer::SABM, true, true, {}));
          ua1 = t.frames_until(1, 30);
          t.send(mux_peer::frame(1, mux_peer::UIH, true, false, {'A', 'T', '\r'}));
          for (const double end = now() + 60; answer.find("\r\nOK\r\n") == std::string::npos && now() < end;)
            for (const mux_peer::parsed &p : t.frames_until(1, 1))
              if (p.dlci == 1 && p.ctrl == mux_peer::UIH && p.fcs_ok) answer.append(p.info.begin(), p.info.end());
          t.send(mux_peer::frame(0, mux_peer::DISC, true, true, {}));
          ua_disc = t.frames_until(1, 30);
          back = t.command("AT", 3, 10);
          modem_at = modem_client::ask(state + "/modem/control.sock", "at");
        }
        t.host.close();
        kill(pid, SIGTERM);
      }});
  ASSERT_TRUE(opened) << r.console;
  ASSERT_NE(ok.find("\r\nOK\r\n"), std::string::npos) << ok << r.console;
  EXPECT_NE(cmux.find("\r\nOK\r\n"), std::string::npos) << cmux;
  EXPECT_EQ(ua0, (mux_peer::bytes{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}));
  ASSERT_FALSE(ua1.empty());
  EXPECT_EQ(ua1[0].dlci, 1);
  EXPECT_EQ(ua1[0].ctrl, mux_peer::UA);
  EXPECT_NE(answer.find("\r\nOK\r\n"), std::string::npos) << answer;
  ASSERT_FALSE(ua_disc.empty());
  EXPECT_EQ(ua_disc[0].dlci, 0);
  EXPECT_EQ(ua_disc[0].ctrl, mux_peer::UA);
  EXPECT_EQ(back, "AT\r\r\nOK\r\n");
  EXPECT_NE(modem_at.find("cmux_closed 1"), std::string::npos) << modem_at;
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

}  // namespace

namespace {

// The diagnostic service on the USB diagnostic port (0x0202, the
// composition's OBEX function) as the device map gives it: hxdiag, given
// the USB port, imports the device and decodes the module's HDLC frames.
TEST(UsbPort, HxdiagOnTheUsbDiagnosticPortGetsTheVersion) {
  std::string state = harness::fresh_state_dir("usb-diag");
  std::string map =
      "#Format Version:145.4.2\n"
      "#------HEADER: May be removed------\n"
      "1,RDM_UART1_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,\n"
      "2,RDM_UART2_DEV, ,RDM_DIAG_SRVC,\n"
      "7,RDM_USB_SER1_DEV,RDM_DIAG_SRVC,RDM_DIAG_SRVC,\n";
  map.resize(2048, '\0');
  ASSERT_EQ(sysboot::put(state, sysboot::bytes(map.begin(), map.end()), "/rdm_config.csv"), 0);
  sysboot::run_result version, listed;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        // The service opens the port with the device map's opens at the
        // end of the start-up; until then a request goes unanswered.
        for (int tries = 0; tries < 20; tries++) {
          version = sysboot::hxdiag("-s " + state + " --usb -t 2000 version");
          if (version.status == 0 && version.out.find("version: compiled ") != std::string::npos) break;
        }
        listed = sysboot::hxdiag("-s " + state + " --usb -t 2000 fs-ls /");
        kill(pid, SIGTERM);
      }});
  EXPECT_EQ(version.status, 0) << version.out << r.console;
  EXPECT_NE(version.out.find("version: compiled "), std::string::npos) << version.out;
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("rdm_config.csv"), std::string::npos) << listed.out;
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

}  // namespace

namespace {

// The second modem port (0x021B), the composition's second ACM function:
// the default composition presents it, and neither the serial bridge (the
// first modem port and UART1), the diagnostic service (0x0202) nor the
// default device map's services hold it, so a loaded module opens it as
// "/dev/USB1". The sample usb_echo_app greets the host, echoes a line, and
// keeps every byte of 32 KiB that the host sends without reading: its
// writes are held back, its unread input holds the host off, and once the
// host reads it gets all of it back in order.
// The port is free with the built-in device map (a fresh state) and with
// the one scripts/run puts on a user's fresh state.
void echo_through_the_module(bool run_map) {
  std::string state = harness::fresh_state_dir("usb-app");
  if (run_map) {
    ASSERT_NO_FATAL_FAILURE(sysboot::put_run_map(state));
  }
  ASSERT_EQ(sysboot::install_app(state, "usb_echo_app"), 0);
  usbip_host host;
  function_endpoints ep;
  int imported = -1;
  std::string greeting, echo;
  std::vector<uint8_t> sent, back;
  std::vector<uint32_t> outs;
  size_t outs_done = 0;
  // One IN URB at a time, kept until it is answered: a URB given up on
  // would take bytes that then reach nobody.
  uint32_t reading = 0;
  auto read_some = [&](std::vector<uint8_t> *into, int timeout_ms) {
    if (!reading) reading = host.submit(ep.bulk_in, true, nullptr, nullptr, 4096);
    usbip_ret got;
    if (!reading || !host.wait(reading, &got, timeout_ms)) return false;
    reading = 0;
    into->insert(into->end(), got.data.begin(), got.data.end());
    return true;
  };
  auto read_until = [&](std::string *into, const std::string &want) {
    for (int tries = 0; tries < 30 && into->find(want) == std::string::npos; tries++) {
      std::vector<uint8_t> got;
      if (read_some(&got, 2000)) into->append(got.begin(), got.end());
    }
  };
  harness::image_result r = harness::run_image_acting(
      // Bounded: a module that is never held back ends the run, not the test.
      {"--clock", "real", "--for", "120s", "--console", "--state", state},
      {"/dev/USB1 open", "usb_echo_app: write held back"},
      {[&](int pid, const std::string &) {
         const uint16_t port = usbip_port_of_state(state);
         usbip_device dev;
         if (port && host.connect(port)) imported = host.import("1-1", &dev);
         usbip_ret cfg, set, lines;
         if (imported == 0 && host.get_descriptor(2, 0, 255, &cfg) && host.set_configuration(1, &set)) {
           // The modem ports are the vendor-class interfaces with a
           // notification endpoint, in port order; the ECM function after them.
           size_t modems = 0;
           for (const function_endpoints &e : interfaces(cfg.data))
             if (e.cls == 0xFF && e.notify && ++modems == 2) ep = e;
           host.control(0x21, 0x22, 0x0003, ep.number, 0, nullptr, &lines);
         }
         if (!ep.bulk_in || !ep.bulk_out) {
           kill(pid, SIGTERM);
           return;
         }
         read_until(&greeting, "usb_echo_app: hello\r\n");
         usbip_ret w;
         host.bulk_out(ep.bulk_out, {'p', 'i', 'n', 'g', '\r', '\n'}, &w, 0, 5000);
         read_until(&echo, "ping\r\n");
         // 32 KiB that the host sends and does not read back yet: more than
         // the module's writes and its unread input may hold together.
         for (size_t i = 0; i < 64; i++) {
           std::vector<uint8_t> piece(512);
           for (size_t j = 0; j < piece.size(); j++) piece[j] = static_cast<uint8_t>((i * 512 + j) * 7 + i);
           sent.insert(sent.end(), piece.begin(), piece.end());
           outs.push_back(host.submit(ep.bulk_out, false, nullptr, piece.data(), static_cast<uint32_t>(piece.size())));
         }
       },
       [&](int pid, const std::string &) {
         // The module is held back: now the host reads everything.
         for (int idle = 0; idle < 30 && back.size() < sent.size();)
           if (!read_some(&back, 2000)) idle++;
         for (uint32_t seq : outs) {
           usbip_ret done;
           if (seq && host.wait(seq, &done, 5000) && done.status == 0) outs_done++;
         }
         host.close();
         kill(pid, SIGTERM);
       }});
  ASSERT_EQ(imported, 0) << r.console;
  ASSERT_NE(ep.bulk_in, 0) << r.console;
  EXPECT_NE(greeting.find("usb_echo_app: hello\r\n"), std::string::npos) << greeting << r.console;
  EXPECT_NE(echo.find("ping\r\n"), std::string::npos) << echo << r.console;
  // A device the composition lacks (0x0203) is the open's -1; a read into
  // memory that is not the module's is refused with the dispatcher's 11.
  EXPECT_NE(r.console.find("usb_echo_app: /dev/USB3 -1, read outside 11, /dev/USB1 open"), std::string::npos)
      << r.console;
  EXPECT_EQ(outs_done, outs.size()) << r.console;
  EXPECT_EQ(back.size(), sent.size()) << r.console;
  EXPECT_TRUE(back == sent) << "the echo is every byte in order";
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

TEST(UsbPort, ALoadedModuleEchoesTheHostOnTheSecondModemPortAndLosesNothing) {
  for (bool run_map : {false, true}) {
    SCOPED_TRACE(run_map ? "scripts/run's device map" : "the built-in device map");
    echo_through_the_module(run_map);
  }
}

}  // namespace
