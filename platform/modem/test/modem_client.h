// A test's (or a user's script's) side of the modem peer's control socket.
#ifndef MODEM_CLIENT_H
#define MODEM_CLIENT_H

#include <string>

namespace modem_client {

// Sends one line to the control socket at path and returns the answer line
// without its newline; "" when the socket cannot be reached.
std::string ask(const std::string &path, const std::string &line);

// Asks until the answer starts with prefix or seconds of host time have
// passed; returns the last answer. The bound is generous: a loaded host
// starts a sanitised image and its peer slowly.
std::string ask_until(const std::string &path, const std::string &line, const std::string &prefix, int seconds = 90);

// Whether the process is gone (or only a zombie waiting to be reaped).
bool process_gone(int pid);
// Waits up to seconds of host time for process_gone.
bool wait_gone(int pid, int seconds = 90);

}  // namespace modem_client

#endif
