// The versioned getters of the modem services' objects the application
// layer's clients code with: location and SIM.
#include "nimb_gnss_nexo.h"
#include "nimb_info_nexo.h"

namespace {
const nexo_idl_service_object *versioned(const nexo_idl_service_object &o, uint32_t major, uint32_t minor,
                                         uint32_t library) {
  return major == o.idl_version && minor == o.idl_minor_version && library == o.library_version ? &o : nullptr;
}
}  // namespace

extern "C" const nexo_idl_service_object *loc_service_object_v02(uint32_t major, uint32_t minor, uint32_t library) {
  return versioned(nimb_loc_idl::kLoc, major, minor, library);
}

extern "C" const nexo_idl_service_object *uim_service_object_v01(uint32_t major, uint32_t minor, uint32_t library) {
  return versioned(nimb_info_idl::kSim, major, minor, library);
}
