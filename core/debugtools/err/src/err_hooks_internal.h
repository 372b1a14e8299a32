// The hook table the image registered, shared by the error services' files.
#ifndef ERR_HOOKS_INTERNAL_H
#define ERR_HOOKS_INTERNAL_H

#include "err_hooks.h"

namespace err {
// Never null: without a registration every hook of the empty table is null.
extern const err_fatal_hooks *hooks;
}  // namespace err

#endif
