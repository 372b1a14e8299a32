// The secure world's side of the monitor's wire (sw_wire.h): the calls of the
// normal world, its memory reached through the board while a call runs, the
// listener exchange that parks a secure call, and the log ring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Serves the wire until it closes or stop is set; the state folder keeps the
// images the normal world hands over.
void sw_link_serve(int fd, const std::string &dir, volatile int *stop);

// The normal world's memory, while a call is in the secure world.
bool sw_link_read(uint32_t phys, void *out, uint32_t len);
bool sw_link_write(uint32_t phys, const void *data, uint32_t len);

// One of the chip's secure registers, while a call is in the secure world.
bool sw_link_reg_read(uint32_t phys, uint32_t *value);
bool sw_link_reg_write(uint32_t phys, uint32_t value);

// A request for a normal-world listener: parks the calling secure thread
// until the listener has answered. 0 with the response, or a kernel error.
int32_t sw_link_listener_request(uint32_t listener, const std::vector<uint8_t> &request,
                                 std::vector<uint8_t> *response);

// The buffer size a normal-world listener registered; false when none is.
bool sw_link_listener_size(uint32_t listener, uint32_t *size);

// Text for the log ring the normal world registered.
void sw_link_log(const std::string &line);

// The version the OS reports to the normal world.
constexpr uint32_t kSwOsVersion = 0x1401000u;
