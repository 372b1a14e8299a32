// The bridge's five constant version records, read by loaded applications
// through request 0x1034F.
#include <string.h>

#include "tlx_rmnet.h"

namespace {

const tlx_version_record kVersions[] = {
    {1, 5, 0, "1.5.0"}, {1, 2, 0, "1.2.0"}, {1, 3, 0, "1.3.0"}, {1, 2, 0, "1.2.0"}, {1, 2, 0, "1.2.0"}};

}  // namespace

extern "C" int tlx_port_cfg_get(uint32_t index, tlx_version_record *out) {
  if (index >= sizeof kVersions / sizeof kVersions[0] || !out) return -1;
  memcpy(out, &kVersions[index], sizeof *out);
  return 0;
}
