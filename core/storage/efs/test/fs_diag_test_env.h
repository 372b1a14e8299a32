// The diagnostic file-system commands' tests: a booted diagnostic task with
// the test file system as the root and the commands registered, and the
// requests as a host tool frames them.
#ifndef FS_DIAG_TEST_ENV_H
#define FS_DIAG_TEST_ENV_H

#include <stdint.h>

#include <functional>
#include <string>

#include "diag_test_env.h"

namespace fdt {

using dgt::bytes;

// A fresh test file system as the root, with the commands registered
// (inside a booted diagnostic task).
void boot();

// Runs body in a child process of its own over a fresh board, diagnostic
// task and test file system, with the commands registered.
void run(const std::function<void()> &body);

bytes le32(uint32_t v);
bytes le16(uint16_t v);
bytes cstr(const std::string &s);
bytes cat(std::initializer_list<bytes> parts);
// A subsystem 62 request: the header and the fields.
bytes sub(uint16_t code, const bytes &fields = {});
// Sends a request and waits for its answer (or the error packet echoing it).
bytes ask(const bytes &request);
uint32_t u32_at(const bytes &b, size_t at);

int make_file(const char *path, const std::string &data);
std::string file_text(const char *path);

}  // namespace fdt

#endif
