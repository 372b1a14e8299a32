// The record transport's fuzz entry; see ssl_record_fuzz.h.
#include "ssl_record_fuzz.h"

#include <stdio.h>
#include <stdlib.h>

#include "net_pkt.h"
#include "net_socket.h"
#include "ssl_internal.h"
#include "ssl_test_env.h"
#include "zubo_socket.h"

namespace {

// Opened by ssl_record_fuzz_around and used by every input, so LLVMFuzzerTestOneInput has to run
// inside that wrapper; the accept below relies on it.
int32_t g_listener = -1;

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "ssl_record_fuzz: %s\n", what);
    abort();
  }
}

// Plain data the step hands up are only counted.
void count_plain(ssl_con_rec *, const uint8_t *, uint16_t, void *arg) { ++*static_cast<uint32_t *>(arg); }

}  // namespace

void ssl_record_fuzz_around(const std::function<void()> &inputs) {
  ssl_test::with_tls_stack([&] {
    g_listener = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
    zubo_sockaddr_in here{ZUBO_AF_INET, 0x5C11, 0x0100007Fu, {}};
    check(zubo_bind(g_listener, &here, sizeof here) == 0 && zubo_listen(g_listener, 4) == 0, "listener");
    inputs();
    zubo_socketclose(g_listener);
  });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kSslRecordFuzzMaxInput) size = kSslRecordFuzzMaxInput;
  uint32_t obj = SSL_obj_new(SSL_ROLE_CLIENT);
  uint32_t con = SSL_con_new(obj, SSL_PROTOCOL_TLS);
  int32_t fd = zubo_socket(ZUBO_AF_INET, ZUBO_SOCK_STREAM, 0);
  zubo_sockaddr_in to{ZUBO_AF_INET, 0x5C11, 0x0100007Fu, {}};
  check(obj && con && fd > 0 && zubo_connect(fd, &to, sizeof to) == 0 && SSL_fd_set(con, fd) == 0, "client");
  // Accepting takes the connection off the listener's queue, which was given a backlog of 4, so
  // that connections do not pile up there from input to input.
  int32_t accepted = zubo_accept(g_listener, nullptr, nullptr);
  uint32_t plain = 0;
  // The core lock covers the lookup of c and each step run on it, and is released before
  // SSL_shutdown.
  net_lock(NET_LOCK_CORE, -1);
  ssl_con_rec *c = ssl_con_of(con);
  check(ssl_process(c, nullptr, 0, count_plain, &plain) == SSL_ERR_MORE_DATA, "the hello");
  for (size_t at = 0; at + 2 <= size;) {
    // The bytes 00 05 AA BB announce 5 bytes but leave 2, so len is cut to 2 and the loop ends
    // after that delivery.
    size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (len > size - at) len = size - at;
    if (!len) continue;
    int32_t rc = ssl_process(c, data + at, static_cast<uint32_t>(len), count_plain, &plain);
    at += len;
    // Any other result ends the input early, yet the shutdown checks and socket closes below still
    // run.
    if (rc != 0 && rc != SSL_ERR_MORE_DATA) break;
  }
  net_unlock(NET_LOCK_CORE);
  check(SSL_shutdown(con) == 0 && SSL_obj_free(obj) == 0, "shutdown");
  zubo_socketclose(fd);
  if (accepted > 0) zubo_socketclose(accepted);
  return 0;
}
