// The factory image: the export of a mounted file system chunk by chunk,
// and the import that maps an image programmed raw into a blank partition
// in place, writing its page tables and superblock around it.
#include "fs_factory.h"

#include <string.h>

#include "err.h"
#include "f3_msg.h"
#include "fs_le.h"
#include "fs_pm_data.h"
#include "fs_ptable.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kCounter = 8;  // flash counter id of the factory image
constexpr uint32_t kMaxPage = 4096;
constexpr uint32_t kMaxBitmapBytes = 0x10000;
constexpr uint32_t kMaxTablePages = 2048;

uint32_t le32(const uint8_t *p) { return fs_rd32(p); }
void put32(uint8_t *p, uint32_t v) { fs_wr32(p, v); }
uint16_t le16(const uint8_t *p) { return fs_rd16(p); }
void put16(uint8_t *p, uint16_t v) { fs_wr16(p, v); }

alignas(128) uint8_t g_page[kMaxPage];   // the export's cluster; the import's bitmap page
alignas(128) uint8_t g_table[kMaxPage];  // the import's header, then each page-table page
uint32_t g_page_cluster = kNone;

// --- export -------------------------------------------------------------------

void export_header(uint8_t *out, fs_buffer_t b) {
  fs_pm_data *pm = reinterpret_cast<fs_pm_data *>(b->pm);
  fs_device_t dev = pm->dev;
  memset(out, 0, FS_FACTORY_CHUNK);
  put32(out + FS_FH_MAGIC0, FS_FACTORY_MAGIC0);
  put32(out + FS_FH_MAGIC1, FS_FACTORY_MAGIC1);
  put16(out + FS_FH_VERSION, FS_FACTORY_VERSION);
  put16(out + FS_FH_SB_VERSION, fs_sb_get16(&pm->sb, FS_SB_VERSION));
  put32(out + FS_FH_PAGES_PER_BLOCK, dev->ops.pages_per_block(dev));
  put32(out + FS_FH_PAGE_SIZE, dev->ops.page_size(dev));
  put32(out + FS_FH_BLOCKS, dev->ops.block_count(dev));
  for (uint32_t i = 0; i < 32; i++) put32(out + FS_FH_INFO + 4 * i, b->pm->ops.get_info(b->pm, i));
  put32(out + FS_FH_CLUSTERS, le32(out + FS_FH_INFO + 4 * 7));
}

// --- import -------------------------------------------------------------------

struct geo {
  fs_device_t dev;
  uint32_t ps, ppb, blocks;
  bool bad(uint32_t block) const { return dev->ops.bad_block_check(dev, block) != 0; }
  // The page after p, skipping bad blocks; kNone at or past end.
  uint32_t next(uint32_t p, uint32_t end) const {
    for (p++; p < end; p += ppb - p % ppb)
      if (p % ppb || !bad(p / ppb)) return p;
    return kNone;
  }
};

// The in-use clusters of the image in ascending order with the pages that
// hold them; the bitmap is read page by page as the clusters reach it.
struct walker {
  const geo *g;
  uint32_t end;       // one past the last page the image may use
  uint32_t count;     // clusters of the file system
  uint32_t bits;      // clusters per bitmap page
  uint32_t bm_next;   // page of the next bitmap page
  uint32_t bm_index;  // bitmap page in g_page (kNone: none)
  uint32_t cluster, page;  // the last cluster returned and its page
  bool failed;

  void start(const geo *geo_, uint32_t header, uint32_t end_, uint32_t count_) {
    g = geo_;
    end = end_;
    count = count_;
    bits = 8 * g->ps;
    bm_next = g->next(header, end);
    bm_index = kNone;
    cluster = 0;
    page = header;
    failed = false;
  }
  // Clusters must be asked in strictly ascending order.
  bool in_use(uint32_t c) {
    if (c / bits != bm_index) {
      if (bm_index != kNone && c / bits != bm_index + 1) ERR_FATAL(c, bm_index, 0);
      if (bm_next == kNone || fs_device_read_page(g->dev, bm_next, g_page, kCounter, 0) != 0) {
        failed = true;
        return false;
      }
      bm_index = c / bits;
      bm_next = g->next(bm_next, end);
    }
    uint32_t bit = c % bits;
    return !((g_page[bit / 8] >> (bit % 8)) & 1);
  }
  // The next in-use cluster and its page: false at the end or on failure.
  bool next() {
    while (!failed && ++cluster < count) {
      if (!in_use(cluster)) continue;
      page = g->next(page, end);
      if (page == kNone) failed = true;
      return !failed;
    }
    return false;
  }
};

