// QoS 1 publishes through a data call: the firmware's MQTT client on a
// firmware thread, over the stack's sockets on the call's interface,
// through BAM-DMUX and the modem peer's libslirp gateway, to a mosquitto of
// the benchmark's on the host's loopback (10.0.2.2 from the call), beside,
// in the same run and to the same broker, mosquitto_pub in a namespace of
// the benchmark's that is a second guest of the same gateway. Each
// iteration is a whole session on both sides: connect, kPublishes QoS 1
// publishes with at most kWindow awaiting their PUBACK (mosquitto_pub's
// own default), disconnect.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_bound.h"
#include "bench_call_up.h"
#include "call_path_env.h"
#include "call_tcp_host.h"
#include "loopback_port.h"
#include "mqtt_packet.h"
#include "mqttc.h"
#include "net_iface.h"
#include "net_test_env.h"
#include "netmgr_exec.h"
#include "tx_api.h"
#include "vekt.h"
#include "zubo_dss.h"
#include "zubo_mqtt.h"
#include "zubo_mqtt_internal.h"
#include "zubo_socket.h"

extern char **environ;

namespace {

constexpr int kPublishes = 2000;
constexpr int kWindow = 20;
constexpr const char *kTopic = "hx/bench";

ns_guest *g_guest;
std::string g_guest_why;
std::string g_dir;
uint16_t g_port;

// The PUBACKs the client reported, counted on the MQTT task and taken by
// the publisher as a semaphore's puts.
TX_SEMAPHORE g_acked;
std::atomic<int> g_connected{-1};

void cb_connect(unsigned long, unsigned long code, unsigned long, unsigned long, unsigned long, unsigned long,
                unsigned long, unsigned long) {
  g_connected = static_cast<int>(code);
}
void cb_pub(unsigned long, unsigned long type, unsigned long, unsigned long, unsigned long, unsigned long,
            unsigned long, unsigned long) {
  if (type == MQTTP_PUBACK) tx_semaphore_put(&g_acked);
}

std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The broker on the host's loopback, for the benchmark's run.
struct broker {
  pid_t pid = -1;
  std::string log;
  explicit broker(uint16_t port) {
    log = g_dir + "/mosquitto.log";
    const std::string conf = g_dir + "/mosquitto.conf";
    std::ofstream(conf) << "persistence false\nuser root\nallow_anonymous true\nlistener " << port << " 127.0.0.1\n";
    const std::string cmd = "exec mosquitto -c '" + conf + "' > '" + log + "' 2>&1";
    const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) pid = -1;
  }
  ~broker() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // Up once its log says the listener is open; a hang guard, not a timing.
  bool ready() const {
    bench_bound::stall_limit limit(60);
    while (!limit.stalled()) {
      if (slurp(log).find(" running") != std::string::npos) return true;
      if (pid <= 0 || waitpid(pid, nullptr, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// One session of the firmware's client; false with why.
bool module_session(uint32_t handle, std::string *why) {
  cpe::run_on_thread(
      [&] {
        zubo_mqtt_config cfg{};
        zubo_sockaddr_in local{ZUBO_AF_INET, 0, 0, {}};
        zubo_sockaddr_in remote{ZUBO_AF_INET, htons(g_port), net_test::ip("10.0.2.2"), {}};
        memcpy(cfg.local, &local, sizeof local);
        memcpy(cfg.broker, &remote, sizeof remote);
        strcpy(cfg.client_id, "hx-bench");
        cfg.client_id_len = static_cast<uint32_t>(strlen(cfg.client_id));
        cfg.keep_alive_s = 60;
        cfg.clean_session = 1;
        cfg.connack_wait_s = 30;
        g_connected = -1;
        if (zubo_mqtt_connect(handle, &cfg) != 0 || g_connected != 0) {
          *why = "connect: " + std::to_string(g_connected.load());
          return;
        }
        int sent = 0, acked = 0;
        bench_bound::stall_limit limit(bench_bound::kStallSeconds);
        while (acked < kPublishes) {
          while (sent < kPublishes && sent - acked < kWindow) {
            char payload[16];
            const int len = snprintf(payload, sizeof payload, "%d", sent + 1);
            uint16_t id = 0;
            if (zubo_mqtt_publish_ext(handle, kTopic, reinterpret_cast<const uint8_t *>(payload), len, 1, 0, &id) !=
                0) {
              *why = "publish " + std::to_string(sent + 1);
              return;
            }
            sent++;
          }
          // A tenth of a second (ten kernel ticks) a wait, so that the stall limit
          // is looked at.
          if (tx_semaphore_get(&g_acked, 10) == TX_SUCCESS) {
            acked++;
            limit.progress();
          } else if (limit.stalled()) {
            *why = std::to_string(acked) + " of " + std::to_string(kPublishes) + " acknowledged";
            break;
          }
        }
        zubo_mqtt_disconnect(handle);
        if (!bench_bound::wait_until([] { return mqtt_conn_list == nullptr; },
                                     [] { tx_thread_sleep(1); }))
          if (why->empty()) *why = "the connection outlived its disconnect";
      },
      "mqtt publisher");
  return why->empty();
}

void BM_MqttQos1PublishesThroughTheDataCall(benchmark::State &state) {
  uint32_t handle = 0;
  cpe::run_on_thread([&] {
    if (zubo_mqtt_new(&handle) != 0) return;
    zubo_mqtt_set_callback(handle, 0, cb_connect);
    zubo_mqtt_set_callback(handle, 3, cb_pub);
  });
  if (handle == 0) {
    state.SkipWithError("no MQTT handle");
    return;
  }
  for (auto _ : state) {
    std::string why;
    if (!module_session(handle, &why)) {
      state.SkipWithError(("the call's MQTT session failed: " + why + "; " + cpe::ask("gateway")).c_str());
      break;
    }
  }
  cpe::run_on_thread([&] { zubo_mqtt_destroy(handle); });
  state.counters["publishes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPublishes, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MqttQos1PublishesThroughTheDataCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MosquittoPubThroughTheGateway(benchmark::State &state) {
  if (!g_guest) {
    state.SkipWithError(("no second guest of the gateway: " + g_guest_why).c_str());
    return;
  }
  // mosquitto_pub -l publishes a line a message, at most 20 awaiting their
  // PUBACK, and disconnects once every one is acknowledged.
  const std::string command = "seq 1 " + std::to_string(kPublishes) + " | mosquitto_pub -h 10.0.2.2 -p " +
                              std::to_string(g_port) + " -i hx-host -q 1 -t " + kTopic + " -l";
  for (auto _ : state) {
    std::string why;
    const int status = ns_guest_run(g_guest, command, &why);
    if (status != 0) {
      state.SkipWithError(("mosquitto_pub through the gateway failed: status " + std::to_string(status) + " " + why)
                              .c_str());
      break;
    }
  }
  state.counters["publishes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPublishes, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MosquittoPubThroughTheGateway)->Unit(benchmark::kMillisecond)->UseRealTime();

void *mqtt_task_entry(void *) {
  mqtt_task_loop();
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  char dir[] = "/tmp/hx300-mqttbench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_dir = dir;
  // Before the boot starts any thread; the modem peer it starts takes the
  // guest's device.
  g_guest = ns_guest_start(&g_guest_why);
  if (g_guest && !ns_guest_hand_to_peer(g_guest)) {
    g_guest_why = "the TAP device cannot be handed to the modem peer";
    ns_guest_stop(g_guest);
    g_guest = nullptr;
  }
  int status = 1;
  {
    g_port = harness::free_loopback_port(SOCK_STREAM);
    broker b(g_port);
    if (g_port == 0 || !b.ready()) {
      fprintf(stderr, "bench_mqtt_call: mosquitto did not start: %s\n", slurp(b.log).c_str());
    } else {
      cpe::with_call_path({"hx300-mqttbench-", "wds.apns internet\n", nullptr, 0x1000}, [&] {
        const netmgr_hndl h = bench_call::up("bench_mqtt_call");
        if (!h) return;
        vekt_thread_t task = nullptr;
        cpe::run_on_thread([&] {
          zubo_mqtt_reset();
          if (mqtt_init() != 0 || tx_semaphore_create(&g_acked, const_cast<CHAR *>("acked"), 0) != TX_SUCCESS)
            return;
          vekt_thread_attr_t attr;
          vekt_thread_attr_init(&attr);
          vekt_thread_attr_set_name(&attr, "mqtt");
          vekt_thread_attr_set_priority(&attr, 50);
          vekt_thread_attr_set_stack_size(&attr, 0x4000);
          if (vekt_thread_create(&task, &attr, mqtt_task_entry, nullptr) != VEKT_OK) task = nullptr;
        });
        if (!task) {
          fprintf(stderr, "bench_mqtt_call: the MQTT task did not start\n");
        } else {
          benchmark::RunSpecifiedBenchmarks();
          status = 0;
          // The stack goes with the call path only once the task is parked
          // with no connection: its socket wait may still hold a socket.
          cpe::eventually("the MQTT task to park", [] { return mqtt_task_parked != 0; }, 30, hx::after_failure::wait);
        }
        cpe::run_on_thread([&] {
          netmgr_service_stop_data_call(h);
          netmgr_service_rel_data_srvc_hndl(h);
        });
      });
    }
    if (status != 0) fprintf(stderr, "%s", slurp(b.log).c_str());
  }
  ns_guest_stop(g_guest);
  std::filesystem::remove_all(g_dir);
  benchmark::Shutdown();
  return status;
}
