// What rspcom's serial transport shares with its core.
#ifndef RSPCOM_INTERNAL_H
#define RSPCOM_INTERNAL_H

#include "ulog.h"

// "RSPCOM_INFO", or null while the core is off.
ULogHandle rspcom_info_log();

#endif
