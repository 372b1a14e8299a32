// The database against an ordered map: inserts, replaces and deletes in a
// scrambled order grow the tree several levels and shrink it again, lookups
// and iteration agree at every step; and the directory keys of long names.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "bam_env.h"
#include "fs_db.h"
#include "fs_pm_standin.h"

namespace {

// Builds a tree of 512-byte nodes over the buffer cache and an in-memory page manager, and
// compares it with a std::map given the same changes. store ties the layers together; inserts,
// replaces and deletes run between its begin and end, a few at a time, and check_all then walks
// tree and map side by side. The other tests look at single parts: the table of iterators, the
// keys made from directory names, and the group word of the nodes as it lies on flash.
constexpr uint32_t kP = 512;

// The cache must be set up before the database, which works through it. Cache and database keep
// pointers to the other members, so a store must stay where it was created.
struct store {
  alignas(128) uint8_t pages[FS_BUFFER_SLOTS * kP];
  alignas(128) uint32_t bitmap[FS_BUFFER_BITMAP_BYTES / 4];
  uint8_t scratch[3 * kP];
  fs_buffer buf;
  fs_db db;
  pm_standin pm{kP, 4000};
  store() {
    fs_buffer_init(&buf, &pm, kP, pages, bitmap);
    fs_db_init(&db, &buf, scratch);
  }
  void begin() { buf.ops->begin(&buf); }
  void end() { buf.ops->end(&buf); }
};

// 10007 is prime, so the numbers differ for each i below it while their order is scrambled: 0, 1,
// 2 give 0, 7919, 5831. Key 3 is k3743xxx.
std::string key_of(uint32_t i) {
  // Lengths vary and some keys are prefixes of others.
  std::string k = "k" + std::to_string(i * 7919 % 10007);
  if (i % 3 == 0) k += std::string(i % 40, 'x');
  return k;
}

// Lengths run from 1 to 60, and the letter tells the generation. From generation 0 to 7, i = 4
// grows from 5 to 12 bytes and i = 55 shrinks from 56 to 3.
std::string val_of(uint32_t i, uint32_t gen) { return std::string(1 + (i + gen) % 60, (char)('A' + gen % 26)); }

// Relies on both sides having the same order: bytes compared as unsigned, a prefix before the
// longer key. A key the tree lacks shows up as a mismatch or as a rest of the map at the end.
void check_all(fs_db_t db, const std::map<std::string, std::string> &model) {
  std::string first;
  int it = fs_db_iter_open(db, "", 0);
  ASSERT_GE(it, 0);
  auto m = model.begin();
  for (;;) {
    uint8_t k[FS_DB_MAX_KEY], v[200];
    // The lengths carry the buffer sizes in and the real lengths out, so they are set again for
    // each entry.
    uint32_t kl = sizeof k, vl = sizeof v;
    int r = fs_db_iter_key(db, it, k, &kl);
    if (r == FS_DB_END) break;
    ASSERT_EQ(r, 0);
    ASSERT_EQ(fs_db_iter_value(db, it, v, &vl), 0);
    ASSERT_NE(m, model.end()) << "extra key " << std::string((char *)k, kl);
    EXPECT_EQ(std::string((char *)k, kl), m->first);
    EXPECT_EQ(std::string((char *)v, vl), m->second);
    ++m;
    if (fs_db_iter_next(db, it) != 0) break;
  }
  EXPECT_EQ(m, model.end());
  fs_db_iter_close(db, it);
}

TEST(FsDb, AgreesWithAnOrderedMapThroughGrowthAndShrinking) {
  bmt::run([] {
    auto *s = new store;
    fs_db_t db = &s->db;
    std::map<std::string, std::string> model;
    const uint32_t n = 1500;
    s->begin();
    for (uint32_t i = 0; i < n; i++) {
      std::string k = key_of(i), v = val_of(i, 0);
      int r = fs_db_insert(db, k.data(), (uint32_t)k.size(), v.data(), (uint32_t)v.size(), 0);
      EXPECT_EQ(r, model.count(k) ? -1 : 0) << k;
      model.emplace(k, v);
      // Eight changes to a transaction keep the dirty pages few; a lookup that finds all buffers
      // of the cache dirty is fatal.
      if (i % 8 == 7) {
        s->end();
        s->begin();
      }
    }
    s->end();
    EXPECT_GE(db->height, 2u);
    check_all(db, model);
    // Replace with longer and shorter values, delete two thirds.
    s->begin();
    uint32_t ops = 0;
    for (uint32_t i = 0; i < n; i++) {
      std::string k = key_of(i);
      // Of each three keys the first and third are deleted and the second is replaced, so nodes
      // shrink while their neighbours change size.
      if (i % 3 != 1) {
        int r = fs_db_delete(db, k.data(), (uint32_t)k.size());
        EXPECT_EQ(r, model.erase(k) ? 0 : -1) << k;
      } else {
        std::string v = val_of(i, 7);
        EXPECT_EQ(fs_db_replace(db, k.data(), (uint32_t)k.size(), v.data(), (uint32_t)v.size(), 0), 0);
        model[k] = v;
      }
      if (++ops % 8 == 0) {
        s->end();
        s->begin();
      }
    }
    s->end();
    check_all(db, model);
    for (const auto &[k, v] : model) {
      uint8_t buf[200];
      uint32_t l = sizeof buf;
      ASSERT_EQ(fs_db_lookup(db, k.data(), (uint32_t)k.size(), buf, &l), 0) << k;
      EXPECT_EQ(std::string((char *)buf, l), v);
    }
    uint8_t small[2];
    uint32_t sl = sizeof small;
    const std::string &k0 = model.begin()->first;
    // A value longer than the two-byte buffer gives -1036 and is not cut short.
    EXPECT_EQ(fs_db_lookup(db, k0.data(), (uint32_t)k0.size(), small, &sl), model.begin()->second.size() > 2 ? -1036 : 0);
    EXPECT_EQ(fs_db_lookup(db, "nope", 4, small, &sl), -1002);
    // Emptied completely: merged nodes are freed, what stays iterates as empty.
    uint32_t full = s->buf.ops->committed(&s->buf);
    for (const auto &kv : model) {
      s->begin();
      EXPECT_EQ(fs_db_delete(db, kv.first.data(), (uint32_t)kv.first.size()), 0);
      s->end();
    }
    EXPECT_LT(s->buf.ops->committed(&s->buf), full / 2);
    model.clear();
    check_all(db, model);
    // It all survives a mount.
    s->begin();
    EXPECT_EQ(fs_db_insert(db, "ab", 2, "1", 1, 0), 0);
    EXPECT_EQ(fs_db_insert(db, "abc", 3, "2", 1, 0), 0);
    EXPECT_EQ(fs_db_insert(db, "a", 1, "0", 1, 0), 0);
    s->end();
    check_all(db, {{"a", "0"}, {"ab", "1"}, {"abc", "2"}});
    delete s;
  });
}

TEST(FsDb, ASixthIteratorIsRefused) {
  bmt::run([] {
    auto *s = new store;
    int its[5];
    for (int &i : its) EXPECT_GE(i = fs_db_iter_open(&s->db, "", 0), 0);
    EXPECT_EQ(fs_db_iter_open(&s->db, "", 0), -1);
    fs_db_iter_close(&s->db, its[2]);
    // The closed iterator's number is handed out again.
    EXPECT_EQ(fs_db_iter_open(&s->db, "", 0), its[2]);
    delete s;
  });
}

TEST(FsDb, NamesFrom104BytesAreHashedAndRebuiltWhenRead) {
  bmt::run([] {
    auto *s = new store;
    fs_db_t db = &s->db;
    uint8_t key[FS_DB_MAX_KEY];
    int is_long;
    std::string n103(103, 'a'), n104(104, 'a'), n256(256, 'b');
    // A short name is stored whole behind 5 bytes: 103 + 5 = 108. From 104 bytes on, the key has a
    // fixed length of 30.
    EXPECT_EQ(fs_name_key(7, n103.data(), 103, key, &is_long), 108u);
    EXPECT_FALSE(is_long);
    EXPECT_EQ(fs_name_key(7, n104.data(), 104, key, &is_long), 30u);
    EXPECT_TRUE(is_long);
    // The two dot names get keys of their own: 5 bytes for a single dot, and one zero byte more
    // for two.
    EXPECT_EQ(fs_name_key(7, "..", 2, key, &is_long), 6u);
    EXPECT_EQ(key[5], 0);
    EXPECT_EQ(fs_name_key(7, ".", 1, key, &is_long), 5u);
    s->begin();
    uint8_t rec[5] = {'i', 1, 0, 0, 0};
    for (const std::string *n : {&n103, &n104, &n256})
      ASSERT_EQ(fs_name_insert(db, 7, n->data(), (uint32_t)n->size(), rec, 5, 0, 0, &is_long), 0);
    ASSERT_EQ(fs_name_insert(db, 8, "other", 5, rec, 5, 0, 0, &is_long), 0);
    s->end();
    // The 256-byte name takes its main entry and three continuations.
    EXPECT_EQ(fs_name_lookup(db, 7, n256.data(), 256, key), 5);
    int it = fs_name_iter_open(db, 7);
    std::map<std::string, int> seen;
    char name[FS_NAME_MAX + 1];
    uint8_t val[FS_NAME_VALUE_MAX + 1];
    uint32_t vl;
    while (fs_name_read(db, it, 7, name, val, &vl) == 0) seen[name]++;
    fs_db_iter_close(db, it);
    EXPECT_EQ(seen.size(), 3u);
    // With three names seen, a sum of 3 means each came once: the continuations do not appear as
    // names, nor does the entry of directory 8.
    EXPECT_EQ(seen[n103] + seen[n104] + seen[n256], 3);
    s->begin();
    EXPECT_EQ(fs_name_remove(db, 7, n256.data(), 256), 0);
    EXPECT_EQ(fs_name_remove(db, 7, n256.data(), 256), -1002);
    s->end();
    // No continuation is left behind.
    it = fs_db_iter_open(db, "", 0);
    uint32_t entries = 0;
    do {
      uint8_t k[FS_DB_MAX_KEY];
      uint32_t kl = sizeof k;
      if (fs_db_iter_key(db, it, k, &kl) != 0) break;
      entries++;
    } while (fs_db_iter_next(db, it) == 0);
    fs_db_iter_close(db, it);
    EXPECT_EQ(entries, 1u + 2u + 1u);  // n103, n104 and its one continuation, "other"
    delete s;
  });
}

}  // namespace

