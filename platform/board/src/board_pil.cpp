// The image-authentication answers of the secure monitor: the board checks
// a loaded module's segments against the SHA-256 digests of its hash
// segment, as the secure world will.
#include "board_pil.h"

#include <openssl/sha.h>
#include <string.h>

#include <mutex>
#include <vector>

#include "board.h"
#include "txm_image.h"

namespace {

// State kept from one call to the next, touched only with the lock held. A successful init fills
// the metadata, the memory setup then adds the image's range, and authentication needs both.
struct pil_state {
  std::mutex lock;
  std::vector<unsigned char> metadata;  // the headers and hash segment as handed over
  uint32_t image_phys = 0;
  uint32_t image_size = 0;
  bool image_set = false;
};
pil_state g;

bool read_phys(uint32_t phys, uint32_t size, std::vector<unsigned char> &out) {
  const void *p = board_phys_to_host(phys, size);
  if (!p) return false;
  out.assign(static_cast<const unsigned char *>(p), static_cast<const unsigned char *>(p) + size);
  return true;
}

// The metadata: ELF header, program headers, then the hash segment.
int32_t init_image(uint32_t phys) {
  std::vector<unsigned char> head;
  // The ELF header is read alone first, since only its e_phnum tells how long the header area is.
  if (!read_phys(phys, sizeof(Elf32_Ehdr), head)) return -1;
  Elf32_Ehdr eh;
  memcpy(&eh, head.data(), sizeof eh);
  // Entry 0 is the hash segment, so at least two entries are needed; the upper bound also keeps
  // the size computed next small.
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phoff != sizeof(Elf32_Ehdr) || eh.e_phnum < 2 ||
      eh.e_phnum > 1 + TXM_IMAGE_MAX_SEGMENTS)
    return -1;
  const uint32_t headers = eh.e_phoff + eh.e_phnum * sizeof(Elf32_Phdr);
  if (!read_phys(phys, headers, head)) return -1;
  Elf32_Phdr hash;
  memcpy(&hash, head.data() + eh.e_phoff, sizeof hash);
  // The hash segment has to start where the program headers end, so one read covers both. With
  // three entries that is 52 + 3 * 32 = 148.
  if (hash.p_type != PT_NULL || hash.p_flags != TXM_IMAGE_HASH_FLAGS || hash.p_offset != headers ||
      hash.p_filesz < sizeof(txm_image_hash_header) || hash.p_filesz > 4096)
    return -1;
  std::vector<unsigned char> all;
  if (!read_phys(phys, headers + hash.p_filesz, all)) return -1;
  txm_image_hash_header hh;
  memcpy(&hh, all.data() + headers, sizeof hh);
  uint32_t loads = 0;
  for (uint32_t i = 1; i < eh.e_phnum; i++) {
    Elf32_Phdr ph;
    memcpy(&ph, all.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD) loads++;
  }
  // Exactly one digest per PT_LOAD entry: authenticate() indexes the digests without a bounds
  // check of its own and relies on this.
  if (hh.magic != TXM_IMAGE_HASH_MAGIC || hh.algorithm != TXM_IMAGE_HASH_SHA256 || hh.count != loads ||
      hash.p_filesz < sizeof hh + loads * TXM_IMAGE_DIGEST_SIZE)
    return -1;
  // Reached only once all checks pass, so a refused init leaves the earlier metadata and range in
  // force. A new image needs its own memory setup.
  g.metadata = std::move(all);
  g.image_set = false;
  return 0;
}

int32_t authenticate() {
  if (g.metadata.empty() || !g.image_set) return -1;
  Elf32_Ehdr eh;
  memcpy(&eh, g.metadata.data(), sizeof eh);
  const unsigned char *digests =
      g.metadata.data() + eh.e_phoff + eh.e_phnum * sizeof(Elf32_Phdr) + sizeof(txm_image_hash_header);
  // Counts PT_LOAD entries only: for load, note, load the digests used are 0 and 1.
  uint32_t n = 0;
  for (uint32_t i = 1; i < eh.e_phnum; i++) {
    Elf32_Phdr ph;
    memcpy(&ph, g.metadata.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    // p_vaddr is an offset into the image's range. Subtracting avoids a sum that could wrap: size
    // 0x1000, p_vaddr 0xF00 and p_filesz 0x200 fail, as only 0x100 is left.
    if (ph.p_vaddr > g.image_size || ph.p_filesz > g.image_size - ph.p_vaddr) return -1;
    const void *seg = board_phys_to_host(g.image_phys + ph.p_vaddr, ph.p_filesz);
    if (!seg) return -1;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(static_cast<const unsigned char *>(seg), ph.p_filesz, digest);
    if (memcmp(digest, digests + n * TXM_IMAGE_DIGEST_SIZE, sizeof digest) != 0) return -1;
    n++;
  }
  return 0;
}

}  // namespace

extern "C" int32_t board_pil_smc(uint32_t function, const uint32_t *args, uint32_t nargs) {
  if (!args || nargs < 1 || args[0] != BOARD_PIL_PERIPHERAL_MODULE) return -1;
  // Held until return; the helpers take no lock themselves.
  std::lock_guard<std::mutex> hold(g.lock);
  switch (function) {
  case BOARD_PIL_INIT_IMAGE:
    return nargs < 2 ? -1 : init_image(args[1]);
  case BOARD_PIL_MEM_SETUP:
    if (nargs < 3 || g.metadata.empty()) return -1;
    g.image_phys = args[1];
    g.image_size = args[2];
    g.image_set = true;
    return 0;
  case BOARD_PIL_AUTH_RESET:
    return authenticate();
  case BOARD_PIL_SHUTDOWN:
    g.metadata.clear();
    g.image_set = false;
    return 0;
  default:
    return -1;
  }
}
