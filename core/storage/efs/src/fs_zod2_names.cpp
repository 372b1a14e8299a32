// Directory-entry keys: 'd', the parent's number and the name. Names of 104
// bytes or more do not fit a key; they are keyed by their first bytes and MD5
// digest, and their text follows in 'L' continuation entries.
#include <string.h>

#include "err.h"
#include "efs_types.h"
#include "fs_db.h"
#include "fs_le.h"
#include "md5.h"

namespace {

// Stores directory entries in the database, with the directory number in the key so that one
// directory's entries stand together. fs_name_key() builds the key that insert, remove, lookup and
// iter_open share, and fs_name_read() walks the entries and turns keys back into names. A long
// name takes one main entry, whose last key byte is 0, and continuations whose last byte counts up
// from 1. The main entry holds the caller's value; only the continuations hold the full text.
constexpr uint32_t kLongKey = 5 + 8 + MD5_DIGEST_LEN + 1;

#define NAME_FATAL(a, b, c) ERR_FATAL_FILE("fs_zod2_names", a, b, c)

// A 25-byte short name also makes a 30-byte key, so the length alone does not decide; the closing
// 0 does, as a name's own last byte is not NUL.
bool is_long_key(const uint8_t *k, uint32_t klen) { return klen == kLongKey && k[kLongKey - 1] == 0; }

}  // namespace

