// What osal's files share beside the public interface.
#ifndef OSAL_INTERNAL_H
#define OSAL_INTERNAL_H

#include "vekt.h"

// The layer's critical section, which serialises timer arming and clearing.
vekt_mutex_t *osal_crit_sect();

#endif
