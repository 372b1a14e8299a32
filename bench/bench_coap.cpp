// CoAP request round trips: a firmware client of the CoAP engine sending
// confirmable GETs to libcoap's coap-server over the IP stack's test link
// (ecm5 on a TAP in a namespace), beside a host client sending the same
// datagram to a second coap-server over the host's loopback, in one run.
// Needs root (namespaces); without it the link's benchmark skips.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "coap_engine.h"
#include "kernel_fixture.h"
#include "net_os.h"
#include "net_test_env.h"
#include "net_test_link.h"
#include "net_test_random.h"
#include "zubo_coap.h"
#include "zubo_registry.h"
#include "zubo_socket.h"

extern char **environ;

namespace {

constexpr const char *kLinux = "192.168.225.2";
constexpr uint16_t kLinkPort = 5683, kLoopPort = 56830;
net_link::tap_link *g_link;
uint32_t g_client;
volatile bool g_done;
vekt_signal_t g_answered;

pid_t spawn(const std::string &cmd) {
  const char *argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char **>(argv), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
}

void on_answer(uint32_t cid, void *report, void *response) {
  auto *r = static_cast<coap_transaction_report *>(report);
  if (response) zubo_Coap_Free_Message(cid, response);
  zubo_Coap_Free_Message(cid, reinterpret_cast<void *>(static_cast<uintptr_t>(r->message)));
  g_done = true;
  vekt_signal_set(&g_answered, 1);
}

void on_receive(uint32_t cid, void *message, uint32_t) { zubo_Coap_Free_Message(cid, message); }

bool round_trip() {
  void *m = nullptr;
  if (zubo_Coap_Init_Message(g_client, &m, COAP_TYPE_CON, COAP_GET) != 0) return false;
  zubo_Coap_Set_Header(g_client, m, ZUBO_COAP_HDR_URI_PATH, "/", 0);
  coap_send_params p{};
  p.transaction_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&on_answer));
  g_done = false;
  if (zubo_Coap_Send_Message(g_client, m, &p) != 0) return false;
  // Woken by the answer, so that the wait costs no polling interval.
  uint32_t bits = 0;
  vekt_signal_wait_timed(&g_answered, 1, 0, &bits, 60000ull * 19200u);
  vekt_signal_clear(&g_answered, 1);
  return g_done;
}

void BM_EngineGetOverTheLink(benchmark::State &state) {
  if (!g_link || !g_client) return state.SkipWithError("no test link or no coap-server (needs root)");
  for (auto _ : state)
    if (!round_trip()) return state.SkipWithError("no answer");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineGetOverTheLink)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same 9-byte GET from a host socket to coap-server over loopback.
void BM_HostGetOverLoopback(benchmark::State &state) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kLoopPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint16_t mid = 1;
  uint8_t buf[1500];
  for (auto _ : state) {
    const uint8_t get[] = {0x40, 0x01, static_cast<uint8_t>(mid >> 8), static_cast<uint8_t>(mid), 0xB0};
    mid++;
    if (sendto(fd, get, sizeof get, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0 ||
        recv(fd, buf, sizeof buf, 0) <= 0) {
      close(fd);
      return state.SkipWithError("no answer from the loopback coap-server");
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostGetOverLoopback)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void *task_entry(void *) {
  for (;;) coap_task_pass();
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  std::string why;
  std::unique_ptr<net_link::tap_link> link;
  const bool server = system("command -v coap-server-notls >/dev/null 2>&1") == 0;
  if (server && net_link::available(&why)) {
    link = std::make_unique<net_link::tap_link>();
    if (link->ok()) g_link = link.get();
  }
  pid_t link_srv = -1, loop_srv = -1;
  if (g_link)
    link_srv = spawn("exec ip netns exec " + g_link->ns() + " coap-server-notls -A " + kLinux + " -p " +
                     std::to_string(kLinkPort) + " >/dev/null 2>&1");
  if (server) loop_srv = spawn("exec coap-server-notls -A 127.0.0.1 -p " + std::to_string(kLoopPort) + " >/dev/null 2>&1");
  benchmark::Initialize(&argc, argv);
  kt::options o;
  o.clock = BOARD_CLOCK_REAL;
  // The engine's clients run below its task and the stack's: the LwM2M
  // client at 180, loaded applications at 216-231. At the fixture's 16 the
  // answer's callback woke this thread inside the task's session lock,
  // and the next send waited there for the task to let it go.
  o.priority = 180;
  kt::run(
      [&] {
        zubo_registry_init();
        net_test::secure_random_stand_in(true);
        if (net_stack_init() != 0) abort();
        if (g_link) {
          g_link->attach();
          if (net_test::set_ecm5_addr() != 0) g_link = nullptr;
        }
        coap_engine_reset();
        vekt_signal_init(&g_answered);
        vekt_thread_attr_t attr;
        vekt_thread_attr_init(&attr);
        vekt_thread_attr_set_name(&attr, "coap");
        vekt_thread_attr_set_priority(&attr, 0x32);
        vekt_thread_attr_set_stack_size(&attr, 0x1fa0);
        vekt_thread_t t = nullptr;
        vekt_thread_create(&t, &attr, task_entry, nullptr);
        if (g_link) {
          coap_session_config c{};
          c.max_retransmit = 4, c.ack_timeout = 2, c.ack_random_factor = 1.5, c.max_latency = 100;
          c.receive_cb = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&on_receive));
          coap_connection_config cc{};
          cc.family = ZUBO_AF_INET;
          cc.peer_ip = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kLinux));
          cc.peer_port = kLinkPort;
          // The first answer tells that the server is up (its retransmissions
          // cover the server's start).
          const int32_t a = zubo_Coap_Create_Session(&g_client, &c);
          const int32_t b = a == 0 ? zubo_Coap_Create_Connection(g_client, &cc) : -1;
          const bool ok = b == 0 && round_trip();
          if (!ok) g_client = 0;
        }
        benchmark::RunSpecifiedBenchmarks();
        if (g_client) {
          zubo_Coap_Close_Connection(g_client);
          zubo_Coap_Destroy_Session(g_client);
        }
        if (link) link->detach();
        net_stack_reset();
      },
      o);
  benchmark::Shutdown();
  end(link_srv);
  end(loop_srv);
  return 0;
}
