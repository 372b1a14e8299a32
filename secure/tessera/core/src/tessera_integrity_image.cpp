// The integrity data of libtessera.so itself, linked into the shared library
// alone: the stored value sits in its own section, which the library's link
// places after the code and read-only data (tessera_integrity.ld), and the
// covered region runs from the image's ELF header up to it. hx_tessign fills
// the value after the link; the address words are relocated at load.
#include "koru_selftest.h"

extern "C" {

extern const char __ehdr_start[] __attribute__((visibility("hidden")));

// Zero until signed, so an unsigned library fails the check. Never read
// except through the relocated address words, so the compiler cannot fold it.
__attribute__((section(".tessera_integrity"), used, aligned(4))) const uint8_t tessera_integrity_value[32] = {};

tessera_integrity_data tessera_integrity = {
    reinterpret_cast<uintptr_t>(tessera_integrity_value), reinterpret_cast<uintptr_t>(tessera_integrity_value) + 32,
    reinterpret_cast<uintptr_t>(__ehdr_start), reinterpret_cast<uintptr_t>(tessera_integrity_value)};

}
