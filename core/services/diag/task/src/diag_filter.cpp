// The packet filter: while it is on, only these requests are served.
#include <string.h>

#include "diag.h"

namespace {

constexpr uint8_t kAlwaysAllowed[] = {0, 12, 28, 29, 96, 99, 115, 124, 125, 129, 130};

struct subsys_allow {
  uint8_t subsys_id;
  uint8_t count;
  uint16_t codes[6];
};

constexpr subsys_allow kSubsysAllowed[] = {
    {4, 2, {0, 15}},        {8, 2, {0, 1}},   {19, 2, {0, 1}}, {9, 1, {0}},
    {15, 1, {0}},           {12, 2, {2, 256}}, {18, 6, {0, 6, 7, 96, 97, 98}},
};

} // namespace

extern "C" bool diagpkt_filter_allowed(const void *request, uint32_t length) {
  if (!request || length == 0) return false;
  auto *p = static_cast<const uint8_t *>(request);
  for (uint8_t code : kAlwaysAllowed)
    if (p[0] == code) return true;
  if (p[0] != DIAG_SUBSYS_CMD_F || length < 4) return false;
  uint16_t code;
  memcpy(&code, p + 2, 2);
  for (const auto &row : kSubsysAllowed)
    if (row.subsys_id == p[1])
      for (uint8_t i = 0; i < row.count; i++)
        if (row.codes[i] == code) return true;
  return false;
}