extern "C" {

uint32_t fs_name_key(uint32_t parent, const char *name, uint32_t len, uint8_t *key, int *is_long) {
  key[0] = 'd';
  fs_wr32(key + 1, parent);
  *is_long = 0;
  if (len == 1 && name[0] == '.') return 5;
  if (len == 2 && name[0] == '.' && name[1] == '.') {
    // The 0 byte keeps ".." apart from a one-character name, whose key is also 6 bytes long.
    key[5] = 0;
    return 6;
  }
  if (len <= FS_NAME_SHORT_MAX) {
    memcpy(key + 5, name, len);
    return 5 + len;
  }
  if (len > FS_NAME_MAX) NAME_FATAL(len, parent, 0);
  memcpy(key + 5, name, 8);
  md5_context_type ctx;
  md5_init(&ctx);
  // The digest covers the whole name, so long names that share their first 8 bytes still get
  // different keys.
  md5_update(&ctx, (const uint8_t *)name, len);
  md5_final(key + 13, &ctx);
  key[kLongKey - 1] = 0;
  *is_long = 1;
  return kLongKey;
}

int fs_name_insert(fs_db_t db, uint32_t dir, const char *name, uint32_t len, const void *val, uint32_t vlen,
                   uint32_t group, int replace, int *is_long) {
  if (vlen > FS_NAME_VALUE_MAX) NAME_FATAL(vlen, dir, 1);
  uint8_t key[FS_DB_MAX_KEY];
  uint32_t klen = fs_name_key(dir, name, len, key, is_long);
  int r = replace ? fs_db_replace(db, key, klen, val, vlen, group) : fs_db_insert(db, key, klen, val, vlen, group);
  if (r || !*is_long) return r;
  uint8_t chunk[1 + FS_NAME_CHUNK];
  chunk[0] = 'L';
  // Numbering starts at 1 because 0 marks the main entry. A name of two full chunks and 5 bytes
  // gives entries 1, 2 and 3, the last with n = 5.
  for (uint32_t off = 0, i = 1; off < len; off += FS_NAME_CHUNK, i++) {
    uint32_t n = len - off < FS_NAME_CHUNK ? len - off : FS_NAME_CHUNK;
    memcpy(chunk + 1, name + off, n);
    key[kLongKey - 1] = (uint8_t)i;
    r = fs_db_insert(db, key, klen, chunk, 1 + n, group);
    // A continuation may already be there under this key, as when an entry is replaced; it is
    // overwritten.
    if (r == -1) r = fs_db_replace(db, key, klen, chunk, 1 + n, group);
    if (r) return r;
  }
  return 0;
}

int fs_name_remove(fs_db_t db, uint32_t dir, const char *name, uint32_t len) {
  uint8_t key[FS_DB_MAX_KEY];
  int is_long;
  uint32_t klen = fs_name_key(dir, name, len, key, &is_long);
  int r = fs_db_delete(db, key, klen);
  if (r) return r == -1 ? -1002 : r;
  if (is_long)
    for (uint8_t i = 1; i != 0; i++) {
      key[kLongKey - 1] = i;
      if ((r = fs_db_delete(db, key, klen)) != 0) return r == -1 ? 0 : r;
    }
  return 0;
}

int fs_name_lookup(fs_db_t db, uint32_t dir, const char *name, uint32_t len, uint8_t *val) {
  uint8_t key[FS_DB_MAX_KEY];
  int is_long;
  uint32_t klen = fs_name_key(dir, name, len, key, &is_long);
  uint32_t vlen = FS_NAME_VALUE_MAX + 1;
  int r = fs_db_lookup(db, key, klen, val, &vlen);
  if (r == -1036) NAME_FATAL(vlen, dir, 2);
  return r ? r : (int)vlen;
}

int fs_name_iter_open(fs_db_t db, uint32_t dir) {
  uint8_t key[8];
  int is_long;
  // The key of "." is the bare 5-byte prefix of the directory's other keys, so it sorts before
  // them and the walk starts there.
  uint32_t klen = fs_name_key(dir, ".", 1, key, &is_long);
  return fs_db_iter_open(db, key, klen);
}

int fs_name_read(fs_db_t db, int it, uint32_t dir, char *name, uint8_t *val, uint32_t *vlen) {
  for (;;) {
    uint8_t key[FS_DB_MAX_KEY];
    uint32_t klen = sizeof key;
    if (fs_db_iter_key(db, it, key, &klen) == FS_DB_END) return FS_DB_END;
    if (klen < 5 || key[0] != 'd' || fs_rd32(key + 1) != dir) return FS_DB_END;
    uint32_t room = FS_NAME_VALUE_MAX + 1;
    *vlen = room;
    int r = fs_db_iter_value(db, it, val, vlen);
    if (r == FS_DB_END) return FS_DB_END;
    if (r == -EFS_EIO) return r;
    if (r) NAME_FATAL(*vlen, dir, 3);
    // The value's lookup may have moved past a vanished entry: take its key again.
    klen = sizeof key;
    fs_db_iter_key(db, it, key, &klen);
    if (klen < 5 || key[0] != 'd' || fs_rd32(key + 1) != dir) return FS_DB_END;
    // The step comes before the name is decoded, so the next call starts at the following entry. A
    // result of -1 is let through: the entry in hand is still returned.
    if ((r = fs_db_iter_next(db, it)) < -1) return r;
    if (klen == 5) {
      strcpy(name, ".");
      return 0;
    }
    if (klen == 6 && key[5] == 0) {
      strcpy(name, "..");
      return 0;
    }
    if (*vlen > 0 && val[0] == 'L') continue;  // a continuation whose main entry went before
    if (!is_long_key(key, klen)) {
      memcpy(name, key + 5, klen - 5);
      name[klen - 5] = 0;
      return 0;
    }
    uint32_t n = 0;
    for (;;) {
      uint8_t ck[FS_DB_MAX_KEY];
      uint32_t cl = sizeof ck;
      if (fs_db_iter_key(db, it, ck, &cl) == FS_DB_END) break;
      // The first 29 bytes tie a continuation to its main entry; the first key that differs is
      // left for the next call.
      if (cl != kLongKey || memcmp(ck, key, kLongKey - 1) != 0 || ck[kLongKey - 1] == 0) break;
      uint8_t cv[FS_NAME_VALUE_MAX + 1];
      uint32_t cvl = sizeof cv;
      if ((r = fs_db_iter_value(db, it, cv, &cvl)) == -EFS_EIO) return r;
      if (r != 0) break;
      if (cvl == 0 || cv[0] != 'L') NAME_FATAL(dir, cvl, 4);
      // Checked before the copy: name must have room for FS_NAME_MAX bytes and the closing 0.
      if (n + cvl - 1 > FS_NAME_MAX) NAME_FATAL(dir, n, 5);
      memcpy(name + n, cv + 1, cvl - 1);
      n += cvl - 1;
      if ((r = fs_db_iter_next(db, it)) < -1) return r;
    }
    name[n] = 0;
    return 0;
  }
}

}  // extern "C"
