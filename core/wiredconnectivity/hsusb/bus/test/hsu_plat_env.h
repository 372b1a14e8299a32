// The USB platform layers' boot for tests and benchmarks: the board's RPM,
// PMIC, clock and bus drivers under NPA, the USB memory pool, log, OS and
// bus layers, with a stand-in for the configuration selector's core
// restart and, unless the test attaches the controller driver, for the
// driver's interrupt (its software VBUS bits become the connect and
// disconnect notifications).
#ifndef HSU_PLAT_ENV_H
#define HSU_PLAT_ENV_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <vector>

namespace hsupt {

enum class controller { stand_in, driver };
// Runs body with the giant mutex free; VBUS is registered by the body.
// controller::driver: the body attaches the controller driver on these
// layers, which hooks its own interrupt through the bus layer.
void with_usb_platform(const std::function<void()> &body, controller c = controller::stand_in);
// Waits in 10 ms steps of board time for done, for ms of board time and
// ms of host time both.
bool wait_for(const std::function<bool()> &done, uint32_t ms = 5000);
// Whether the RPM holds the USB PHY rail (LDO2) on.
uint32_t ldo2_enabled();

extern std::atomic<int> restarts, wakeups;
extern std::vector<uint32_t> modes;
void on_mode(uint32_t mode, void *);

}  // namespace hsupt

#endif
