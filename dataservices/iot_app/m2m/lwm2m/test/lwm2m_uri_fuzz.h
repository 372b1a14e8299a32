// The request path decoder's fuzz entry, shared by libFuzzer's target and
// the replay driver of the ordinary build.
#ifndef LWM2M_URI_FUZZ_H
#define LWM2M_URI_FUZZ_H

#include <stddef.h>
#include <stdint.h>

#include <functional>

// Entries longer than this are not parsed.
constexpr size_t kLwm2mUriFuzzMaxInput = 2048;

void lwm2m_uri_fuzz_input(const uint8_t *data, size_t size);
// Runs inputs on a booted board, whose system heap the codec takes.
void lwm2m_uri_fuzz_around(const std::function<void()> &inputs);

#endif
