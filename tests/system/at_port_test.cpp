// The AT port as a user finds it: UART1's pty opened as a terminal, lines
// answered by the modem's AT processor across the serial bridge, +IPR and
// +CMUX answered by the bridge through AT forwarding, and a 27.010 host (the
// test's own framing, written from the standard) talking AT on a DLCI.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image.h"
#include "modem_client.h"
#include "mux_peer.h"

namespace {

using mux_peer::bytes;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string uart1_pty(const std::string &state) {
  std::ifstream in(state + "/ports");
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string name, pty;
    w >> name >> pty;
    if (name == "UART1") return pty;
  }
  return "";
}

struct terminal {
  int fd = -1;
  std::string pending;
  explicit terminal(const std::string &pty) {
    fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  ~terminal() {
    if (fd >= 0) close(fd);
  }
  void send(const std::string &s) { EXPECT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads until `done` holds of what came, or the bound (a hang guard).
  template <typename Done>
  std::string read_until(Done done, double seconds = 60) {
    const double end = now() + seconds;
    while (!done(pending) && now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char b[512];
      ssize_t n = read(fd, b, sizeof b);
      if (n > 0) pending.append(b, static_cast<size_t>(n));
    }
    std::string out;
    out.swap(pending);
    return out;
  }
  // A command line and its answer up to the final result code: from the
  // modem's echo of the line on, so that a late answer to an earlier line
  // is not taken for this one's.
  std::string command(const std::string &line, double seconds = 60) {
    send(line + "\r");
    const std::string echo = line + "\r";
    auto answered = [&](const std::string &s) {
      size_t at = s.rfind(echo);
      if (at == std::string::npos) return false;
      const size_t cme = s.find("\r\n+CME ERROR: ", at);
      return s.find("\r\nOK\r\n", at) != std::string::npos || s.find("\r\nERROR\r\n", at) != std::string::npos ||
             (cme != std::string::npos && s.find("\r\n", cme + 2) != std::string::npos);
    };
    std::string got = read_until(answered, seconds);
    size_t at = got.rfind(echo);
    return at == std::string::npos ? got : got.substr(at);
  }
  // The bridge takes UART1 once the device mapper is free: the first AT may
  // find nobody yet. The last answer, which holds OK once the port is up.
  std::string wait_ready() {
    std::string ok;
    for (int i = 0; i < 30 && ok.find("\r\nOK\r\n") == std::string::npos; ++i) ok = command("AT", 3);
    return ok;
  }
  // The whole frames that came; a frame still arriving stays for the next
  // call (the host reads what the pty has, which can end inside a frame).
  std::vector<mux_peer::parsed> frames_until(size_t count, double seconds = 60) {
    std::string got = read_until([&](const std::string &s) {
      return mux_peer::parse(bytes(s.begin(), s.end())).size() >= count;
    }, seconds);
    size_t used = 0;
    std::vector<mux_peer::parsed> f = mux_peer::parse(bytes(got.begin(), got.end()), &used);
    pending = got.substr(used) + pending;
    return f;
  }
  void send(const bytes &b) { send(std::string(b.begin(), b.end())); }
};

TEST(AtPort, AUserGetsTheModemsAnswersTheBridgesOwnAndAtOverTheMultiplexer) {
  std::string state = harness::fresh_state_dir("at-port");
  mkdir((state + "/modem").c_str(), 0755);
  std::ofstream(state + "/modem/scenario") << "imsi 001019876543210\n";
  bool ran = false;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        ran = true;
        terminal t(uart1_pty(state));
        ASSERT_GE(t.fd, 0);
        std::string ok = t.wait_ready();
        EXPECT_NE(ok.find("\r\nOK\r\n"), std::string::npos) << ok;
        // The modem's DTR, CD and RI on its data port reach the host as the
        // module's DSR, DCD and RI, which the board's control socket shows
        // on the host's side.
        struct sigs_row {
          const char *bits, *host;
        };
        for (const sigs_row &row : {sigs_row{"0xA0000000", "dsr 1 dcd 1 ri 0"}, sigs_row{"0x90000000", "dsr 1 dcd 0 ri 1"},
                                    sigs_row{"0", "dsr 0 dcd 0 ri 0"}, sigs_row{"0x80000000", "dsr 1 dcd 0 ri 0"}}) {
          SCOPED_TRACE(row.bits);
          EXPECT_EQ(modem_client::ask(state + "/modem/control.sock", std::string("glink sigs DS ") + row.bits), "OK");
          std::string lines;
          for (const double end = now() + 30; now() < end;) {
            lines = modem_client::ask(state + "/board.sock", "uart 1");
            if (lines.find(row.host) != std::string::npos) break;
            usleep(20000);
          }
          EXPECT_NE(lines.find(row.host), std::string::npos) << lines;
        }
        EXPECT_NE(t.command("ATI").find("HX300"), std::string::npos);
        EXPECT_EQ(t.command("AT+CIMI"), "AT+CIMI\r\r\n001019876543210\r\n\r\nOK\r\n");
        EXPECT_EQ(t.command("AT+XYZZY"), "AT+XYZZY\r\r\nERROR\r\n");
        // The bridge's own commands, forwarded back by the modem, in the
        // texts the module's hosts match (no space after the colon).
        EXPECT_EQ(t.command("AT+IPR?"), "AT+IPR?\r\r\n+IPR:115200\r\n\r\nOK\r\n");
        EXPECT_EQ(t.command("AT+CMUX=?"),
                  "AT+CMUX=?\r\r\n+CMUX:(0),(0-1),(1-6),(1-32767),(1-255),(0-100),(2-255),(1-255),(1-7)\r\n\r\nOK\r\n");
        EXPECT_NE(t.command("AT+IPR=76800").find("\r\nERROR\r\n"), std::string::npos);
        // Rates of the table whose input clock the UART's clock cannot make.
        for (const char *rate : {"1209677", "1250000", "1785714"})
          EXPECT_NE(t.command(std::string("AT+IPR=") + rate).find("\r\nERROR\r\n"), std::string::npos) << rate;
        EXPECT_NE(t.command("AT+IPR?").find("+IPR:115200"), std::string::npos);
        EXPECT_NE(t.command("AT+IPR=921600").find("\r\nOK\r\n"), std::string::npos);
        EXPECT_NE(t.command("AT+IPR?").find("+IPR:921600"), std::string::npos);
        // The rates a set takes, in pieces of the daemon's responses put
        // back together by the modem: none the UART cannot run at.
        std::string rates = t.command("AT+IPR=?");
        EXPECT_NE(rates.find("+IPR:300 600 "), std::string::npos) << rates;
        EXPECT_NE(rates.find(" 921600 "), std::string::npos) << rates;
        EXPECT_NE(rates.find(" 4000000"), std::string::npos) << rates;
        EXPECT_EQ(rates.find(" 76800 "), std::string::npos) << rates;
        EXPECT_EQ(rates.find(" 2900000 "), std::string::npos) << rates;
        EXPECT_EQ(rates.find(" 1250000 "), std::string::npos) << rates;
        EXPECT_EQ(rates.find(" 1209677 "), std::string::npos) << rates;
        EXPECT_NE(rates.find(" 1200000 1500000 1562500 2000000 "), std::string::npos) << rates;
        EXPECT_NE(rates.find("\r\nOK\r\n"), std::string::npos) << rates;
        // A +CFUN query or a set without the reset value resets nothing.
        EXPECT_EQ(t.command("AT+CFUN?"), "AT+CFUN?\r\r\n+CFUN: 1\r\n\r\nOK\r\n");
        EXPECT_NE(t.command("AT+CFUN=1").find("\r\nOK\r\n"), std::string::npos);
        EXPECT_NE(t.command("AT").find("\r\nOK\r\n"), std::string::npos);
        EXPECT_NE(t.command("AT+CMUX=0,0,7").find("\r\nERROR\r\n"), std::string::npos);
        // AT+CMUX=0: the OK comes as text, then the port speaks 27.010.
        std::string cmux = t.command("AT+CMUX=0");
        EXPECT_NE(cmux.find("\r\nOK\r\n"), std::string::npos) << cmux;
        std::vector<mux_peer::parsed> f;
        bytes ua;
        for (int i = 0; i < 20 && ua.empty(); ++i) {
          t.send(bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9});
          std::string got = t.read_until([](const std::string &s) { return s.find('\xF9', 1) != std::string::npos; }, 1);
          if (!got.empty()) ua.assign(got.begin(), got.end());
        }
        EXPECT_EQ(ua, (bytes{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}));
        t.send(mux_peer::frame(1, mux_peer::SABM, true, true, {}));
        f = t.frames_until(1);
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f[0].dlci, 1);
        EXPECT_EQ(f[0].ctrl, mux_peer::UA);
        t.send(mux_peer::frame(1, mux_peer::UIH, true, false, {'A', 'T', '\r'}));
        std::string answer;
        const double end = now() + 60;
        while (answer.find("\r\nOK\r\n") == std::string::npos && now() < end)
          for (const mux_peer::parsed &p : t.frames_until(1, 1))
            if (p.dlci == 1 && p.ctrl == mux_peer::UIH && p.fcs_ok) answer.append(p.info.begin(), p.info.end());
        EXPECT_NE(answer.find("\r\nOK\r\n"), std::string::npos) << answer;
        // A length field far above N1, then flags: the frame is dropped and
        // the next one still answered (taken at its word, it held the port).
        t.send(bytes{0xF9, 0x03, 0xEF, 0xFE, 0xFF, 0xF9, 0xF9, 0xF9});
        t.send(mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0x21, true, {0x42})));
        bool echoed = false;
        for (const double until = now() + 30; !echoed && now() < until;)
          for (const mux_peer::parsed &p : t.frames_until(1, 1))
            echoed = echoed || (p.dlci == 0 && p.info == mux_peer::msg(0x21, false, {0x42}));
        EXPECT_TRUE(echoed);
        // Closed down: AT mode again. A flag the host sends behind its DISC is
        // still the multiplexer's: the first line is answered, and nothing
        // comes ahead of its echo.
        t.send(mux_peer::frame(0, mux_peer::DISC, true, true, {}));
        f = t.frames_until(1, 5);
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(f[0].ctrl, mux_peer::UA);
        t.send(bytes{0xF9});
        t.send(std::string("AT\r"));
        std::string back = t.read_until([](const std::string &s) {
          return s.find("\r\nOK\r\n") != std::string::npos || s.find("\r\nERROR\r\n") != std::string::npos;
        }, 10);
        EXPECT_EQ(back, "AT\r\r\nOK\r\n");
        kill(pid, SIGTERM);
      }});
  EXPECT_TRUE(ran) << r.console;
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

