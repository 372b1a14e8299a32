// ZOD2's block map: a file's clusters through 13 direct pointers and three levels
// of indirect pages, their growth, truncation and release.
#include "fs_zod2_internal.h"

namespace fs_zod2_impl {

// --- the block map -----------------------------------------------------------

int ptr_at(uint32_t page, uint32_t i, uint32_t *v) {
  if (int r = load(page)) return r;
  *v = fs_rd32(g_z.B->ops->get_read(g_z.B, page) + 4 * i);
  g_z.B->ops->release(g_z.B, page);
  return 0;
}

int set_ptr(uint32_t page, uint32_t i, uint32_t v) {
  if (int r = load(page)) return r;
  fs_wr32(g_z.B->ops->get_write(g_z.B, page, 0, 0) + 4 * i, v);
  g_z.B->ops->release(g_z.B, page);
  return 0;
}

// The tree and index path of file block blk: the root slot and its depth.
bool locate(uint32_t blk, uint32_t *slot, uint32_t *depth, uint32_t *rel) {
  if (blk < kDirect) {
    *slot = blk;
    *depth = 0;
    *rel = 0;
    return true;
  }
  uint64_t b = blk - kDirect, span = g_z.ptrs;
  for (uint32_t d = 1; d <= 3; d++) {
    if (d == 3 && g_z.P >= 8192) return false;
    if (b < span) {
      *slot = kDirect + d - 1;
      *depth = d;
      *rel = (uint32_t)b;
      return true;
    }
    b -= span;
    span *= g_z.ptrs;
  }
  return false;
}

uint32_t index_at(uint32_t rel, uint32_t level) { return (rel >> (g_z.ptr_shift * (level - 1))) & (g_z.ptrs - 1); }

// A new page of a file's block map: data pages start zeroed, pointer pages
// with every pointer unset.
int new_page(efs_vnode *vp, bool data, uint32_t *c, bool *fresh) {
  int r = alloc(group_of(vp), c);
  if (r) return r;
  uint8_t *p = g_z.B->ops->get_write(g_z.B, *c, 1, 0);
  if (data) memset(p, 0, g_z.P);
  g_z.B->ops->release(g_z.B, *c);
  *fresh = data;
  ino(vp)->blocks++;
  dirty(vp);
  return 0;
}

// The cluster of file block blk; with grow, missing pages are allocated from
// the file's group (new pointer pages all 0xFF, new data pages zero).
int bmap(efs_vnode *vp, uint32_t blk, bool grow, uint32_t *out, bool *fresh) {
  zinode *z = ino(vp);
  uint32_t slot, depth, rel;
  *fresh = false;
  if (!locate(blk, &slot, &depth, &rel)) {
    if (grow) return -EFS_ENOSPC;
    *out = kNone;
    return 0;
  }
  uint32_t c = z->ptr[slot];
  if (c == kNone) {
    if (!grow) {
      *out = kNone;
      return 0;
    }
    int r = new_page(vp, depth == 0, &c, fresh);
    if (r) return r;
    z->ptr[slot] = c;
  }
  for (uint32_t level = depth; level >= 1; level--) {
    uint32_t i = index_at(rel, level), next;
    if (int r = ptr_at(c, i, &next)) return r;
    if (next == kNone) {
      if (!grow) {
        *out = kNone;
        return 0;
      }
      int r = new_page(vp, level == 1, &next, fresh);
      if (r == 0) r = set_ptr(c, i, next);
      if (r) return r;
    }
    c = next;
  }
  *out = c;
  return 0;
}

// Clusters in a tree whose root has the given depth (the root included).
int tree_count(uint32_t c, uint32_t depth, uint32_t *count) {
  *count = 1;
  if (depth == 0) return 0;
  for (uint32_t i = 0; i < g_z.ptrs; i++) {
    uint32_t child, n = 1;
    if (int r = ptr_at(c, i, &child)) return r;
    if (child == kNone) continue;
    if (depth > 1) {
      if (int r = tree_count(child, depth - 1, &n)) return r;
    }
    *count += n;
  }
  return 0;
}

int free_subtree(efs_vnode *vp, uint32_t c, uint32_t depth) {
  uint32_t g = group_of(vp);
  if (depth == 0) {
    g_z.B->ops->free(g_z.B, c, g);
    ino(vp)->blocks--;
    return 0;
  }
  uint32_t n;
  if (int r = tree_count(c, depth, &n)) return r;
  g_z.B->ops->free_tree(g_z.B, c, depth, n, g);
  ino(vp)->blocks -= n;
  return 0;
}

int keep_bounded(efs_vnode *vp) {
  if (g_z.B->ops->dirty_count(g_z.B) < kFlushAt) return 0;
  if (int r = write_inode(vp)) return r;
  vp->dirty = 0;
  note(vp);
  int r = g_z.B->ops->flush_some(g_z.B);
  vp->dirty = 1;
  return r;
}

// Frees every block at or beyond keep (relative to this page's first block).
int shrink_tree(efs_vnode *vp, uint32_t page, uint32_t depth, uint32_t keep) {
  uint64_t span = 1;
  for (uint32_t d = 1; d < depth; d++) span *= g_z.ptrs;
  for (uint32_t i = 0; i < g_z.ptrs; i++) {
    uint64_t first = i * span;
    if (first + span <= keep) continue;
    uint32_t child;
    int r = ptr_at(page, i, &child);
    if (r) return r;
    if (child == kNone) continue;
    if (first >= keep) {
      r = free_subtree(vp, child, depth - 1);
      if (r == 0) r = set_ptr(page, i, kNone);
    } else {
      r = shrink_tree(vp, child, depth - 1, (uint32_t)(keep - first));
    }
    if (r == 0) r = keep_bounded(vp);
    if (r) return r;
  }
  return 0;
}

// Truncation to 0: the direct clusters go at once, the indirect trees to the
// deferred release that runs as the change closes.
void truncate_zero(efs_vnode *vp) {
  zinode *z = ino(vp);
  uint32_t g = group_of(vp);
  for (uint32_t i = 0; i < kDirect; i++)
    if (z->ptr[i] != kNone) {
      g_z.B->ops->free(g_z.B, z->ptr[i], g);
      z->ptr[i] = kNone;
    }
  bool any = false;
  for (uint32_t s = 0; s < 3; s++)
    if (z->ptr[kDirect + s] != kNone) any = true;
  if (any) {
    if ((g_z.info[I_RELEASE] & 0xFF) != 0) Z_FATAL(g_z.info[I_RELEASE], vp->inum, 8);
    for (uint32_t s = 0; s < 3; s++) {
      set_info(I_PENDING + s, z->ptr[kDirect + s]);
      z->ptr[kDirect + s] = kNone;
    }
    set_info(I_RELEASE, 1u | g << 16);
  }
  z->blocks = 0;
  z->size = 0;
  dirty(vp);
}

int truncate_shrink(efs_vnode *vp, uint32_t len) {
  zinode *z = ino(vp);
  uint32_t keep = (uint32_t)(((uint64_t)len + g_z.P - 1) >> g_z.shift);
  for (uint32_t i = keep; i < kDirect; i++)
    if (z->ptr[i] != kNone) {
      free_subtree(vp, z->ptr[i], 0);
      z->ptr[i] = kNone;
    }
  uint64_t start = kDirect, span = g_z.ptrs;
  for (uint32_t d = 1; d <= 3; d++, start += span, span *= g_z.ptrs) {
    uint32_t &root = z->ptr[kDirect + d - 1];
    if (root == kNone) continue;
    int r = 0;
    if (keep <= start) {
      r = free_subtree(vp, root, d);
      if (r == 0) root = kNone;
    } else if (keep < start + span) {
      r = shrink_tree(vp, root, d, (uint32_t)(keep - start));
    }
    if (r == 0) r = keep_bounded(vp);
    if (r) return r;
  }
  // Bytes past the new end must read as zeros if the file grows again.
  if (len & (g_z.P - 1)) {
    uint32_t c;
    bool fresh;
    if (int r = bmap(vp, keep - 1, false, &c, &fresh)) return r;
    if (c != kNone) {
      // A page that cannot be read fails the truncation (the change is
      // undone), as it fails a write.
      if (int r = fs_buffer_load(g_z.B, c)) return r;
      uint32_t at = len & (g_z.P - 1);
      memset(g_z.B->ops->get_write(g_z.B, c, 0, 0) + at, 0, g_z.P - at);
      g_z.B->ops->release(g_z.B, c);
    }
  }
  z->size = len;
  dirty(vp);
  return 0;
}

// The deferred release: level by level, data clusters first, then each level
// of pointer pages, each level committed on its own so that a restart goes
// on where it stopped. 0, or the error of a write-back that failed (the
// change is then dropped whole).
int release_at(uint32_t c, uint32_t depth, uint32_t target, uint32_t group, bool *released, bool *phase) {
  if (depth > target) {
    for (uint32_t i = 0; i < g_z.ptrs; i++) {
      uint32_t child;
      // A pointer page that cannot be read keeps what it points at: those
      // clusters stay in use, and nothing stored is freed by mistake.
      if (ptr_at(c, i, &child) != 0) return 0;
      if (child != kNone)
        if (int r = release_at(child, depth - 1, target, group, released, phase)) return r;
    }
    return 0;
  }
  if (*phase && g_z.restarted) {
    // Part of this level may already be free on flash from before the cut:
    // those clusters were uncharged by the same partial commit that freed
    // them; the rest are still charged and are freed as usual.
    if (!fs_buffer_is_free(g_z.B, c)) g_z.B->ops->free(g_z.B, c, group);
  } else {
    g_z.B->ops->free(g_z.B, c, group);
  }
  *released = true;
  if (g_z.B->ops->flush_wanted(g_z.B)) {
    if (!*phase) {
      *phase = true;
      set_info(I_RELEASE, (g_z.info[I_RELEASE] & ~0xFF00u) | 0x100u);
      if (write_info()) Z_FATAL(g_z.info_cluster, 0, 33);  // written at this change's end already
    }
    return g_z.B->ops->flush_some(g_z.B);
  }
  return 0;
}

int release_pass() {
  while (g_z.info[I_RELEASE] & 0xFF) {
    uint32_t st = g_z.info[I_RELEASE], level = st & 0xFF, group = (st >> 16) & 0xFF;
    bool phase = (st >> 8) & 1, released = false;
    for (uint32_t s = 0; s < 3; s++) {
      uint32_t root = g_z.info[I_PENDING + s];
      if (root != kNone && level - 1 <= s + 1)
        if (int r = release_at(root, s + 1, level - 1, group, &released, &phase)) return r;
    }
    level = level >= 4 ? 0 : level + 1;
    set_info(I_RELEASE, level ? (level | group << 16) : 0);
    if (!level) {
      g_z.restarted = false;
      for (uint32_t s = 0; s < 3; s++) set_info(I_PENDING + s, kNone);
    }
    if (write_info()) Z_FATAL(g_z.info_cluster, 0, 34);  // written at this change's end already
    if (released && level) {
      if (int r = g_z.B->ops->end(g_z.B)) return r;
      g_z.B->ops->begin(g_z.B);
    }
  }
  return 0;
}

}  // namespace fs_zod2_impl
