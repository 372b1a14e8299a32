// The daemon's texts for the modem's service: a client's names split for
// a registration, and a response or URC text cut into pieces.
#ifndef ATFWD_TEXT_H
#define ATFWD_TEXT_H

#include <stdint.h>
#include <string.h>

#include "atfwd_idl.h"

// Splits at ';' into at most 20 names of at most 20 characters (a longer
// one is cut); empty names are skipped; false when there are more names.
inline bool atfwd_split_names(const char *names, char out[atfwd_idl::kMaxNames][atfwd_idl::kNameLen],
                              uint32_t *count) {
  using namespace atfwd_idl;
  *count = 0;
  const char *p = names;
  while (*p) {
    const char *e = strchr(p, ';');
    size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    if (n) {
      if (*count == kMaxNames) return false;
      size_t c = n < kNameLen - 1 ? n : kNameLen - 1;
      memcpy(out[*count], p, c);
      out[*count][c] = '\0';
      ++*count;
    }
    if (!e) break;
    p = e + 1;
  }
  return true;
}

// Under `size` characters one whole piece, else pieces of `size` - 1
// characters: the first, the middle ones and the last (the remainder).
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

#endif  // ATFWD_TEXT_H
