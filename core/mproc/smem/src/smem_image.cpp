// The image version table (item 469): one 128-byte entry per software image,
// which the diagnostic service's version request fills for this image.
#include <string.h>

#include "smem.h"

namespace {

constexpr uint32_t kEntries = 32;
constexpr uint32_t kEntrySize = 128;
constexpr uint32_t kVersionAt = 3, kVersionLen = 72;
constexpr uint32_t kVariantAt = 75, kVariantLen = 20;
constexpr uint32_t kOemAt = 96, kOemLen = 32;

// The build's own strings, in the form the release tools stamp them.
constexpr const char kImageVersion[] = "KX_IMAGE_VERSION_STRING=HX300.APPS.1.0";
constexpr const char kImageVariant[] = "IMAGE_VARIANT_STRING=VCX7705.APPS";
constexpr const char kOemVersion[] = "OEM_IMAGE_VERSION_STRING=hx300";

// The part after the first '=', or the whole string, copied terminated.
void put_field(uint8_t *entry, uint32_t at, uint32_t len, const char *text) {
  const char *eq = strchr(text, '=');
  const char *value = eq ? eq + 1 : text;
  size_t n = strnlen(value, len - 1);
  memcpy(entry + at, value, n);
  entry[at + n] = 0;
}

}  // namespace

extern "C" uint32_t smem_image_version_table_init(void) {
  void *table = smem_alloc_item(SMEM_IMAGE_VERSION_TABLE, SMEM_IMAGE_VERSION_TABLE_SIZE);
  if (!table) return 2;
  memset(table, 0, SMEM_IMAGE_VERSION_TABLE_SIZE);
  return 0;
}

extern "C" uint32_t smem_image_version_set(uint32_t index) {
  uint32_t size = 0;
  auto *table = static_cast<uint8_t *>(smem_find_item(SMEM_IMAGE_VERSION_TABLE, &size));
  if (!table) return 3;
  if (size != SMEM_IMAGE_VERSION_TABLE_SIZE) return 4;
  if (index >= kEntries) return 5;
  uint8_t entry[kEntrySize] = {};
  entry[0] = (uint8_t)('0' + index / 10);
  entry[1] = (uint8_t)('0' + index % 10);
  entry[2] = ':';
  put_field(entry, kVersionAt, kVersionLen, kImageVersion);
  put_field(entry, kVariantAt, kVariantLen, kImageVariant);
  entry[95] = ':';
  put_field(entry, kOemAt, kOemLen, kOemVersion);
  memcpy(table + index * kEntrySize, entry, kEntrySize);
  return 0;
}
