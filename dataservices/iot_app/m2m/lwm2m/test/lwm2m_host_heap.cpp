// The client's heap for tests and fuzz entries that run its codecs without a
// board, and so without the system heap: linked ahead of the client's
// library, it takes the place of the system-heap wrappers, and the
// sanitizer sees every block.
#include <stdlib.h>

#include "lwm2m_core.h"

extern "C" {

void *lwm2m_malloc(size_t size) { return malloc(size ? size : 1); }
void *lwm2m_calloc(size_t count, size_t size) { return count && size ? calloc(count, size) : calloc(1, 1); }
void lwm2m_free(void *p) { free(p); }
}
