// The delta-update engine over the porting layer's callbacks. Each new
// block is built in memory, staged in a backup sector and recorded there
// before the target block is written, so a reset at any point resumes
// from the last recorded block.
#include "delta_engine.h"

#include <mbedtls/sha256.h>
#include <string.h>
#include <zlib.h>

namespace {

constexpr uint32_t kHeader = 84;
constexpr uint32_t kIn = 4096;
constexpr uint8_t kMagic[4] = {'H', 'X', 'D', '1'};
constexpr uint8_t kProgressMagic[4] = {'H', 'X', 'D', 'P'};

uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

struct header {
  uint32_t block, old_len, new_len, zlen;
  uint8_t old_sha[32], new_sha[32];
};

// zlib's memory from the end of the working memory, so that nothing is
// left behind on the heap whichever way the run ends.
struct arena {
  uint8_t *base = nullptr;
  uint32_t size = 0, used = 0;
};
voidpf arena_alloc(voidpf opaque, uInt items, uInt size) {
  auto *a = static_cast<arena *>(opaque);
  uint64_t n = ((uint64_t)items * size + 7) & ~7ull;
  if (n > a->size - a->used) return Z_NULL;
  void *p = a->base + a->used;
  a->used += (uint32_t)n;
  return p;
}
void arena_free(voidpf, voidpf) {}

// The inflated op stream, read forward from the start.
struct stream {
  arena *mem = nullptr;
  void *ctx;
  uint32_t zlen, zpos = 0;
  uint8_t *in;
  z_stream z{};
  bool open = false, failed = false;
  stream(void *c, uint32_t len, uint8_t *buf) : ctx(c), zlen(len), in(buf) {}
  ~stream() {
    if (open) inflateEnd(&z);
  }
  bool start(arena *a) {
    z = z_stream{};
    mem = a;
    a->used = 0;
    z.zalloc = arena_alloc;
    z.zfree = arena_free;
    z.opaque = a;
    if (inflateInit(&z) != Z_OK) return false;
    open = true;
    return true;
  }
  bool read(void *out, uint32_t n) {
    z.next_out = static_cast<Bytef *>(out);
    z.avail_out = n;
    while (z.avail_out) {
      if (z.avail_in == 0) {
        if (zpos >= zlen) return false;
        uint32_t m = zlen - zpos < kIn ? zlen - zpos : kIn;
        if (fota_rb_delta_read(ctx, in, kHeader + zpos, 0, m) != 0) return false;
        zpos += m;
        z.next_in = in;
        z.avail_in = m;
        fota_rb_watchdog();
      }
      int r = inflate(&z, Z_NO_FLUSH);
      if (r == Z_STREAM_END && z.avail_out) return false;
      if (r != Z_OK && r != Z_STREAM_END) return false;
    }
    return true;
  }
  // The stream ends here, its check value included.
  bool at_end() {
    uint8_t extra;
    z.next_out = &extra;
    z.avail_out = 1;
    for (;;) {
      if (z.avail_in == 0 && zpos < zlen) {
        uint32_t m = zlen - zpos < kIn ? zlen - zpos : kIn;
        if (fota_rb_delta_read(ctx, in, kHeader + zpos, 0, m) != 0) return false;
        zpos += m;
        z.next_in = in;
        z.avail_in = m;
      }
      int r = inflate(&z, Z_NO_FLUSH);
      if (r == Z_STREAM_END) return z.avail_out == 1;
      if (r != Z_OK || z.avail_out == 0 || (z.avail_in == 0 && zpos >= zlen)) return false;
    }
  }
  bool u32(uint32_t *v) {
    uint8_t b[4];
    if (!read(b, 4)) return false;
    *v = rd32(b);
    return true;
  }
};

struct engine {
  const fota_rb_engine_params *p;
  void *ctx;
  header h{};
  uint32_t bs = 0, blocks = 0;
  uint8_t *block_buf = nullptr, *aux = nullptr, *in = nullptr;
  arena zmem;

