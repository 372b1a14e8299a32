// The error-fatal path.
#include "err.h"
