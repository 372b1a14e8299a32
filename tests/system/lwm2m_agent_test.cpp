// The device-management agent in the booted image: its configuration, an
// object definition and its stored objects on the NAND name the LwM2M
// server (hx_lwm2m_server, libcoap3) on the host's loopback; an application
// enables the agent through family 25, the agent brings its data call up
// and registers through the modem peer's gateway; the server reads a
// resource, observes it and is notified of its change, and the agent
// deregisters when the application disables it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fota_package.h"
#include "host_http_dir.h"
#include "loopback_port.h"
#include "lwm2m_server_proc.h"
#include "modem_client.h"
#include "system_boot.h"

namespace {

namespace fs = std::filesystem;
using sysboot::bytes;
using sysboot::get;
using sysboot::put;
using sysboot::read_file;
using sysboot::word;

int put_text(const std::string &state, const std::string &path, const std::string &text) {
  return put(state, bytes(text.begin(), text.end()), path);
}

std::string hex(const std::string &s) {
  std::string h;
  char b[3];
  for (unsigned char c : s) snprintf(b, sizeof b, "%02x", c), h += b;
  return h;
}

const char kTemperature[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<LWM2M><Object ObjectType=\"MODefinition\">"
    "<Name>Temperature</Name><Description1>t</Description1><ObjectID>3303</ObjectID>"
    "<ObjectURN>urn:oma:lwm2m:ext:3303</ObjectURN><LWM2MVersion>1.0</LWM2MVersion>"
    "<ObjectVersion>1.0</ObjectVersion><MultipleInstances>Multiple</MultipleInstances>"
    "<Mandatory>Optional</Mandatory><Resources>"
    "<Item ID=\"5700\"><Name>Sensor Value</Name><Operations>R</Operations><MultipleInstances>Single"
    "</MultipleInstances><Mandatory>Mandatory</Mandatory><Type>Float</Type><RangeEnumeration></RangeEnumeration>"
    "<Units>Cel</Units><Description>d</Description></Item>"
    "<Item ID=\"5750\"><Name>Application Type</Name><Operations>RW</Operations><MultipleInstances>Single"
    "</MultipleInstances><Mandatory>Optional</Mandatory><Type>String</Type><RangeEnumeration></RangeEnumeration>"
    "<Units></Units><Description>d</Description></Item>"
    "</Resources><Description2></Description2></Object></LWM2M>\r\n";

TEST(Lwm2mAgentSystem, RegistersReadsObservesAndDeregistersThroughTheDataCall) {
  // A port of its own, without a DTLS port above it that another test
  // would share.
  const uint16_t server_port = harness::free_loopback_port();
  ASSERT_NE(server_port, 0);
  hx::lwm2m_server_proc server(server_port, nullptr);
  const std::string state = harness::fresh_state_dir("lwm2m-agent");
  const std::string uri = "coap://10.0.2.2:" + std::to_string(server_port);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/lwm2m_KRV.ini",
                     "[GENERAL]\nOPERATOR=OSTRA\nEP_ID=1\nEP_NAME=hx-agent\nAPN_CLASS=1\nDTLS_ENABLED=0\n"),
            0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/3303.xml", kTemperature), 0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/DEF/object_list", "0_1\r\n1_1\r\n3303_0\r\n"), 0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/DEF/0_1", "0_0=" + uri + "\r\n1_0=0\r\n2_0=3\r\n10_0=101\r\n"), 0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/DEF/1_1", "0_0=101\r\n1_0=60\r\n7_0=U\r\n"), 0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/DEF/3303_0", "5700_0=21.500000\r\n5750_0=boiler\r\n"), 0);
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/lwm2m_app.mbn"), "/datatx/lwm2m_app.mbn"), 0);
  ASSERT_EQ(put_text(state, "/datatx/oem_app_path.ini", "lwm2m_app.mbn"), 0);

  // The server's side runs beside the image, whose console is read on.
  std::string registered, read, observed, wrote, note, stopped, gone;
  std::thread talk;
  auto drive = [&] {
    auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    size_t at = 0;
    registered = server.wait_for("REGISTER hx-agent", idle, nullptr, std::chrono::seconds(90));
    if (registered.empty()) return;
    auto ask = [&](const std::string &cmd, const std::string &prefix = "RESULT") {
      server.send(cmd);
      return server.wait_for(prefix, idle, &at, std::chrono::seconds(60));
    };
    read = ask("read hx-agent /3303/0/5750 0");
    observed = ask("observe hx-agent /3303/0/5750");
    wrote = ask("write hx-agent /3303/0/5750 0 " + hex("warm"));
    note = server.wait_for("NOTIFY", idle, nullptr, std::chrono::seconds(60));
    // "stop" is the application's sign to disable the agent.
    stopped = ask("write hx-agent /3303/0/5750 0 " + hex("stop"));
    gone = server.wait_for("DEREGISTER", idle, nullptr, std::chrono::seconds(90));
  };
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--for", "240s", "--console", "--state", state},
      {"lwm2m_app: enabled", "lwm2m_app: done"},
      {[&](int, const std::string &) { talk = std::thread(drive); },
       [](int pid, const std::string &) { kill(pid, SIGTERM); }});
  if (talk.joinable()) talk.join();
  ASSERT_FALSE(registered.empty()) << r.console;
  EXPECT_NE(registered.find(" 60 "), std::string::npos) << registered;
  EXPECT_NE(registered.find("</3303/0>"), std::string::npos) << registered;
  EXPECT_NE(read.find(" 2.05 0 " + hex("boiler")), std::string::npos) << read;
  EXPECT_NE(observed.find(" 2.05 "), std::string::npos) << observed;
  EXPECT_NE(wrote.find(" 2.04 "), std::string::npos) << wrote;
  EXPECT_NE(note.find(hex("warm")), std::string::npos) << note;
  EXPECT_NE(stopped.find(" 2.04 "), std::string::npos) << stopped;
  EXPECT_FALSE(gone.empty()) << "deregistered when disabled";
  ASSERT_NE(r.console.find("lwm2m_app: done"), std::string::npos) << r.console;
  bytes out = get(state, "/datatx/lwm2m.out");
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(word(out, 0), 0u) << "context";
  EXPECT_EQ(word(out, 1), 1u) << "init";
  EXPECT_EQ(word(out, 2), 1u) << "enable posted";
  EXPECT_EQ(word(out, 3), 0u) << "enabled";
  EXPECT_EQ(word(out, 4), 1u) << "disable posted";
  EXPECT_EQ(word(out, 6), 1u) << "deinit";
  // The server's write was saved: the current stage holds the new value.
  bytes saved = get(state, "/lwm2m/KRV/CUR/3303_0");
  EXPECT_NE(std::string(saved.begin(), saved.end()).find("5750_0=stop\r\n"), std::string::npos);
  fs::remove_all(state);
}