namespace {

// Every database node on flash, read from the page manager's pages.
std::vector<uint32_t> node_groups(const pm_standin &pm) {
  std::vector<uint32_t> groups;
  for (const auto &[cluster, page] : pm.durable.pages) {
    auto t = pm.tags.find(cluster);
    // Pages of other kinds are left out, because their bytes 12 to 15 are not a node's group.
    if (t == pm.tags.end() || t->second != FS_TAG_DB) continue;
    // The group is a little-endian word: bytes 3, 0, 0, 0 give group 3.
    groups.push_back((uint32_t)page[12] | (uint32_t)page[13] << 8 | (uint32_t)page[14] << 16 |
                     (uint32_t)page[15] << 24);
  }
  return groups;
}

TEST(FsDb, TheUpgradeClearsTheGroupOfEveryNodeOnEveryLevel) {
  bmt::run([] {
    auto *s = new store;
    fs_db_t db = &s->db;
    std::map<std::string, std::string> model;
    s->begin();
    for (uint32_t i = 0; i < 1500; i++) {
      std::string k = key_of(i), v = val_of(i, 0);
      if (fs_db_insert(db, k.data(), (uint32_t)k.size(), v.data(), (uint32_t)v.size(), 3) == 0) model.emplace(k, v);
      if (i % 8 == 7) {
        s->end();
        s->begin();
      }
    }
    s->end();
    ASSERT_GE(db->height, 2u);  // interior levels as well as leaves
    std::vector<uint32_t> before = node_groups(s->pm);
    uint32_t charged = 0;
    for (uint32_t g : before) charged += g != 0;
    ASSERT_GT(charged, 17u);  // more than one of the upgrade's transactions
    // Returns the number of nodes it changed, so a second run, with nothing left to clear, returns
    // 0.
    EXPECT_EQ(fs_db_clear_node_groups(db), charged);
    for (uint32_t g : node_groups(s->pm)) EXPECT_EQ(g, 0u);
    EXPECT_EQ(fs_db_clear_node_groups(db), 0u);
    check_all(db, model);
    delete s;
  });
}

}  // namespace
