// How the daemon cuts a response or URC text for the modem's service:
// under `size` characters one whole piece, else pieces of `size` - 1
// characters, the first, the middle ones and the last (the remainder).
#ifndef ATFWD_CUT_H
#define ATFWD_CUT_H

#include <stdint.h>

#include "atfwd_idl.h"

template <typename Send>
void atfwd_cut(const char *text, uint32_t len, uint32_t size, Send send) {
  using namespace atfwd_idl;
  if (len < size) {
    send(kPartWhole, text, len);
    return;
  }
  const uint32_t piece = size - 1;
  const uint32_t n = (len + piece - 1) / piece;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t at = i * piece, l = len - at < piece ? len - at : piece;
    send(i == 0 ? kPartFirst : i + 1 == n ? kPartLast : kPartMiddle, text + at, l);
  }
}

#endif