struct table_page {
  uint32_t table, level, first, page;
};

struct import {
  fs_super *sb;
  geo g;
  uint8_t head[FS_FACTORY_CHUNK];
  uint32_t header, count, bitmap_pages, image_end, data_end;
  uint32_t fanout, shift, depth, roots;
  uint32_t ptable_first, ptable_end;  // pages
  table_page pages[kMaxTablePages];
  uint32_t npages;
  uint32_t first_of_level[2][6], count_of_level[2][6];

  uint32_t shift_of(uint32_t k) const { return (depth - 1 - k) * shift; }
  uint32_t span(uint32_t k) const { return fanout << shift_of(k); }
  uint32_t entries(uint32_t t) const { return t == 0 ? count : g.blocks * g.ppb; }
  // The page that holds the table page covering index i at level k (kNone when none).
  uint32_t where(uint32_t t, uint32_t k, uint32_t i) const {
    uint32_t j = i / span(k);
    return j < count_of_level[t][k] ? pages[first_of_level[t][k] + j].page : kNone;
  }
};

import g_im;

#define REFUSE2(fmt, a, b) F3_MSG_2(F3_SSID_DFLT, F3_LVL_ERROR, fmt, a, b)

// The header: present, of this format and for this device.
bool check_header(import &im) {
  const uint8_t *h = im.head;
  if (le32(h + FS_FH_MAGIC0) != FS_FACTORY_MAGIC0 || le32(h + FS_FH_MAGIC1) != FS_FACTORY_MAGIC1) return false;
  uint16_t version = le16(h + FS_FH_VERSION), sbv = le16(h + FS_FH_SB_VERSION);
  if (version != FS_FACTORY_VERSION || sbv > FS_SB_VERSION_NAND) {
    REFUSE2("factory image: version %d of a file system version %d refused", version, sbv);
    return false;
  }
  uint32_t ppb = le32(h + FS_FH_PAGES_PER_BLOCK), ps = le32(h + FS_FH_PAGE_SIZE), blocks = le32(h + FS_FH_BLOCKS);
  if (ppb != im.g.ppb || ps != im.g.ps || blocks != im.g.blocks) {
    F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "factory image: made for %d pages of %d bytes per block, %d blocks", ppb, ps,
             blocks);
    F3_MSG_3(F3_SSID_DFLT, F3_LVL_ERROR, "factory image: this device has %d pages of %d bytes per block, %d blocks",
             im.g.ppb, im.g.ps, im.g.blocks);
    return false;
  }
  // The counts the mount will trust: the bitmap at cluster 1, the cluster
  // count of the header and of the info words alike, within the data region,
  // and the roots of the layers above inside the file system.
  uint32_t count = le32(h + FS_FH_CLUSTERS);
  uint32_t info0 = le32(h + FS_FH_INFO), info7 = le32(h + FS_FH_INFO + 4 * 7);
  uint32_t bitmap_pages = count ? (count + 8 * ps - 1) / (8 * ps) : 0;
  if (count == 0 || info7 != count || info0 != 1 || count > im.data_end || bitmap_pages * ps > kMaxBitmapBytes ||
      bitmap_pages + 1 >= count) {
    REFUSE2("factory image: %d clusters with the bitmap at %d do not fit this device", count, info0);
    return false;
  }
  static const uint32_t kClusterWords[] = {1, 2, 3}, kCountWords[] = {4, 6};
  for (uint32_t i : kClusterWords) {
    uint32_t v = le32(h + FS_FH_INFO + 4 * i);
    if (v != kNone && (v == 0 || v >= count)) {
      REFUSE2("factory image: info word %d names cluster %d outside the file system", i, v);
      return false;
    }
  }
  for (uint32_t i : kCountWords) {
    uint32_t v = le32(h + FS_FH_INFO + 4 * i);
    if (v != kNone && v > count) {
      REFUSE2("factory image: info word %d counts %d clusters, more than there are", i, v);
      return false;
    }
  }
  im.count = count;
  im.bitmap_pages = bitmap_pages;
  return true;
}