// The network commands a user types first, answered from the modem's
// scenario; what the control socket's "scenario set" changes is what the
// next command answers, and a +CFUN set goes through the application
// processor, which answers it.
TEST(AtPort, TheFirstNetworkCommandsAnswerFromTheModemsScenarioAndItsChanges) {
  std::string state = harness::fresh_state_dir("at-network");
  mkdir((state + "/modem").c_str(), 0755);
  std::ofstream(state + "/modem/scenario") << "nas.signal -73\nwds.apns internet\n";
  const std::string control = state + "/modem/control.sock";
  bool ran = false;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        ran = true;
        terminal t(uart1_pty(state));
        ASSERT_GE(t.fd, 0);
        std::string ok = t.wait_ready();
        ASSERT_NE(ok.find("\r\nOK\r\n"), std::string::npos) << ok;
        struct row {
          const char *set, *command, *answer;
        };
        const row rows[] = {
            {nullptr, "AT+CSQ", "+CSQ: 20,99\r\n\r\nOK"},
            {nullptr, "AT+CREG?", "+CREG: 0,1\r\n\r\nOK"},
            {nullptr, "AT+CEREG?", "+CEREG: 0,1\r\n\r\nOK"},
            {nullptr, "AT+COPS?", "+COPS: 0,2,\"00101\",7\r\n\r\nOK"},
            {nullptr, "AT+CFUN?", "+CFUN: 1\r\n\r\nOK"},
            {nullptr, "AT+CGDCONT?", "+CGDCONT: 1,\"IPV4V6\",\"internet\",\"\",0,0\r\n\r\nOK"},
            {nullptr, "AT+CGATT?", "+CGATT: 1\r\n\r\nOK"},
            {nullptr, "AT+CSQ?", "ERROR"},
            {"scenario set nas.roaming 1", "AT+CREG?", "+CREG: 0,5\r\n\r\nOK"},
            {"scenario set nas.service 0", "AT+CREG?", "+CREG: 0,2\r\n\r\nOK"},
            {nullptr, "AT+CMEE=2", "OK"},
            {nullptr, "AT+CGATT=1", "+CME ERROR: no network service"},
            {"scenario set nas.service 1", "AT+CGATT=1", "OK"},
            {nullptr, "AT+CGDCONT=2,\"IP\",\"iot.example\"", "OK"},
            {nullptr, "AT+CGDCONT?",
             "+CGDCONT: 1,\"IPV4V6\",\"internet\",\"\",0,0\r\n\r\n"
             "+CGDCONT: 2,\"IP\",\"iot.example\",\"\",0,0\r\n\r\nOK"},
            // Forwarded to the application processor, whose OK makes it so.
            {nullptr, "AT+CFUN=4", "OK"},
            {nullptr, "AT+CFUN?", "+CFUN: 4\r\n\r\nOK"},
            {nullptr, "AT+CREG?", "+CREG: 0,0\r\n\r\nOK"},
            {nullptr, "AT+CFUN=1", "OK"},
            {nullptr, "AT+CREG=1", "OK"},
        };
        for (const row &w : rows) {
          SCOPED_TRACE(w.command);
          if (w.set) {
            EXPECT_EQ(modem_client::ask(control, w.set), "OK");
          }
          EXPECT_EQ(t.command(w.command), std::string(w.command) + "\r\r\n" + w.answer + "\r\n");
        }
        EXPECT_EQ(modem_client::ask(control, "scenario get pdp.2"), "OK IP iot.example");
        // A port that asked for them hears of a change of registration.
        EXPECT_EQ(modem_client::ask(control, "scenario set nas.service 0"), "OK");
        const std::string urc =
            t.read_until([](const std::string &s) { return s.find("\r\n+CREG: 2\r\n") != std::string::npos; });
        EXPECT_EQ(urc, "\r\n+CREG: 2\r\n");
        kill(pid, SIGTERM);
      }});
  EXPECT_TRUE(ran) << r.console;
  EXPECT_EQ(r.exit_status, 0) << r.console;
}


