// The NV backup image in "ico": its fields by record kind and id, the erase
// of CNV slots with a backup copy in "scrub" and a resumable sub-state, the
// count of valid slots and the operator items record.
#include <string.h>

#include "fota_i.h"
#include "nimb_fota.h"

namespace {

constexpr uint32_t kOeBase = 0x100000u;
// The slots follow the 8-byte header at 1024. Each is 12 bytes of words plus 30708 of data, 30720
// in all, so the five end at 1032 + 5 * 30720 = 154632, below the kind 6 fields at 0x40000.
constexpr uint32_t kSlotBase = 1024 + 8, kSlotSize = 30720, kSlotData = 30708;
// Added to 0x2100 to give each slot's first id. The steps are uneven: slot 3 starts at 0x2140, not
// 0x2130, so a slot index can't be worked out by dividing an id.
const uint32_t kGroups[5] = {0x00, 0x10, 0x20, 0x40, 0x50};

struct field {
  uint32_t kind, id, offset, width;
};
// A width of 0 marks a field that can be located but not written: norbak_field_set copies nothing
// for it and still reports success. Kind 3 is absent because lookup computes its fields. Kind 7
// offsets are partition offsets and are rebased before use.
const field kFields[] = {
    {0, 0, 0, 2},          {0, 1, 2, 1},          {0, 2, 3, 4},          {0, 3, 7, 0},
    {0, 4, 15, 0},         {0, 5, 17, 0},         {0, 6, 19, 0},         {0, 7, 36, 0},
    {0, 8, 61, 0},         {0, 9, 93, 0},         {0, 10, 95, 0},        {0, 11, 99, 0},
    {1, 0x1000, 992, 4},   {1, 0x1001, 996, 4},   {1, 0x1002, 1000, 1},  {1, 0x1003, 1001, 1},
    {1, 0x1004, 1002, 1},  {2, 0x2000, 1024, 4},  {2, 0x2001, 1028, 4},  {6, 0x2A00, 0x40000, 4},
    {6, 0x2A01, 0x40004, 4}, {6, 0x2A02, 0x40008, 4}, {6, 0x2A03, 0x40200, 0xBFE00},
    {7, 0x2B00, kOeBase, 4}, {7, 0x2B01, kOeBase + 4, 4}, {7, 0x2B02, kOeBase + 8, 4},
    {7, 0x2B03, kOeBase + 12, 4}, {7, 0x2B04, kOeBase + 16, 4},
};

uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
void wr32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

bool lookup(uint32_t kind, uint32_t id, field *f) {
  // Slot fields come from the id. For 0x2142 the group is 0x2140, so s is 3 and the offset is 1032
  // + 3 * 30720 + 8 = 93200, with width 4. The fourth id of a group is the data area, 12 bytes
  // into the slot.
  if (kind == 3) {
    for (uint32_t s = 0; s < 5; s++) {
      uint32_t g = 0x2100 + kGroups[s];
      if (id >= g && id <= g + 3) {
        static const uint32_t off[4] = {0, 4, 8, 12};
        *f = {3, id, kSlotBase + s * kSlotSize + off[id - g], id - g == 3 ? kSlotData : 4};
        return true;
      }
    }
    return false;
  }
  for (const field &e : kFields)
    if (e.kind == kind && e.id == id) {
      *f = e;
      return true;
    }
  return false;
}

// A header counts only if its second word is neither 0 nor all ones, the value an erased word
// reads as.
bool usable(uint32_t magic_want, const uint8_t *rec) {
  uint32_t second = rd32(rec + 4);
  return rd32(rec) == magic_want && second != 0 && second != 0xFFFFFFFFu;
}

// The geometry of "ico" and where the backup copy of its image lies.
struct backup_place {
  uint32_t ico_block, count, scrub_block, start;
};
bool place(backup_place *b) {
  uint32_t ico_size = 0, scrub_size = 0;
  if (!nimb_fota_base_partition_info_get(FOTA_PART_ICO, &b->ico_block, &ico_size)) return false;
  // Rounded up to whole blocks: an image of 10000 bytes with 4096-byte blocks would take 3.
  b->count = (NORBAK_IMAGE_SIZE + b->ico_block - 1) / b->ico_block;
  if (b->count * b->ico_block > ico_size) return false;
  if (!nimb_fota_base_partition_info_get(FOTA_PART_SCRUB, &b->scrub_block, &scrub_size)) return false;
  // The block sizes must match, since the copy passes one buffer from a block of "ico" straight to
  // a block of "scrub".
  if (b->scrub_block != b->ico_block || (uint64_t)b->count * b->scrub_block > scrub_size) return false;
  // The copy takes the last blocks of "scrub", so the place follows from the geometry alone and is
  // found again after a reset without being stored.
  b->start = scrub_size - b->count * b->scrub_block;
  return true;
}

struct image_buf {
  void *p = nullptr;
  ~image_buf() {
    if (p) nimb_fota_base_buffer_free(p);
  }
};

int32_t norbak_cnv_erase(uint32_t first, const backup_place &b) {
  if (first > 5) return -1;
  // Slots are numbered 0 to 4, so 5 means there is nothing to erase. It succeeds without touching
  // flash, and the caller moves on to its next step.
  if (first == 5) return 0;
  uint32_t len = b.count * b.ico_block;
  image_buf img;
  if (!nimb_fota_base_buffer_alloc(len, &img.p)) return -1;
  uint8_t *m = static_cast<uint8_t *>(img.p);
  // The image comes from the backup copy, complete once this step is
  // reached: after a reset in the middle of the write-back below, "ico"
  // itself holds blank blocks.
  for (uint32_t off = 0; off < len; off += b.ico_block)
    if (!nimb_fota_base_partition_block_read(FOTA_PART_SCRUB, b.start + off, m + off)) return -1;
  uint16_t magic = (uint16_t)(m[0] | m[1] << 8);
  if (magic != 0xFEDC || m[2] < 1) {
    m[0] = 0xDC;
    m[1] = 0xFE;
    m[2] = 5;
  }
  // A usable header keeps its second word. A missing one gets 1 there, because 0 would make the
  // header unusable again.
  if (!usable(0xBACCBEEFu, m + 1024)) {
    wr32(m + 1024, 0xBACCBEEFu);
    wr32(m + 1028, 1);
  }
  // Clearing runs from first to the last slot, so the slots still marked stay contiguous from 0,
  // which is what norbak_cnv_count_get relies on. The word at slot + 8 keeps its value.
  for (uint32_t s = first; s < 5; s++) {
    uint8_t *slot = m + kSlotBase + s * kSlotSize;
    wr32(slot, 0);
    wr32(slot + 4, 0);
    memset(slot + 12, 0, kSlotData);
  }
  for (uint32_t off = 0; off < len; off += b.ico_block)
    if (!nimb_fota_base_partition_block_write(FOTA_PART_ICO, off, m + off)) return -1;
  return 0;
}

bool norbak_ico_check(uint8_t *m);

}  // namespace