// Walks the whole image once before anything is written: every bitmap
// cluster in use, every in-use cluster on a programmed page of the data
// region.
bool check_clusters(import &im) {
  walker w;
  w.start(&im.g, im.header, im.data_end, im.count);
  uint32_t last = im.header, used = 0;
  for (uint32_t c = 1; c <= im.bitmap_pages; c++) {
    if (!w.in_use(c)) {
      if (!w.failed) REFUSE2("factory image: bitmap cluster %d of %d marked free", c, im.bitmap_pages);
      else REFUSE2("factory image: bitmap page of cluster %d of %d unreadable", c, im.bitmap_pages);
      return false;
    }
  }
  w.start(&im.g, im.header, im.data_end, im.count);
  while (w.next()) {
    if (im.g.dev->ops.is_page_erased(im.g.dev, w.page) == 1) {
      REFUSE2("factory image: cluster %d on blank page %d", w.cluster, w.page);
      return false;
    }
    last = w.page;
    used++;
  }
  if (w.failed) {
    REFUSE2("factory image: cluster %d does not fit the data region (%d pages)", w.cluster, im.data_end);
    return false;
  }
  im.image_end = im.g.next(last, im.data_end);
  if (im.image_end == kNone || im.image_end / im.g.ppb + 1 >= im.data_end / im.g.ppb) {
    REFUSE2("factory image: %d clusters leave no free block in the data region of %d pages", used, im.data_end);
    return false;
  }
  return true;
}

// The page-table pages of both tables, deepest level first, each given a
// page of the page-table region from its end downwards (ascending inside a
// block): false when the region cannot hold them and keep a free block.
bool plan_tables(import &im, bool fatal) {
  im.npages = 0;
  uint32_t block = im.ptable_end / im.g.ppb, in_block = im.g.ppb;
  uint32_t low = im.ptable_first / im.g.ppb;
  for (uint32_t t = 0; t < 2; t++) {
    for (uint32_t k = im.depth - 1; k >= 1; k--) {
      uint32_t n = (im.entries(t) + im.span(k) - 1) / im.span(k);
      im.first_of_level[t][k] = im.npages;
      im.count_of_level[t][k] = n;
      for (uint32_t j = 0; j < n; j++) {
        if (im.npages == kMaxTablePages) {
          if (fatal) ERR_FATAL(im.npages, 0, 0);
          return false;
        }
        if (in_block == im.g.ppb) {
          do block--;
          while (block > low && im.g.bad(block));
          // The region's first block stays free for the page tables' own writes.
          if (block <= low) {
            if (fatal) ERR_FATAL(block, im.npages, 0);
            return false;
          }
          in_block = 0;
        }
        im.pages[im.npages++] = {t, k, j * im.span(k), block * im.g.ppb + in_block++};
      }
    }
  }
  return true;
}

const table_page *table_page_at(const import &im, uint32_t page) {
  for (uint32_t i = 0; i < im.npages; i++)
    if (im.pages[i].page == page) return &im.pages[i];
  return nullptr;
}

// The reverse map's value of a page that holds no cluster.
uint32_t page_state(const import &im, uint32_t p) {
  uint32_t ppb = im.g.ppb, block = p / ppb;
  if (p < im.header - im.header % ppb) return (uint32_t)FS_PAGE_BAD;
  if (p == im.header) return (uint32_t)FS_PAGE_GARBAGE;
  if (p < im.image_end) return im.g.bad(block) ? (uint32_t)FS_PAGE_BAD : (uint32_t)FS_PAGE_GARBAGE;
  if (p < im.ptable_first || p >= im.ptable_end) return kNone;
  if (const table_page *tp = table_page_at(im, p)) return FS_PTABLE_ID(tp->table, tp->level, tp->first);
  if (im.g.bad(block)) return (uint32_t)FS_PAGE_BAD;
  for (uint32_t i = 0; i < im.npages; i++)
    if (im.pages[i].page / ppb == block) return (uint32_t)FS_PAGE_GARBAGE;  // erased, never to be used
  return p % ppb == 0 ? (uint32_t)FS_PAGE_FREE : kNone;
}

