// What the system tests that boot the image with applications, a device map
// or the diagnostic tool share: files put on the board's file system before
// the boot, the first UART's pty and a terminal on it, and hxdiag on the
// diagnostic port.
#ifndef SYSTEM_BOOT_H
#define SYSTEM_BOOT_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "image.h"

namespace sysboot {

using bytes = std::vector<uint8_t>;

// A host file's bytes (empty when it cannot be read).
bytes read_file(const std::string &path);
// Puts data at path on the board's file system of state through hxfs; its
// exit status.
int put(const std::string &state, const bytes &data, const std::string &path);
// The bytes at path on the board's file system of state, through hxfs
// (empty when it is not there).
bytes get(const std::string &state, const std::string &path);
// Little-endian 32-bit word i of b (0 past its end).
uint32_t word(const bytes &b, size_t i);
// Puts the sample application NAME.mbn in /mod with an /mod/appcfg.ini that
// starts it at boot; 0 when both are there.
int install_app(const std::string &state, const std::string &name);

// The samples write on UART1, which the AT bridge takes as its port in the
// default device map, sooner or later in the boot. A second claim of the
// UART is refused, but which claim comes first is the boot's timing (the
// bridge asks again every 100 ms while the device mapper is busy; the sample
// opens the UART once it is loaded), so the map of a test that reads the
// sample's output gives UART1 no service, as a user who hands the port to an
// application does; UART2 keeps its diagnostic service.
void leave_uart1_to_the_application(const std::string &state);
// The device map scripts/run puts on a fresh state: dial-up on UART1, the
// diagnostic service on UART2, nothing on the USB diagnostic device.
void put_run_map(const std::string &state);

// Where the test learns UART1's pty: the board's console line ("board: port
// UART1 /dev/pts/N", before the ports file is written) or <state>/ports.
enum class pty_from { console, ports };
std::string uart1_pty_of_console(const std::string &console);
std::string uart1_pty_of_ports(const std::string &state);

// Opens a pty raw and non-blocking (a failed open is a test failure): -1
// when it cannot.
int open_raw(const std::string &pty);

// Boots the image of state on the real clock with its console; once the
// console shows at_text, opens UART1's pty raw, runs terminal on it, and
// stops the image.
harness::image_result run_with_uart1(const std::string &state, const std::string &at_text, pty_from from,
                                     const std::function<void(int fd)> &terminal);
// What the terminal reads until it holds until, or seconds have passed.
std::string read_until(int fd, const std::string &until, int seconds);
// Types line and reads until an "OK" or "ERROR" answer, or seconds have
// passed.
std::string ask(int fd, const std::string &line, int seconds);
// Until the registration has reached the modem a command is the modem's
// unknown one (ERROR), and until the serial bridge has the port what is
// typed goes nowhere or comes in part: line is typed again after an answer
// without want, or after a few seconds without one, within seconds.
std::string ask_until(int fd, const std::string &line, const std::string &want, int seconds = 90);

struct run_result {
  int status = -1;
  std::string out;
};
// hxdiag with its output (stdout and stderr) and exit status.
run_result hxdiag(const std::string &args);
// The diagnostic service asks for UART2 once start-up is over: "version"
// is tried until it answers; last holds the last output.
bool wait_version(const std::string &state, std::string *last);

}  // namespace sysboot

#endif
