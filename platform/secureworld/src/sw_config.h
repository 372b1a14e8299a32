// The kernel's named configuration properties, read by applications through
// system call -95; they come from the peer's --config file.
#pragma once

#include <cstdint>
#include <string>

// "name = value" lines (decimal or 0x hex u32; '#' starts a comment).
// false and a message naming the line on a bad file.
bool sw_config_load(const std::string &path, std::string *error);
void sw_config_set(const std::string &name, uint32_t value);
bool sw_config_get(const std::string &name, uint32_t *value);
