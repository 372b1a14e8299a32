/* The golden copy "FSGImage": an image of a list of files in a caller's
 * buffer, written and read back by the file-system task, with the fixed
 * file lists of each group and the once-only marker file. */
#ifndef FS_GOLDEN_H
#define FS_GOLDEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_GOLDEN_MAGIC "FSGImage"
#define FS_GOLDEN_VERSION 1u
#define FS_GOLDEN_HEADER 512u
#define FS_GOLDEN_MARKER "/.efs_private/made_golden_copy"

typedef struct {
  uint8_t group;
  uint16_t path_len; /* including the terminator */
  uint32_t size;
  const char *path;
  const uint8_t *data;
} fs_golden_entry;

/* Writer. */
void fs_golden_begin(void *buf, uint32_t size, uint32_t group);
void fs_golden_add_file(const char *path);
uint32_t fs_golden_finish(void);
uint32_t fs_golden_stored(void);
uint32_t fs_golden_skipped(void);

/* Reader: 0 or -1; next gives 1 with *out filled, 0 after the last entry,
 * -1 for a damaged entry. */
int fs_golden_open(const void *buf, uint32_t size);
int fs_golden_next_file(fs_golden_entry *out);
void fs_golden_close_check(void);

void fs_golden_files_register(void);
/* 1 when the marker did not exist and was created now, else 0. */
int fs_golden_marker_create(void);

#ifdef __cplusplus
}
#endif

#endif