extern "C" uint32_t norbak_field_check(uint32_t kind, uint32_t id, const void *value) {
  if (!value) return 0;
  const uint8_t *v = static_cast<const uint8_t *>(value);
  // Four bytes are read whatever the field's width, so value must point to at least four readable
  // bytes even for a one-byte field.
  uint32_t w = rd32(v);
  switch (kind) {
    case 0:
      if (id == 0) return (uint16_t)(v[0] | v[1] << 8) == 0xFEDC;
      if (id == 1) return v[0] >= 1;
      if (id == 2) return w <= 992;
      // Ids without a rule of their own pass, here and in the other kinds; only an unknown kind is
      // refused outright. The result is 1 for valid, the reverse of norbak_field_addr_get, where 0
      // is success.
      return 1;
    case 1:
      if (id == 0x1000) return w == 0xDEADBEEFu;
      if (id == 0x1001) return w != 0 && w != 0xFFFFFFFFu;
      if (id == 0x1002 || id == 0x1003) return v[0] < 5;
      if (id == 0x1004) return v[0] < 2;
      return 1;
    case 2:
      if (id == 0x2000) return w == 0xBACCBEEFu;
      if (id == 0x2001) return w != 0 && w != 0xFFFFFFFFu;
      return 1;
    case 3: {
      // The low four bits give the position within a slot's group: 0x2141 becomes 0x41 and then 1,
      // the length word, which may not exceed the slot's data area.
      uint32_t sub = (id - 0x2100) & 0xF;
      if (sub == 0) return w == 0xC5C5BEEFu;
      if (sub == 1) return w <= kSlotData;
      return 1;
    }
    case 6:
      if (id == 0x2A00) return w == 0xCEF5BEEFu;
      // The limit is the width of field 0x2A03, whose area runs from 0x40200 up to 0x100000, where
      // the kind 7 record begins.
      if (id == 0x2A01) return w <= 0xBFE00u;
      return 1;
    case 7:
      if (id == 0x2B00) return w == 0xA5A5BEEFu;
      if (id == 0x2B01) return w != 0 && w != 0xFFFFFFFFu;
      if (id == 0x2B03) return w <= 0x20000u;
      return 1;
    default: return 0;
  }
}

