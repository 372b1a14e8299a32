// The page table's journal: a red-black tree over parallel arrays of 16-bit
// node indices from the engine's pool, ordered by level byte then index.
// Node 0 is the nil sentinel; free nodes are chained through the left links.
#include <string.h>

#include "err.h"
#include "fs_osal.h"
#include "fs_ptable.h"

namespace {

bool less(const fs_journal *j, uint8_t la, uint32_t ka, uint16_t n) {
  return la != j->level[n] ? la < j->level[n] : ka < j->key[n];
}

void rotate_left(fs_journal *j, uint16_t x) {
  uint16_t y = j->right[x];
  j->right[x] = j->left[y];
  if (j->left[y]) j->parent[j->left[y]] = x;
  j->parent[y] = j->parent[x];
  if (!j->parent[x]) j->root = y;
  else if (x == j->left[j->parent[x]]) j->left[j->parent[x]] = y;
  else j->right[j->parent[x]] = y;
  j->left[y] = x;
  j->parent[x] = y;
}

void rotate_right(fs_journal *j, uint16_t x) {
  uint16_t y = j->left[x];
  j->left[x] = j->right[y];
  if (j->right[y]) j->parent[j->right[y]] = x;
  j->parent[y] = j->parent[x];
  if (!j->parent[x]) j->root = y;
  else if (x == j->right[j->parent[x]]) j->right[j->parent[x]] = y;
  else j->left[j->parent[x]] = y;
  j->right[y] = x;
  j->parent[x] = y;
}

void transplant(fs_journal *j, uint16_t u, uint16_t v) {
  if (!j->parent[u]) j->root = v;
  else if (u == j->left[j->parent[u]]) j->left[j->parent[u]] = v;
  else j->right[j->parent[u]] = v;
  j->parent[v] = j->parent[u];
}

uint16_t minimum(const fs_journal *j, uint16_t n) {
  while (j->left[n]) n = j->left[n];
  return n;
}

template <typename T>
T *pool_array(uint32_t n) {
  T *p = static_cast<T *>(fs_malloc_aligned(n * sizeof(T), alignof(T)));
  if (!p) ERR_FATAL(n, sizeof(T), 0);
  memset(p, 0, n * sizeof(T));
  return p;
}

}  // namespace