void program(const import &im, uint32_t page) {
  int r = fs_device_write_page(im.g.dev, page, g_table, kCounter);
  if (r != 0) ERR_FATAL(page, r, 0);
}

// Writes the leaves of both tables from two walks of the image, then the
// pages above them, and the roots into the superblock.
void write_tables(import &im) {
  uint32_t leaf = im.depth - 1, E = im.fanout;
  for (uint32_t t = 0; t < 2; t++) {
    walker w;
    w.start(&im.g, im.header, im.data_end, im.count);
    bool have = w.next();
    for (uint32_t j = 0; j < im.count_of_level[t][leaf]; j++) {
      const table_page &tp = im.pages[im.first_of_level[t][leaf] + j];
      for (uint32_t s = 0; s < E; s++) {
        uint32_t i = tp.first + s, v = kNone;
        if (t == 0) {
          if (have && w.cluster == i) {
            v = w.page;
            have = w.next();
          }
        } else if (i < im.entries(1)) {
          if (have && w.page == i) {
            v = (w.cluster & 0xFFFFFFu) | (w.cluster <= im.bitmap_pages ? 1u : 0u) << 24;
            have = w.next();
          } else {
            v = page_state(im, i);
          }
        }
        put32(g_table + 4 * s, v);
      }
      program(im, tp.page);
    }
    if (w.failed) ERR_FATAL(t, w.cluster, 0);  // read once already: the flash has changed under us
    for (uint32_t k = leaf - 1; k >= 1; k--) {
      for (uint32_t j = 0; j < im.count_of_level[t][k]; j++) {
        const table_page &tp = im.pages[im.first_of_level[t][k] + j];
        for (uint32_t s = 0; s < E; s++) put32(g_table + 4 * s, im.where(t, k + 1, tp.first + s * im.span(k + 1)));
        program(im, tp.page);
      }
    }
    uint32_t used = fs_sb_get16(im.sb, FS_SB_ROOT_USED);
    for (uint32_t r = 0; r < used; r++) fs_super_set_root(im.sb, t, r, im.where(t, 1, r * im.span(1)));
  }
}

void erase_ptable_region(import &im) {
  for (uint32_t b = im.ptable_first / im.g.ppb; b < im.ptable_end / im.g.ppb; b++) {
    if (im.g.bad(b)) continue;
    if (fs_device_erase_block(im.g.dev, b, kCounter) != 0 && im.g.dev->ops.mark_block_bad(im.g.dev, b) != 0)
      ERR_FATAL(b, 0, 0);
  }
}

}  // namespace

