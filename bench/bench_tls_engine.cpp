// The TLS engine's cost over the library it is built on: PSK handshakes per
// second and record throughput through the engine's byte-in/byte-out steps,
// beside the same done through mbed TLS directly over memory buffers.
#include "shark_ssl.h"

#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

const uint8_t psk_key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Given to both engine ends. It carries the name and the 16 key bytes that direct_conf passes to
// mbed TLS, so a change to one belongs in the other to keep the two halves comparable.
const uint8_t psk_table[] = {0xB7, 0, 0, 1, 0, 6, 'd', 'e', 'v', 'i', 'c', 'e', 0, 16, 0x00, 0x11, 0x22, 0x33,
                             0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr uint16_t suite = 0x00A8;  // TLS_PSK_WITH_AES_128_GCM_SHA256

// ---- through the engine ----

struct engine_side {
  // o is the object a connection was made from and is needed again to terminate it; plain adds up
  // the decrypted bytes.
  SharkSsl *o = nullptr;
  SharkSslCon *c = nullptr;
  size_t plain = 0;
};

// Feeds what the other side sent and runs steps until the engine wants more.
bool engine_run(engine_side &e, std::vector<uint8_t> &inbox, std::vector<uint8_t> &outbox) {
  size_t off = 0;
  // The zero-length step lets the engine act before it has input; this is how the client's first
  // message comes out while its inbox is still empty.
  int r = SharkSslCon_decrypt(e.c, 0);
  for (;;) {
    const uint8_t *p;
    if (r == SharkSslCon_Handshake) {
      uint16_t n = SharkSslCon_getHandshakeData(e.c, &p);
      outbox.insert(outbox.end(), p, p + n);
    } else if (r == SharkSslCon_Decrypted) {
      e.plain += SharkSslCon_getDecData(e.c, &p);
    } else if (r == SharkSslCon_NeedMoreData) {
      // Done when the engine wants input and the inbox is used up. Until then it gets as much as
      // its buffer takes: with room for 1000 of 1400 bytes, 1000 go in now and the rest at a later
      // request.
      if (off == inbox.size()) break;
      size_t n = std::min<size_t>(inbox.size() - off, SharkSslCon_getBufLen(e.c));
      std::memcpy(SharkSslCon_getBuf(e.c), inbox.data() + off, n);
      off += n;
      r = SharkSslCon_decrypt(e.c, static_cast<uint16_t>(n));
      // Skips the zero-length step at the bottom, because r already holds the result for the bytes
      // just fed and has to be looked at first.
      continue;
    } else {
      // Any other result ends the run as a failure and leaves the inbox as it was.
      return false;
    }
    // After output has been collected, steps on without new input, since the engine may still hold
    // more to send or further records to decrypt.
    r = SharkSslCon_decrypt(e.c, 0);
  }
  inbox.clear();
  return true;
}

struct engine_pair {
  engine_side cli, srv;
  std::vector<uint8_t> to_cli, to_srv;
  // Joins two connections through two byte queues: what one side puts in its outbox is the other
  // side's inbox. The SharkSsl objects are borrowed and must outlive the pair.
  engine_pair(SharkSsl *co, SharkSsl *so) {
    cli.o = co;
    srv.o = so;
    cli.c = SharkSsl_createCon(co);
    srv.c = SharkSsl_createCon(so);
    SharkSslCon_selectCiphersuite(cli.c, suite);
  }
  ~engine_pair() {
    SharkSsl_terminateCon(cli.o, cli.c);
    SharkSsl_terminateCon(srv.o, srv.c);
  }
  bool handshake() {
    // Each round runs the client, then the server. The hello and the server's reply take round
    // one, the key exchange and both Finished messages round two, and the client reads the
    // server's Finished in round three. The limit of 20 stops a stalled exchange.
    for (int i = 0; i < 20; i++) {
      if (!engine_run(cli, to_cli, to_srv) || !engine_run(srv, to_srv, to_cli)) return false;
      // The server may finish with bytes still queued for the client, so an empty to_cli is
      // required too; to_srv was emptied by the server's run just before.
      if (SharkSslCon_isHandshakeComplete(cli.c) && SharkSslCon_isHandshakeComplete(srv.c) && to_cli.empty()) return true;
    }
    return false;
  }
};

struct engine_objects {
  SharkSsl *cli = nullptr, *srv = nullptr;
  engine_objects() {
    SharkSsl_constructor(&cli, SharkSsl_Client, 1);
    SharkSsl_constructor(&srv, SharkSsl_Server, 1);
    SharkSsl_setPSKTable(cli, psk_table, sizeof psk_table);
    SharkSsl_setPSKTable(srv, psk_table, sizeof psk_table);
  }
  ~engine_objects() {
    SharkSsl_destructor(cli);
    SharkSsl_destructor(srv);
  }
};

void BM_EngineHandshakePsk(benchmark::State &state) {
  engine_objects objs;
  for (auto _ : state) {
    // Built and torn down in each pass, so connection setup and termination are timed with the
    // handshake, as in the direct benchmark. The objects and their PSK tables are made once
    // outside.
    engine_pair p(objs.cli, objs.srv);
    if (!p.handshake()) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineHandshakePsk);

void BM_EngineRecords(benchmark::State &state) {
  engine_objects objs;
  engine_pair p(objs.cli, objs.srv);
  if (!p.handshake()) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    // The length is 16 bits wide; the largest size used, 16000, fits that and also the 16384-byte
    // plaintext limit of a TLS record.
    if (SharkSslCon_encrypt(p.cli.c, data.data(), static_cast<uint16_t>(data.size())) != SharkSslCon_Encrypted) {
      state.SkipWithError("encrypt failed");
      break;
    }
    const uint8_t *rec;
    uint16_t n = SharkSslCon_getEncData(p.cli.c, &rec);
    // Copies the record out of the engine's memory into the server's inbox, replacing what the
    // previous pass left there.
    p.to_srv.assign(rec, rec + n);
    engine_run(p.srv, p.to_srv, p.to_cli);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EngineRecords)->Arg(1024)->Arg(1400)->Arg(16000);

// ---- through mbed TLS directly ----

struct mem_bio {
  // One end's view of the link. direct_pair gives its two ends the same queues crossed over, so
  // one end's out is the other's in.
  std::deque<uint8_t> *in, *out;
};

int mem_send(void *ctx, const unsigned char *buf, size_t len) {
  auto *b = static_cast<mem_bio *>(ctx);
  b->out->insert(b->out->end(), buf, buf + len);
  return static_cast<int>(len);
}

int mem_recv(void *ctx, unsigned char *buf, size_t len) {
  auto *b = static_cast<mem_bio *>(ctx);
  // An empty queue has to be reported as WANT_READ; a return of 0 would tell mbed TLS that the
  // peer closed the connection.
  if (b->in->empty()) return MBEDTLS_ERR_SSL_WANT_READ;
  // A short read is allowed: if 5 bytes are asked for and 3 are queued, 3 are returned and mbed
  // TLS asks again for the rest.
  size_t n = std::min(len, b->in->size());
  std::copy(b->in->begin(), b->in->begin() + static_cast<long>(n), buf);
  b->in->erase(b->in->begin(), b->in->begin() + static_cast<long>(n));
  return static_cast<int>(n);
}

struct direct_conf {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config cli, srv;
  // mbed TLS keeps a pointer to this zero-terminated list instead of copying it, so it lives
  // beside the configurations that use it.
  int suites[2] = {suite, 0};
  direct_conf() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    // Seeded before the configurations are given the generator. They store its address, so this
    // object must stay where it was built.
    mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
    for (auto [conf, end] : {std::pair{&cli, MBEDTLS_SSL_IS_CLIENT}, std::pair{&srv, MBEDTLS_SSL_IS_SERVER}}) {
      mbedtls_ssl_config_init(conf);
      mbedtls_ssl_config_defaults(conf, end, MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
      mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, &drbg);
      mbedtls_ssl_conf_ciphersuites(conf, suites);
      mbedtls_ssl_conf_psk(conf, psk_key, sizeof psk_key, reinterpret_cast<const unsigned char *>("device"), 6);
    }
  }
  ~direct_conf() {
    // Freed in the reverse order of use: the configurations refer to the generator, and the
    // generator to the entropy source.
    mbedtls_ssl_config_free(&cli);
    mbedtls_ssl_config_free(&srv);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

struct direct_pair {
  mbedtls_ssl_context cli, srv;
  std::deque<uint8_t> c2s, s2c;
  mem_bio cb{&s2c, &c2s}, sb{&c2s, &s2c};
  // The contexts keep pointers to conf and to this object's own cb and sb, so conf must outlive
  // the pair and the pair must not be copied or moved.
  explicit direct_pair(direct_conf &conf) {
    mbedtls_ssl_init(&cli);
    mbedtls_ssl_init(&srv);
    mbedtls_ssl_setup(&cli, &conf.cli);
    mbedtls_ssl_setup(&srv, &conf.srv);
    mbedtls_ssl_set_bio(&cli, &cb, mem_send, mem_recv, nullptr);
    mbedtls_ssl_set_bio(&srv, &sb, mem_send, mem_recv, nullptr);
  }
  ~direct_pair() {
    mbedtls_ssl_free(&cli);
    mbedtls_ssl_free(&srv);
  }
  bool handshake() {
    for (int i = 0; i < 40; i++) {
      // Each call goes as far as the queued bytes allow. WANT_READ means it is waiting for the
      // other end, and an end that has finished returns 0 again, so calling both in turn completes
      // the exchange.
      int a = mbedtls_ssl_handshake(&cli);
      int b = mbedtls_ssl_handshake(&srv);
      if (a == 0 && b == 0) return true;
      if ((a != 0 && a != MBEDTLS_ERR_SSL_WANT_READ) || (b != 0 && b != MBEDTLS_ERR_SSL_WANT_READ)) return false;
    }
    return false;
  }
};

void BM_DirectHandshakePsk(benchmark::State &state) {
  direct_conf conf;
  for (auto _ : state) {
    direct_pair p(conf);
    if (!p.handshake()) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectHandshakePsk);

void BM_DirectRecords(benchmark::State &state) {
  direct_conf conf;
  direct_pair p(conf);
  if (!p.handshake()) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A), back(data.size());
  for (auto _ : state) {
    mbedtls_ssl_write(&p.cli, data.data(), data.size());
    size_t got = 0;
    // A read returns data from one record at most, so the loop gathers the message until all of it
    // is back. It leaves on an error or an empty queue instead of spinning.
    while (got < back.size()) {
      int n = mbedtls_ssl_read(&p.srv, back.data() + got, back.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DirectRecords)->Arg(1024)->Arg(1400)->Arg(16000);

}  // namespace

BENCHMARK_MAIN();