extern "C" {

void fs_journal_init(fs_journal *j, uint32_t capacity) {
  if (!j->left || j->capacity != capacity) {
    j->left = pool_array<uint16_t>(capacity);
    j->right = pool_array<uint16_t>(capacity);
    j->parent = pool_array<uint16_t>(capacity);
    j->red = pool_array<uint8_t>(capacity);
    j->key = pool_array<uint32_t>(capacity);
    j->value = pool_array<uint32_t>(capacity);
    j->level = pool_array<uint8_t>(capacity);
    j->tag = pool_array<uint8_t>(capacity);
  }
  j->capacity = capacity;
  j->root = 0;
  j->used = 0;
  j->left[0] = j->right[0] = j->parent[0] = 0;
  j->red[0] = 0;
  for (uint32_t n = 1; n < capacity; n++) j->left[n] = (uint16_t)(n + 1 < capacity ? n + 1 : 0);
  j->free_list = 1;
}

uint16_t fs_journal_find(const fs_journal *j, uint8_t level, uint32_t key) {
  uint16_t n = j->root;
  while (n) {
    if (j->level[n] == level && j->key[n] == key) return n;
    n = less(j, level, key, n) ? j->left[n] : j->right[n];
  }
  return 0;
}

uint16_t fs_journal_lower_bound(const fs_journal *j, uint8_t level, uint32_t key) {
  uint16_t n = j->root, best = 0;
  while (n) {
    bool node_below = j->level[n] != level ? j->level[n] < level : j->key[n] < key;
    if (node_below) n = j->right[n];
    else {
      best = n;
      n = j->left[n];
    }
  }
  return best;
}

uint16_t fs_journal_next(const fs_journal *j, uint16_t n) {
  if (j->right[n]) return minimum(j, j->right[n]);
  uint16_t p = j->parent[n];
  while (p && n == j->right[p]) {
    n = p;
    p = j->parent[p];
  }
  return p;
}

void fs_journal_insert(fs_journal *j, uint8_t level, uint32_t key, uint32_t value, uint8_t tag) {
  uint16_t y = 0, x = j->root;
  while (x) {
    if (j->level[x] == level && j->key[x] == key) {
      j->value[x] = value;
      j->tag[x] = tag;
      return;
    }
    y = x;
    x = less(j, level, key, x) ? j->left[x] : j->right[x];
  }
  uint16_t z = j->free_list;
  if (!z) ERR_FATAL(j->used, j->capacity, key);  // the journal is full
  j->free_list = j->left[z];
  j->used++;
  j->level[z] = level;
  j->key[z] = key;
  j->value[z] = value;
  j->tag[z] = tag;
  j->left[z] = j->right[z] = 0;
  j->parent[z] = y;
  j->red[z] = 1;
  if (!y) j->root = z;
  else if (less(j, level, key, y)) j->left[y] = z;
  else j->right[y] = z;
  while (j->red[j->parent[z]]) {
    uint16_t p = j->parent[z], g = j->parent[p];
    if (p == j->left[g]) {
      uint16_t u = j->right[g];
      if (j->red[u]) {
        j->red[p] = j->red[u] = 0;
        j->red[g] = 1;
        z = g;
        continue;
      }
      if (z == j->right[p]) {
        z = p;
        rotate_left(j, z);
        p = j->parent[z];
        g = j->parent[p];
      }
      j->red[p] = 0;
      j->red[g] = 1;
      rotate_right(j, g);
    } else {
      uint16_t u = j->left[g];
      if (j->red[u]) {
        j->red[p] = j->red[u] = 0;
        j->red[g] = 1;
        z = g;
        continue;
      }
      if (z == j->left[p]) {
        z = p;
        rotate_right(j, z);
        p = j->parent[z];
        g = j->parent[p];
      }
      j->red[p] = 0;
      j->red[g] = 1;
      rotate_left(j, g);
    }
  }
  j->red[j->root] = 0;
}

// Unlinks the node itself (its neighbours keep their indices, so a cursor
// that took the successor first stays valid).
void fs_journal_delete(fs_journal *j, uint16_t z) {
  if (!z || j->parent[z] == z) ERR_FATAL(z, j->used, 0);
  uint16_t y = z, x;
  uint8_t y_red = j->red[y];
  if (!j->left[z]) {
    x = j->right[z];
    transplant(j, z, x);
  } else if (!j->right[z]) {
    x = j->left[z];
    transplant(j, z, x);
  } else {
    y = minimum(j, j->right[z]);
    y_red = j->red[y];
    x = j->right[y];
    if (j->parent[y] == z) j->parent[x] = y;
    else {
      transplant(j, y, x);
      j->right[y] = j->right[z];
      j->parent[j->right[y]] = y;
    }
    transplant(j, z, y);
    j->left[y] = j->left[z];
    j->parent[j->left[y]] = y;
    j->red[y] = j->red[z];
  }
  if (!y_red) {
    while (x != j->root && !j->red[x]) {
      uint16_t p = j->parent[x];
      if (x == j->left[p]) {
        uint16_t w = j->right[p];
        if (j->red[w]) {
          j->red[w] = 0;
          j->red[p] = 1;
          rotate_left(j, p);
          w = j->right[p];
        }
        if (!j->red[j->left[w]] && !j->red[j->right[w]]) {
          j->red[w] = 1;
          x = p;
        } else {
          if (!j->red[j->right[w]]) {
            j->red[j->left[w]] = 0;
            j->red[w] = 1;
            rotate_right(j, w);
            w = j->right[p];
          }
          j->red[w] = j->red[p];
          j->red[p] = 0;
          j->red[j->right[w]] = 0;
          rotate_left(j, p);
          x = j->root;
        }
      } else {
        uint16_t w = j->left[p];
        if (j->red[w]) {
          j->red[w] = 0;
          j->red[p] = 1;
          rotate_right(j, p);
          w = j->left[p];
        }
        if (!j->red[j->right[w]] && !j->red[j->left[w]]) {
          j->red[w] = 1;
          x = p;
        } else {
          if (!j->red[j->left[w]]) {
            j->red[j->right[w]] = 0;
            j->red[w] = 1;
            rotate_left(j, w);
            w = j->left[p];
          }
          j->red[w] = j->red[p];
          j->red[p] = 0;
          j->red[j->left[w]] = 0;
          rotate_right(j, p);
          x = j->root;
        }
      }
    }
    j->red[x] = 0;
  }
  j->parent[0] = 0;
  j->left[0] = j->right[0] = 0;
  j->left[z] = j->free_list;
  j->right[z] = 0;
  j->parent[z] = z;  // freed: a second delete is caught
  j->free_list = z;
  j->used--;
}

namespace {

// The first entry after the cursor's key; when the cursor's own entry was
// deleted meanwhile, its lower bound already lies past it.
uint16_t resume(const fs_journal *j, const fs_journal_cursor *c) {
  uint16_t n = fs_journal_lower_bound(j, c->level, c->key);
  if (n && j->level[n] == c->level && j->key[n] == c->key) n = fs_journal_next(j, n);
  return n;
}

uint16_t settle(const fs_journal *j, fs_journal_cursor *c, uint16_t n) {
  c->node = n;
  if (n) {
    c->level = j->level[n];
    c->key = j->key[n];
  }
  return n;
}

uint16_t tagged_from(const fs_journal *j, fs_journal_cursor *c, uint16_t n) {
  while (n && j->tag[n] != c->tag) n = fs_journal_next(j, n);
  return settle(j, c, n);
}

uint16_t in_range(const fs_journal *j, fs_journal_cursor *c, uint16_t n, uint8_t level) {
  if (n && (j->level[n] != level || j->key[n] - c->first >= c->span)) n = 0;
  return settle(j, c, n);
}

}  // namespace

uint16_t fs_journal_first_tagged(const fs_journal *j, fs_journal_cursor *c, uint8_t tag) {
  c->tag = tag;
  return tagged_from(j, c, fs_journal_lower_bound(j, 0, 0));
}

uint16_t fs_journal_next_tagged(const fs_journal *j, fs_journal_cursor *c) {
  return c->node ? tagged_from(j, c, resume(j, c)) : 0;
}

uint16_t fs_journal_range(const fs_journal *j, fs_journal_cursor *c, uint8_t level, uint32_t first, uint32_t span) {
  c->first = first;
  c->span = span;
  return in_range(j, c, fs_journal_lower_bound(j, level, first), level);
}

uint16_t fs_journal_range_next(const fs_journal *j, fs_journal_cursor *c) {
  return c->node ? in_range(j, c, resume(j, c), c->level) : 0;
}

void fs_journal_delete_current(fs_journal *j, fs_journal_cursor *c) {
  uint16_t n = fs_journal_find(j, c->level, c->key);
  if (n != c->node) ERR_FATAL(c->node, n, c->key);
  fs_journal_delete(j, n);
}

}  // extern "C"
