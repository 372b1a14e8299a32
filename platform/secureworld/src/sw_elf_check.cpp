// Every table and loadable segment an image's headers name must lie inside
// the file: the loader maps segments straight from it, and a page past the
// end of a mapped file is a bus error, not a read error.
#include "sw_elf_check.h"

#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

#if defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#endif
// The running build's pointer width picks the class: 8-byte pointers accept only ELFCLASS64,
// 4-byte ones only ELFCLASS32. The ElfW types below follow the same width.
constexpr unsigned char kClass = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;

// offset + count * size within file_size, without overflow.
bool within(uint64_t offset, uint64_t count, uint64_t size, uint64_t file_size) {
  // Must come first, or the subtraction below would wrap for an offset past the end. Dividing
  // instead of multiplying avoids overflow: with file_size 1000, offset 900 and size 32, 100 / 32
  // gives room for 3 entries, so a count of 4 fails.
  if (offset > file_size) return false;
  return size == 0 || count <= (file_size - offset) / size;
}

bool read_at(int fd, void *buf, size_t len, off_t at) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, static_cast<char *>(buf) + done, len - done, at + static_cast<off_t>(done));
    // pread may return fewer bytes than asked, so the loop continues from done; zero means the
    // file ended early and counts as failure.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool sw_elf_check(int fd, std::string *why) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  ElfW(Ehdr) eh{};
  if (size < sizeof eh || !read_at(fd, &eh, sizeof eh, 0)) {
    *why = "shorter than an ELF header";
    return false;
  }
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != kClass ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_DYN || eh.e_machine != kMachine) {
    *why = "not a shared object for this processor";
    return false;
  }
  // The entry size must match exactly because the table is read straight into an array of Phdr
  // further down.
  if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(ElfW(Phdr)) || !within(eh.e_phoff, eh.e_phnum, eh.e_phentsize, size)) {
    *why = "program headers outside the file";
    return false;
  }
  // An image without section headers passes. Where they exist they usually sit at the end of the
  // file, so this catches a cut-off copy even when its segments are intact.
  if (eh.e_shnum != 0 &&
      (eh.e_shentsize != sizeof(ElfW(Shdr)) || !within(eh.e_shoff, eh.e_shnum, eh.e_shentsize, size))) {
    *why = "section headers outside the file (truncated)";
    return false;
  }
  std::vector<ElfW(Phdr)> ph(eh.e_phnum);
  if (!read_at(fd, ph.data(), ph.size() * sizeof ph[0], static_cast<off_t>(eh.e_phoff))) {
    *why = "program headers unreadable";
    return false;
  }
  for (const ElfW(Phdr) &p : ph) {
    if (p.p_type != PT_LOAD && p.p_type != PT_DYNAMIC) continue;
    // p_memsz may exceed p_filesz, since the loader fills the rest with zeros, but the reverse
    // would give more file bytes than the segment has memory for.
    if (!within(p.p_offset, 1, p.p_filesz, size) || p.p_filesz > p.p_memsz) {
      *why = "a segment runs past the end of the file (truncated)";
      return false;
    }
  }
  return true;
}
