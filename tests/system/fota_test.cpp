// The firmware update in the booted image: a module has the FOTA API
// download a package of hx_fotapkg from python's http.server on the host's
// loopback through the data call, checks and starts it; the next starts
// apply it phase by phase, the start on the new firmware announces the
// upgrade on UART1 and leaves "FOTA_SUCCESS", and the module's revision is
// the package's target version from then on. A protected firmware-update
// SMS from the modem's scenario has the module download a package from
// pyftpdlib, announce the restart on UART1 and restart into the update.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fota_package.h"
#include "host_ftp_dir.h"
#include "host_http_dir.h"
#include "modem_client.h"
#include "system_boot.h"

namespace {

namespace fs = std::filesystem;
using sysboot::bytes;
using sysboot::get;
using sysboot::put;
using sysboot::read_file;
using sysboot::word;

bool on_root(const std::string &state, const std::string &name) {
  return harness::run_hxfs({"--state", state, "ls", "/"}).console.find(name) != std::string::npos;
}

TEST(FotaSystem, AModulesHttpDownloadIsAppliedByTheNextStartsAndAnnouncedOnTheAtPort) {
  const std::string state = harness::fresh_state_dir("fota");
  const std::string pkgdir = state + "-pkg";
  fs::create_directories(pkgdir);
  // 2.5 MiB of new "apps" content: many erase blocks of the package area,
  // more than the download's queue holds while the flash is written (a
  // size whose pieces used to be dropped, failing the check).
  const std::string kTarget = "HX300.02.05";
  ASSERT_EQ(fota_make_test_package(pkgdir, "pkg.bin", 2560 * 1024, 11, kTarget), 0);
  ASSERT_EQ(fota_install_test_key(state), 0);
  host_http_dir http(pkgdir);
  ASSERT_NE(http.port, 0);
  const uint16_t kHttp = http.port;
  const std::string ini = "host=10.0.2.2\nport=" + std::to_string(kHttp) + "\n";
  ASSERT_EQ(put(state, bytes(ini.begin(), ini.end()), "/datatx/fota_app.ini"), 0);
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/fota_app.mbn"), "/datatx/fota_app.mbn"), 0);
  const std::string list = "fota_app.mbn";
  ASSERT_EQ(put(state, bytes(list.begin(), list.end()), "/datatx/oem_app_path.ini"), 0);

  harness::image_result first =
      harness::run_image_acting({"--clock", "real", "--for", "200s", "--console", "--state", state},
                                {"fota_app: update started"}, {[](int pid, const std::string &) { kill(pid, SIGTERM); }});
  ASSERT_NE(first.console.find("fota_app: update started"), std::string::npos) << first.console;
  bytes out = get(state, "/datatx/fota.out");
  ASSERT_EQ(out.size(), 48u);
  EXPECT_EQ(word(out, 7), 0u) << "an HTTP download's end";
  EXPECT_EQ(word(out, 8), 0u) << "downloaded";
  EXPECT_EQ(word(out, 9), 1u) << "checked";
  EXPECT_EQ(word(out, 10), 1u) << "started";
  EXPECT_EQ(word(out, 11), 0u) << "the next start applies phase 0";
  // The sample stays installed: it is not to order the update again at the
  // later starts.

  // The next starts apply the package, one restart after the other, until
  // the start on the new firmware, which announces it on UART1.
  std::string console, uart;
  for (int start = 0; start < 6 && !on_root(state, "FOTA_SUCCESS"); ++start) {
    harness::image_result r = sysboot::run_with_uart1(state, "board: up", sysboot::pty_from::console, [&](int fd) {
      uart += sysboot::read_until(fd, "Module Upgraded To New Fw", 40);
    });
    console += r.console;
  }
  ASSERT_TRUE(on_root(state, "FOTA_SUCCESS")) << console;
  EXPECT_NE(console.find("fota: FW Update... from phase 0"), std::string::npos) << console;
  EXPECT_NE(console.find("fota: Update OK"), std::string::npos) << console;
  EXPECT_NE(uart.find("#OTAEV: Module Upgraded To New Fw"), std::string::npos) << uart;
  // The running version is the package's target from then on, at every
  // later start too, where the sample, still installed, orders nothing (the
  // start that announced the update may have been stopped before the sample
  // ran, so it is looked for here).
  std::string cgmr, ati;
  const std::string nothing_to_do = "fota_app: an update was ordered already (/datatx/fota_app.done): nothing to do";
  bool sample_said = false;
  const harness::image_result later = harness::run_image_beside(
      {"--clock", "real", "--console", "--state", state}, "board: up",
      [&](int, const harness::live_console &live) {
        sample_said = live.wait_for(nothing_to_do, 120);
        const int fd = sysboot::open_raw(sysboot::uart1_pty_of_console(live.text()));
        if (fd < 0) return;
        cgmr = sysboot::ask_until(fd, "AT+CGMR\r", "OK");
        ati = sysboot::ask(fd, "ATI\r", 20);
        close(fd);
      });
  console += later.console;
  EXPECT_TRUE(sample_said) << later.console;
  EXPECT_EQ(console.find("fota_app: downloading"), std::string::npos) << console;
  EXPECT_NE(console.find("fota: new version " + kTarget + " (0)"), std::string::npos) << console;
  EXPECT_NE(cgmr.find("\r\n" + kTarget + "\r\n"), std::string::npos) << cgmr;
  EXPECT_NE(ati.find("\r\nRevision: " + kTarget + "\r\n"), std::string::npos) << ati;
  fs::remove_all(state);
  fs::remove_all(pkgdir);
}

// The SMS-DELIVER PDU (hexadecimal) of a protected FA1 message, made the
// way the operator's server makes one: AES-128-GCM under the SMS key the
// module derives from its IMEI, its factory bytes (an erased record here)
// and the derivation constants (c3 then c5, written to the module's setting
// by the test), with the IMEI's digits as the nonce, in base64 behind
// "KRV:FA1,"; 160 characters of 7-bit text.
std::string fa1_pdu(const std::string &imei, const std::string &plain, const std::string &constants_hex) {
  const std::string code =
      "import sys,hashlib,base64\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "imei,plain,c=sys.argv[1],sys.argv[2],bytes.fromhex(sys.argv[3])\n"
      "plain=(plain+'0'*96)[:96].encode()\n"
      "x=int(imei)&((1<<52)-1)\n"
      "sw=imei[2]+imei[6]+imei[4]+imei[5]+imei[3]+imei[7]\n"
      "v=(int(imei[8:14])^int(sw))&0xFFFFF\n"
      "p=bytes([(x>>(44-8*i))&255 for i in range(6)])+bytes([((x&15)<<4)|(v>>16),(v>>8)&255,v&255])\n"
      "b=c[3:8]+hashlib.sha256(p).digest()+b'\\xff'*8\n"
      "key=hashlib.md5(hashlib.sha256(b).digest()).digest()\n"
      "nonce=bytes.fromhex(imei[:15]+imei[:9])\n"
      "text='KRV:FA1,'+base64.b64encode(AESGCM(key).encrypt(nonce,plain,b'KRV:FA1,')).decode()\n"
      "assert len(text)==160\n"
      "pdu=bytes([0,4,12,0x91,0x93,0x43,0x10,0x32,0x54,0x76,0,0])+bytes([0x11]*7)+bytes([len(text)])\n"
      "acc=bits=0\n"
      "out=bytearray()\n"
      "for ch in text:\n"
      "  acc|=(ord(ch)&127)<<bits\n"
      "  bits+=7\n"
      "  while bits>=8:\n"
      "    out.append(acc&255);acc>>=8;bits-=8\n"
      "if bits: out.append(acc&255)\n"
      "print((pdu+bytes(out)).hex().upper())\n";
  const std::string cmd = "python3 -c \"" + code + "\" " + imei + " '" + plain + "' " + constants_hex;
  std::string out;
  if (FILE *f = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The download brings up the cid's call itself (no context is active at
// the message) and pauses between its steps and its blocks while the board
// otherwise sleeps.
TEST(FotaSystem, AProtectedSmsHasTheModuleDownloadOverFtpAnnounceTheRestartAndApplyIt) {
  const std::string state = harness::fresh_state_dir("fota-sms");
  const std::string pkgdir = state + "-pkg";
  fs::create_directories(pkgdir);
  ASSERT_EQ(fota_make_test_package(pkgdir, "pkg.bin", 64 * 1024, 5), 0);
  ASSERT_EQ(fota_install_test_key(state), 0);
  host_ftp_dir ftp(pkgdir, "fw", "fw-pass");
  if (ftp.port == 0) GTEST_SKIP() << "no pyftpdlib (python3-pyftpdlib)";
  const std::string kImei = "350000000000006";  // the modem's own
  const std::string kConstants = "0A1B2C3D4E5F6071";
  const std::string pdu =
      fa1_pdu(kImei, "10.0.2.2:" + std::to_string(ftp.port) + ",fw,fw-pass,pkg.bin,HX300.99.00,", kConstants);
  ASSERT_EQ(pdu.size(), 2 * (20 + 140u)) << pdu;
  // The derivation constants as the module's setting; an agents' folder so
  // that the device-management agent's service (and its SMS manager) runs.
  bytes c;
  for (size_t i = 0; i < kConstants.size(); i += 2) c.push_back(static_cast<uint8_t>(std::stoi(kConstants.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(put(state, c, "/nv/item_files/sda/derive_constants"), 0);
  ASSERT_EQ(put(state, bytes{'-'}, "/lwm2m/none"), 0);

  // The message is sent until the module announces the restart: until its
  // agent has asked for the SMS report, a message reaches no one (a second
  // one while the first's update runs is refused as a duplicate).
  // Read up to its closing quote, which may come in a later read.
  const std::string kAnnounce = "#OTAEV: \"FOTA REBOOT\"";
  std::string uart;
  harness::image_result first = sysboot::run_with_uart1(state, "board: up", sysboot::pty_from::console, [&](int fd) {
    for (int k = 0; k < 12 && uart.find(kAnnounce) == std::string::npos; ++k) {
      modem_client::ask(state + "/modem/control.sock", "scenario set sms.incoming " + pdu);
      uart += sysboot::read_until(fd, kAnnounce, 30);
    }
  });
  ASSERT_NE(uart.find(kAnnounce), std::string::npos) << uart << "\n" << first.console;
  std::string console;
  for (int start = 0; start < 6 && !on_root(state, "FOTA_SUCCESS"); ++start) {
    harness::image_result r = harness::run_image({"--clock", "real", "--for", "120s", "--console", "--state", state});
    console += r.console;
    if (r.exit_status != 3) break;
  }
  ASSERT_TRUE(on_root(state, "FOTA_SUCCESS")) << console;
  EXPECT_NE(console.find("fota: FW Update... from phase 0"), std::string::npos) << console;
  fs::remove_all(state);
  fs::remove_all(pkgdir);
}

}  // namespace
