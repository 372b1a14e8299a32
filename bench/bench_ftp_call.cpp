// An FTP download of 4 MiB through a data call: the FTP client over the
// nimb sockets of a PDP context, through BAM-DMUX and the modem peer's
// libslirp gateway, from pyftpdlib on the host's loopback (10.0.2.2 from
// the call), beside, in the same run and from the same server, curl in a
// namespace of the benchmark's that is a second guest of the same gateway.
// Each iteration is a whole session: connect, log in, RETR into a file,
// quit.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "call_path_env.h"
#include "call_tcp_host.h"
#include "host_ftp_dir.h"
#include "nimb_ftpc.h"
#include "nimb_os.h"
#include "nimb_pdp.h"
#include "test_fs.h"

namespace {

constexpr uint32_t kSize = 4u << 20;
std::string g_dir;
uint16_t g_ftp_port;
ns_guest *g_guest;
std::string g_guest_why;
std::string g_blob;

// One session of the call's client into a file of the file system (the
// file engine: the buffer engine paces itself at 200 ms a block by
// design); false on a failure, with why.
bool module_session(std::string *why) {
  cpe::run_on_thread(
      [&] {
        nimb_ftpc_handle h = nullptr;
        if (nimb_ftpc_init(&h, nullptr, nullptr) != 1) {
          *why = "nimb_ftpc_init";
          return;
        }
        const std::string host = "10.0.2.2:" + std::to_string(g_ftp_port);
        nimb_ftpc_xfer_info info{};
        info.kind = 0;
        info.payload.fileInfo.path = const_cast<char *>("/blob");
        info.payload.fileInfo.expected_size = kSize;
        if (nimb_ftpc_connect(h, host.c_str()) != 1) *why = "connect";
        else if (nimb_ftpc_login(h, "bench", "bench-pass") != 1) *why = "login";
        else if (nimb_ftpc_get(h, &info, "blob", 'I') != 1) *why = std::string("RETR: ") + nimb_ftpc_get_server_message(h);
        else nimb_ftpc_quit(h);
        nimb_ftpc_deinit(h);
      },
      "ftp client");
  if (why->empty() && tfs::read_file("/blob") != g_blob) *why = "the file's bytes differ";
  return why->empty();
}

void BM_FtpGetThroughTheDataCall(benchmark::State &state) {
  for (auto _ : state) {
    std::string why;
    if (!module_session(&why)) {
      state.SkipWithError(("the call's FTP download failed: " + why + "; " + cpe::ask("gateway")).c_str());
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
}
BENCHMARK(BM_FtpGetThroughTheDataCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlFtpGetThroughTheGateway(benchmark::State &state) {
  if (!g_guest) {
    state.SkipWithError(("no second guest of the gateway: " + g_guest_why).c_str());
    return;
  }
  const std::string out = g_dir + "/curl.out";
  const std::string command = "curl -s --max-time 100 -o " + out + " ftp://bench:bench-pass@10.0.2.2:" +
                              std::to_string(g_ftp_port) + "/blob";
  for (auto _ : state) {
    std::string why;
    const int status = ns_guest_run(g_guest, command, &why);
    std::ifstream f(out, std::ios::binary | std::ios::ate);
    if (status != 0 || !f || (uint64_t)f.tellg() != kSize) {
      state.SkipWithError(("curl through the gateway failed: status " + std::to_string(status) + " " + why).c_str());
      break;
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kSize);
}
BENCHMARK(BM_CurlFtpGetThroughTheGateway)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  char dir[] = "/tmp/hx300-ftpbench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_dir = dir;
  {
    std::mt19937 g(7);
    g_blob.assign(kSize, 0);
    for (auto &c : g_blob) c = static_cast<char>(g());
    std::ofstream(g_dir + "/blob", std::ios::binary) << g_blob;
  }
  // Before the boot starts any thread: the namespace's child and the server
  // fork from a quiet process, and the modem peer the boot starts takes the
  // guest's device.
  g_guest = ns_guest_start(&g_guest_why);
  if (g_guest && !ns_guest_hand_to_peer(g_guest)) {
    g_guest_why = "the TAP device cannot be handed to the modem peer";
    ns_guest_stop(g_guest);
    g_guest = nullptr;
  }
  int status = 1;
  {
    host_ftp_dir server(g_dir, "bench", "bench-pass");
    g_ftp_port = server.port;
    if (g_ftp_port == 0) {
      fprintf(stderr, "bench_ftp_call: pyftpdlib did not start (python3-pyftpdlib)\n");
    } else {
      cpe::with_call_path({"hx300-ftpbench-", "wds.apns internet\n", nullptr, 0x1000}, [&] {
        alignas(8) static uint8_t pool[NIMB_OS_MEM_POOL_SIZE];
        if (nimb_os_mem_pool_init(pool, sizeof pool) != 0) return;
        tfs::boot();
        nimb_pdp_handle h = nullptr;
        std::atomic<bool> up{false};
        int32_t rc = -1;
        if (nimb_pdp_init(&h,
                          [](nimb_pdp_handle, uint32_t event, uint8_t, void *arg) {
                            if (event == NIMB_PDP_UP) static_cast<std::atomic<bool> *>(arg)->store(true);
                          },
                          &up) != 1)
          return;
        cpe::run_on_thread([&] { rc = nimb_pdp_activate(h, 1, "internet", "", "", NIMB_PDP_IPV4); });
        if (rc != 1 || !cpe::eventually([&] { return up.load(); })) {
          fprintf(stderr, "bench_ftp_call: the PDP context did not come up: %s\n", cpe::ask("netsvc").c_str());
        } else {
          benchmark::RunSpecifiedBenchmarks();
          status = 0;
        }
        cpe::run_on_thread([&] { nimb_pdp_deactivate(h, 1); });
        nimb_pdp_deinit(h);
      });
    }
  }
  ns_guest_stop(g_guest);
  std::filesystem::remove_all(g_dir);
  benchmark::Shutdown();
  return status;
}