// The module maker's objects of an "OSTRA" agent: the device object reads
// the modem peer's scenario and a change made at run time; the AT command
// object runs "AT" on the agent's AT instance and answers "OK"; the
// firmware object refuses a malformed URI (Result 7) and reports an
// unreachable package server as a lost connection (Result 4), idle, with
// nothing applied.
TEST(Lwm2mAgentSystem, TheModuleMakersObjectsAnswerFromTheModule) {
  // A port of its own, without a DTLS port above it that another test
  // would share.
  const uint16_t server_port = harness::free_loopback_port();
  ASSERT_NE(server_port, 0);
  hx::lwm2m_server_proc server(server_port, nullptr);
  const std::string state = harness::fresh_state_dir("lwm2m-objects");
  const std::string uri = "coap://10.0.2.2:" + std::to_string(server_port);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/lwm2m_KRV.ini",
                     "[GENERAL]\nOPERATOR=OSTRA\nEP_ID=1\nEP_NAME=hx-objects\nAPN_CLASS=1\nDTLS_ENABLED=0\n"),
            0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/3303.xml", kTemperature), 0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/DEF/object_list", "0_1\r\n1_1\r\n3303_0\r\n"), 0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/DEF/0_1", "0_0=" + uri + "\r\n1_0=0\r\n2_0=3\r\n10_0=101\r\n"), 0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/DEF/1_1", "0_0=101\r\n1_0=60\r\n7_0=U\r\n"), 0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/DEF/3303_0", "5700_0=21.500000\r\n5750_0=boiler\r\n"), 0);
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/lwm2m_app.mbn"), "/datatx/lwm2m_app.mbn"), 0);
  ASSERT_EQ(put_text(state, "/datatx/oem_app_path.ini", "lwm2m_app.mbn"), 0);
  fs::create_directories(state + "/modem");
  std::ofstream(state + "/modem/scenario") << "manufacturer Test Maker\nmodel HX300-T\nnas.cell_id 4660\n"
                                               "nas.mcc 310\nnas.mnc 260\nnas.signal -77\nnas.rsrp -77\n"
                                               "imei 356938035643809\nsms.smsc +15551230000\n"
                                               "psm.active_timer 60\npsm.tau 3600\n";
  const std::string control = state + "/modem/control.sock";

  std::string psm_periodic, psm_active, psm_set, psm_active_set, sca, sca_wrote, sca_changed, sca_bad, registered, maker, model, changed, device, wrote, ran, status, answer, bad, bad_result, unreachable,
      lost, idle, gone, cell, mnc, mcc, signal, signal_changed, monitoring, stats, uplink, period, polled, observed,
      note, imei, serial, started, sent, profiles, location, radio_off, mode_off, radio_period, radio_on, mode_on;
  std::thread talk;
  auto drive = [&] {
    auto idle_wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    size_t at = 0;
    registered = server.wait_for("REGISTER hx-objects", idle_wait, nullptr, std::chrono::seconds(90));
    if (registered.empty()) return;
    auto ask = [&](const std::string &cmd) {
      server.send(cmd);
      return server.wait_for("RESULT", idle_wait, &at, std::chrono::seconds(60));
    };
    // Asks again until the answer holds the text (a state the module reaches
    // in its own time), at most for the time given.
    auto ask_until = [&](const std::string &cmd, const std::string &part, int tries) {
      std::string r;
      for (int k = 0; k < tries; ++k) {
        r = ask(cmd);
        if (r.find(part) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      return r;
    };
    maker = ask("read hx-objects /3/0/0 0");
    model = ask("read hx-objects /3/0/1 0");
    modem_client::ask(control, "scenario set model HX300-U");
    changed = ask("read hx-objects /3/0/1 0");
    device = ask("read hx-objects /3/0 11542");
    cell = ask("read hx-objects /4/0/8 0");
    mnc = ask("read hx-objects /4/0/9 0");
    mcc = ask("read hx-objects /4/0/10 0");
    signal = ask("read hx-objects /4/0/2 0");
    modem_client::ask(control, "scenario set nas.signal -91");
    modem_client::ask(control, "scenario set nas.rsrp -91");
    signal_changed = ask("read hx-objects /4/0/2 0");
    monitoring = ask("read hx-objects /4/0 11542");
    stats = ask("read hx-objects /7/0 11542");
    uplink = ask("read hx-objects /33205/0/0 42");
    imei = ask("read hx-objects /33207/0/2 0");
    serial = ask("read hx-objects /33207/0/3 0");
    started = ask("exec hx-objects /7/0/6");
    sent = ask("read hx-objects /7/0/0 0");
    profiles = ask("read hx-objects /10/0/11 11542");
    sca = ask("read hx-objects /10/0/0 0");
    sca_wrote = ask("write hx-objects /10/0/0 0 " + hex("+15559870000"));
    sca_changed = ask("read hx-objects /10/0/0 0");
    sca_bad = ask("write hx-objects /10/0/0 0 " + hex("+1555x"));
    psm_periodic = ask("read hx-objects /10/0/4 0");
    psm_active = ask("read hx-objects /10/0/5 0");
    psm_set = ask("write hx-objects /10/0/5 0 " + hex("120"));
    psm_active_set = ask("read hx-objects /10/0/5 0");
    // The radio-disable period: after its delay the agent turns the modem's
    // radio off (low power, mode 1) and a period of 0 turns it on again.
    auto modem_mode_until = [&](const std::string &want) {
      std::string r;
      for (int k = 0; k < 30 && r != want; ++k) {
        r = modem_client::ask(control, "scenario get psm.oprt_mode");
        if (r != want) std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      return r;
    };
    radio_off = ask("write hx-objects /10/0/1 0 " + hex("5"));
    mode_off = modem_mode_until("OK 1");
    radio_period = ask("read hx-objects /10/0/1 0");
    radio_on = ask("write hx-objects /10/0/1 0 " + hex("0"));
    mode_on = modem_mode_until("OK 0");
    location = ask("read hx-objects /6/0 11542");
    period = ask("read hx-objects /33211/0/2 0");
    // Polling on every cycle: a change the module makes without telling
    // the client core reaches the observer.
    polled = ask("write hx-objects /33211/0/2 0 " + hex("2"));
    observed = ask("observe hx-objects /4/0/2 0");
    modem_client::ask(control, "scenario set nas.signal -63");
    modem_client::ask(control, "scenario set nas.rsrp -63");
    // Notifications of the old value may come first.
    for (int k = 0; k < 5 && note.find(hex("-63")) == std::string::npos; ++k)
      note = server.wait_for("NOTIFY", idle_wait, &at, std::chrono::seconds(60));
    wrote = ask("write hx-objects /33206/0/0 0 " + hex("AT"));
    ran = ask("exec hx-objects /33206/0/4");
    status = ask_until("read hx-objects /33206/0/2 0", hex("IDLE"), 30);
    answer = ask("read hx-objects /33206/0/1 11542");
    bad = ask("write hx-objects /5/0/1 0 " + hex("gopher://10.0.2.2/pkg"));
    bad_result = ask("read hx-objects /5/0/5 0");
    unreachable = ask("write hx-objects /5/0/1 0 " + hex("http://10.0.2.2:1/delta.bin"));
    lost = ask_until("read hx-objects /5/0/5 0", " 0 " + hex("4"), 120);
    idle = ask("read hx-objects /5/0/3 0");
    ask("write hx-objects /3303/0/5750 0 " + hex("stop"));
    gone = server.wait_for("DEREGISTER", idle_wait, nullptr, std::chrono::seconds(90));
  };
  harness::image_result r = harness::run_image_acting(
      {"--clock", "real", "--for", "400s", "--console", "--state", state},
      {"lwm2m_app: enabled", "lwm2m_app: done"},
      {[&](int, const std::string &) { talk = std::thread(drive); },
       [](int pid, const std::string &) { kill(pid, SIGTERM); }});
  if (talk.joinable()) talk.join();
  ASSERT_FALSE(registered.empty()) << r.console;
  for (const char *link : {"</3/0>", "</4/0>", "</5/0>", "</6/0>", "</7/0>", "</10/0>", "</11/1>", "</33205/0>",
                           "</33206/0>", "</33207/0>", "</33211/0>"})
    EXPECT_NE(registered.find(link), std::string::npos) << link << " in " << registered;
  EXPECT_NE(maker.find(" 2.05 0 " + hex("Test Maker")), std::string::npos) << maker;
  EXPECT_NE(model.find(" 2.05 0 " + hex("HX300-T")), std::string::npos) << model;
  EXPECT_NE(changed.find(" 2.05 0 " + hex("HX300-U")), std::string::npos) << "the scenario's change: " << changed;
  EXPECT_NE(device.find(" 2.05 11542 "), std::string::npos) << device;
  EXPECT_NE(device.find(hex("HX300-U")), std::string::npos) << device;
  EXPECT_NE(cell.find(" 2.05 0 " + hex("4660")), std::string::npos) << cell;
  EXPECT_NE(mnc.find(" 2.05 0 " + hex("260")), std::string::npos) << mnc;
  EXPECT_NE(mcc.find(" 2.05 0 " + hex("310")), std::string::npos) << mcc;
  EXPECT_NE(signal.find(" 2.05 0 " + hex("-77")), std::string::npos) << signal;
  EXPECT_NE(signal_changed.find(" 2.05 0 " + hex("-91")), std::string::npos) << "the change: " << signal_changed;
  EXPECT_NE(monitoring.find(" 2.05 11542 "), std::string::npos) << monitoring;
  EXPECT_NE(stats.find(" 2.05 11542 "), std::string::npos) << stats;
  EXPECT_NE(uplink.find(" 2.05 42 " + hex(" ")), std::string::npos) << uplink;
  EXPECT_NE(period.find(" 2.05 0 " + hex("1800")), std::string::npos) << period;
  EXPECT_NE(imei.find(" 2.05 0 " + hex("356938035643809")), std::string::npos) << imei;
  EXPECT_NE(serial.find(" 2.05 0 "), std::string::npos) << "the factory IMEI: no serial number: " << serial;
  EXPECT_EQ(serial.find(hex("356938035643809")), std::string::npos) << serial;
  EXPECT_NE(started.find(" 2.04 "), std::string::npos) << started;
  EXPECT_NE(sent.find(" 2.05 0 " + hex("0")), std::string::npos) << sent;
  // The one profile (cid 1, up) links first, the other instances 0:0.
  EXPECT_NE(profiles.find(" 2.05 11542 880b784400000b0001"), std::string::npos) << profiles;
  EXPECT_NE(location.find(" 2.05 11542 "), std::string::npos) << location;
  EXPECT_NE(sca.find(" 2.05 0 " + hex("+15551230000")), std::string::npos) << sca;
  EXPECT_NE(sca_wrote.find(" 2.04 "), std::string::npos) << sca_wrote;
  EXPECT_NE(sca_changed.find(" 2.05 0 " + hex("+15559870000")), std::string::npos) << "the modem's: " << sca_changed;
  EXPECT_EQ(sca_bad.find(" 2.04 "), std::string::npos) << sca_bad;
  EXPECT_NE(psm_periodic.find(" 2.05 0 " + hex("3600")), std::string::npos) << "the modem's: " << psm_periodic;
  EXPECT_NE(psm_active.find(" 2.05 0 " + hex("60")), std::string::npos) << "the modem's: " << psm_active;
  EXPECT_NE(psm_set.find(" 2.04 "), std::string::npos) << psm_set;
  EXPECT_NE(psm_active_set.find(" 2.05 0 " + hex("120")), std::string::npos) << "the modem keeps it: " << psm_active_set;
  EXPECT_NE(radio_off.find(" 2.04 "), std::string::npos) << radio_off;
  EXPECT_EQ(mode_off, "OK 1") << "radio off";
  EXPECT_NE(radio_period.find(" 2.05 0 " + hex("5")), std::string::npos) << radio_period;
  EXPECT_NE(radio_on.find(" 2.04 "), std::string::npos) << radio_on;
  EXPECT_EQ(mode_on, "OK 0") << "radio on again";
  EXPECT_NE(polled.find(" 2.04 "), std::string::npos) << polled;
  EXPECT_NE(observed.find(" 2.05 "), std::string::npos) << observed;
  EXPECT_NE(note.find(hex("-63")), std::string::npos) << "polled: " << note;
  EXPECT_NE(wrote.find(" 2.04 "), std::string::npos) << wrote;
  EXPECT_NE(ran.find(" 2.04 "), std::string::npos) << ran;
  EXPECT_NE(status.find(hex("IDLE")), std::string::npos) << status;
  EXPECT_NE(answer.find(hex("OK")), std::string::npos) << answer;
  EXPECT_NE(bad.find(" 2.04 "), std::string::npos) << bad;
  EXPECT_NE(bad_result.find(" 2.05 0 " + hex("7")), std::string::npos) << bad_result;
  EXPECT_NE(unreachable.find(" 2.04 "), std::string::npos) << unreachable;
  EXPECT_NE(lost.find(" 2.05 0 " + hex("4")), std::string::npos) << lost << "\n" << r.console;
  EXPECT_NE(idle.find(" 2.05 0 " + hex("0")), std::string::npos) << idle;
  EXPECT_FALSE(gone.empty()) << "deregistered when disabled";
  EXPECT_TRUE(get(state, "/FOTA_LWM2M_KRV").empty()) << "no update was ordered";
  fs::remove_all(state);
}

// Whether the root of the state's file system holds the name (an empty
// marker file reads as no bytes).
bool on_root(const std::string &state, const std::string &name) {
  harness::image_result r = harness::run_hxfs({"--state", state, "ls", "/"});
  return r.console.find(name) != std::string::npos;
}


// The firmware object's whole update: the server writes the package URI,
// the module downloads the package from the package server through the
// data call, checks it (State 2), Update starts it (State 3) and restarts
// the module; the next starts apply the package and leave "FOTA_SUCCESS";
// the agent of the next start reports Result 1 for the update it ordered.
TEST(Lwm2mAgentSystem, TheFirmwareObjectUpdatesToAPackageAppliedAtTheNextStarts) {
  // A port of its own, without a DTLS port above it that another test
  // would share.
  const uint16_t server_port = harness::free_loopback_port();
  ASSERT_NE(server_port, 0);
  hx::lwm2m_server_proc server(server_port, nullptr);
  const std::string state = harness::fresh_state_dir("lwm2m-fota");
  const std::string pkgdir = state + "-pkg";
  fs::create_directories(pkgdir);
  ASSERT_EQ(fota_make_test_package(pkgdir, "p.pkg", 4 * 1024, 7), 0);
  ASSERT_EQ(fota_install_test_key(state), 0);
  host_http_dir http(pkgdir);
  ASSERT_NE(http.port, 0);
  const uint16_t kHttp = http.port;
  const std::string uri = "coap://10.0.2.2:" + std::to_string(server_port);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/lwm2m_KRV.ini",
                     "[GENERAL]\nOPERATOR=OSTRA\nEP_ID=1\nEP_NAME=hx-fota\nAPN_CLASS=1\nDTLS_ENABLED=0\n"),
            0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/3303.xml", kTemperature), 0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/DEF/object_list", "0_1\r\n1_1\r\n3303_0\r\n"), 0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/DEF/0_1", "0_0=" + uri + "\r\n1_0=0\r\n2_0=3\r\n10_0=101\r\n"), 0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/DEF/1_1", "0_0=101\r\n1_0=60\r\n7_0=U\r\n"), 0);
  ASSERT_EQ(put_text(state, "/lwm2m/KRV/DEF/3303_0", "5700_0=21.500000\r\n5750_0=boiler\r\n"), 0);
  ASSERT_EQ(put(state, read_file(std::string(HX_APPS_DIR) + "/lwm2m_app.mbn"), "/datatx/lwm2m_app.mbn"), 0);
  ASSERT_EQ(put_text(state, "/datatx/oem_app_path.ini", "lwm2m_app.mbn"), 0);

  auto idle_wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  std::string written, downloaded, failed, updated, updating;
  std::thread talk;
  size_t at = 0;
  auto ask = [&](const std::string &cmd) {
    server.send(cmd);
    return server.wait_for("RESULT", idle_wait, &at, std::chrono::seconds(60));
  };
  auto order = [&] {
    if (server.wait_for("REGISTER hx-fota", idle_wait, nullptr, std::chrono::seconds(90)).empty()) return;
    written = ask("write hx-fota /5/0/1 0 " + hex("http://10.0.2.2:" + std::to_string(kHttp) + "/p.pkg"));
    // Downloading (1) until checked (2); a failure shows in the Result.
    for (int k = 0; k < 180; ++k) {
      downloaded = ask("read hx-fota /5/0/3 0");
      if (downloaded.find(" 0 " + hex("2")) != std::string::npos) break;
      failed = ask("read hx-fota /5/0/5 0");
      if (failed.find(" 0 " + hex("0")) == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    updated = ask("exec hx-fota /5/0/2");
    updating = ask("read hx-fota /5/0/3 0");
  };
  harness::image_result first = harness::run_image_acting(
      {"--clock", "real", "--for", "400s", "--console", "--state", state}, {"lwm2m_app: enabled"},
      {[&](int, const std::string &) { talk = std::thread(order); }});
  if (talk.joinable()) talk.join();
  EXPECT_NE(written.find(" 2.04 "), std::string::npos) << written;
  ASSERT_NE(downloaded.find(" 2.05 0 " + hex("2")), std::string::npos) << downloaded << " " << failed;
  EXPECT_NE(updated.find(" 2.04 "), std::string::npos) << updated;
  EXPECT_NE(updating.find(" 2.05 0 " + hex("3")), std::string::npos) << updating;
  EXPECT_EQ(first.exit_status, 3) << "the module restarts for the update";
  EXPECT_TRUE(on_root(state, "FOTA_LWM2M_KRV")) << "the agent's marker";

  // The next starts run the update, one phase a start, until it is applied.
  // The application stays out of them: an enabled agent registers, and a
  // registration clears the update's markers, "FOTA_SUCCESS" with them.
  ASSERT_EQ(put_text(state, "/datatx/oem_app_path.ini", "-"), 0);
  std::string console;
  for (int start = 0; start < 8 && !on_root(state, "FOTA_SUCCESS"); ++start) {
    harness::image_result r = harness::run_image({"--clock", "real", "--for", "120s", "--console", "--state", state});
    console += r.console;
    if (r.exit_status != 3) break;
  }
  ASSERT_TRUE(on_root(state, "FOTA_SUCCESS")) << console;
  EXPECT_NE(console.find("FW Update..."), std::string::npos) << console;

  ASSERT_EQ(put_text(state, "/datatx/oem_app_path.ini", "lwm2m_app.mbn"), 0);
  // The agent of the next start reports the update it ordered; it is this
  // start's registration that is waited for (the start that finished the
  // update ran the agent too).
  while (!server.find("", &at).empty()) {
  }
  std::string result;
  auto report = [&] {
    if (server.wait_for("REGISTER hx-fota", idle_wait, &at, std::chrono::seconds(90)).empty()) return;
    result = ask("read hx-fota /5/0/5 0");
    ask("write hx-fota /3303/0/5750 0 " + hex("stop"));
  };
  harness::image_result last = harness::run_image_acting(
      {"--clock", "real", "--for", "200s", "--console", "--state", state}, {"lwm2m_app: enabled", "lwm2m_app: done"},
      {[&](int, const std::string &) { talk = std::thread(report); },
       [](int pid, const std::string &) { kill(pid, SIGTERM); }});
  if (talk.joinable()) talk.join();
  EXPECT_NE(result.find(" 2.05 0 " + hex("1")), std::string::npos) << result << "\n" << last.console;
  fs::remove_all(state);
  fs::remove_all(pkgdir);
}

}  // namespace
