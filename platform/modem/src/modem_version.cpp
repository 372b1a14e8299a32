// The version the modem answers for the module's revision and software
// version: the application processor's running image, as its start-up
// left it in the shared-memory image-version table.
#include <string.h>

#include <string>

#include "modem_peer.h"
#include "smem.h"

namespace {

const modem_smem *g_smem;

// The table's entry layout: two index digits and ':', then the version
// field, terminated.
constexpr uint32_t kEntrySize = 128, kVersionAt = 3, kVersionLen = 72;

}  // namespace

void modem_version_start(const modem_smem *m) { g_smem = m; }

std::string modem_image_version(void) {
  // Before the image has published its version (or on a table of another
  // shape) there is no version to give.
  const std::string none = "unknown";
  if (!g_smem) return none;
  uint32_t size = 0;
  const auto *table = static_cast<const uint8_t *>(modem_smem_find(g_smem, SMEM_IMAGE_VERSION_TABLE, &size));
  if (!table || size != SMEM_IMAGE_VERSION_TABLE_SIZE) return none;
  uint8_t entry[kEntrySize];
  memcpy(entry, table + SMEM_IMAGE_INDEX_APPS * kEntrySize, sizeof entry);
  const uint8_t index[2] = {static_cast<uint8_t>('0' + SMEM_IMAGE_INDEX_APPS / 10),
                            static_cast<uint8_t>('0' + SMEM_IMAGE_INDEX_APPS % 10)};
  if (entry[0] != index[0] || entry[1] != index[1] || entry[2] != ':') return none;
  const char *v = reinterpret_cast<const char *>(entry + kVersionAt);
  const size_t n = strnlen(v, kVersionLen - 1);
  if (n == 0) return none;
  return std::string(v, n);
}