// What the terminal reads until it holds want's length in bytes, or the
// bound; a byte lost or answered twice shows against the whole transcript.
std::string read_bytes(terminal &t, size_t want, double seconds) {
  return t.read_until([&](const std::string &s) { return s.size() >= want; }, seconds);
}

// The host's CLD closes the multiplexer down as DISC does: after the CLD's
// answer the port is AT again and the host hears only AT bytes, the echo of
// its next line first.
TEST(AtPort, AfterTheCldAnswerTheHostHearsOnlyAt) {
  std::string state = harness::fresh_state_dir("at-cld");
  bool ran = false;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        ran = true;
        terminal t(uart1_pty(state));
        ASSERT_GE(t.fd, 0);
        std::string ok = t.wait_ready();
        ASSERT_NE(ok.find("\r\nOK\r\n"), std::string::npos) << ok;
        // What the host sends behind its CLD: nothing, a flag of its own, the
        // flag in the same write as the CLD.
        struct row {
          bytes separate;
          bool joined;
        };
        for (const row &w : {row{{}, false}, row{{0xF9}, false}, row{{}, true}, row{{0xF9, 0xF9}, true}}) {
          SCOPED_TRACE(w.separate.size() * 2 + w.joined);
          std::string cmux = t.command("AT+CMUX=0");
          ASSERT_NE(cmux.find("\r\nOK\r\n"), std::string::npos) << cmux;
          bytes ua;
          for (int i = 0; i < 20 && ua.empty(); ++i) {
            t.send(bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9});
            std::string got = t.read_until([](const std::string &s) { return s.find('\xF9', 1) != std::string::npos; }, 1);
            if (!got.empty()) ua.assign(got.begin(), got.end());
          }
          ASSERT_EQ(ua, (bytes{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}));
          // A channel in use, its echo and answer come back, before the CLD.
          t.send(mux_peer::frame(1, mux_peer::SABM, true, true, {}));
          std::vector<mux_peer::parsed> ua1 = t.frames_until(1, 30);
          ASSERT_FALSE(ua1.empty());
          EXPECT_EQ(ua1[0].ctrl, mux_peer::UA);
          t.send(mux_peer::frame(1, mux_peer::UIH, true, false, {'A', 'T', '\r'}));
          std::string answer;
          for (const double end = now() + 60; answer.find("\r\nOK\r\n") == std::string::npos && now() < end;)
            for (const mux_peer::parsed &p : t.frames_until(1, 1))
              if (p.dlci == 1 && p.ctrl == mux_peer::UIH && p.fcs_ok) answer.append(p.info.begin(), p.info.end());
          EXPECT_EQ(answer, "AT\r\r\nOK\r\n");
          bytes cld = mux_peer::frame(0, mux_peer::UIH, true, false, mux_peer::msg(0xC1, true, {}));
          if (w.joined) cld.push_back(0xF9);
          t.send(cld);
          // The CLD's answer, perhaps behind the channel's last MSCs.
          bool answered = false;
          for (const double end = now() + 30; !answered && now() < end;)
            for (const mux_peer::parsed &p : t.frames_until(1, 1))
              answered = answered || (p.dlci == 0 && p.info == mux_peer::msg(0xC1, false, {}));
          ASSERT_TRUE(answered);
          if (!w.separate.empty()) t.send(w.separate);
          t.send(std::string("AT\r"));
          std::string back = t.read_until([](const std::string &s) {
            return s.find("\r\nOK\r\n") != std::string::npos || s.find("\r\nERROR\r\n") != std::string::npos;
          }, 30);
          EXPECT_EQ(back, "AT\r\r\nOK\r\n");
        }
        kill(pid, SIGTERM);
      }});
  EXPECT_TRUE(ran) << r.console;
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