// For kind 7 the image is the record's own buffer (read from 0x100000).
extern "C" uint32_t norbak_field_addr_get(uint8_t *image, uint32_t kind, uint32_t id, uint8_t **address) {
  if (!image || !address) return 1;
  field f;
  if (!lookup(kind, id, &f)) return 4;
  switch (kind) {
    case 0:
      if ((uint16_t)(image[0] | image[1] << 8) != 0xFEDC) return 2;
      // Ids 9 and 11 exclude each other by the byte at offset 2: with 5 there, 11 is found and 9
      // refused; with 2 it is the other way round.
      if ((id == 9 && image[2] >= 3) || (id == 11 && image[2] < 3)) return 4;
      break;
    case 1:
      if (rd32(image + 992) != 0xDEADBEEFu) return 2;
      if (!usable(0xDEADBEEFu, image + 992)) return 3;
      break;
    case 2:
    case 3:
    case 6:
      if (rd32(image + 1024) != 0xBACCBEEFu) return 2;
      // The magic has already matched, so only the second word can fail here. Kinds 3 and 6 depend
      // on this header too, but a slot's own marker is not looked at, so an address is also given
      // for an unmarked slot.
      if (!usable(0xBACCBEEFu, image + 1024)) return 6;
      break;
    case 7:
      if (rd32(image) != 0xA5A5BEEFu) return 2;
      if (!usable(0xA5A5BEEFu, image)) return 3;
      break;
    default: return 4;
  }
  *address = image + (kind == 7 ? f.offset - kOeBase : f.offset);
  return 0;
}

extern "C" uint32_t norbak_field_set(uint8_t *image, uint32_t kind, uint32_t id, const void *value) {
  if (!image || !value) return 1;
  field f;
  if (!lookup(kind, id, &f)) return 4;
  // Only these four fields are validated before writing; others are stored as given. The image's
  // magic is not required either, so the headers themselves can be set through this function.
  bool counted = (kind == 1 && (id == 0x1001 || id == 0x1003)) || (kind == 2 && id == 0x2001) ||
                 (kind == 7 && id == 0x2B01);
  if (counted && !norbak_field_check(kind, id, value)) return kind == 1 && id == 0x1003 ? 5 : 6;
  uint8_t *at = image + (kind == 7 ? f.offset - kOeBase : f.offset);
  if (kind == 3 && f.width == kSlotData) {
    // The number of bytes to copy is the slot's length word, 8 bytes before its data. It must
    // therefore be set before the data, and value must hold that many bytes; the rest of the area
    // becomes 0xFF.
    uint32_t n = rd32(at - 8);
    if (n > kSlotData) return 6;
    memset(at, 0xFF, kSlotData);
    memcpy(at, value, n);
    return 0;
  }
  if (f.width) memcpy(at, value, f.width);
  return 0;
}

// Runs the stored sub-state through 0xFFFF (copy), 0x1500 (edit), 0x1000 (blank the copy) and
// 0x2000 (done). A call after a reset picks up at the stored step. Nothing here returns the
// sub-state to 0xFFFF, so a call that finds 0x2000 reports success without erasing.
extern "C" int32_t fota_agent_nvbackup_erase(uint16_t first) {
  fota_trace("Starting erase NORBAK");
  uint16_t sub = 0;
  if (!fota_nv_substate_get(&sub)) {
    fota_trace("Error, state get");
    return -1;
  }
  uint32_t bs = 0, size = 0;
  if (!nimb_fota_base_partition_info_get(FOTA_PART_ICO, &bs, &size)) {
    fota_trace("Error, info get");
    return -2;
  }
  if ((NORBAK_IMAGE_SIZE + bs - 1) / bs * bs > size) {
    fota_trace("Error, num backup sectors");
    return -3;
  }
  backup_place b;
  if (!place(&b)) {
    fota_trace("Error, init");
    return -4;
  }
  for (;;) {
    uint16_t next;
    switch (sub) {
      // "ico" is only read in this step, so a reset part-way through just makes the copy again
      // from an intact source.
      case 0xFFFF: {
        image_buf buf;
        if (!nimb_fota_base_buffer_alloc(b.ico_block, &buf.p)) return -5;
        for (uint32_t i = 0; i < b.count; i++)
          if (!nimb_fota_base_partition_block_read(FOTA_PART_ICO, i * b.ico_block, buf.p) ||
              !nimb_fota_base_partition_block_write(FOTA_PART_SCRUB, b.start + i * b.scrub_block, buf.p)) {
            fota_trace("Error, backup");
            return -5;
          }
        next = 0x1500;
        break;
      }
      case 0x1500:
        if (norbak_cnv_erase(first, b) != 0) {
          fota_trace("Error, UpdateData");
          return -6;
        }
        next = 0x1000;
        break;
      // The copy may go only now that "ico" has been written in full. Blanking it sooner would
      // leave the edit step nothing to restart from.
      case 0x1000:
        for (uint32_t i = 0; i < b.count; i++)
          if (!nimb_fota_base_partition_block_blank(FOTA_PART_SCRUB, b.start + i * b.scrub_block)) {
            fota_trace("Error, EraseBackupSectors");
            return -7;
          }
        next = 0x2000;
        break;
      case 0x2000: fota_trace("Done"); return 0;
      default: fota_trace("Error, state machine"); return -8;
    }
    // Stored only after the step's work is finished. If the store fails or a reset comes first,
    // the same step is repeated, so each one must stand being run twice.
    if (!fota_nv_substate_set(next)) {
      fota_trace("Error, state set");
      return -9;
    }
    sub = next;
  }
}

