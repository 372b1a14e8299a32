// The image-authentication service of the secure world: the loader hands
// over a module image's metadata (ELF header, program headers, hash segment)
// and then the loaded image, and the check compares the SHA-256 digest of
// every loadable segment with the hash segment's. The normal world's memory
// is read through the monitor's wire while the call runs.
#include "sw_pil.h"

#include <openssl/sha.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "sw_link.h"
#include "txm_image.h"

namespace {

std::mutex g_m;
std::vector<uint8_t> g_metadata;
uint32_t g_image_phys = 0, g_image_size = 0;
bool g_image_set = false;

bool read_phys(uint32_t phys, uint32_t size, std::vector<uint8_t> &out) {
  out.resize(size);
  return sw_link_read(phys, out.data(), size);
}

int32_t init_image(uint32_t phys) {
  std::vector<uint8_t> head;
  if (!read_phys(phys, sizeof(Elf32_Ehdr), head)) return -1;
  Elf32_Ehdr eh;
  std::memcpy(&eh, head.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phoff != sizeof(Elf32_Ehdr) || eh.e_phnum < 2 ||
      eh.e_phnum > 1 + TXM_IMAGE_MAX_SEGMENTS)
    return -1;
  const uint32_t headers = eh.e_phoff + eh.e_phnum * sizeof(Elf32_Phdr);
  if (!read_phys(phys, headers, head)) return -1;
  Elf32_Phdr hash;
  std::memcpy(&hash, head.data() + eh.e_phoff, sizeof hash);
  if (hash.p_type != PT_NULL || hash.p_flags != TXM_IMAGE_HASH_FLAGS || hash.p_offset != headers ||
      hash.p_filesz < sizeof(txm_image_hash_header) || hash.p_filesz > 4096)
    return -1;
  std::vector<uint8_t> all;
  if (!read_phys(phys, headers + hash.p_filesz, all)) return -1;
  txm_image_hash_header hh;
  std::memcpy(&hh, all.data() + headers, sizeof hh);
  uint32_t loads = 0;
  for (uint32_t i = 1; i < eh.e_phnum; i++) {
    Elf32_Phdr ph;
    std::memcpy(&ph, all.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD) loads++;
  }
  if (hh.magic != TXM_IMAGE_HASH_MAGIC || hh.algorithm != TXM_IMAGE_HASH_SHA256 || hh.count != loads ||
      hash.p_filesz < sizeof hh + loads * TXM_IMAGE_DIGEST_SIZE)
    return -1;
  g_metadata = std::move(all);
  g_image_set = false;
  return 0;
}

int32_t authenticate() {
  if (g_metadata.empty() || !g_image_set) return -1;
  Elf32_Ehdr eh;
  std::memcpy(&eh, g_metadata.data(), sizeof eh);
  const uint8_t *digests =
      g_metadata.data() + eh.e_phoff + eh.e_phnum * sizeof(Elf32_Phdr) + sizeof(txm_image_hash_header);
  uint32_t n = 0;
  for (uint32_t i = 1; i < eh.e_phnum; i++) {
    Elf32_Phdr ph;
    std::memcpy(&ph, g_metadata.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    if (ph.p_vaddr > g_image_size || ph.p_filesz > g_image_size - ph.p_vaddr) return -1;
    std::vector<uint8_t> seg;
    if (!read_phys(g_image_phys + ph.p_vaddr, ph.p_filesz, seg)) return -1;
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(seg.data(), seg.size(), digest);
    if (std::memcmp(digest, digests + n * TXM_IMAGE_DIGEST_SIZE, sizeof digest) != 0) return -1;
    n++;
  }
  return 0;
}

}  // namespace

bool sw_pil_is_call(uint32_t id) {
  return id == SW_PIL_INIT_IMAGE || id == SW_PIL_MEM_SETUP || id == SW_PIL_AUTH_RESET || id == SW_PIL_SHUTDOWN;
}

bool sw_pil_call(uint32_t id, const uint32_t regs[6], int32_t *r0) {
  // r1 the number of words, r2.. the words: {peripheral, ...}.
  if (!sw_pil_is_call(id)) return false;
  const uint32_t nargs = regs[1];
  std::lock_guard<std::mutex> hold(g_m);
  if (nargs < 1 || regs[2] != SW_PIL_PERIPHERAL_MODULE) {
    *r0 = -1;
    return true;
  }
  switch (id) {
  case SW_PIL_INIT_IMAGE: *r0 = nargs < 2 ? -1 : init_image(regs[3]); break;
  case SW_PIL_MEM_SETUP:
    if (nargs < 3 || g_metadata.empty()) {
      *r0 = -1;
      break;
    }
    g_image_phys = regs[3];
    g_image_size = regs[4];
    g_image_set = true;
    *r0 = 0;
    break;
  case SW_PIL_AUTH_RESET: *r0 = authenticate(); break;
  default:
    g_metadata.clear();
    g_image_set = false;
    *r0 = 0;
    break;
  }
  return true;
}