  // The ops of block i: into out when given, else only checked. A block
  // whose ops do not fill it exactly, or copy from before it, is refused.
  bool block_ops(stream &s, uint32_t i, uint8_t *out) {
    uint32_t count = 0;
    if (!s.u32(&count)) return false;
    uint32_t start = i * bs, want = h.new_len - start < bs ? h.new_len - start : bs, pos = 0;
    if (out) memset(out, 0xFF, bs);
    for (uint32_t k = 0; k < count; k++) {
      uint8_t kind = 0;
      uint32_t len = 0;
      if (!s.read(&kind, 1) || !s.u32(&len) || len > want - pos) return false;
      if (kind == 0) {
        uint32_t src = 0;
        if (!s.u32(&src)) return false;
        if (src < start || src > h.old_len || len > h.old_len - src) return false;
        if (out && len && fota_rb_image_read(ctx, out + pos, src, len) != 0) return false;
      } else if (kind == 1) {
        if (out) {
          if (!s.read(out + pos, len)) return false;
        } else {
          uint8_t sink[256];
          for (uint32_t left = len; left;) {
            uint32_t n = left < sizeof sink ? left : sizeof sink;
            if (!s.read(sink, n)) return false;
            left -= n;
          }
        }
      } else {
        return false;
      }
      pos += len;
    }
    return pos == want;
  }

  bool digest(uint32_t len, uint8_t out[32]) {
    mbedtls_sha256_context c;
    mbedtls_sha256_init(&c);
    mbedtls_sha256_starts_ret(&c, 0);
    bool ok = true;
    for (uint32_t at = 0; at < len && ok; at += bs) {
      uint32_t n = len - at < bs ? len - at : bs;
      ok = fota_rb_image_read(ctx, aux, at, n) == 0;
      if (ok) mbedtls_sha256_update_ret(&c, aux, n);
      fota_rb_watchdog();
    }
    if (ok) mbedtls_sha256_finish_ret(&c, out);
    mbedtls_sha256_free(&c);
    return ok;
  }

  struct progress {
    uint32_t seq, next;
    bool staged;
    uint32_t crc;
  };
  bool progress_read(progress *out) {
    bool found = false;
    for (uint32_t k = 0; k < 2; k++) {
      if (fota_rb_backup_block_read(ctx, aux, p->backup_offsets[k], bs) != 0) return false;
      if (memcmp(aux, kProgressMagic, 4) != 0 || memcmp(aux + 20, h.new_sha, 32) != 0) continue;
      // A record whose own check fails was cut while being written.
      if (rd32(aux + 52) != (uint32_t)crc32(0, aux, 52)) continue;
      progress r{rd32(aux + 4), rd32(aux + 8), rd32(aux + 12) == 1, rd32(aux + 16)};
      if (!found || r.seq > out->seq) *out = r;
      found = true;
    }
    if (!found) out->seq = 0;
    return found;
  }
  bool progress_write(uint32_t seq, uint32_t next, bool staged, uint32_t crc) {
    memset(aux, 0xFF, bs);
    memcpy(aux, kProgressMagic, 4);
    wr32(aux + 4, seq);
    wr32(aux + 8, next);
    wr32(aux + 12, staged ? 1 : 0);
    wr32(aux + 16, crc);
    memcpy(aux + 20, h.new_sha, 32);
    wr32(aux + 52, (uint32_t)crc32(0, aux, 52));
    return fota_rb_backup_block_write(ctx, p->backup_offsets[seq % 2], aux) == 0;
  }

  bool read_header() {
    uint8_t b[kHeader];
    if (fota_rb_delta_read(ctx, b, 0, 0, kHeader) != 0 || memcmp(b, kMagic, 4) != 0) return false;
    h.block = rd32(b + 4);
    h.old_len = rd32(b + 8);
    h.new_len = rd32(b + 12);
    memcpy(h.old_sha, b + 16, 32);
    memcpy(h.new_sha, b + 48, 32);
    h.zlen = rd32(b + 80);
    return true;
  }

