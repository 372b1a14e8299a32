/* Three words the flash file system adds to its log record after an
 * operation that failed. */
#ifndef EFS_FAIL_INFO_H
#define EFS_FAIL_INFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t word0;
  uint32_t word1;
  uint32_t word2;
} efs_fail_info_type;

void efs_fail_info_clear(void);
efs_fail_info_type *efs_fail_info_get(void);

#ifdef __cplusplus
}
#endif

#endif
