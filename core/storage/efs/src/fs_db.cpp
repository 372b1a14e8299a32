// The database: one B+ tree of variable-length keys and values whose nodes are
// buffer-cache clusters. Leaves hold the entries in key order and are chained
// by next links for iteration; interior nodes hold separator keys and child
// clusters. Nodes are never held across calls, so a change touches the cache
// one node at a time.
#include "fs_db.h"

#include <string.h>

#include "efs_types.h"
#include "err.h"
#include "f3_msg.h"
#include "fs_le.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kMaxEntries = 2048;

#define DB_FATAL(a, b, c) ERR_FATAL_FILE("fs_db", a, b, c)


int keycmp(const uint8_t *a, uint32_t al, const uint8_t *b, uint32_t bl) {
  int r = memcmp(a, b, al < bl ? al : bl);
  if (r) return r;
  return al < bl ? -1 : al > bl ? 1 : 0;
}

struct node_hdr {
  uint32_t prev, next, used, group;
  uint8_t level;
};

struct path_ent {
  uint32_t cluster, idx;
};

// One operation at a time runs under the global lock; these are its work areas.
path_ent g_path[FS_DB_MAX_HEIGHT + 1];
uint16_t g_offs[kMaxEntries + 1];

// A node whose page cannot be read fails the operation with -EFS_EIO
// before anything of it is changed; the caller's transaction is undone.
int read_node(fs_db_t db, uint32_t c, uint8_t *data, node_hdr *out) {
  if (int r = fs_buffer_load(db->b, c)) return r;
  const uint8_t *p = db->b->ops->get_read(db->b, c);
  node_hdr h{fs_rd32(p), fs_rd32(p + 4), fs_rd32(p + 8), fs_rd32(p + 12), p[17]};
  if (h.used > db->node_data_size) DB_FATAL(c, h.used, 1);
  if (data) memcpy(data, p + FS_DB_NODE_HEADER, h.used);
  db->b->ops->release(db->b, c);
  *out = h;
  return 0;
}

// A node is written whole (what lies past its entries is never read), so
// its old page is not read first.
void write_node(fs_db_t db, uint32_t c, const node_hdr &h, const uint8_t *data, bool) {
  if (h.used > db->node_data_size) DB_FATAL(c, h.used, 2);
  uint8_t *p = db->b->ops->get_write(db->b, c, 1, FS_TAG_DB);
  fs_wr32(p, h.prev);
  fs_wr32(p + 4, h.next);
  fs_wr32(p + 8, h.used);
  fs_wr32(p + 12, h.group);
  p[16] = 0;
  p[17] = h.level;
  memmove(p + FS_DB_NODE_HEADER, data, h.used);
  db->b->ops->release(db->b, c);
}

int set_prev(fs_db_t db, uint32_t c, uint32_t prev) {
  if (c == kNone) return 0;
  if (int r = fs_buffer_load(db->b, c)) return r;
  fs_wr32(db->b->ops->get_write(db->b, c, 0, FS_TAG_DB), prev);
  db->b->ops->release(db->b, c);
  return 0;
}

// Entry offsets of a data area, with a sentinel at the end.
uint32_t parse(const uint8_t *d, uint32_t used, bool leaf) {
  uint32_t n = 0, o = leaf ? 0 : 4;
  while (o < used) {
    if (n >= kMaxEntries) DB_FATAL(used, n, 3);
    g_offs[n++] = (uint16_t)o;
    o += leaf ? 2u + d[o] + d[o + 1] : 5u + d[o];
  }
  if (o != used) DB_FATAL(o, used, 4);
  g_offs[n] = (uint16_t)used;
  return n;
}

const uint8_t *ekey(const uint8_t *d, uint32_t o, bool leaf) { return d + o + (leaf ? 2 : 1); }

