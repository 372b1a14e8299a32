// Boots a board and kernel with the DAL up and the pin controller attached,
// and looks for lines of the "TLMM Log" written during the run.
#ifndef TLMM_ENV_H
#define TLMM_ENV_H

#include <functional>
#include <string>

#include "dal.h"

namespace tlt {

void run(const std::function<void(DalDeviceHandle *)> &body);
bool logged(const std::string &line);

}  // namespace tlt

#endif