extern "C" {

int fs_factory_export_chunk(struct fs_factory_state *st, uint8_t *chunk, fs_buffer_t b) {
  uint32_t ps = b->csize, per_page = ps / FS_FACTORY_CHUNK;
  switch (st->step) {
  case 0:
    export_header(chunk, b);
    g_page_cluster = kNone;
    st->chunk = 1;
    st->step = per_page > 1 ? 1 : 2;
    return FS_FACTORY_CHUNK;
  case 1:
    memset(chunk, 0, FS_FACTORY_CHUNK);
    if (++st->chunk == per_page) st->step = 2;
    return FS_FACTORY_CHUNK;
  case 2:
    for (;;) {
      uint32_t cluster = st->chunk / per_page;
      if (cluster >= b->count) {
        *st = fs_factory_state{};
        return 0;
      }
      if (fs_buffer_is_free(b, cluster)) {
        st->chunk = (cluster + 1) * per_page;
        continue;
      }
      if (g_page_cluster != cluster) {
        g_page_cluster = kNone;
        if (int r = b->pm->ops.read_page(b->pm, cluster, g_page)) return r;
        g_page_cluster = cluster;
      }
      memcpy(chunk, g_page + (st->chunk % per_page) * FS_FACTORY_CHUNK, FS_FACTORY_CHUNK);
      st->chunk++;
      return FS_FACTORY_CHUNK;
    }
  default: return -5;
  }
}

int32_t fs_factory_import(struct fs_super *sb, fs_device_t dev) {
  import &im = g_im;
  im.sb = sb;
  im.g = geo{dev, sb->page_size, sb->pages_per_block, sb->blocks};
  if (!sb->nand || im.g.ps > kMaxPage || im.g.ps < FS_FACTORY_CHUNK) return -1;
  // The layout this device gets at format: the image must fit its data region.
  fs_super_format(sb);
  im.data_end = fs_sb_get(sb, FS_SB_DATA_BLOCKS) * im.g.ppb;
  im.ptable_first = im.data_end;
  im.ptable_end = fs_sb_get(sb, FS_SB_PTABLE_END) * im.g.ppb;
  im.fanout = fs_sb_get16(sb, FS_SB_FANOUT);
  im.depth = fs_sb_get16(sb, FS_SB_DEPTH);
  im.roots = (im.g.ps - 240) / 8;
  im.shift = 0;
  while ((1u << im.shift) < im.fanout) im.shift++;
  if (im.depth < 2 || im.depth > 5) return -1;
  uint32_t first = 0;
  while (first < fs_sb_get(sb, FS_SB_DATA_BLOCKS) && im.g.bad(first)) first++;
  if (first == fs_sb_get(sb, FS_SB_DATA_BLOCKS)) return -1;
  im.header = first * im.g.ppb;
  if (fs_device_read_page(dev, im.header, g_table, kCounter, 0) != 0) return -1;
  memcpy(im.head, g_table, sizeof im.head);
  if (!check_header(im) || !check_clusters(im)) return -1;
  if (!plan_tables(im, false)) {
    REFUSE2("factory image: page-table region of %d pages too small for %d page-table pages",
            im.ptable_end - im.ptable_first, im.npages);
    return -1;
  }

  // From here on the image is taken: the regions around it are made anew.
  fs_super_erase_region(sb);
  fs_super_format(sb);
  erase_ptable_region(im);
  plan_tables(im, true);  // again: an erase may have lost a block
  write_tables(im);

  uint32_t ppb = im.g.ppb;
  fs_sb_set(sb, FS_SB_WRITE_PTR0, im.image_end);
  fs_sb_set(sb, FS_SB_GC_PTR, (im.image_end / ppb + 1) * ppb);
  fs_sb_set(sb, FS_SB_WRITE_PTR1, kNone);
  fs_sb_set(sb, FS_SB_PTABLE_ALLOC, im.ptable_first);
  fs_sb_set(sb, FS_SB_PTABLE_GC_PTR, im.ptable_first + ppb);
  for (uint32_t i = 0; i < 32; i++) fs_sb_set(sb, FS_SB_INFO + 4 * i, le32(im.head + FS_FH_INFO + 4 * i));
  uint32_t log_first = fs_sb_get(sb, FS_SB_LOG_FIRST), log_bad = 0, super = kNone;
  for (uint32_t b = log_first; b < im.g.blocks; b++) {
    if (im.g.bad(b)) log_bad |= 1u << (b - log_first);
    else if (super == kNone) super = b * ppb;
  }
  if (super == kNone) ERR_FATAL(log_first, log_bad, 0);
  fs_sb_set(sb, FS_SB_LOG_BAD, log_bad);
  fs_sb_set(sb, FS_SB_LOG_HEAD, super + 1);
  F3_MSG_3(F3_SSID_DFLT, F3_LVL_HIGH, "factory image: %d clusters mapped up to page %d, superblock at %d", im.count,
           im.image_end, super);
  int r = fs_super_write(sb, super);
  if (r != 0) ERR_FATAL(super, r, 0);
  sb->upgrade = 0;
  sb->status = FS_SUPER_FOUND;
  return (int32_t)super;
}

}  // extern "C"
