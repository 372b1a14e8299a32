// Shared memory on the board's region as the modem lays it out: heap items,
// fixed items, partitions and their canaries, version words, the image
// version table, and the hardware mutexes this processor takes for them.
#include <gtest/gtest.h>
#include <string.h>

#include "board_modem.h"
#include "board_tcsr.h"
#include "hwmutex.h"
#include "kernel_fixture.h"
#include "modem_layout.h"
#include "smem.h"
#include "smem_internal.h"
#include "smem_layout.h"

namespace {

// Runs the body inside kt::run, with this processor's shared-memory state reset on both sides, so
// one test's state does not carry into the next. A body may therefore edit the region with
// put_word before its first smem call and have that call start from the edited words.
void with_smem(const std::function<void()> &body) {
  kt::run([&] {
    smem_reset_state();
    body();
    smem_reset_state();
  });
}

// Addresses are compared as 32-bit numbers. The cast compiles only where a pointer fits in 32
// bits.
uint32_t addr(const void *p) { return reinterpret_cast<uint32_t>(p); }
uint8_t *region() { return reinterpret_cast<uint8_t *>(BOARD_SMEM_BASE); }
// Takes a byte offset from the region's start, not a word index. Copying with memcpy avoids
// reading the region through a pointer of another type.
uint32_t word(uint32_t offset) {
  uint32_t v;
  memcpy(&v, region() + offset, 4);
  return v;
}
void put_word(uint32_t offset, uint32_t v) { memcpy(region() + offset, &v, 4); }
// Holds only for uncached partition items, whose header ends where the data begins. A cached block
// keeps its header above the data, so its test reads the header from the partition's top instead.
smem_layout::item_header header_before(const void *data) {
  smem_layout::item_header h;
  memcpy(&h, static_cast<const uint8_t *>(data) - sizeof h, sizeof h);
  return h;
}

TEST(Smem, ItemsComeFromTheSharedHeapOnceAndKeepTheirSize) {
  with_smem([] {
    // The second word of the heap state is the offset of the first free byte, so the first new
    // item must start exactly there.
    uint32_t free_before = word(BOARD_SMEM_HEAP_STATE_OFFSET + 4);
    void *item = smem_alloc_item(404, 8190);  // rounded up to 8192
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(addr(item), BOARD_SMEM_BASE + free_before);
    EXPECT_EQ(smem_alloc_item(404, 8192), item);
    // A repeated request must match the stored, rounded size: 8192 gets the same block back, while
    // 4096 gets null although it would fit inside.
    EXPECT_EQ(smem_alloc_item(404, 4096), nullptr);
    void *next = smem_alloc_item(10, 912);
    EXPECT_EQ(addr(next), addr(item) + 8192);
    // A request beyond the heap's room fails and costs nothing.
    EXPECT_EQ(smem_alloc_item(11, BOARD_SMEM_SIZE), nullptr);
    // Item 12 follows item 10 directly, at 912 bytes, which shows that the refused request for
    // item 11 did not move the free offset.
    EXPECT_EQ(addr(smem_alloc_item(12, 8)), addr(next) + 912);
    uint32_t size = 0;
    EXPECT_EQ(smem_find_item(404, &size), item);
    EXPECT_EQ(size, 8192u);
    EXPECT_EQ(smem_find_item(13, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(hwmutex_owner_get(SMEM_HEAP_LOCK), 0u);
  });
}

TEST(Smem, TheModemsItemsAreFoundAsItLaidThemOut) {
  with_smem([] {
    uint32_t size = 0;
    const uint8_t *flash = static_cast<const uint8_t *>(smem_find_item(SMEM_AARM_PARTITION_TABLE, &size));
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(size, 912u);
    uint32_t magic[3];
    memcpy(magic, flash, sizeof magic);
    EXPECT_EQ(magic[0], 0x55EE73AAu);
    EXPECT_EQ(magic[1], 0xE35EBDDBu);
    EXPECT_EQ(magic[2], 4u);
    // Both processors' words of the shared version item agree.
    EXPECT_EQ(smem_version_set(SMEM_VERSION_INFO, 0xB2002, 0xFFFF0000u), 1u);
    EXPECT_EQ(smem_version_set(200, 1, 1), 0u);  // not a version item
  });
}

// These items have set places: item 3 covers offsets 64 to 191, item 2 starts at 208 and its 8192
// bytes end at 8400, where item 4 begins. The size is compared without rounding, since 4 rounded
// up to 8 would otherwise match item 4.
TEST(Smem, FixedItemsNeedTheirExactSize) {
  with_smem([] {
    EXPECT_EQ(addr(smem_alloc_item(4, 8)), BOARD_SMEM_BASE + 8400);
    EXPECT_EQ(smem_alloc_item(4, 4), nullptr);
    EXPECT_EQ(addr(smem_alloc_item(3, 128)), BOARD_SMEM_BASE + 64);
    EXPECT_EQ(smem_alloc_item(3, 64), nullptr);
    uint32_t size = 0;
    EXPECT_EQ(addr(smem_find_item(2, &size)), BOARD_SMEM_BASE + 208);
    EXPECT_EQ(size, 8192u);
  });
}

TEST(Smem, AnItemEndingExactlyAtTheRegionsEndIsNotFound) {
  with_smem([] {
    smem_init();
    // Table entries are 16 bytes, so entry 300 starts 4800 bytes into the table. Its words are the
    // in-use mark, the offset, the size and, at +12, the region selector.
    const uint32_t toc = BOARD_SMEM_TOC_OFFSET + 300 * 16;
    put_word(toc + 4, BOARD_SMEM_SIZE - 64);
    put_word(toc + 8, 64);
    put_word(toc, 1);
    // Starts at a nonzero value so that the check below proves a failed lookup writes 0.
    uint32_t size = 7;
    EXPECT_EQ(smem_find_item(300, &size), nullptr);
    EXPECT_EQ(size, 0u);
    // With 56 bytes the item ends 8 bytes short of the region's end and is found; with 64 it ended
    // exactly on it.
    put_word(toc + 8, 56);
    EXPECT_EQ(addr(smem_find_item(300, &size)), BOARD_SMEM_BASE + BOARD_SMEM_SIZE - 64);
    EXPECT_EQ(size, 56u);
    // An item of the extended region has no address this board can give.
    put_word(toc + 12, 4);
    put_word(toc + 4, 0);
    // Offset 0 with 56 bytes lies well inside the main region, so the null result can come only
    // from the word at +12.
    EXPECT_EQ(smem_find_item(300, &size), nullptr);
  });
}

TEST(Smem, PartitionItemsForTheModemCarryCanariesAndAreFoundAgain) {
  with_smem([] {
    EXPECT_EQ(smem_partition_size(SMEM_HOST_MODEM), MODEM_PARTITION_SIZE);
    EXPECT_EQ(smem_partition_size(2), 0u);
    smem_alloc_params p{SMEM_HOST_MODEM, 428, 340, nullptr, 0};
    ASSERT_EQ(smem_alloc_ex(&p), SMEM_STATUS_SUCCESS);
    // 340 rounds up to 344, and the 4 added bytes are recorded in the header as padding_data.
    EXPECT_EQ(p.size, 344u);
    EXPECT_EQ(p.flags & SMEM_ALLOC_FLAG_CACHED, 0u);
    // The first uncached item follows the 32-byte partition header and its own 16-byte item
    // header.
    EXPECT_EQ(addr(p.buffer), BOARD_SMEM_BASE + MODEM_PARTITION_OFFSET + 32 + 16);
    smem_layout::item_header h = header_before(p.buffer);
    EXPECT_EQ(h.canary, 0xA5A5);
    EXPECT_EQ(h.id, 428);
    EXPECT_EQ(h.size, 344u);
    EXPECT_EQ(h.padding_data, 4);

    smem_alloc_params c{SMEM_HOST_MODEM, 429, 100, nullptr, SMEM_ALLOC_FLAG_CACHED};
    ASSERT_EQ(smem_alloc_ex(&c), SMEM_STATUS_SUCCESS);
    EXPECT_NE(c.flags & SMEM_ALLOC_FLAG_CACHED, 0u);
    // The cached block's header sits above its data, at the partition's top.
    uint32_t top = BOARD_SMEM_BASE + MODEM_PARTITION_OFFSET + MODEM_PARTITION_SIZE;
    smem_layout::item_header ch;
    memcpy(&ch, reinterpret_cast<uint8_t *>(top - 32), sizeof ch);
    EXPECT_EQ(ch.canary, 0xA5A5);
    EXPECT_EQ(ch.id, 429);
    EXPECT_EQ(ch.size, 128u);  // rounded to the 32-byte cache line
    // 100 bytes round up to 128, and the header takes a whole 32-byte line, so the data starts 160
    // bytes below the partition's top.
    EXPECT_EQ(addr(c.buffer), top - 32 - 128);

    // The lookup is given no flags, yet finds items at both ends and reports through the cached
    // flag which end each came from.
    for (smem_alloc_params want : {p, c}) {
      smem_alloc_params q{SMEM_HOST_MODEM, want.item, 0, nullptr, 0};
      ASSERT_EQ(smem_get_addr_ex(&q), SMEM_STATUS_SUCCESS);
      EXPECT_EQ(q.buffer, want.buffer);
      EXPECT_EQ(q.flags & SMEM_ALLOC_FLAG_CACHED, want.flags & SMEM_ALLOC_FLAG_CACHED);
    }
    // 344 is the rounded size of the first request for 340, so this counts as the same item and
    // returns the same buffer.
    smem_alloc_params again{SMEM_HOST_MODEM, 428, 344, nullptr, 0};
    EXPECT_EQ(smem_alloc_ex(&again), SMEM_STATUS_SUCCESS);
    EXPECT_EQ(again.buffer, p.buffer);
    smem_alloc_params other{SMEM_HOST_MODEM, 428, 16, nullptr, 0};
    EXPECT_EQ(smem_alloc_ex(&other), SMEM_STATUS_SIZE_MISMATCH);
    smem_alloc_params absent{SMEM_HOST_MODEM, 430, 0, nullptr, 0};
    EXPECT_EQ(smem_get_addr_ex(&absent), SMEM_STATUS_NOT_FOUND);
    EXPECT_EQ(hwmutex_owner_get(SMEM_HEAP_LOCK), 0u);
  });
}

TEST(Smem, PartitionRequestsAreCheckedAndHostZeroUsesTheMainHeap) {
  with_smem([] {
    struct bad {
      uint16_t host, item;
      uint32_t size;
    };
    // Each row breaks one field and keeps the other two acceptable, so a rejection points at that
    // field.
    for (bad b : {bad{7, 428, 8}, bad{1, SMEM_ITEM_LIMIT, 8}, bad{1, 428, 0}, bad{1, 428, BOARD_SMEM_SIZE + 1}}) {
      smem_alloc_params p{b.host, b.item, b.size, nullptr, 0};
      EXPECT_EQ(smem_alloc_ex(&p), SMEM_STATUS_INVALID_PARAM) << b.host << " " << b.item << " " << b.size;
    }
    smem_alloc_params q{7, 428, 0, nullptr, 0};
    EXPECT_EQ(smem_get_addr_ex(&q), SMEM_STATUS_INVALID_PARAM);
    // Host zero has no cached end: both the cached flag and the unrelated high bit come back
    // cleared, and 20 bytes become 24 as in any main-heap item.
    smem_alloc_params main{SMEM_HOST_ANY, 250, 20, nullptr, SMEM_ALLOC_FLAG_CACHED | 0x40000000u};
    ASSERT_EQ(smem_alloc_ex(&main), SMEM_STATUS_SUCCESS);
    EXPECT_EQ(main.flags, 0u);
    uint32_t size = 0;
    EXPECT_EQ(smem_find_item(250, &size), main.buffer);
    EXPECT_EQ(size, 24u);
  });
}

TEST(Smem, ACachedBlockMayNotReachAPageMappedUncached) {
  with_smem([] {
    // The uncached end reaches 16 bytes into a page: the whole page is
    // mapped uncached.
    smem_alloc_params up{SMEM_HOST_MODEM, 440, 0x1E010 - 48, nullptr, 0};
    // The 48 bytes subtracted are the partition header (32) and the item header (16), so the
    // uncached end lands exactly on 0x1E010.
    ASSERT_EQ(smem_alloc_ex(&up), SMEM_STATUS_SUCCESS);
    // 8176 bytes are free by the offsets, but only 4096 lie in pages of
    // their own.
    smem_alloc_params big{SMEM_HOST_MODEM, 441, 5000, nullptr, SMEM_ALLOC_FLAG_CACHED};
    // 5000 rounds up to 5024, and with its 32-byte header needs 5056 bytes: less than 8176 but
    // more than 4096.
    EXPECT_EQ(smem_alloc_ex(&big), SMEM_STATUS_OUT_OF_RESOURCES);
    // 4000 is already a multiple of 32, and with the header takes 4032 bytes, which fits in the
    // last page.
    smem_alloc_params fits{SMEM_HOST_MODEM, 441, 4000, nullptr, SMEM_ALLOC_FLAG_CACHED};
    EXPECT_EQ(smem_alloc_ex(&fits), SMEM_STATUS_SUCCESS);
  });
}

TEST(Smem, WithoutAPartitionTableEveryRequestUsesTheMainHeap) {
  with_smem([] {
    // Must come before the first smem call, because the partition table is read only once, at
    // initialisation.
    put_word(BOARD_SMEM_SIZE - 4096, 0);
    EXPECT_EQ(smem_partition_size(SMEM_HOST_MODEM), 0u);
    smem_alloc_params p{SMEM_HOST_MODEM, 428, 340, nullptr, SMEM_ALLOC_FLAG_CACHED};
    ASSERT_EQ(smem_alloc_ex(&p), SMEM_STATUS_SUCCESS);
    EXPECT_EQ(p.flags, 0u);
    uint32_t size = 0;
    EXPECT_EQ(smem_find_item(428, &size), p.buffer);
  });
}

TEST(Smem, ImageVersionTableEntriesCarryTheBuildsStrings) {
  with_smem([] {
    EXPECT_EQ(smem_image_version_set(3), 3u);  // no table yet
    ASSERT_EQ(smem_image_version_table_init(), 0u);
    EXPECT_EQ(smem_image_version_set(32), 5u);
    ASSERT_EQ(smem_image_version_set(3), 0u);
    uint32_t size = 0;
    // Entries are 128 bytes, so entry 3 starts at byte 384.
    const char *e = static_cast<const char *>(smem_find_item(SMEM_IMAGE_VERSION_TABLE, &size)) + 3 * 128;
    // The index prefix runs straight into the next string with no terminator, so exactly three
    // bytes are compared.
    EXPECT_EQ(std::string(e, 3), "03:");
    EXPECT_STREQ(e + 3, "HX300.APPS.1.0");
    EXPECT_STREQ(e + 75, "VCX7705.APPS");
    EXPECT_EQ(e[95], ':');
    EXPECT_STREQ(e + 96, "hx300");
  });
}

TEST(Smem, NestedLocksWriteTheRegisterOnlyAtTheEnds) {
  with_smem([] {
    smem_spin_lock(3);
    smem_spin_lock(3);
    EXPECT_EQ(board_tcsr_mutex_owner(3), BOARD_TCSR_APPS_PROC_ID);
    smem_spin_unlock(3);
    // One unlock of two leaves the register owned; only the unlock that matches the first lock
    // clears it.
    EXPECT_EQ(board_tcsr_mutex_owner(3), BOARD_TCSR_APPS_PROC_ID);
    smem_spin_unlock(3);
    EXPECT_EQ(board_tcsr_mutex_owner(3), 0u);
    // The register the modem takes is the same word.
    modem_smem m{region(), BOARD_SMEM_SIZE, board_modem_mutex_words(), 2};
    // The modem's side writes its own processor id, 2, and this processor's view of the register
    // must show it.
    modem_smem_lock(&m, 3);
    EXPECT_EQ(board_tcsr_mutex_owner(3), 2u);
    modem_smem_unlock(&m, 3);
    EXPECT_EQ(board_tcsr_mutex_owner(3), 0u);
  });
}

struct fatal_case {
  const char *name;
  // Runs after the state reset and before call, so it can damage the region ahead of
  // initialisation or allocate an item first and then damage that.
  std::function<void()> corrupt;
  std::function<void()> call;
};

class SmemFatal : public testing::TestWithParam<fatal_case> {};

TEST_P(SmemFatal, StopsTheSystem) {
  // The statement runs in a child process, so the damage and the exit do not reach the other
  // tests. A call that returns normally fails the test, as does any exit code but 3.
  EXPECT_EXIT(with_smem([] {
                GetParam().corrupt();
                GetParam().call();
              }),
              testing::ExitedWithCode(3), "");
}

// The status is ignored because the lookup is expected not to return. In the free-offsets case
// item 428 was never allocated, so the bad offset itself must stop the system.
void lookup_modem_item() {
  smem_alloc_params q{SMEM_HOST_MODEM, 428, 0, nullptr, 0};
  smem_get_addr_ex(&q);
}

// The version case overwrites the modem's word in fixed item 3, which starts at offset 64. The
// free-offsets case sets an offset 8 bytes past the partition's end.
INSTANTIATE_TEST_SUITE_P(
    Smem, SmemFatal,
    testing::Values(
        fatal_case{"UnlockOfAMutexHeldElsewhere", [] { board_tcsr_mutex_force(3, 2); }, [] { smem_spin_unlock(3); }},
        fatal_case{"ItemIdOf498", [] {}, [] { smem_alloc_item(SMEM_ITEM_LIMIT, 8); }},
        fatal_case{"HeapNotInitialised", [] { put_word(BOARD_SMEM_HEAP_STATE_OFFSET, 0); }, [] { smem_init(); }},
        fatal_case{"VersionMismatch", [] { put_word(64 + MODEM_VERSION_WORD * 4, 0xC2002); }, [] { smem_init(); }},
        fatal_case{"BrokenCanary",
                   [] {
                     smem_alloc_params p{SMEM_HOST_MODEM, 428, 8, nullptr, 0};
                     smem_alloc_ex(&p);
                     // The item header occupies the 16 bytes before the data, so this clears its
                     // first byte. The allocation must come first, or there would be no header to
                     // damage.
                     static_cast<uint8_t *>(p.buffer)[-16] = 0;
                   },
                   lookup_modem_item},
        fatal_case{"FreeOffsetsOutOfOrder", [] { put_word(MODEM_PARTITION_OFFSET + 12, MODEM_PARTITION_SIZE + 8); },
                   lookup_modem_item},
        fatal_case{"PartitionTableVersion", [] { put_word(BOARD_SMEM_SIZE - 4096 + 4, 2); }, [] { smem_init(); }}),
    [](const testing::TestParamInfo<fatal_case> &i) { return std::string(i.param.name); });

}  // namespace