  uint32_t run() {
    ctx = p->context;
    if (!p->ram || p->backup_count < DELTA_MIN_BACKUP_SECTORS || !p->backup_offsets) return DELTA_FAIL;
    if (!read_header()) {
      fota_rb_trace(ctx, "RedBend: bad delta header");
      return DELTA_FAIL;
    }
    bs = fota_rb_block_size_get(ctx);
    if (bs == DELTA_FAIL || bs == 0 || bs != h.block || h.new_len == 0) return DELTA_FAIL;
    if ((uint64_t)2 * bs + kIn > p->ram_size) {
      fota_rb_trace(ctx, "RedBend: working memory %u too small", p->ram_size);
      return DELTA_FAIL;
    }
    block_buf = static_cast<uint8_t *>(p->ram);
    aux = block_buf + bs;
    in = aux + bs;
    zmem.base = in + kIn;
    zmem.size = p->ram_size - 2 * bs - kIn;
    blocks = (h.new_len + bs - 1) / bs;
    // The target must hold the new length before anything is written.
    if (fota_rb_image_read(ctx, aux, h.new_len - 1, 1) != 0) return DELTA_FAIL;

    progress pr{};
    bool resumed = progress_read(&pr);
    uint8_t d[32];
    uint32_t first = 0, seq = 0;
    if (resumed) {
      fota_rb_trace(ctx, "RedBend: resuming at block %u", pr.next);
      first = pr.next;
      seq = pr.seq + 1;
    } else {
      if (!digest(h.new_len, d)) return DELTA_FAIL;
      if (memcmp(d, h.new_sha, 32) == 0) {
        fota_rb_trace(ctx, "RedBend: already updated");
        return 0;
      }
      if (!digest(h.old_len, d) || memcmp(d, h.old_sha, 32) != 0) {
        fota_rb_trace(ctx, "RedBend: the image is not the delta's base");
        return DELTA_FAIL;
      }
    }
    // The whole stream is read through once before the first write.
    {
      stream s(ctx, h.zlen, in);
      if (!s.start(&zmem)) return DELTA_FAIL;
      for (uint32_t i = 0; i < blocks; i++)
        if (!block_ops(s, i, nullptr)) {
          fota_rb_trace(ctx, "RedBend: bad delta at block %u", i);
          return DELTA_FAIL;
        }
      if (!s.at_end()) {
        fota_rb_trace(ctx, "RedBend: bad delta end");
        return DELTA_FAIL;
      }
    }
    if (resumed && pr.staged && first < blocks) {
      // The staged copy is the recorded block's only while its check holds;
      // otherwise the next block was being staged, so this one is written.
      if (fota_rb_backup_block_read(ctx, block_buf, p->backup_offsets[2], bs) != 0) return DELTA_FAIL;
      if ((uint32_t)crc32(0, block_buf, bs) == pr.crc && fota_rb_block_write(ctx, first * bs, block_buf) != 0)
        return DELTA_FAIL;
      first++;
    }
    stream s(ctx, h.zlen, in);
    if (!s.start(&zmem)) return DELTA_FAIL;
    for (uint32_t i = 0; i < blocks; i++) {
      if (i < first) {
        if (!block_ops(s, i, nullptr)) return DELTA_FAIL;
        continue;
      }
      if (!block_ops(s, i, block_buf)) return DELTA_FAIL;
      uint32_t crc = (uint32_t)crc32(0, block_buf, bs);
      if (fota_rb_backup_block_write(ctx, p->backup_offsets[2], block_buf) != 0) return DELTA_FAIL;
      if (!progress_write(seq++, i, true, crc)) return DELTA_FAIL;
      if (fota_rb_block_write(ctx, i * bs, block_buf) != 0) return DELTA_FAIL;
      fota_rb_progress(ctx, (i + 1) * 100 / blocks);
    }
    if (!digest(h.new_len, d) || memcmp(d, h.new_sha, 32) != 0) {
      fota_rb_trace(ctx, "RedBend: the result differs from the new image");
      return DELTA_FAIL;
    }
    // Done is recorded before the records go, and the older one goes
    // first: a reset in between finds the newest record, never an older
    // one that would build a block again from content already replaced.
    uint32_t last = seq;
    if (!progress_write(last, blocks, false, 0)) return DELTA_FAIL;
    memset(aux, 0xFF, bs);
    if (fota_rb_backup_block_write(ctx, p->backup_offsets[(last + 1) % 2], aux) != 0) return DELTA_FAIL;
    if (fota_rb_backup_block_write(ctx, p->backup_offsets[last % 2], aux) != 0) return DELTA_FAIL;
    fota_rb_trace(ctx, "RedBend: done, %u blocks", blocks);
    return 0;
  }
};

}  // namespace

extern "C" uint32_t delta_engine_run(const fota_rb_engine_params *params) {
  if (!params) return DELTA_FAIL;
  engine e;
  e.p = params;
  return e.run();
}
