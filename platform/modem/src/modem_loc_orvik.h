// The location service's WWAN positioning messages (modem_loc_orvik.cpp).
#ifndef MODEM_LOC_ORVIK_H
#define MODEM_LOC_ORVIK_H

#include <stdint.h>

#include <string>
#include <vector>

#include "modem_nexo_service.h"

// A client's event registration: the one whose events include the
// data-service request is the one asked.
void modem_loc_orvik_events(const modem_nexo_request &req, uint64_t mask);
// False for a request that is not one of these (or is malformed).
bool modem_loc_orvik_request(modem_nexo_service *svc, const modem_nexo_request &req);
std::string modem_loc_orvik_command(modem_nexo_service *svc, const std::vector<std::string> &w);

#endif
