// The configuration parser's fuzz entry: any bytes as the file, parsed into
// the built-in settings and completed, checked for what the settings must
// always hold afterwards.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "thermal.h"

namespace {

// Zeroed like the engine's own allocator, and from calloc so that the loop at the end can free the
// nodes.
void *zalloc(uint32_t n) { return calloc(1, n); }

const char kSensors[][THERMAL_NAME_LEN] = {"tsens_tz_sensor0", "tsens_tz_sensor4", "PA_THERM", "XO_THERM"};

}  // namespace

// Parses one input over the built-in settings. A broken rule ends in abort, which the fuzzer
// reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tmd_description devs[3] = {};
  strcpy(devs[0].name, "cpu");
  strcpy(devs[1].name, "modem");
  strcpy(devs[2].name, "vdd_restriction");
  thermal_setting_list list{-1, nullptr, 0};
  thermal_add_builtin_settings(&list, zalloc);
  char text[THERMAL_CONFIG_BUF];
  size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
  memcpy(text, data, n);
  text[n] = 0;
  thermal_parse_ctx ctx{kSensors, 4, devs, 3, zalloc};
  if (thermal_config_parse(&list, text, (uint32_t)size, &ctx) == 0) thermal_config_complete(&list);
  // Checked even when the parse failed, since a file rejected halfway must leave valid settings
  // too.
  for (setting_info *s = list.first; s;) {
    // The name must end within its array.
    if (memchr(s->desc, 0, THERMAL_NAME_LEN) == nullptr) abort();
    if (s->algo_type == THERMAL_ALGO_MONITOR) {
      const thermal_tm_setting &tm = s->data.tm;
      // evaluate and its helpers index their arrays by these counts.
      if (tm.num_thresholds < 0 || tm.num_thresholds > THERMAL_MAX_THRESHOLDS) abort();
      for (int i = 0; i < tm.num_thresholds; i++)
        if (tm.t[i].num_actions < 0 || tm.t[i].num_actions > THERMAL_MAX_ACTIONS) abort();
    }
    // Read before the node is freed.
    setting_info *next = s->next;
    free(s);
    s = next;
  }
  return 0;
}
