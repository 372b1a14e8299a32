// Reading, writing, trimming and reshaping the data of a buffer chain. The
// caller holds the packet, so nothing here takes a lock beyond the pools'.
#include <string.h>

#include "inet_cksum.h"
#include "net_os.h"
#include "net_pkt.h"

namespace {

// The buffer holding byte `offset` of the data, and the offset within it;
// an offset at the very end lands past the last buffer's data.
net_pkt *seek(const net_pkt *p, uint32_t &offset) {
  net_pkt *b = const_cast<net_pkt *>(p);
  while (b && offset >= b->data_len && b->next) {
    offset -= b->data_len;
    b = b->next;
  }
  return b;
}

net_pkt *single_copy(const net_pkt *p, uint32_t headroom) {
  net_pkt *c = net_pkt_alloc(p->pkt_len + headroom, 1);
  if (!c) return nullptr;
  c->data = c->buf_start + headroom;
  net_pkt_read(p, 0, c->data, static_cast<int32_t>(p->pkt_len));
  c->pkt_len = c->data_len = p->pkt_len;
  c->ticks = p->ticks;
  c->iface = p->iface;
  c->fhost = p->fhost;
  c->link_type = p->link_type;
  c->opts = (p->flags & NET_PKT_F_OWNS_OPTS) ? nullptr : p->opts;
  memcpy(c->proto, p->proto, sizeof c->proto);
  return c;
}

}  // namespace

extern "C" int32_t net_pkt_write(net_pkt *p, int32_t offset, const void *src, int32_t n) {
  if (!p || !src || offset < 0 || n < 0 || static_cast<uint32_t>(offset) > p->pkt_len) return -1;
  uint32_t off = static_cast<uint32_t>(offset);
  net_pkt *b = seek(p, off);
  const uint8_t *s = static_cast<const uint8_t *>(src);
  int32_t written = 0;
  while (b && written < n) {
    uint32_t room = b->buf_len - net_pkt_room_front(b) - off;
    uint32_t take = static_cast<uint32_t>(n - written) < room ? static_cast<uint32_t>(n - written) : room;
    memcpy(b->data + off, s + written, take);
    if (off + take > b->data_len) {
      p->pkt_len += off + take - b->data_len;
      b->data_len = off + take;
    }
    written += static_cast<int32_t>(take);
    off = 0;
    b = b->next;
  }
  return written;
}

extern "C" int32_t net_pkt_read(const net_pkt *p, int32_t offset, void *dst, int32_t n) {
  if (!p || !dst || offset < 0 || n < 0) return -1;
  uint32_t off = static_cast<uint32_t>(offset);
  const net_pkt *b = seek(p, off);
  uint8_t *d = static_cast<uint8_t *>(dst);
  int32_t done = 0;
  for (; b && done < n; b = b->next, off = 0) {
    if (off >= b->data_len) continue;
    uint32_t take = b->data_len - off;
    if (take > static_cast<uint32_t>(n - done)) take = static_cast<uint32_t>(n - done);
    memcpy(d + done, b->data + off, take);
    done += static_cast<int32_t>(take);
  }
  return done;
}

extern "C" int net_pkt_write_raw(net_pkt *p, int32_t offset, const void *src, int32_t n, int extend) {
  if (!p || !src || offset < 0 || n < 0 || static_cast<uint32_t>(offset + n) > p->buf_len) return -1;
  memcpy(p->buf_start + offset, src, static_cast<uint32_t>(n));
  if (extend) {
    uint8_t *end = p->data + p->data_len;
    p->data = p->buf_start + offset;
    uint8_t *new_end = p->data + n > end ? p->data + n : end;
    uint32_t len = static_cast<uint32_t>(new_end - p->data);
    p->pkt_len += len - p->data_len;
    p->data_len = len;
  }
  return 0;
}

extern "C" int net_pkt_write_at(net_pkt *p, int32_t offset, const void *src, int32_t n, int extend) {
  if (!p) return -1;
  return net_pkt_write_raw(p, offset + static_cast<int32_t>(net_pkt_room_front(p)), src, n, extend);
}

extern "C" int net_pkt_copy_range(net_pkt *target, int32_t target_offset, const net_pkt *source, int32_t source_offset,
                                  int32_t n) {
  if (!target || !source || n < 0 || source_offset < 0) return -1;
  uint8_t chunk[256];
  int32_t done = 0;
  while (done < n) {
    int32_t take = n - done < static_cast<int32_t>(sizeof chunk) ? n - done : static_cast<int32_t>(sizeof chunk);
    if (net_pkt_read(source, source_offset + done, chunk, take) != take) return -1;
    if (net_pkt_write(target, target_offset + done, chunk, take) != take) return -1;
    done += take;
  }
  return 0;
}

extern "C" int net_pkt_append_chain(const net_pkt *source, net_pkt *target, int32_t n) {
  if (!source || !target || n < 0 || static_cast<uint32_t>(n) > source->pkt_len) return -1;
  if (net_pkt_copy_range(target, 0, source, 0, n) != 0) return -1;
  target->pkt_len = static_cast<uint32_t>(n);
  return 0;
}

