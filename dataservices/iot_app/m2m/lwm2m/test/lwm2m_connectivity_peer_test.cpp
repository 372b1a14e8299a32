// The connectivity objects against the modem peer: each readable resource
// of objects 4 and 10 gives the scenario's value and follows a change made
// while the client runs; writes of object 10 reach the modem; object 7
// counts the bytes a TCP exchange through a real data call moved.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "call_path_env.h"
#include "ds_log_lines.h"
#include "host_echo.h"
#include "iot_dss.h"
#include "iotapp_nexo.h"
#include "lwm2m_app_probe.h"
#include "lwm2m_connectivity_objects.h"
#include "lwm2m_core.h"
#include "lwm2m_service.h"
#include "net_socket.h"
#include "net_test_env.h"
#include "tcp.h"
#include "vekt.h"
#include "zubo_device_info.h"

namespace {

using cpe::ask;
using cpe::eventually;
using cpe::run_on_thread;

std::mutex g_m;
std::vector<uint32_t> g_events;

void on_dss(iot_dss_entry *, void *, uint32_t event) {
  std::lock_guard<std::mutex> l(g_m);
  g_events.push_back(event);
}
bool saw(uint32_t event) {
  std::lock_guard<std::mutex> l(g_m);
  for (uint32_t e : g_events)
    if (e == event) return true;
  return false;
}

std::string text(const lwm2m_data_t &v) {
  switch (v.type) {
    case LWM2M_TYPE_INTEGER: return std::to_string(v.value.asInteger);
    case LWM2M_TYPE_STRING:
      return std::string(reinterpret_cast<const char *>(v.value.asBuffer.buffer), v.value.asBuffer.length);
    case LWM2M_TYPE_OPAQUE: {
      std::string s;
      for (uint32_t k = 0; k < v.value.asBuffer.length; k++) s += std::to_string(v.value.asBuffer.buffer[k]);
      return "0x" + s;
    }
    case LWM2M_TYPE_OBJECT_LINK:
      return std::to_string(v.value.asObjLink >> 16) + ":" + std::to_string(v.value.asObjLink & 0xFFFF);
    case LWM2M_TYPE_MULTIPLE_RESOURCE: {
      std::string s;
      for (uint32_t c = 0; c < v.value.asChildren.count; c++)
        s += (c ? "," : "") + std::to_string(v.value.asChildren.array[c].id) + "=" + text(v.value.asChildren.array[c]);
      return s;
    }
    default: return "?";
  }
}

// One resource of instance 0, read on a firmware thread, or its code.
std::string read(lwm2m_object_t *o, uint16_t resource) {
  std::string out;
  run_on_thread([&] {
    int n = 1;
    lwm2m_data_t *d = lwm2m_data_new(1);
    d[0].id = resource;
    uint8_t r = o->readFunc(0, &n, &d, o, LWM2M_NO_RES_INST, nullptr);
    out = r == COAP_205_CONTENT ? text(d[0]) : "code " + std::to_string(r >> 5) + "." + std::to_string(r & 0x1F);
    lwm2m_data_free(n, d);
  });
  return out;
}

uint8_t write_int(lwm2m_object_t *o, uint16_t resource, int64_t value) {
  uint8_t r = 0;
  run_on_thread([&] {
    lwm2m_data_t v{};
    v.id = resource;
    lwm2m_data_encode_int(value, &v);
    r = o->writeFunc(0, 1, &v, o, LWM2M_NO_RES_INST, 0, LWM2M_WRITE_PARTIAL);
  });
  return r;
}

uint8_t execute(lwm2m_object_t *o, uint16_t resource) {
  uint8_t r = 0;
  run_on_thread([&] { r = o->executeFunc(0, resource, nullptr, 0, o); });
  return r;
}

void with_modem(const std::string &scenario, const std::function<void()> &body) {
  {
    std::lock_guard<std::mutex> l(g_m);
    g_events.clear();
  }
  ds_log_lines::clear();
  cpe::with_call_path({"hx300-lwm2m-conn-", scenario, ds_log_lines::tap, 0x3000}, [&] {
    iotapp_nexo_reset();
    iot_dss_reset();
    conn_m_carrier = 0;
    run_on_thread([] { iotapp_nexo_init_all(); }, "iotapp init");
    body();
    iotapp_nexo_reset();
  });
}

TEST(Lwm2mConnectivityPeer, MonitoringValuesAreTheModemsAndFollowItsChanges) {
  with_modem("nas.mcc 310\nnas.mnc 15\nnas.rsrp -101\nnas.rsrq -11\nnas.cell_id 0xABCDE\nnas.lte_mode 2\n"
             "dsd.systems 3/0/0x2000\n",
             [] {
               lwm2m_object_t *o = nullptr;
               run_on_thread([&] { o = object_conn_m_new(); });
               ASSERT_NE(o, nullptr);
               EXPECT_EQ(o->writeFunc, nullptr) << "no carrier: nothing writable";
               EXPECT_EQ(read(o, 0), "5") << "LTE TDD";
               EXPECT_EQ(read(o, 2), "-101");
               EXPECT_EQ(read(o, 3), "-11");
               EXPECT_EQ(read(o, 8), std::to_string(0xABCDE));
               EXPECT_EQ(read(o, 9), "15");
               EXPECT_EQ(read(o, 10), "310");
               std::string available = read(o, 1);
               EXPECT_EQ(available.substr(available.size() - 3), "1=2") << available << ": UMTS after LTE";
               ASSERT_EQ(ask("scenario set nas.rsrp -95"), "OK");
               ASSERT_EQ(ask("scenario set nas.rsrq -7"), "OK");
               ASSERT_EQ(ask("scenario set nas.cell_id 4660"), "OK");
               ASSERT_EQ(ask("scenario set nas.mcc 311"), "OK");
               ASSERT_EQ(ask("scenario set nas.mnc 480"), "OK");
               ASSERT_EQ(ask("scenario set dsd.systems 3/0/0x1000"), "OK");
               EXPECT_EQ(read(o, 2), "-95");
               EXPECT_EQ(read(o, 3), "-7");
               EXPECT_EQ(read(o, 8), "4660");
               EXPECT_EQ(read(o, 9), "480");
               EXPECT_EQ(read(o, 10), "311");
               EXPECT_EQ(read(o, 0), "6") << "LTE FDD";
               ASSERT_EQ(ask("scenario set nas.rsrp -"), "OK");
               EXPECT_EQ(read(o, 2), "0") << "unavailable is served as 0";
               EXPECT_EQ(read(o, 4), "code 4.4") << "no data call yet";
               // The APN list from the carrier's configuration, and a call on it.
               lwm2m_context_t ctx{};
               carrier_apn_cfg a{}, b{};
               strcpy(a.apnName, "ims");
               a.apnClass = 2;
               strcpy(b.apnName, "internet");
               b.apnClass = 3;
               a.next = &b;
               ctx.factoryApnConfigList = &a;
               lwm2m_object_t *list[] = {o};
               ctx.objectList = list[0];
               ASSERT_EQ(conn_m_load_apn_list(&ctx), 0);
               EXPECT_EQ(read(o, 7), "0=ims,1=internet");
               ASSERT_EQ(iot_dss_init(), 0);
               iot_dss_request r{};
               r.callback = on_dss;
               r.apn = "internet";
               r.family = IOT_DSS_FAMILY_V4;
               static iot_dss_entry *e;
               e = nullptr;
               run_on_thread([&] { e = iot_dss_register(&r); });
               ASSERT_NE(e, nullptr);
               run_on_thread([] { EXPECT_EQ(iot_dss_start(e), 0); });
               ASSERT_TRUE(eventually([] { return saw(IOT_DSS_EV_CONNECTED); })) << ask("netsvc");
               std::string ip = read(o, 4), gw = read(o, 5);
               EXPECT_EQ(ip.substr(0, 2), "3=") << ip << ": the second APN's IPv4 call (0 to 2 are the first's)";
               EXPECT_GT(ip.size(), 8u) << ip;
               EXPECT_EQ(gw.substr(0, 2), "3=") << gw;
               EXPECT_NE(ip, gw);
               run_on_thread([] { EXPECT_EQ(iot_dss_stop(e), 0); });
               ASSERT_TRUE(eventually([] { return saw(IOT_DSS_EV_STOPPED); })) << ask("netsvc");
               run_on_thread([] { iot_dss_release(e); });
               EXPECT_EQ(read(o, 4), "code 4.4") << "the call is gone";
               ASSERT_EQ(ask("scenario set nas.lte_mode 3"), "OK");
               EXPECT_EQ(read(o, 0), "7") << "an NB-IoT cell";
               run_on_thread([&] { free_object_conn_m(o); });
             });
}

TEST(Lwm2mConnectivityPeer, CellularTimersAndEdrxAreTheModemsBothWays) {
  with_modem("psm.enabled 1\npsm.tau 3600\npsm.active_timer 60\nnas.edrx.cycle 5\nnas.edrx.ptw 3\n", [] {
    lwm2m_object_t *o = nullptr;
    run_on_thread([&] { o = object_cell_nw_conn_new(); });
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(read(o, 4), "3600");
    EXPECT_EQ(read(o, 5), "60");
    EXPECT_EQ(read(o, 9), "0x53") << "the cycle and the paging window";
    ASSERT_EQ(ask("scenario set psm.tau 7200"), "OK");
    ASSERT_EQ(ask("scenario set psm.active_timer 30"), "OK");
    ASSERT_EQ(ask("scenario set nas.edrx.cycle 9"), "OK");
    EXPECT_EQ(read(o, 4), "7200");
    EXPECT_EQ(read(o, 5), "30");
    EXPECT_EQ(read(o, 9), "0x57");
    EXPECT_EQ(write_int(o, 4, 600), COAP_204_CHANGED);
    EXPECT_EQ(write_int(o, 5, 1860), COAP_204_CHANGED);
    EXPECT_EQ(ask("scenario get psm.tau"), "OK 600");
    EXPECT_EQ(ask("scenario get psm.active_timer"), "OK 1860");
    EXPECT_EQ(read(o, 4), "600");
    uint8_t r = 0;
    run_on_thread([&] {
      lwm2m_data_t *v = lwm2m_data_new(1);
      v[0].id = 9;
      uint8_t b = 0x24;
      lwm2m_data_encode_opaque(&b, 1, &v[0]);
      r = o->writeFunc(0, 1, v, o, LWM2M_NO_RES_INST, 0, LWM2M_WRITE_PARTIAL);
      lwm2m_data_free(1, v);
    });
    EXPECT_EQ(r, COAP_204_CHANGED);
    EXPECT_EQ(ask("scenario get nas.edrx.cycle"), "OK 4");
    EXPECT_EQ(ask("scenario get nas.edrx.ptw"), "OK 2");
    EXPECT_EQ(read(o, 11), "0=65535:65535") << "no active APN profile";
    run_on_thread([&] { free_object_cell_nw_conn(o); });
  });
}

// An application reads object 10 as a server would: the timers the modem
// holds, through the application interface and through the core's get
// value (the object record's slot), which gives no object as a whole.
TEST(Lwm2mConnectivityPeer, AnApplicationReadsTheCellularTimersTheModemHolds) {
  with_modem("psm.enabled 1\npsm.tau 3600\npsm.active_timer 60\n", [] {
    static lwm2m_context_t ctx;
    ctx = lwm2m_context_t{};
    run_on_thread([&] { ctx.objectList = object_cell_nw_conn_new(); });
    ASSERT_NE(ctx.objectList, nullptr);
    lwm2m_client_context = &ctx;
    lwm2m_client.context = &ctx;
    {
      lwm2m_probe::application app;
      EXPECT_EQ(app.get_text(10, 4), "3600");
      EXPECT_EQ(lwm2m_probe::core_get(10, 5, lwm2m_probe::kResourcePath), "60");
      ASSERT_EQ(ask("scenario set psm.tau 7200"), "OK");
      EXPECT_EQ(lwm2m_probe::core_get(10, 4, lwm2m_probe::kResourcePath), "7200");
      EXPECT_EQ(app.get_text(10, 4), "7200");
      EXPECT_EQ(lwm2m_probe::core_get(10, 4, LWM2M_URI_FLAG_OBJECT_ID), "code -1");
    }
    lwm2m_client_context = nullptr;
    lwm2m_client.context = nullptr;
    run_on_thread([&] { free_object_cell_nw_conn(ctx.objectList); });
  });
}

// Waits on a firmware thread until the client thread's signal set holds
// the bit (bounded at 30 s), and takes it.
bool client_signal_seen(uint32_t bit) {
  int rc = -1;
  run_on_thread([&] {
    uint32_t bits = 0;
    rc = vekt_signal_wait_timed(&lwm2m_client_signals, bit, VEKT_SIGNAL_ANY, &bits, 30000 * VEKT_COUNTS_PER_MS);
    vekt_signal_clear(&lwm2m_client_signals, bit);
  });
  return rc == 0;
}

// The roaming the modem reports reaches the client thread: the client's
// configuration (the roaming feature on, as by default) lets the NAS client
// report it, and its device-information indication raises the roaming bit,
// then the out-of-roaming bit that the roaming hold waits on.
TEST(Lwm2mConnectivityPeer, TheModemsRoamingReportsReachTheClientThread) {
  with_modem("nas.roaming 0\n", [] {
    run_on_thread([] {
      vekt_signal_init(&lwm2m_client_signals);
      lwm2m_client_wire();
      ASSERT_EQ(lwm2m_client_neighbours.load_config(), 0);
      lwm2m_client_neighbours.register_device_info();
    });
    ASSERT_EQ(ask("scenario set nas.roaming 1"), "OK");
    EXPECT_TRUE(client_signal_seen(LWM2M_SIG_ROAMING)) << ask("nas");
    EXPECT_EQ(iotapp_nexo_roaming(), 1);
    ASSERT_EQ(ask("scenario set nas.roaming 0"), "OK");
    EXPECT_TRUE(client_signal_seen(LWM2M_SIG_OUT_OF_ROAMING)) << ask("nas");
    device_info_reset_state();
    lwm2m_client_neighbours = lwm2m_client_neighbour_table{};
    lwm2m_neighbours = lwm2m_service_neighbours{};
    run_on_thread([] { vekt_signal_destroy(&lwm2m_client_signals); });
  });
}

// The stack's side of an exchange: connects to the gateway's host address,
// sends the bytes, reads them back and closes in order: its FIN first, then
// the host's FIN read as the end, so that only the stack's last ACK is
// still to leave.
std::string round_trip(uint16_t port, const std::string &out) {
  std::string back;
  sock_record *so = sock_create(2, 1, 0);
  if (!so) return "no socket";
  net_sockaddr_in there{2, (uint16_t)(port >> 8 | port << 8), net_test::ip("10.0.2.2"), {}};
  if (sock_connect(so, &there, sizeof there) != 0) {
    sock_close(so);
    return "no connection";
  }
  if (sock_send(so, out.data(), (int32_t)out.size(), 0, nullptr, 0) != (int32_t)out.size()) {
    sock_close(so);
    return "not sent";
  }
  char buf[512];
  while (back.size() < out.size()) {
    const int32_t n = sock_recv(so, buf, sizeof buf, 0, nullptr, nullptr);
    if (n <= 0) break;
    back.append(buf, (size_t)n);
  }
  if (sock_shutdown(so, 1) != 0) {
    sock_close(so);
    return "no shutdown";
  }
  // The receive returns only once the segment that carried the FIN is
  // processed, its acknowledgement handed to the interface with it.
  while (sock_recv(so, buf, sizeof buf, 0, nullptr, nullptr) > 0) {
  }
  sock_close(so);
  return back;
}

// The IP packets the modem's gateway took from the module so far.
uint64_t gateway_up() {
  const std::string a = ask("gateway");
  const size_t at = a.find(" up ");
  return at == std::string::npos ? 0 : std::stoull(a.substr(at + 4));
}

// A whole exchange, its connection closed: every segment the stack sent for
// it has reached the gateway before the next step reads the statistics.
// Without that wait the connection's last ACK can land after a Start and be
// counted as traffic of the new collection.
void exchange(const std::string &data) {
  host_echo_ptr server = host_echo_start();
  ASSERT_TRUE(server);
  const uint64_t up_before = gateway_up();
  const uint32_t segs_before = tcp_mib_stats.tcpOutSegs;
  std::string back;
  run_on_thread([&] { back = round_trip(host_echo_port(server.get()), data); }, "tcp client");
  EXPECT_EQ(back.size(), data.size()) << ask("gateway");
  const uint32_t sent = tcp_mib_stats.tcpOutSegs - segs_before;
  EXPECT_TRUE(eventually([&] { return gateway_up() - up_before >= sent; }))
      << sent << " segments sent, " << ask("gateway");
}

TEST(Lwm2mConnectivityPeer, StatisticsCountTheBytesATransferMovedAndTheCallGivesItsRateControl) {
  with_modem("", [] {
    lwm2m_object_t *o = nullptr;
    run_on_thread([&] { o = object_conn_s_new(); });
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(iot_dss_init(), 0);
    iot_dss_request r{};
    r.callback = on_dss;
    r.apn = "internet";
    r.family = IOT_DSS_FAMILY_V4;
    static iot_dss_entry *e;
    e = nullptr;
    run_on_thread([&] { e = iot_dss_register(&r); });
    ASSERT_NE(e, nullptr);
    run_on_thread([] { EXPECT_EQ(iot_dss_start(e), 0); });
    ASSERT_TRUE(eventually([] { return saw(IOT_DSS_EV_CONNECTED); })) << ask("netsvc");
    exchange(std::string(3000, 'a'));  // traffic before the Start does not count
    EXPECT_EQ(read(o, 2), "0") << "not started";
    ASSERT_EQ(execute(o, 6), COAP_204_CHANGED);
    EXPECT_EQ(read(o, 2), "0");
    EXPECT_EQ(read(o, 5), "0");
    exchange(std::string(10000, 'b'));
    // The 10000 bytes each way and their headers: 9 to 12 KiB.
    int tx = std::stoi(read(o, 2)), rx = std::stoi(read(o, 3));
    EXPECT_GE(tx, 9);
    EXPECT_LE(tx, 12);
    EXPECT_GE(rx, 9);
    EXPECT_LE(rx, 12);
    int avg = std::stoi(read(o, 5));
    EXPECT_GT(avg, 40) << "bytes per packet";
    EXPECT_LE(avg, 1500);
    ASSERT_EQ(execute(o, 7), COAP_204_CHANGED);
    exchange(std::string(8000, 'c'));
    EXPECT_EQ(std::stoi(read(o, 2)), tx) << "stopped: the values stay";
    // The serving PLMN's rate control of the first registered server's call.
    lwm2m_object_t *cell = nullptr;
    run_on_thread([&] { cell = object_cell_nw_conn_new(); });
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(read(cell, 6), "code 4.4") << "no client context";
    lwm2m_context_t ctx{};
    lwm2m_server_t early{}, late{};
    early.shortID = 101;
    early.status = STATE_REGISTERED;
    early.registration = 5;
    late.shortID = 102;
    late.status = STATE_REGISTERED;
    late.registration = 9;
    late.next = &early;
    ctx.serverList = &late;
    carrier_apn_cfg other{}, mine{};
    other.short_server_id = 102;
    other.transport = 2;
    mine.short_server_id = 101;
    mine.transport = 2;
    run_on_thread([&] { mine.ipv4Handle = iot_dss_get_handle(e); });
    other.next = &mine;
    ctx.apnConfigList = &other;
    lwm2m_client_context = &ctx;
    ASSERT_EQ(ask("scenario set wds.splmn_rc 1 12"), "OK");
    EXPECT_EQ(read(cell, 6), "12");
    ASSERT_EQ(ask("scenario set wds.splmn_rc 1 20"), "OK");
    EXPECT_EQ(read(cell, 6), "20");
    ASSERT_EQ(ask("scenario set wds.splmn_rc 0 20"), "OK");
    EXPECT_EQ(read(cell, 6), "code 4.4") << "not enabled";
    lwm2m_client_context = nullptr;
    run_on_thread([&] { free_object_cell_nw_conn(cell); });
    run_on_thread([] { EXPECT_EQ(iot_dss_stop(e), 0); });
    ASSERT_TRUE(eventually([] { return saw(IOT_DSS_EV_STOPPED); })) << ask("netsvc");
    run_on_thread([] { iot_dss_release(e); });
    run_on_thread([&] { free_object_conn_s(o); });
  });
}

}  // namespace
