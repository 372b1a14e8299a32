// The messages of the five modem services the network manager's clients
// speak (WDS 1, NIPD 72, DFS 48, WDA 26, DPM 47): their structures and the
// codec's descriptions, as far as the network manager sets or reads them.
// The modem peer serves the services from the same tables. Each part is a
// header of its own; this one brings them all.
#ifndef NETMGR_NEXO_MSGS_H
#define NETMGR_NEXO_MSGS_H

#include "netmgr_nexo_ids.h"
#include "netmgr_nexo_wds.h"
#include "netmgr_nexo_data.h"
#include "netmgr_nexo_profiles.h"

#ifdef __cplusplus
#include "netmgr_nexo_codec.h"
#endif

#endif
