/* The message service's store of the sends, which the image hands the
 * sends' front before the boot. */
#ifndef F3_MSG_DIAG_H
#define F3_MSG_DIAG_H

#include "f3_msg_sink.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const f3_msg_sink f3_msg_diag_sink;

#ifdef __cplusplus
}
#endif

#endif
