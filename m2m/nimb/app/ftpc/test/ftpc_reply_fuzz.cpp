// The FTP reply reader's fuzz entry: the bytes are what a server sent on
// the control connection before closing it; the first byte picks the
// expected class. Replies are read until the stream is used up: each read
// consumes input, its verdict is 0 or 1, and the stored reply stays a
// terminated text inside its 1024 characters.
#include "ftpc_reply_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "nimb_ftpc.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

void ftpc_reply_fuzz_input(const uint8_t *data, size_t size) {
  if (size == 0) return;
  static const int32_t kExpected[] = {'1', '2', '3', '4', '5', -24, -12};
  const int32_t expected = kExpected[data[0] % (sizeof kExpected / sizeof kExpected[0])];
  data++;
  size--;
  if (size > FTPC_BUF_SIZE) size = FTPC_BUF_SIZE;
  auto conn = std::make_unique<ftpc_conn>();
  memset(conn.get(), 0, sizeof(ftpc_conn));
  // An exact-size buffer, so ASan sees any step past what arrived.
  std::unique_ptr<char[]> buf(new char[FTPC_BUF_SIZE]);
  memcpy(buf.get(), data, size);
  conn->buf = conn->get = buf.get();
  conn->put = buf.get() + size;
  conn->available = static_cast<int32_t>(size);
  conn->space_left = static_cast<int32_t>(FTPC_BUF_SIZE - size);
  conn->dir = FTPC_LIB_CONTROL;
  conn->at_eof = 1;  // the server has closed: nothing more is read from a socket
  for (int guard = 0; conn->available > 0; guard++) {
    check(guard <= static_cast<int>(size));
    const int32_t before = conn->available;
    const int32_t r = ftpc_read_resp(expected, conn.get());
    check(r == 0 || r == 1);
    check(memchr(conn->response, 0, sizeof conn->response) != nullptr);
    if (r == 1) check(conn->response[0] >= '1' && conn->response[0] <= '5');
    check(conn->available < before);
  }
  conn->buf = nullptr;
}