extern "C" int net_pkt_fill(net_pkt *p, int32_t offset, uint8_t byte, int32_t n) {
  if (!p || n < 0) return -1;
  uint8_t chunk[64];
  memset(chunk, byte, sizeof chunk);
  for (int32_t done = 0; done < n;) {
    int32_t take = n - done < 64 ? n - done : 64;
    if (net_pkt_write(p, offset + done, chunk, take) != take) return -1;
    done += take;
  }
  return 0;
}

extern "C" net_pkt *net_pkt_trim_head(net_pkt *p, uint32_t n, void *out) {
  if (!p || n > p->pkt_len) return nullptr;
  uint8_t *o = static_cast<uint8_t *>(out);
  uint32_t remaining = p->pkt_len - n;
  while (p && n > 0) {
    uint32_t take = n < p->data_len ? n : p->data_len;
    if (o) {
      memcpy(o, p->data, take);
      o += take;
    }
    p->data += take;
    p->data_len -= take;
    n -= take;
    if (p->data_len == 0 && p->next) {
      net_pkt *next = p->next;
      next->prev = nullptr;
      p->next = nullptr;
      net_pkt_free(p);
      p = next;
    }
  }
  if (p) p->pkt_len = remaining;
  return p;
}

extern "C" int net_pkt_trim_tail(net_pkt *p, uint32_t n, net_pkt *out) {
  if (!p || n > p->pkt_len) return -1;
  uint32_t keep = p->pkt_len - n;
  if (out && n > 0 && net_pkt_copy_range(out, static_cast<int32_t>(out->pkt_len), p, static_cast<int32_t>(keep),
                                         static_cast<int32_t>(n)) != 0)
    return -1;
  uint32_t seen = 0;
  for (net_pkt *b = p; b; b = b->next) {
    if (seen + b->data_len <= keep) {
      seen += b->data_len;
      continue;
    }
    b->data_len = keep - seen;
    seen = keep;
    if (b->data_len == 0 && b != p) {
      // This buffer and every one after it are empty: cut them off.
      if (b->prev) b->prev->next = nullptr;
      b->prev = nullptr;
      net_pkt_free(b);
      break;
    }
    if (b->next) {
      net_pkt *rest = b->next;
      b->next = nullptr;
      rest->prev = nullptr;
      net_pkt_free(rest);
    }
    break;
  }
  p->pkt_len = keep;
  return 0;
}

extern "C" int net_pkt_pullup(net_pkt **ref, uint32_t n, uint32_t mask) {
  net_pkt *p = ref ? *ref : nullptr;
  if (!p || n < 1 || p->pkt_len < n) return -1;
  if (p->data_len >= n) return 0;
  if (p->buf_len - net_pkt_room_front(p) < n) {
    net_pkt *f = net_pkt_alloc(n, 1);
    if (!f) return -1;
    if (mask & 1u) f->ticks = p->ticks;
    if (mask & 2u) f->iface = p->iface;
    if (mask & 4u) f->fhost = p->fhost;
    if (mask & 8u) {
      f->link_type = p->link_type;
      f->use_count = p->use_count;
    }
    if (mask & 16u) f->proto[0] = p->proto[0];
    if (mask & 32u) f->opts = p->opts;
    f->pkt_len = p->pkt_len;
    f->next = p;
    p->prev = f;
    *ref = p = f;
  }
  while (p->data_len < n && p->next) {
    net_pkt *b = p->next;
    uint32_t take = n - p->data_len < b->data_len ? n - p->data_len : b->data_len;
    memcpy(p->data + p->data_len, b->data, take);
    p->data_len += take;
    b->data += take;
    b->data_len -= take;
    if (b->data_len == 0) {
      p->next = b->next;
      if (b->next) b->next->prev = p;
      b->next = b->prev = nullptr;
      net_pkt_free(b);
    }
  }
  return p->data_len >= n ? 0 : -1;
}

extern "C" int32_t net_pkt_locate(const net_pkt *p, int32_t offset, net_pkt **buffer_out) {
  if (!p || offset < 0 || static_cast<uint32_t>(offset) >= p->pkt_len) return -1;
  uint32_t off = static_cast<uint32_t>(offset);
  net_pkt *b = seek(p, off);
  if (!b || off >= b->data_len) return -1;
  if (buffer_out) *buffer_out = b;
  return static_cast<int32_t>(off);
}

extern "C" int32_t net_pkt_find_byte(const net_pkt *p, int32_t offset, uint8_t byte) {
  if (!p || offset < 0) return -1;
  for (uint32_t i = static_cast<uint32_t>(offset); i < p->pkt_len; i++) {
    uint8_t c;
    if (net_pkt_read(p, static_cast<int32_t>(i), &c, 1) != 1) return -1;
    if (c == byte) return static_cast<int32_t>(i);
  }
  return -1;
}