// A long line typed on DLCI 1 in frames of N1: its echo comes back whole and
// in order in frames of up to N1 bytes, far fewer than its characters.
TEST(AtPort, ALineTypedOnAChannelIsEchoedInFarFewerFramesThanCharacters) {
  std::string state = harness::fresh_state_dir("at-mux-echo");
  bool ran = false;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        ran = true;
        terminal t(uart1_pty(state));
        ASSERT_GE(t.fd, 0);
        std::string ok = t.wait_ready();
        ASSERT_NE(ok.find("\r\nOK\r\n"), std::string::npos) << ok;
        std::string cmux = t.command("AT+CMUX=0");
        ASSERT_NE(cmux.find("\r\nOK\r\n"), std::string::npos) << cmux;
        bytes ua;
        for (int i = 0; i < 20 && ua.empty(); ++i) {
          t.send(bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9});
          std::string got = t.read_until([](const std::string &s) { return s.find('\xF9', 1) != std::string::npos; }, 1);
          if (!got.empty()) ua.assign(got.begin(), got.end());
        }
        ASSERT_EQ(ua, (bytes{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}));
        t.send(mux_peer::frame(1, mux_peer::SABM, true, true, {}));
        std::vector<mux_peer::parsed> ua1 = t.frames_until(1, 30);
        ASSERT_FALSE(ua1.empty());
        std::string line = "AT+HXLONG=";
        while (line.size() < 1000) line += static_cast<char>('a' + line.size() % 26);
        line += '\r';
        bytes typed;
        for (size_t at = 0; at < line.size(); at += 31) {
          bytes piece(line.begin() + static_cast<long>(at), line.begin() + static_cast<long>(std::min(line.size(), at + 31)));
          bytes f = mux_peer::frame(1, mux_peer::UIH, true, false, piece);
          typed.insert(typed.end(), f.begin(), f.end());
        }
        t.send(typed);
        const std::string want = line + "\r\nERROR\r\n";
        std::string echo;
        size_t frames = 0;
        for (const double end = now() + 60; echo.size() < want.size() && now() < end;)
          for (const mux_peer::parsed &p : t.frames_until(1, 1))
            if (p.dlci == 1 && p.ctrl == mux_peer::UIH) {
              EXPECT_TRUE(p.fcs_ok);
              EXPECT_LE(p.info.size(), 31u);
              echo.append(p.info.begin(), p.info.end());
              ++frames;
            }
        EXPECT_EQ(echo, want);
        EXPECT_LT(frames, line.size() / 4) << frames << " frames";
        kill(pid, SIGTERM);
      }});
  EXPECT_TRUE(ran) << r.console;
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

