// Property lookups: the system device's values, the blob the builder makes
// from source records, the walk over a device's block, and the chip-key
// selection of the directory.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "appsfw_image.h"
#include "board_tcsr.h"
#include "dalprop.h"
#include "dalprop_internal.h"
#include "kernel_fixture.h"

namespace {

void with_board(const std::function<void()> &body) {
  kt::run([&] {
    dalprop_forget_selection();
    body();
    dalprop_forget_selection();
  });
}

DalPropValue read(const DalPropHandle &h, const char *name, int expect = 0) {
  DalPropValue v{0xEE, 0xEE, 0xEE};
  EXPECT_EQ(DalProp_GetValue(&h, name, 0, &v), expect) << name;
  return v;
}

TEST(DalProp, SystemDeviceCarriesTheFrameworkSettings) {
  with_board([] {
    DalPropHandle h;
    ASSERT_EQ(DalProp_GetHandleById(0, &h), 0);
    DalPropValue m = read(h, "GlbCtxtHWMutexNumber");
    EXPECT_EQ(m.type, DALPROP_ATTR_TYPE_UINT32);
    EXPECT_EQ(m.length, 4u);
    EXPECT_EQ(m.value, 9u);
    EXPECT_EQ(read(h, "DalEnv").value, 0x20000001u);
    EXPECT_EQ(read(h, "NumSysWorkLoops").value, 0u);
    // The word array's stored count is one less than its length.
    DalPropValue cfg = read(h, "TargetCfg");
    EXPECT_EQ(cfg.type, DALPROP_ATTR_TYPE_STRUCT_PTR);
    EXPECT_EQ(cfg.length, 4u);
    EXPECT_EQ(reinterpret_cast<const uint32_t *>(cfg.value)[-1], 3u);
    // A prefix of a name, or the name with more after it, is another name.
    read(h, "GlbCtxtHWMutex", -1);
    read(h, "DalEnvX", -1);
    read(h, "", -1);
  });
}

// Without the image's sources there is no directory: lookups fail rather
// than find an empty one, and the first lookup after the hand-over builds it.
TEST(DalProp, TheDirectoryIsBuiltOnlyOnceTheImageHandsItsSourcesOver) {
  with_board([] {
    dalprop_system_sources_set(nullptr, 0);
    DalPropHandle h;
    EXPECT_EQ(DalProp_GetPropsDir(0), nullptr);
    EXPECT_EQ(DalProp_GetHandleById(0, &h), -1);
    EXPECT_EQ(DalProp_GetHandleByName("SystemTimer", &h), -1);
    appsfw_dal_register();
    ASSERT_EQ(DalProp_GetHandleById(0, &h), 0);
    EXPECT_EQ(read(h, "GlbCtxtHWMutexNumber").value, 9u);
  });
}

TEST(DalProp, DirectoryIsChosenByTheChipKey) {
  with_board([] {
    EXPECT_EQ(DalProp_GetPropsDir(1), nullptr);
    DalPropHandle h{reinterpret_cast<const DalPropDirectory *>(0x4), 4};
    EXPECT_EQ(DalProp_GetHandleByIdIn(0, &h, 1), -1);
    EXPECT_EQ(h.dir, nullptr);
    EXPECT_EQ(h.block_offset, 0u);
    ASSERT_NE(DalProp_GetPropsDir(0), nullptr);
    const void *blob = nullptr;
    EXPECT_EQ(DalProp_GetDirBlob(&blob, 0), 0);
    EXPECT_EQ(blob, DalProp_GetPropsDir(0)->blob);

    board_tcsr_set_chip_version(0x30000100);  // another chip: no directory
    dalprop_forget_selection();
    EXPECT_EQ(DalProp_GetPropsDir(0), nullptr);
    EXPECT_EQ(DalProp_GetHandleById(0, &h), -1);
    board_tcsr_set_chip_version(BOARD_TCSR_SOC_HW_VERSION_DEFAULT);
  });
}

// A directory of the test's own sources.
const uint32_t kWords[] = {7, 8};
const uint8_t kBytes[] = {0xA1, 0xA2, 0xA3};
struct pin_cfg {
  uint32_t pin, func;
} const kStruct = {12, 3};
const DalDeviceId kIdsA[] = {0x2000F10, 0x2000F11};
const DalPropSourceEntry kEntriesA[] = {
    {"label", 0, DALPROP_SRC_INLINE_STRING, 0, "abcdef", nullptr, 0},  // 1 + 7 bytes, padded to 8
    {"after", 0, DALPROP_SRC_UINT32, 0x55, nullptr, nullptr, 0},
    {"text", 0, DALPROP_SRC_STRING, 0, "hello", nullptr, 0},
    {"words", 0, DALPROP_SRC_WORDS, 0, nullptr, kWords, 2},
    {"bytes", 0, DALPROP_SRC_BYTES, 0, nullptr, kBytes, 3},
    {"pins", 0, DALPROP_SRC_STRUCT, 0, nullptr, &kStruct, sizeof kStruct},
    {nullptr, 42, DALPROP_SRC_UINT32, 0x42, nullptr, nullptr, 0},
};
const DalPropSourceEntry kEntriesB[] = {{"after", 0, DALPROP_SRC_UINT32, 0xB, nullptr, nullptr, 0}};
// "SystemTimfQ" and "SystemTimer" share a djb2 hash.
const DalPropDeviceSource kSrcA = {"SystemTimer", 2, kIdsA, sizeof kEntriesA / sizeof kEntriesA[0], kEntriesA};
const DalPropDeviceSource kSrcB = {"SystemTimfQ", 0, nullptr, 1, kEntriesB};
const DalPropDeviceSource kSrcC = {"Unique", 0, nullptr, 1, kEntriesB};
const DalPropDeviceSource *const kSources[] = {&kSrcA, &kSrcB, &kSrcC};

struct built {
  std::unique_ptr<dalprop_build_area> area = std::make_unique<dalprop_build_area>();
  DalPropDirectory dir{};
  built() { EXPECT_EQ(dalprop_build(kSources, 3, area.get(), &dir), 0); }
  DalPropHandle block(uint32_t record) const { return {&dir, dir.names[record].prop_offset}; }
};

TEST(DalPropBuild, EveryKindReadsBackWithItsResultType) {
  built b;
  const uint32_t *w = static_cast<const uint32_t *>(b.dir.blob);
  EXPECT_EQ(w[5], 2u);  // two ids share the first block
  EXPECT_EQ(w[7], w[9]);
  EXPECT_EQ(w[3], w[4]);
  DalPropHandle h = b.block(0);
  EXPECT_EQ(h.block_offset, w[7]);

  DalPropValue label = read(h, "label");
  EXPECT_EQ(label.type, DALPROP_ATTR_TYPE_BYTE_SEQ_PTR);
  EXPECT_EQ(label.length, 7u);
  EXPECT_STREQ(reinterpret_cast<const char *>(label.value), "abcdef");
  // The walk steps over the padded inline string to the next entry.
  EXPECT_EQ(read(h, "after").value, 0x55u);
  DalPropValue text = read(h, "text");
  EXPECT_EQ(text.type, DALPROP_ATTR_TYPE_STRING_PTR);
  EXPECT_EQ(text.length, 5u);
  EXPECT_STREQ(reinterpret_cast<const char *>(text.value), "hello");
  DalPropValue words = read(h, "words");
  EXPECT_EQ(words.type, DALPROP_ATTR_TYPE_STRUCT_PTR);
  EXPECT_EQ(words.length, 2u);
  EXPECT_EQ(reinterpret_cast<const uint32_t *>(words.value)[1], 8u);
  DalPropValue bytes = read(h, "bytes");
  EXPECT_EQ(bytes.type, DALPROP_ATTR_TYPE_BYTE_SEQ_PTR);
  EXPECT_EQ(bytes.length, 3u);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(bytes.value)[2], 0xA3);
  DalPropValue pins = read(h, "pins");
  EXPECT_EQ(pins.type, DALPROP_ATTR_TYPE_STRUCT_PTR);
  EXPECT_EQ(pins.length, sizeof kStruct);
  EXPECT_EQ(pins.value, reinterpret_cast<uint32_t>(&kStruct));

