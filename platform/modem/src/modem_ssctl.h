// The modem's subsystem-control service (SSCTL, service 43, instance 34)
// and its client of the processor's own.
#ifndef MODEM_SSCTL_H
#define MODEM_SSCTL_H

#include <string>
#include <vector>

void modem_ssctl_start(void);
// ssctl | ssctl restart|shutdown|sfr | ssctl event NAME CODE | ssctl last
std::string modem_ssctl_command(const std::vector<std::string> &words);

#endif