TEST(AtPort, ALongLineAndBackToBackLinesTypedInOneBurstComeBackWholeAndAnsweredOnce) {
  std::string state = harness::fresh_state_dir("at-burst");
  bool ran = false;
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--console", "--state", state}, {"rcinit: initialization ends"},
      {[&](int pid, const std::string &) {
        ran = true;
        terminal t(uart1_pty(state));
        ASSERT_GE(t.fd, 0);
        std::string ok = t.wait_ready();
        ASSERT_NE(ok.find("\r\nOK\r\n"), std::string::npos) << ok;
        // One line well past what the echo's packets once left of it, in
        // one write: its echo whole and in order, then one result.
        for (size_t len : {size_t(303), size_t(323), size_t(1000)}) {
          SCOPED_TRACE(len);
          std::string line = "AT+HXLONG=";
          while (line.size() < len) line += static_cast<char>('a' + line.size() % 26);
          t.send(line + "\r");
          const std::string want = line + "\r\r\nERROR\r\n";
          std::string got = read_bytes(t, want.size(), 60);
          EXPECT_EQ(got, want);
        }
        // Back-to-back lines in one write: every echo and every OK, once.
        std::string burst, want;
        for (int i = 0; i < 2000; ++i) burst += "AT\r", want += "AT\r\r\nOK\r\n";
        t.send(burst);
        std::string got = read_bytes(t, want.size(), 120);
        size_t oks = 0;
        for (size_t at = 0; (at = got.find("\r\nOK\r\n", at)) != std::string::npos; at += 6) ++oks;
        EXPECT_EQ(oks, 2000u);
        EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
        // Nothing came twice: the next line's echo is the first thing after.
        t.send("AT\r");
        EXPECT_EQ(read_bytes(t, 9, 60), "AT\r\r\nOK\r\n");
        kill(pid, SIGTERM);
      }});
  EXPECT_TRUE(ran) << r.console;
  EXPECT_EQ(r.exit_status, 0) << r.console;
}

}  // namespace
