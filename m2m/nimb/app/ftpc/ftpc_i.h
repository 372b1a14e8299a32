// What the FTP client's two halves share: its trace lines and the handle
// list check.
#ifndef FTPC_I_H
#define FTPC_I_H

#include <stdint.h>

#include "nimb_ftpc.h"

#define TC_FTPC 20u
#define FTPC_FATAL 1u
#define FTPC_ERR 2u
#define FTPC_LOG 4u
#define FTPC_DEBUG 5u

// One trace line in class TC_FTPC with the level's prefix. Never given a
// password.
void ftpc_trace(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

extern "C" int32_t nimb_ftpc_handle_listed(nimb_ftpc_handle h);

// A connection's traffic goes through its secure connection once one is
// set and marked in use, else over its socket.
inline uint8_t ftpc_secure(const ftpc_conn *c) { return c->issecure == 1 && c->sslConnHndl ? 1 : 0; }
inline intptr_t ftpc_io(const ftpc_conn *c) {
  return ftpc_secure(c) ? reinterpret_cast<intptr_t>(c->sslConnHndl) : c->handle;
}
// Shuts a connection's secure connection down (the SSL layer releases it
// with that) and forgets it.
void ftpc_tls_shutdown(ftpc_conn *c);

// Binds a new socket to the client's cid: 0, or -1. Tests over a bare
// stack (no PDP context) put one of their own here.
using ftpc_binder = int32_t (*)(int32_t socket, uint8_t cid);
extern ftpc_binder g_ftpc_bind;

#endif