namespace {
// The fields an image must hold valid, each at its image offset.
bool norbak_ico_check(uint8_t *m) {
  // Slot and operator fields are not in the list, so an image without either still passes. The
  // slots are judged by their markers in norbak_cnv_count_get.
  static const uint32_t kChecked[][2] = {{0, 0},      {0, 1},      {1, 0x1000}, {1, 0x1001}, {1, 0x1002},
                                          {1, 0x1003}, {1, 0x1004}, {2, 0x2000}, {2, 0x2001}, {6, 0x2A00},
                                          {6, 0x2A01}};
  for (const auto &k : kChecked) {
    uint8_t *at = nullptr;
    if (norbak_field_addr_get(m, k[0], k[1], &at) != 0 || !norbak_field_check(k[0], k[1], at)) return false;
  }
  return true;
}
}  // namespace

// Returns 1 on success; on a failure past the null check the count is left at 0. Counting stops at
// the first unmarked slot: with 0, 1 and 3 marked, the result is 2.
extern "C" uint32_t norbak_cnv_count_get(uint32_t *count) {
  if (!count) return 0;
  *count = 0;
  uint32_t bs = 0, size = 0;
  if (!nimb_fota_base_partition_info_get(FOTA_PART_ICO, &bs, &size) || size < NORBAK_IMAGE_SIZE) return 0;
  image_buf img;
  if (!nimb_fota_base_buffer_alloc(NORBAK_IMAGE_SIZE, &img.p)) return 0;
  uint8_t *m = static_cast<uint8_t *>(img.p);
  if (!nimb_fota_base_partition_data_read(FOTA_PART_ICO, 0, m, NORBAK_IMAGE_SIZE)) return 0;
  if (!norbak_ico_check(m)) return 0;
  uint32_t n = 0;
  while (n < 5 && rd32(m + kSlotBase + n * kSlotSize) == 0xC5C5BEEFu) n++;
  *count = n;
  return 1;
}

extern "C" int32_t NORBAK_ico_oe_items_read(void *buffer, uint32_t length, uint32_t *count, uint32_t *item_size) {
  if (!buffer || length == 0) {
    fota_trace("Error, src_buf= NULL");
    return -1;
  }
  uint32_t bs = 0, size = 0;
  if (!nimb_fota_base_partition_info_get(FOTA_PART_ICO, &bs, &size)) {
    fota_trace("Error, info get");
    return -2;
  }
  fota_trace("NORBAK_ico_oe_items_read BlockSize:%d PartitionSize=%d", (int)bs, (int)size);
  // The record's fixed part is five words, the last at offset 16, hence at least 20 bytes. The
  // whole of length is read, not just that part.
  if (length < 20 || !nimb_fota_base_partition_data_read(FOTA_PART_ICO, kOeBase, buffer, length)) {
    fota_trace("Error, nimb_fota_base_partition_data_read");
    return -3;
  }
  uint8_t *m = static_cast<uint8_t *>(buffer);
  uint8_t *at = nullptr;
  // The address lookup also proves the record's magic and second word, so the later read of the
  // counter at offset 8 comes from a recognised record.
  if (norbak_field_addr_get(m, 7, 0x2B03, &at) != 0 || !norbak_field_check(7, 0x2B03, at)) {
    fota_trace("Error, ico_field_is_valid");
    return -4;
  }
  // Tested last, so on -5 the caller's buffer already holds the record.
  if (!count || !item_size) {
    fota_trace("Error, items_nbr= NULL");
    return -5;
  }
  *count = rd32(m + 8);
  *item_size = 512;
  fota_trace("NORBAK_ico_oe_items_read Done items_counter=%d", (int)*count);
  return 0;
}