extern "C" int net_pkt_compare(const net_pkt *p, int32_t offset, const void *bytes, int32_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  for (int32_t i = 0; i < n; i++) {
    uint8_t c;
    if (net_pkt_read(p, offset + i, &c, 1) != 1 || c != b[i]) return -1;
  }
  return 0;
}

extern "C" uint32_t net_pkt_contiguous(const net_pkt *p, uint32_t n, int *ok_out) {
  while (p && p->data_len == 0 && p->next) p = p->next;
  uint32_t room = p ? net_pkt_room_front(p) : 0;
  if (ok_out) *ok_out = room >= n;
  return room;
}

extern "C" net_pkt *net_pkt_from_bytes(const void *bytes, uint32_t n, int32_t headroom) {
  if (headroom < 0) return nullptr;
  net_pkt *p = net_pkt_alloc(n + static_cast<uint32_t>(headroom), 1);
  if (!p) return nullptr;
  p->data = p->buf_start + headroom;
  if (net_pkt_write(p, 0, bytes, static_cast<int32_t>(n)) != static_cast<int32_t>(n)) {
    net_pkt_free(p);
    return nullptr;
  }
  return p;
}

extern "C" net_pkt *net_pkt_dequeue_bytes(void *target, net_pkt *p, uint32_t n, uint32_t *left_out) {
  uint8_t *t = static_cast<uint8_t *>(target);
  uint32_t remaining = p ? p->pkt_len : 0;
  while (p && n > 0) {
    uint32_t take = n < p->data_len ? n : p->data_len;
    memcpy(t, p->data, take);
    t += take;
    p->data += take;
    p->data_len -= take;
    n -= take;
    remaining -= take;
    if (p->data_len == 0) {
      net_pkt *next = p->next;
      if (next) next->prev = nullptr;
      p->next = nullptr;
      net_pkt_free(p);
      p = next;
    }
  }
  if (left_out) *left_out = n;
  if (p) p->pkt_len = remaining;
  return p;
}

extern "C" net_pkt *net_pkt_duplicate(const net_pkt *p) {
  if (!p || p->pkt_len == 0) return nullptr;
  uint32_t headroom = net_pkt_room_front(p);
  net_pkt *c = net_pkt_alloc(p->pkt_len + headroom, 1);
  if (!c) return nullptr;
  memcpy(c->buf_start, p->buf_start, headroom);
  c->data = c->buf_start + headroom;
  net_pkt_read(p, 0, c->data, static_cast<int32_t>(p->pkt_len));
  c->pkt_len = c->data_len = p->pkt_len;
  c->ticks = p->ticks;
  c->iface = p->iface;
  c->fhost = p->fhost;
  c->link_type = p->link_type;
  return c;
}

extern "C" int net_pkt_in_chain(const net_pkt *p, const net_pkt *buffer) {
  for (; p; p = p->next)
    if (p == buffer) return 1;
  return 0;
}

extern "C" net_pkt *net_pkt_prepend(net_pkt *p, uint32_t length) {
  net_pkt *f = net_pkt_alloc(length, 1);
  if (!f) {
    net_pkt_free(p);
    return nullptr;
  }
  f->pkt_len = p->pkt_len;
  f->flags |= p->flags;
  f->iface = p->iface;
  f->next = p;
  p->prev = f;
  return f;
}

extern "C" net_pkt *net_pkt_flatten(net_pkt *p, uint32_t headroom) {
  if (!p->next) return p;
  net_pkt *c = single_copy(p, headroom);
  if (c) net_pkt_free(p);
  return c;
}

extern "C" net_pkt *net_pkt_headroom(net_pkt *p, uint32_t headroom) {
  if (net_pkt_room_front(p) >= headroom) return p;
  net_pkt *c = single_copy(p, headroom);
  net_pkt_free(p);
  return c;
}

extern "C" uint32_t net_pkt_buffer_total(const net_pkt *p) {
  uint32_t total = 0;
  for (; p; p = p->next) total += p->buf_len;
  return total;
}

extern "C" uint16_t net_cksum(const void *words, uint32_t count) {
  return inet_cksum_add(0, static_cast<const uint8_t *>(words), 2 * count);
}

// Sums in memory order (as the words lie), so the result complements
// straight into a header field. A buffer's piece that starts at an odd
// position of the whole is summed byte-swapped.
extern "C" uint16_t net_pkt_cksum(net_pkt *p, uint32_t offset, uint32_t start_sum) {
  uint64_t sum = start_sum;
  uint32_t position = 0;
  uint32_t skip = offset;
  for (net_pkt *b = p; b; b = b->next) {
    if (skip >= b->data_len) {
      skip -= b->data_len;
      continue;
    }
    uint32_t off = skip;
    skip = 0;
    uint32_t n = b->data_len - off;
    uint16_t part = inet_cksum_add(0, b->data + off, n);
    if (position & 1u) part = net_swap16(part);
    sum += part;
    position += n;
  }
  return inet_cksum_fold(sum);
}
