// The secure world's control socket: until the normal world's secure-channel
// link exists, tests load and drive trusted applications through it.
#pragma once

#include <string>

// Answers one command line; the answer is one or more lines, the last of
// which starts with "ok" or "error".
std::string sw_control_command(const std::string &line, bool *quit);
