// The tests' page manager: what the buffer cache sees of a real one, kept in
// host memory, with a power cut at a chosen transaction end.
#include "fs_pm_standin.h"

#include <string.h>

#include <gtest/gtest.h>

namespace {

pm_standin *self(fs_pm_t pm) { return static_cast<pm_standin *>(pm); }

int store_page(fs_pm_t pm, uint32_t cluster, const void *buf, uint32_t tag) {
  pm_standin *s = self(pm);
  EXPECT_TRUE(s->in_txn) << "store outside a transaction";
  EXPECT_LE(tag, (uint32_t)FS_PM_MAX_TAG);
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  s->visible.pages[cluster].assign(b, b + s->csize);
  s->tags[cluster] = tag;
  // A set, so a cluster stored several times in one transaction is copied once at its end.
  s->changed.insert(cluster);
  s->stores++;
  return 0;
}

int read_page(fs_pm_t pm, uint32_t cluster, void *buf) {
  pm_standin *s = self(pm);
  s->reads++;
  auto it = s->visible.pages.find(cluster);
  // A cluster never stored reads as all ones, like erased flash.
  if (it == s->visible.pages.end()) memset(buf, 0xFF, s->csize);
  else memcpy(buf, it->second.data(), s->csize);
  return 0;
}

void set_info(fs_pm_t pm, uint32_t i, uint32_t v) {
  pm_standin *s = self(pm);
  EXPECT_TRUE(s->in_txn) << "info word " << i << " set outside a transaction";
  s->visible.info[i] = v;
  s->info_sets++;
}

uint32_t get_info(fs_pm_t pm, uint32_t i) { return self(pm)->visible.info[i]; }

int begin_transaction(fs_pm_t pm) {
  pm_standin *s = self(pm);
  EXPECT_FALSE(s->in_txn) << "transaction begun twice";
  s->in_txn = true;
  return 1;
}

void end_transaction(fs_pm_t pm) {
  pm_standin *s = self(pm);
  EXPECT_TRUE(s->in_txn);
  s->in_txn = false;
  s->ends++;
  // After cut_at_end(2) the next end takes the count to 1 and is kept; the one after takes it to 0
  // and is lost. At -1 nothing is counted.
  if (s->ends_until_cut > 0 && --s->ends_until_cut == 0) s->cut = true;
  if (s->cut) return;
  // Only what changed is copied: file systems of tens of thousands of
  // clusters end a transaction every few stores.
  for (uint32_t c : s->changed) s->durable.pages[c] = s->visible.pages[c];
  s->changed.clear();
  memcpy(s->durable.info, s->visible.info, sizeof s->durable.info);
}

uint32_t space_limit(fs_pm_t pm) { return self(pm)->limit; }

void set_live_check(fs_pm_t pm, void *ctx, fs_pm_live_fn fn) {
  pm_standin *s = self(pm);
  EXPECT_EQ(s->live, nullptr) << "live check registered twice";
  s->live_ctx = ctx;
  s->live = fn;
}

void set_usage_count(fs_pm_t pm, void *ctx, fs_pm_usage_fn fn) {
  pm_standin *s = self(pm);
  EXPECT_EQ(s->usage, nullptr) << "usage count registered twice";
  s->usage_ctx = ctx;
  s->usage = fn;
}

uint32_t g_page_size;
uint32_t dev_page_size(fs_device_t) { return g_page_size; }
const char *dev_name(fs_device_t) { return "standin"; }
uint32_t dev_type(fs_device_t) { return 0; }

}  // namespace

void pm_standin::set_ops() {
  // Slots not filled in below stay null, so a call through one of them crashes the test.
  memset(&ops, 0, sizeof ops);
  ops.store_page = store_page;
  ops.read_page = read_page;
  ops.set_info = set_info;
  ops.get_info = get_info;
  ops.begin_transaction = begin_transaction;
  ops.end_transaction = end_transaction;
  ops.space_limit = space_limit;
  ops.set_live_check = set_live_check;
  ops.set_usage_count = set_usage_count;
}

pm_standin::pm_standin(uint32_t cluster_size, uint32_t space_limit) : csize(cluster_size), limit(space_limit) {
  set_ops();
  for (uint32_t &w : visible.info) w = 0xFFFFFFFFu;
  // Both images must start equal, since a remount before the first end reads the durable info
  // words.
  durable = visible;
}

// The bool only sets this apart from the copy constructor. Tags, counters and callbacks start
// afresh, so the live check and usage count can be registered again.
pm_standin::pm_standin(const pm_standin &before, bool) : csize(before.csize), limit(before.limit) {
  set_ops();
  visible = before.durable;
  durable = before.durable;
}

fs_device_data standin_device(uint32_t page_size) {
  g_page_size = page_size;
  fs_device_data d{};
  d.ops.page_size = dev_page_size;
  d.ops.device_name = dev_name;
  d.ops.device_type = dev_type;
  d.device_page_size = page_size;
  d.sub_pages = 1;
  return d;
}
