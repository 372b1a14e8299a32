// Whatever the bytes, the decoder stays within the record's ten cells and
// twenty regions and reads nothing past the message.
#include "orvik_download_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kernel_fixture.h"
#include "orvik_protocol.h"

namespace {
uint32_t g_decoded;
}

void orvik_download_fuzz_around(const std::function<void()> &inputs) { kt::run([&] { inputs(); }); }

uint32_t orvik_download_fuzz_decoded() { return g_decoded; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kOrvikDownloadFuzzMaxInput) size = kOrvikDownloadFuzzMaxInput;
  // An exact-size copy: a read past the message is a fault ASan sees.
  std::vector<uint8_t> copy(data, data + size);
  OrvikWwanCellIdList cells{};
  cells.count = 1;
  cells.cells[0] = {5, 1, 2, 3, 4};
  OrvikWwanDownloadData result{};
  OrvikProtocolContext c;
  c.cellList = &cells;
  c.result = &result;
  if (orvik_prot_decode_download(&c, copy.empty() ? nullptr : copy.data(), (uint32_t)copy.size())) g_decoded++;
  orvik_prot_free_decode(&c);
  if (result.numCells > ORVIK_WWAN_MAX_CELLS || result.numRestrictedRegions > ORVIK_WWAN_MAX_REGIONS) abort();
  return 0;
}
