/* Putting a CA certificate a user left on the module's file system into the
 * certificate store, for the samples that make TLS connections. */
#ifndef HX_CASTORE_H
#define HX_CASTORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest PEM file taken. */
#define HX_CA_PEM_MAX 4095u

/* Reads the PEM file at pem_path (at most HX_CA_PEM_MAX bytes) and stores it
 * as the CA list `name`, where it is sealed under the key-management
 * application's key; once stored, the plain file is removed. Both texts
 * must lie in the module's data. Returns the store's result (0: stored), or
 * 1 when there is no file: a list stored by an earlier run stays in use. */
int32_t hx_ca_store(const char *pem_path, const char *name);

#ifdef __cplusplus
}
#endif

#endif