// Walks from the root to the leaf for key, recording the child followed at
// each level; *pos is the leaf position of the first key not below it.
int descend(fs_db_t db, const uint8_t *key, uint32_t klen, bool *eq, uint32_t *pos) {
  uint8_t *d = db->scratch;
  uint32_t c = db->root;
  for (int32_t lvl = (int32_t)db->height; lvl >= 0; lvl--) {
    node_hdr h;
    if (int r = read_node(db, c, d, &h)) return r;
    if (h.level != (uint32_t)lvl) DB_FATAL(c, h.level, lvl);
    bool leaf = lvl == 0;
    uint32_t n = parse(d, h.used, leaf), i = 0;
    g_path[lvl].cluster = c;
    if (leaf) {
      while (i < n && keycmp(ekey(d, g_offs[i], true), d[g_offs[i]], key, klen) < 0) i++;
      *eq = i < n && keycmp(ekey(d, g_offs[i], true), d[g_offs[i]], key, klen) == 0;
      g_path[0].idx = i;
      *pos = i;
      return 0;
    }
    while (i < n && keycmp(ekey(d, g_offs[i], false), d[g_offs[i]], key, klen) <= 0) i++;
    g_path[lvl].idx = i;
    c = i == 0 ? fs_rd32(d) : fs_rd32(d + g_offs[i - 1] + 1 + d[g_offs[i - 1]]);
  }
  DB_FATAL(db->height, 0, 5);
}

uint32_t child_at(const uint8_t *d, uint32_t i) { return i == 0 ? fs_rd32(d) : fs_rd32(d + g_offs[i - 1] + 1 + d[g_offs[i - 1]]); }

int insert_interior(fs_db_t db, uint32_t lvl, uint32_t idx, const uint8_t *key, uint32_t klen, uint32_t child,
                    uint32_t group);

// Splits an over-full data area of the node at path level lvl into it and a
// new right sibling, and files the new sibling in the parent.
int split(fs_db_t db, uint32_t lvl, const node_hdr &h, uint32_t used, uint32_t group) {
  uint8_t *d = db->scratch;
  bool leaf = lvl == 0;
  uint32_t n = parse(d, used, leaf);
  uint32_t base = leaf ? 0 : 4, s = 0;
  while (s < n && g_offs[s] < base + (used - base) / 2) s++;
  // Both halves must fit: move the split point when the half mark does not.
  while (s > 1 && g_offs[s] > db->node_data_size) s--;
  while (s + 1 < n && used - g_offs[s] + (leaf ? 0 : 4) > db->node_data_size) s++;
  if (s == 0) s = 1;
  if (s >= n) DB_FATAL(n, used, 6);
  uint32_t nc;
  int r = db->b->ops->alloc(db->b, group, &nc);
  if (r) return r;
  uint8_t sep[256];
  uint32_t seplen = d[g_offs[s]];
  memcpy(sep, ekey(d, g_offs[s], leaf), seplen);
  uint8_t *right = d + 2 * db->b->ops->cluster_size(db->b);  // the over-full area may pass one cluster
  uint32_t rused;
  if (leaf) {
    rused = used - g_offs[s];
    memcpy(right, d + g_offs[s], rused);
  } else {
    fs_wr32(right, fs_rd32(d + g_offs[s] + 1 + seplen));
    rused = 4 + used - g_offs[s + 1];
    memcpy(right + 4, d + g_offs[s + 1], used - g_offs[s + 1]);
  }
  uint32_t c = g_path[lvl].cluster;
  write_node(db, nc, node_hdr{c, h.next, rused, group, (uint8_t)lvl}, right, true);
  if (int e = set_prev(db, h.next, nc)) return e;
  write_node(db, c, node_hdr{h.prev, nc, g_offs[s], h.group, (uint8_t)lvl}, d, false);
  if (lvl < db->height) return insert_interior(db, lvl + 1, g_path[lvl + 1].idx, sep, seplen, nc, group);
  if (db->height + 1 > FS_DB_MAX_HEIGHT) DB_FATAL(db->height, 0, 7);
  uint32_t rc;
  r = db->b->ops->alloc(db->b, group, &rc);
  if (r) return r;
  uint8_t *rd = right;
  fs_wr32(rd, c);
  rd[4] = (uint8_t)seplen;
  memcpy(rd + 5, sep, seplen);
  fs_wr32(rd + 5 + seplen, nc);
  write_node(db, rc, node_hdr{kNone, kNone, 9 + seplen, group, (uint8_t)(lvl + 1)}, rd, true);
  db->root = rc;
  db->height++;
  db->b->ops->set_info(db->b, FS_INFO_DB_ROOT, rc);
  return 0;
}