  DalPropValue v;
  ASSERT_EQ(DalProp_GetValue(&h, nullptr, 42, &v), 0);
  EXPECT_EQ(v.value, 0x42u);
  EXPECT_EQ(DalProp_GetValue(&h, nullptr, 43, &v), -1);
  read(h, "afte", -1);
  DalPropHandle empty{};
  EXPECT_EQ(DalProp_GetValue(&empty, "after", 0, &v), -1);
}

TEST(DalPropBuild, NamesSharingAHashEachFindTheirOwnBlock) {
  built b;
  ASSERT_EQ(b.dir.device_count, 3u);
  EXPECT_EQ(b.dir.names[0].collision_count, 2u);
  EXPECT_EQ(b.dir.names[1].collisions[1], 1u);
  EXPECT_EQ(b.dir.names[2].collision_count, 0u);
  EXPECT_EQ(read(b.block(1), "after").value, 0xBu);
  EXPECT_EQ(read(b.block(0), "after").value, 0x55u);
}

TEST(DalPropBuild, UnstorableValuesFailTheBuild) {
  const DalPropSourceEntry no_bytes[] = {{"b", 0, DALPROP_SRC_BYTES, 0, nullptr, kBytes, 0}};
  const DalPropSourceEntry big_number[] = {{nullptr, 1u << 23, DALPROP_SRC_UINT32, 0, nullptr, nullptr, 0}};
  for (const DalPropSourceEntry *e : {no_bytes, big_number}) {
    const DalPropDeviceSource src = {nullptr, 0, nullptr, 1, e};
    const DalPropDeviceSource *list[] = {&src};
    auto area = std::make_unique<dalprop_build_area>();
    DalPropDirectory dir;
    EXPECT_EQ(dalprop_build(list, 1, area.get(), &dir), -1);
  }
}

// A blob written by hand: an entry of a type the walk does not know stands
// before the one asked, and ends the search.
TEST(DalPropWalk, UnknownTypeEndsTheSearch) {
  alignas(4) uint32_t blob[] = {
      0,                         // total size, below
      15 * 4,                    // name section
      15 * 4, 15 * 4, 15 * 4, 0, // string, byte and word arrays; no ids
      0x02000000u | 0, 1,        // "x" = 1
      0x33000000u | 2, 5,        // "y", of a type the walk does not know
      0x02000000u | 4, 2,        // "z" = 2
      DALPROP_END_WORD, 0, 0,
      0x00790078u, 0x0000007A,   // "x", "y", "z"
  };
  blob[0] = sizeof blob;
  const DalPropDirectory dir = {blob, nullptr, 0, nullptr};
  const DalPropHandle h = {&dir, 6 * 4};
  EXPECT_EQ(read(h, "x").value, 1u);
  read(h, "y", -1);
  read(h, "z", -1);
}

}  // namespace
