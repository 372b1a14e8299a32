// The router wire header parser's fuzz entry, shared by its libFuzzer
// target and its replay driver.
#ifndef IPC_ROUTER_HEADER_FUZZ_H
#define IPC_ROUTER_HEADER_FUZZ_H

#include <stddef.h>
#include <stdint.h>

void ipc_router_header_fuzz_input(const uint8_t *data, size_t size);

#endif