int insert_interior(fs_db_t db, uint32_t lvl, uint32_t idx, const uint8_t *key, uint32_t klen, uint32_t child,
                    uint32_t group) {
  uint8_t *d = db->scratch;
  uint32_t c = g_path[lvl].cluster;
  node_hdr h;
  if (int r = read_node(db, c, d, &h)) return r;
  uint32_t n = parse(d, h.used, false);
  if (idx > n) DB_FATAL(idx, n, 8);
  uint32_t at = g_offs[idx], e = 5 + klen;
  memmove(d + at + e, d + at, h.used - at);
  d[at] = (uint8_t)klen;
  memmove(d + at + 1, key, klen);
  fs_wr32(d + at + 1 + klen, child);
  uint32_t used = h.used + e;
  if (used <= db->node_data_size) {
    h.used = used;
    write_node(db, c, h, d, false);
    return 0;
  }
  return split(db, lvl, h, used, group);
}

void free_node(fs_db_t db, uint32_t c, uint32_t group) { db->b->ops->free(db->b, c, group); }

// After a removal: a node below the underflow limit takes in its next
// sibling under the same parent when both fit under the merge limit.
int rebalance(fs_db_t db, uint32_t lvl) {
  uint8_t *d = db->scratch;
  int r;
  if (lvl == db->height) {
    if (lvl == 0) return 0;
    node_hdr h;
    if ((r = read_node(db, db->root, d, &h)) != 0) return r;
    if (h.used != 4) return 0;
    uint32_t old = db->root;
    db->root = fs_rd32(d);
    db->height--;
    db->b->ops->set_info(db->b, FS_INFO_DB_ROOT, db->root);
    free_node(db, old, h.group);
    return 0;
  }
  bool leaf = lvl == 0;
  uint32_t c = g_path[lvl].cluster;
  node_hdr h, ph, sh, mh;
  if ((r = read_node(db, c, nullptr, &h)) != 0) return r;
  if (h.used >= db->underflow_limit) return 0;
  uint32_t pc = g_path[lvl + 1].cluster, pidx = g_path[lvl + 1].idx;
  if ((r = read_node(db, pc, d, &ph)) != 0) return r;
  uint32_t pn = parse(d, ph.used, false);
  if (pidx >= pn) return 0;  // the last child has no sibling under this parent
  uint8_t sep[256];
  uint32_t seplen = d[g_offs[pidx]];
  memcpy(sep, d + g_offs[pidx] + 1, seplen);
  uint32_t sc = child_at(d, pidx + 1);
  uint8_t *sd = d + 2 * db->b->ops->cluster_size(db->b);
  if ((r = read_node(db, sc, sd, &sh)) != 0) return r;
  uint32_t total = leaf ? h.used + sh.used : h.used + 5 + seplen + sh.used - 4;
  if (total >= db->merge_limit) return 0;
  if ((r = read_node(db, c, d, &mh)) != 0) return r;
  uint32_t o = mh.used;
  if (leaf) {
    memcpy(d + o, sd, sh.used);
  } else {
    d[o] = (uint8_t)seplen;
    memcpy(d + o + 1, sep, seplen);
    fs_wr32(d + o + 1 + seplen, fs_rd32(sd));
    memcpy(d + o + 5 + seplen, sd + 4, sh.used - 4);
  }
  mh.used = total;
  mh.next = sh.next;
  write_node(db, c, mh, d, false);
  if ((r = set_prev(db, sh.next, c)) != 0) return r;
  free_node(db, sc, sh.group);
  // Drop the separator from the parent.
  if ((r = read_node(db, pc, d, &ph)) != 0) return r;
  parse(d, ph.used, false);
  uint32_t at = g_offs[pidx], e = 5u + d[at];
  memmove(d + at, d + at + e, ph.used - at - e);
  ph.used -= e;
  write_node(db, pc, ph, d, false);
  return rebalance(db, lvl + 1);
}

int put(fs_db_t db, const uint8_t *key, uint32_t klen, const uint8_t *val, uint32_t vlen, uint32_t group,
        bool replace) {
  if (klen + vlen + 2 > db->node_data_size / 2 || klen > FS_DB_MAX_KEY) DB_FATAL(klen, vlen, 9);
  bool eq;
  uint32_t pos;
  if (int r = descend(db, key, klen, &eq, &pos)) return r;
  if (eq != replace) return -1;
  uint8_t *d = db->scratch;
  uint32_t c = g_path[0].cluster;
  node_hdr h;
  if (int r = read_node(db, c, d, &h)) return r;
  parse(d, h.used, true);
  uint32_t at = g_offs[pos], old = replace ? g_offs[pos + 1] - at : 0, e = 2 + klen + vlen;
  memmove(d + at + e, d + at + old, h.used - at - old);
  d[at] = (uint8_t)klen;
  d[at + 1] = (uint8_t)vlen;
  memcpy(d + at + 2, key, klen);
  memcpy(d + at + 2 + klen, val, vlen);
  uint32_t used = h.used - old + e;
  if (used > db->node_data_size) return split(db, 0, h, used, group);
  h.used = used;
  write_node(db, c, h, d, false);
  return e < old ? rebalance(db, 0) : 0;
}

