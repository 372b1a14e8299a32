// An RSA-2048 signature (SHA-256, PKCS #1 v1.5) through lockboxapp in the
// secure world's peer (begin, update, finish of one operation over the
// control socket) beside tessera's own sign on a key of the same size, in
// the same run: what the application's path costs on top of the library.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "lbx_peer_client.h"
#include "rsa_key_util.h"

namespace {

using lbx_test::bytes;
using lbx_test::hex;
using lbx_test::unhex;

// The peer with lockboxapp loaded, its service open and an RSA-2048 key made.
struct lockbox_session {
  std::string dir, ta, svc, error;
  bytes blob;
  std::unique_ptr<lbx_test::peer> p;

  lockbox_session() {
    char tmpl[] = "/tmp/hxlbxbenchXXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    p = std::make_unique<lbx_test::peer>(HX_SECUREWORLD_PATH, dir);
    if (!p->ok()) {
      error = "the secure world did not start";
      return;
    }
    ta = p->cmd(std::string("load ") + HX_LOCKBOX_PATH).substr(3);
    svc = p->cmd("open " + ta + " 121").substr(3);
    // {51: 1, 52: 2048, 53: [2], 54: [4], 55: [5], 59: 65537}
    const bytes params = {0xA6, 0x18, 0x33, 0x01, 0x18, 0x34, 0x19, 0x08, 0x00, 0x18, 0x35, 0x81, 0x02, 0x18, 0x36,
                          0x81, 0x04, 0x18, 0x37, 0x81, 0x05, 0x18, 0x3B, 0x1A, 0x00, 0x01, 0x00, 0x01};
    std::istringstream r(p->cmd("call " + ta + " " + svc + " 0 " + hex(params) + " 2047 0"));
    std::string ok, result, out;
    r >> ok >> result >> out;
    if (ok != "ok" || result != "0") {
      error = result == "-4" ? "no RSA row in this build (the key operations library)" : "generateKey: " + result;
      return;
    }
    blob = unhex(out);
  }
  ~lockbox_session() {
    p.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // One signature; false when any step failed.
  bool sign(const bytes &msg) {
    const std::string begin = "call " + ta + " " + svc + " 4 02000000," + hex(blob) + ",a2183604183705 none 1";
    std::istringstream b(p->cmd(begin));
    std::string ok, result, outs, op;
    b >> ok >> result >> outs >> op;
    if (result != "0") return false;
    bool good = p->cmd("call " + ta + " " + op + " 0 " + hex(msg) + ",a0 4 0").rfind("ok 0 ", 0) == 0;
    good = p->cmd("call " + ta + " " + op + " 1 -,a0 512 0").rfind("ok 0 ", 0) == 0 && good;
    p->cmd("release " + ta + " " + op);
    return good;
  }
};

lockbox_session &session() {
  static lockbox_session s;
  return s;
}

void BM_LockboxRsa2048Sign(benchmark::State &state) {
  lockbox_session &s = session();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const bytes msg(64, 0x5A);
  for (auto _ : state)
    if (!s.sign(msg)) state.SkipWithError("sign failed");
}
BENCHMARK(BM_LockboxRsa2048Sign)->Unit(benchmark::kMillisecond);

void BM_TesseraRsa2048SignBeside(benchmark::State &state) {
  pkey_ptr key = openssl_key(2048);
  test_key priv;
  load_key(priv, key.get(), KORU_RSA_KEY_PRIVATE_CRT);
  std::vector<uint8_t> digest(32, 0x5A), sig(256);
  for (auto _ : state) {
    uint32_t len = 256;
    if (koru_rsa_sign_hash(&priv.k, KORU_RSA_PAD_PKCS1_SIGN, nullptr, KORU_HASH_IDX_SHA256, digest.data(), 32,
                           sig.data(), &len) != 0)
      state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_TesseraRsa2048SignBeside)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
