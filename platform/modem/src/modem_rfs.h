// The modem's client of the processor's remote file-system service (229).
#ifndef MODEM_RFS_H
#define MODEM_RFS_H

#include <string>
#include <vector>

// rfs open PATH [FLAGS] | rfs close H | rfs write H TEXT | rfs read H [COUNT] | rfs size PATH | rfs cmd TEXT |
// rfs last
std::string modem_rfs_command(const std::string &line, const std::vector<std::string> &words);

#endif