// The first entry at or (strictly) after key, following the leaf chain over
// empty leaves: 1, 0 at the end, or the error of a node that cannot be read.
int find_from(fs_db_t db, const uint8_t *key, uint32_t klen, bool strict, uint8_t *okey, uint8_t *oklen,
              uint8_t *val, uint32_t *vlen) {
  bool eq;
  uint32_t pos;
  if (int r = descend(db, key, klen, &eq, &pos)) return r;
  if (eq && strict) pos++;
  uint8_t *d = db->scratch;
  uint32_t c = g_path[0].cluster;
  for (;;) {
    node_hdr h;
    if (int r = read_node(db, c, d, &h)) return r;
    uint32_t n = parse(d, h.used, true);
    if (pos < n) {
      uint32_t o = g_offs[pos];
      if (okey) {
        *oklen = d[o];
        memcpy(okey, d + o + 2, d[o]);
      }
      if (val) {
        uint32_t l = d[o + 1], room = *vlen;
        memcpy(val, d + o + 2 + d[o], l < room ? l : room);
        *vlen = l;
      }
      return 1;
    }
    if (h.next == kNone) return 0;
    c = h.next;
    pos = 0;
  }
}

fs_db_iter *iter(fs_db_t db, int it) {
  if (it < 0 || it >= FS_DB_ITERATORS || !db->iters[it].open) DB_FATAL(it, 0, 10);
  return &db->iters[it];
}

}  // namespace

