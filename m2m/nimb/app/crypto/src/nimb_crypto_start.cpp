// The secure channel's application entries as this system has them: the
// crypto trusted application is not among its images, so the start loads
// nothing and every crypto operation fails cleanly.
#include "nimb_crypto.h"

extern "C" int zubo_KORUCom_start_app(void **, const char *, const char *, uint32_t) {
  return ZUBO_KORUCOM_NOT_AVAILABLE;
}

extern "C" int zubo_KORUCom_shutdown_app(void *) { return ZUBO_KORUCOM_NOT_AVAILABLE; }
