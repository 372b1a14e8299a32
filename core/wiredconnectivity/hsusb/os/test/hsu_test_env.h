// The USB layers' test boot: a fresh board and kernel with the memory map
// set up first (the USB memory pool is a region of it), then the start-up
// entries the layers stand on: the device framework, the kernel tick, the
// timer services and the deferred-service workers.
#ifndef HSU_TEST_ENV_H
#define HSU_TEST_ENV_H

#include <functional>

namespace hsut {

void boot(const std::function<void()> &body);

}  // namespace hsut

#endif