extern "C" {

int fs_db_init(fs_db_t db, fs_buffer_t b, uint8_t *scratch) {
  memset(db, 0, sizeof *db);
  db->b = b;
  db->scratch = scratch;
  db->node_data_size = b->ops->cluster_size(b) - FS_DB_NODE_HEADER;
  db->merge_limit = db->node_data_size * 2 / 3;
  db->underflow_limit = db->node_data_size / 3;
  db->root = b->ops->get_info(b, FS_INFO_DB_ROOT);
  if (db->root == kNone) {
    b->ops->begin(b);
    uint32_t c;
    if (b->ops->alloc(b, 0, &c)) DB_FATAL(0, 0, 11);
    write_node(db, c, node_hdr{kNone, kNone, 0, 0, 0}, scratch, true);
    b->ops->set_info(b, FS_INFO_DB_ROOT, c);
    b->ops->end(b);
    db->root = c;
  }
  node_hdr h;
  if (int r = read_node(db, db->root, nullptr, &h)) return r;
  if (h.level > FS_DB_MAX_HEIGHT) DB_FATAL(db->root, h.level, 12);
  db->height = h.level;
  return 0;
}

uint32_t fs_db_clear_node_groups(fs_db_t db) {
  F3_MSG(F3_SSID_DFLT, F3_LVL_HIGH, "fs_db: upgrade clears the nodes' groups");
  fs_buffer_t b = db->b;
  uint32_t changed = 0;
  bool open = false;
  // Level by level from the root: each level's first node names the first
  // node of the level below as its first child.
  for (uint32_t first = db->root; first != kNone;) {
    uint32_t below = kNone;
    for (uint32_t c = first; c != kNone;) {
      node_hdr h;
      if (read_node(db, c, db->scratch, &h) != 0) {
        // The walk cannot go past a node it cannot read; every node cleared
        // so far is whole, and the rest keep their (ignored) group words.
        F3_MSG_1(F3_SSID_DFLT, F3_LVL_ERROR, "fs_db: upgrade stops at unreadable node %d", c);
        below = first = kNone;
        break;
      }
      if (c == first && h.level > 0) below = fs_rd32(db->scratch);
      if (h.group) {
        if (!open) b->ops->begin(b);
        open = true;
        h.group = 0;
        write_node(db, c, h, db->scratch, false);
        if (++changed % 17 == 0) {
          b->ops->end(b);
          b->ops->begin(b);
        }
      }
      c = h.next;
    }
    first = below;
  }
  if (open) b->ops->end(b);
  F3_MSG_1(F3_SSID_DFLT, F3_LVL_HIGH, "fs_db: upgrade cleared %d nodes' groups", changed);
  return changed;
}

int fs_db_insert(fs_db_t db, const void *key, uint32_t klen, const void *val, uint32_t vlen, uint32_t group) {
  return put(db, (const uint8_t *)key, klen, (const uint8_t *)val, vlen, group, false);
}

int fs_db_replace(fs_db_t db, const void *key, uint32_t klen, const void *val, uint32_t vlen, uint32_t group) {
  return put(db, (const uint8_t *)key, klen, (const uint8_t *)val, vlen, group, true);
}

int fs_db_delete(fs_db_t db, const void *key, uint32_t klen) {
  bool eq;
  uint32_t pos;
  if (int r = descend(db, (const uint8_t *)key, klen, &eq, &pos)) return r;
  if (!eq) return -1;
  uint8_t *d = db->scratch;
  uint32_t c = g_path[0].cluster;
  node_hdr h;
  if (int r = read_node(db, c, d, &h)) return r;
  parse(d, h.used, true);
  uint32_t at = g_offs[pos], e = g_offs[pos + 1] - at;
  memmove(d + at, d + at + e, h.used - at - e);
  h.used -= e;
  write_node(db, c, h, d, false);
  return rebalance(db, 0);
}

int fs_db_lookup(fs_db_t db, const void *key, uint32_t klen, void *val, uint32_t *vlen) {
  bool eq;
  uint32_t pos;
  if (int r = descend(db, (const uint8_t *)key, klen, &eq, &pos)) return r;
  if (!eq) return -EFS_ENOENT;
  uint8_t *d = db->scratch;
  node_hdr h;
  if (int r = read_node(db, g_path[0].cluster, d, &h)) return r;
  parse(d, h.used, true);
  uint32_t o = g_offs[pos], l = d[o + 1], room = *vlen;
  memcpy(val, d + o + 2 + d[o], l < room ? l : room);
  *vlen = l;
  return l > room ? -1036 : 0;
}

int fs_db_iter_open(fs_db_t db, const void *key, uint32_t klen) {
  for (int i = 0; i < FS_DB_ITERATORS; i++) {
    fs_db_iter &it = db->iters[i];
    if (it.open) continue;
    int r = find_from(db, (const uint8_t *)key, klen, false, it.key, &it.key_len, nullptr, nullptr);
    if (r < 0) return r;
    it.open = 1;
    db->open_iters++;
    it.at_end = r == 0;
    return i;
  }
  return -1;
}

void fs_db_iter_close(fs_db_t db, int i) {
  iter(db, i)->open = 0;
  db->open_iters--;
}

int fs_db_iter_next(fs_db_t db, int i) {
  fs_db_iter *it = iter(db, i);
  if (it->at_end) DB_FATAL(i, 0, 13);
  uint8_t k[FS_DB_MAX_KEY];
  memcpy(k, it->key, it->key_len);
  int r = find_from(db, k, it->key_len, true, it->key, &it->key_len, nullptr, nullptr);
  it->at_end = r <= 0;
  return r < 0 ? r : it->at_end ? -1 : 0;
}

int fs_db_iter_key(fs_db_t db, int i, void *buf, uint32_t *len) {
  fs_db_iter *it = iter(db, i);
  if (it->at_end) return FS_DB_END;
  if (*len < it->key_len) return -2;
  memcpy(buf, it->key, it->key_len);
  *len = it->key_len;
  return 0;
}

int fs_db_iter_value(fs_db_t db, int i, void *buf, uint32_t *len) {
  fs_db_iter *it = iter(db, i);
  if (it->at_end) return FS_DB_END;
  // The entry may have gone since the iterator reached it: take the next one.
  uint8_t k[FS_DB_MAX_KEY];
  memcpy(k, it->key, it->key_len);
  uint32_t room = *len;
  int r = find_from(db, k, it->key_len, false, it->key, &it->key_len, (uint8_t *)buf, len);
  if (r < 0) return r;
  if (r == 0) {
    it->at_end = 1;
    return FS_DB_END;
  }
  return *len > room ? -2 : 0;
}

}  // extern "C"
