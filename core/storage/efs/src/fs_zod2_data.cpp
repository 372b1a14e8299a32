// ZOD2's file data: reads and writes through the block map, and the small files and
// items held whole in their directory record until they grow past it.
#include "fs_zod2_internal.h"

namespace fs_zod2_impl {

// --- file data -----------------------------------------------------------------

int write_blocks(efs_vnode *vp, uint32_t pos, const uint8_t *buf, uint32_t n) {
  zinode *z = ino(vp);
  uint32_t done = 0;
  while (done < n) {
    // Each turn handles the part of the range that lies in one page. With 2048-byte pages, pos
    // 2000 and n 100 give 48 bytes at offset 2000 of block 0, then 52 bytes at offset 0 of block
    // 1.
    uint32_t p = pos + done, blk = p >> g_z.shift, off = p & (g_z.P - 1);
    uint32_t k = g_z.P - off < n - done ? g_z.P - off : n - done;
    uint32_t c;
    bool fresh;
    int r = bmap(vp, blk, true, &c, &fresh);
    if (r) return r;
    // The bytes around the written ones are kept: a page that cannot be
    // read fails the write rather than the file system.
    if (!fresh && (r = fs_buffer_load(g_z.B, c)) != 0) return r;
    memcpy(g_z.B->ops->get_write(g_z.B, c, 0, 0) + off, buf + done, k);
    g_z.B->ops->release(g_z.B, c);
    done += k;
  }
  // The size moves only after the last block is copied, and only upwards. An error return above
  // leaves it as it was.
  if (pos + n > z->size) z->size = pos + n;
  dirty(vp);
  return (int)n;
}

int32_t file_read(efs_vnode *vp, uint32_t pos, void *out, uint32_t n) {
  zinode *z = ino(vp);
  if (pos >= z->size) return 0;
  // Comparing with size - pos cannot wrap, because pos < size was settled above.
  if (n > z->size - pos) n = z->size - pos;
  if (n > g_z.maxio) n = g_z.maxio;
  uint8_t *buf = (uint8_t *)out;
  uint32_t done = 0;
  while (done < n) {
    uint32_t p = pos + done, blk = p >> g_z.shift, off = p & (g_z.P - 1);
    uint32_t k = g_z.P - off < n - done ? g_z.P - off : n - done;
    uint32_t c;
    bool fresh;
    if (int r = bmap(vp, blk, false, &c, &fresh)) return done ? (int32_t)done : r;
    // A block with no cluster is a hole and reads as zeros. file_truncate makes such holes when it
    // grows a file by raising the size alone.
    if (c == kNone) {
      memset(buf + done, 0, k);
    } else {
      // A data page that cannot be read is this file's I/O error: the
      // bytes before it are returned first, as a short read.
      if (int r = fs_buffer_load(g_z.B, c)) return done ? (int32_t)done : r;
      memcpy(buf + done, g_z.B->ops->get_read(g_z.B, c) + off, k);
      g_z.B->ops->release(g_z.B, c);
    }
    done += k;
  }
  return (int32_t)n;
}

uint32_t clamp_io(uint32_t pos, uint32_t n) {
  if (n > g_z.maxio) n = g_z.maxio;
  // Keeps pos + n within 32 bits, which the size arithmetic in write_blocks relies on. For pos
  // 0xFFFFFFF0 and n 100, n becomes 15; at pos 0xFFFFFFFF it becomes 0 and the write returns 0.
  if (n > 0xFFFFFFFFu - pos) n = 0xFFFFFFFFu - pos;
  return n;
}

int32_t file_write(efs_vnode *vp, uint32_t pos, const void *buf, uint32_t n, int oflag) {
  // The append position has to be known before clamp_io, whose limit depends on it.
  if (oflag & EFS_O_APPEND) pos = ino(vp)->size;
  n = clamp_io(pos, n);
  if (n == 0) return 0;
  begin();
  note(vp);
  int r = write_blocks(vp, pos, (const uint8_t *)buf, n);
  if (r >= 0) {
    ino(vp)->mtime = ino(vp)->ctime = now();
    dirty(vp);
  }
  return end(r);
}

int file_truncate(efs_vnode *vp, uint32_t len) {
  if (type_of(vp) != EFS_S_IFREG) Z_FATAL(vp->inum, vp->mode, 12);
  begin();
  note(vp);
  zinode *z = ino(vp);
  int r = 0;
  if (len == 0) truncate_zero(vp);
  else if (len < z->size) r = truncate_shrink(vp, len);
  else z->size = len;
  if (r) return end(r);
  z->mtime = z->ctime = now();
  dirty(vp);
  return end(0);
}

// --- record-held small files ---------------------------------------------------

int32_t small_read(efs_vnode *vp, uint32_t pos, void *buf, uint32_t n) {
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len < 0) return len;
  // The data length is not stored: it is the record length less the header. A 29-byte 'N' record
  // has a 9-byte header, so it holds 20 bytes, and a read of 10 at pos 15 returns 5.
  uint32_t at = data_at(rec[0]), size = (uint32_t)len - at;
  if (pos >= size) return 0;
  if (n > size - pos) n = size - pos;
  memcpy(buf, rec + at + pos, n);
  return (int32_t)n;
}

