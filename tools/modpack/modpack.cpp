// Packs a linked application module (ARM ELF) into the stored format: an
// ELF image with its loadable segments and a hash segment that carries the
// SHA-256 digest of each, for the loader's authentication.
#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "txm_image.h"

namespace {

std::vector<unsigned char> read_file(const char *path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

int fail(const char *what) {
  fprintf(stderr, "modpack: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) return fail("usage: modpack <module.elf> <module.mbn>");
  std::vector<unsigned char> in = read_file(argv[1]);
  if (in.size() < sizeof(Elf32_Ehdr) || memcmp(in.data(), ELFMAG, SELFMAG) != 0) return fail("not an ELF file");
  Elf32_Ehdr eh;
  memcpy(&eh, in.data(), sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_ARM || eh.e_phentsize != sizeof(Elf32_Phdr) ||
      eh.e_phoff > in.size() || eh.e_phnum > (in.size() - eh.e_phoff) / sizeof(Elf32_Phdr))
    return fail("not a 32-bit ARM ELF with program headers");
  std::vector<Elf32_Phdr> loads;
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    Elf32_Phdr ph;
    memcpy(&ph, in.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    if (ph.p_offset > in.size() || ph.p_filesz > in.size() - ph.p_offset) return fail("segment outside the file");
    loads.push_back(ph);
  }
  if (loads.empty() || loads.size() > TXM_IMAGE_MAX_SEGMENTS) return fail("wrong number of loadable segments");

  const uint32_t nph = 1 + loads.size();
  const uint32_t hash_offset = sizeof(Elf32_Ehdr) + nph * sizeof(Elf32_Phdr);
  const uint32_t hash_size = sizeof(txm_image_hash_header) + loads.size() * TXM_IMAGE_DIGEST_SIZE;
  uint32_t offset = (hash_offset + hash_size + 4095u) & ~4095u;

  std::vector<Elf32_Phdr> phs(nph);
  phs[0] = Elf32_Phdr{};
  phs[0].p_type = PT_NULL;
  phs[0].p_flags = TXM_IMAGE_HASH_FLAGS;
  phs[0].p_offset = hash_offset;
  phs[0].p_filesz = hash_size;
  phs[0].p_align = 4;
  for (size_t i = 0; i < loads.size(); i++) {
    phs[1 + i] = loads[i];
    phs[1 + i].p_offset = offset;
    offset = (offset + loads[i].p_filesz + 4095u) & ~4095u;
  }

  std::vector<unsigned char> out(offset, 0);
  Elf32_Ehdr oh = eh;
  oh.e_phoff = sizeof(Elf32_Ehdr);
  oh.e_phnum = nph;
  oh.e_shoff = 0;
  oh.e_shnum = 0;
  oh.e_shstrndx = 0;
  oh.e_shentsize = 0;
  memcpy(out.data(), &oh, sizeof oh);
  memcpy(out.data() + oh.e_phoff, phs.data(), nph * sizeof(Elf32_Phdr));
  txm_image_hash_header hh{TXM_IMAGE_HASH_MAGIC, 1, static_cast<uint32_t>(loads.size()), TXM_IMAGE_HASH_SHA256};
  memcpy(out.data() + hash_offset, &hh, sizeof hh);
  for (size_t i = 0; i < loads.size(); i++) {
    const unsigned char *seg = in.data() + loads[i].p_offset;
    memcpy(out.data() + phs[1 + i].p_offset, seg, loads[i].p_filesz);
    SHA256(seg, loads[i].p_filesz, out.data() + hash_offset + sizeof hh + i * TXM_IMAGE_DIGEST_SIZE);
  }
  std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(out.data()), out.size());
  return f ? 0 : fail("cannot write the output");
}
