// Stores libtessera.so's integrity value: the HMAC-SHA-256, under the
// library's integrity key, of the image from its first byte up to the value's
// own 32 bytes (the section .tessera_integrity). The library recomputes it at
// start-up over its loaded image, so every loadable byte before the value
// must lie at the same offset in memory as in the file; the tool refuses an
// image laid out otherwise rather than store a value that can never match.
#include <elf.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr uint32_t k_value_len = 32;
constexpr uint32_t k_page = 0x1000;

int fail(const char *what) {
  fprintf(stderr, "tessign: %s\n", what);
  return 1;
}

bool parse_key(const char *hex, unsigned char key[32]) {
  if (strlen(hex) != 64) return false;
  for (int i = 0; i < 32; i++) {
    unsigned v = 0;
    if (sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
    key[i] = static_cast<unsigned char>(v);
  }
  return true;
}

template <typename T> bool get(const std::vector<unsigned char> &f, uint64_t off, T *out) {
  if (off > f.size() || sizeof(T) > f.size() - off) return false;
  memcpy(out, f.data() + off, sizeof(T));
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 || strcmp(argv[1], "--key") != 0) return fail("usage: tessign --key <64 hex digits> <libtessera.so>");
  unsigned char key[32];
  if (!parse_key(argv[2], key)) return fail("the key is not 64 hex digits");
  std::vector<unsigned char> f;
  {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) return fail("cannot read the library");
    f.assign(std::istreambuf_iterator<char>(in), {});
  }
  Elf32_Ehdr eh;
  if (!get(f, 0, &eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_type != ET_DYN || eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_shentsize != sizeof(Elf32_Shdr))
    return fail("not a 32-bit ELF shared library");

  // The value's section, found by name.
  Elf32_Shdr strtab;
  if (!get(f, eh.e_shoff + uint64_t{eh.e_shstrndx} * sizeof(Elf32_Shdr), &strtab)) return fail("no section names");
  Elf32_Shdr value{};
  bool found = false;
  for (uint32_t i = 0; i < eh.e_shnum; i++) {
    Elf32_Shdr sh;
    if (!get(f, eh.e_shoff + uint64_t{i} * sizeof sh, &sh)) return fail("section header outside the file");
    uint64_t name = uint64_t{strtab.sh_offset} + sh.sh_name;
    const char want[] = ".tessera_integrity";
    if (name + sizeof want <= f.size() && memcmp(f.data() + name, want, sizeof want) == 0) {
      value = sh;
      found = true;
    }
  }
  if (!found || value.sh_type != SHT_PROGBITS || value.sh_size < k_value_len ||
      uint64_t{value.sh_offset} + k_value_len > f.size())
    return fail("no 32-byte .tessera_integrity section");

  // Every segment the region touches must be loaded where it lies in the
  // file, and the segments must follow each other without an unmapped gap.
  uint64_t mapped_end = 0;
  bool first = true;
  for (uint32_t i = 0; i < eh.e_phnum; i++) {
    Elf32_Phdr ph;
    if (!get(f, eh.e_phoff + uint64_t{i} * sizeof ph, &ph)) return fail("program header outside the file");
    if (ph.p_type != PT_LOAD || ph.p_vaddr >= value.sh_addr) continue;
    if (first && ph.p_vaddr != 0) return fail("the first segment does not start the image");
    if (ph.p_offset != ph.p_vaddr || ph.p_filesz != ph.p_memsz) return fail("a covered segment is not loaded as stored");
    if (ph.p_vaddr / k_page * k_page > mapped_end) return fail("a gap between covered segments");
    mapped_end = (uint64_t{ph.p_vaddr} + ph.p_memsz + k_page - 1) / k_page * k_page;
    first = false;
  }
  if (first || value.sh_addr != value.sh_offset || uint64_t{value.sh_addr} + k_value_len > mapped_end)
    return fail("the value does not lie in a covered segment");

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), key, sizeof key, f.data(), value.sh_offset, mac, &mac_len) == nullptr || mac_len != k_value_len)
    return fail("the HMAC failed");
  memcpy(f.data() + value.sh_offset, mac, k_value_len);
  // Only the value's bytes change, in place, so the file keeps its mode.
  std::fstream out(argv[3], std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(value.sh_offset);
  out.write(reinterpret_cast<const char *>(mac), k_value_len);
  out.close();
  if (!out) return fail("cannot write the library");
  return 0;
}
