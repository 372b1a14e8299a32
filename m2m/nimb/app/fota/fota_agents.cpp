// The update agents without delta engine: the plain copy, the LZO1X
// chunks and the special cases, which edit the NV backup image in "ico".
#include <lzo/lzo1x.h>
#include <string.h>

#include "fota_i.h"
#include "nimb_fota.h"
#include "nimb_os.h"

namespace {

struct buffer {
  void *p = nullptr;
  ~buffer() {
    if (p) nimb_fota_base_buffer_free(p);
  }
  bool get(uint32_t n) { return n && nimb_fota_base_buffer_alloc(n, &p); }
  uint8_t *bytes() { return static_cast<uint8_t *>(p); }
};

uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

}  // namespace

extern "C" int32_t fota_agent_raw(fota_partition_header **hp) {
  if (!hp || !*hp) return -1;
  const fota_partition_header &h = **hp;
  fota_printf(0, 0, "Starting agent raw");
  if (h.agent_len == 0) return -2;
  uint32_t block = 0, size = 0;
  if (!nimb_fota_base_partition_info_get(h.partition_id, &block, &size)) return -3;
  // The new content must fit the target: a longer one would be cut short
  // after its first blocks were already written.
  if (h.agent_len > size) return -3;
  buffer b;
  if (!b.get(block)) return -4;
  for (uint32_t pos = 0; pos < h.agent_len; pos += block) {
    fota_printf(1, 0, "Prctg %d", (int)((uint64_t)pos * 100 / h.agent_len));
    uint32_t chunk = h.agent_len - pos < block ? h.agent_len - pos : block;
    if (chunk < block) memset(b.p, 0xFF, block);
    fota_printf(2, 0, "Rb  [0x%02X] Offset: 0x%08X, Size: 0x%08X", 3u, h.agent_offset + pos, chunk);
    if (!nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, h.agent_offset + pos, b.p, chunk)) return -5;
    fota_printf(2, 0, "Wr  [0x%02X] Offset: 0x%08X, Size: 0x%08X", (unsigned)h.partition_id, pos, block);
    if (!nimb_fota_base_partition_block_write(h.partition_id, pos, b.p)) return -6;
  }
  fota_printf(0, 0, "Done");
  return 0;
}

extern "C" int32_t fota_agent_type1(fota_partition_header **hp) {
  if (!hp || !*hp) return -1;
  const fota_partition_header &h = **hp;
  fota_printf(0, 0, "Starting agent type 1");
  if (lzo_init() != LZO_E_OK) return -1;
  uint8_t tag[16];
  if (!nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, h.agent_offset, tag, sizeof tag)) return -2;
  if (memcmp(tag, "CompressorX", 12) != 0) return -3;
  uint32_t block = 0, size = 0;
  if (!nimb_fota_base_partition_info_get(h.partition_id, &block, &size)) return -9;
  uint32_t at = h.agent_offset + 16, out = 0;
  for (;;) {
    uint8_t ch[8];
    if (!nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, at, ch, sizeof ch)) return -4;
    uint32_t olen = get32(ch), ilen = get32(ch + 4);
    if (olen == 0 && ilen == 0) break;
    // The block writer takes exactly one erase block: a longer chunk would
    // not fit it, a shorter one (the end of the image) is padded blank.
    if (olen > block || out > size - block) return -8;
    buffer in, outb;
    if (!in.get(ilen)) return -5;
    if (!outb.get(block)) return -6;
    memset(outb.p, 0xFF, block);
    if (!nimb_fota_base_partition_data_read(FOTA_PART_PACKAGE, at + 8, in.p, ilen)) return -7;
    lzo_uint done = olen;
    if (lzo1x_decompress_safe(in.bytes(), ilen, outb.bytes(), &done, nullptr) != LZO_E_OK || done != olen) return -8;
    fota_printf(2, 0, "Wr  [0x%02X] Offset: 0x%08X, Size: 0x%08X", (unsigned)h.partition_id, out, olen);
    if (!nimb_fota_base_partition_block_write(h.partition_id, out, outb.p)) return -9;
    out += olen;
    at += 8 + ilen;
  }
  fota_printf(0, 0, "Done");
  return 0;
}

extern "C" int32_t fota_agent_special_cases(fota_partition_header **hp) {
  if (!hp || !*hp) return -1;
  fota_printf(0, 0, "Starting agent special cases");
  if ((*hp)->special_erase == 0) {
    fota_printf(1, 0, "Erasing CNV elements from ( %d )...", (int)(*hp)->first_cnv);
    if (fota_agent_nvbackup_erase((*hp)->first_cnv) != 0) return -1;
  }
  fota_printf(0, 0, "Done");
  return 0;
}

extern "C" void fota_agents_install(void) {
  fota_agents_set(fota_agent_raw, fota_agent_type1, fota_agent_rb, fota_agent_special_cases);
  fota_package_check_set(fota_package_check_run);
}