// Rewrites the data of a record-held file, zero-filling any gap.
int small_rewrite(efs_vnode *vp, uint32_t pos, const uint8_t *buf, uint32_t n, uint32_t new_size) {
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len < 0) return len;
  uint32_t at = data_at(rec[0]), size = (uint32_t)len - at;
  // The zeroing comes before the copy, since the two ranges may overlap. With 4 bytes held and 3
  // written at pos 10, new_size is 13: bytes 4 to 12 are cleared, then 10 to 12 are filled.
  if (new_size > size) memset(rec + at + size, 0, new_size - size);
  if (buf) memcpy(rec + at + pos, buf, n);
  // Only an 'N' record has a time field. In an 'n' record offset 5 is already file data.
  if (rec[0] == 'N') fs_wr32(rec + 5, now());
  return store(vp, rec, at + new_size);
}

int small_size(efs_vnode *vp, uint32_t *size) {
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len == -EFS_EIO) return len;
  // An open record-held node must have its record, so any failure other than a read error is
  // fatal.
  if (len < 0) Z_FATAL(len, 0, 13);
  *size = (uint32_t)len - data_at(rec[0]);
  return 0;
}

int32_t small_write(efs_vnode *vp, uint32_t pos, const void *buf, uint32_t n, int oflag) {
  uint32_t size;
  if (int r = small_size(vp, &size)) return r;
  if (oflag & EFS_O_APPEND) pos = size;
  n = clamp_io(pos, n);
  if (n == 0) return 0;
  begin();
  note(vp);
  uint64_t end_at = (uint64_t)pos + n;
  int r;
  if (end_at <= FS_ZOD2_SMALL_MAX) {
    // The larger of the two sizes is passed, so that a write inside the file does not cut off its
    // tail.
    r = small_rewrite(vp, pos, (const uint8_t *)buf, n, end_at > size ? (uint32_t)end_at : size);
    if (r == 0) r = (int)n;
  } else {
    // promote turns this same node into an inode node with the old bytes in its blocks, so
    // write_blocks can then treat it like any regular file.
    r = promote(vp);
    if (r == 0) r = write_blocks(vp, pos, (const uint8_t *)buf, n);
    if (r >= 0) ino(vp)->mtime = ino(vp)->ctime = now();
  }
  return end(r);
}

int small_truncate(efs_vnode *vp, uint32_t len) {
  begin();
  note(vp);
  int r;
  if (len <= FS_ZOD2_SMALL_MAX) {
    r = small_rewrite(vp, 0, nullptr, 0, len);
  } else {
    r = promote(vp);
    if (r == 0) {
      // The length past the old data gets no blocks here and is left as a hole.
      ino(vp)->size = len;
      ino(vp)->mtime = ino(vp)->ctime = now();
      dirty(vp);
    }
  }
  return end(r);
}

int small_get(efs_vnode *vp, uintptr_t buf, uintptr_t n, uintptr_t) {
  uint8_t rec[FS_NAME_VALUE_MAX + 1];
  int len = fetch(vp, rec);
  if (len < 0) return len;
  uint32_t at = data_at(rec[0]), size = (uint32_t)len - at;
  // The caller must ask for the exact size; on a mismatch nothing is copied.
  if (n != size) return -EFS_ESIZE;
  memcpy((void *)buf, rec + at, size);
  return (int)size;
}

}  // namespace fs_zod2_impl
