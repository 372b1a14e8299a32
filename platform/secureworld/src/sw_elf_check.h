// Checks a trusted-application image against its own headers before the
// dynamic loader maps it: a segment that runs past the end of the file would
// fault inside the loader, and take the whole secure world with it.
#pragma once

#include <string>

// true when the open file fd is a whole shared object for this processor;
// otherwise false and why.
bool sw_elf_check(int fd, std::string *why);
