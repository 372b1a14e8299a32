// The heap area the boot path hands the system heap: the memory between the
// image's end and the top of the application area, as the memory map
// recorded it when it created the heap region.
#include "vekt_boot.h"
#include "vekt_mem.h"

extern "C" int vekt_heap_area_get(vekt_heap_area_t *out) {
  if (!out) return -2;
  uint32_t start = 0, end = 0;
  if (vekt_mem_heap_area(&start, &end) != 0) return -2;
  out->start = reinterpret_cast<void *>(start);
  out->end = reinterpret_cast<void *>(end);
  return 0;
}
