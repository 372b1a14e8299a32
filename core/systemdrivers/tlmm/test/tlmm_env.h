// Boots a board and kernel with the DAL up and the pin controller attached,
// and reads back the "TLMM Log".
#ifndef TLMM_ENV_H
#define TLMM_ENV_H

#include <functional>
#include <string>
#include <vector>

#include "dal.h"

namespace tlt {

void run(const std::function<void(DalDeviceHandle *)> &body);
std::vector<std::string> log_lines(); // every line of the run so far
bool logged(const std::string &line);

}  // namespace tlt

#endif
