// The versions of the application-API families, as loaded applications ask
// for them.
#include "zubo_version.h"

#include "zubo_handles.h"
#include "zubo_registry.h"

namespace {
constexpr zubo_version_record kVersions[ZUBO_VERSION_ENTRIES] = {
    {1, 5, 0, "1.5.0"}, {1, 2, 0, "1.2.0"}, {1, 3, 0, "1.3.0"}, {1, 2, 0, "1.2.0"}, {1, 2, 0, "1.2.0"},
};
}  // namespace

extern "C" int32_t zubo_version_handler(uint32_t id, uint32_t a1, uint32_t a2, uint32_t, uint32_t, uint32_t,
                                        uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  uint8_t index = (uint8_t)a1;
  if (id != ZUBO_VERSION_ID_BASE || index >= ZUBO_VERSION_ENTRIES ||
      !zubo_handles::in_app_memory(a2, sizeof(zubo_version_record)))
    return -1;
  void *out = reinterpret_cast<void *>(static_cast<uintptr_t>(a2));
  return vekt_user_copy(out, sizeof(zubo_version_record), &kVersions[index], sizeof(zubo_version_record)) == 0 ? 0
                                                                                                              : -1;
}

extern "C" void register_zubo_version_handler_txm(void) {
  zubo_register_handler_range(ZUBO_VERSION_ID_BASE, ZUBO_VERSION_ID_COUNT, zubo_version_handler);
}
