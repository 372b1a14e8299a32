// The module loader's storage and log: the image hands the kernel the real
// flash file system and partition calls, and the application-service log
// above it, so the kernel links no storage library and no application layer.
#include "app_module.h"
#include "appsfw_image.h"
#include "efs.h"
#include "flash.h"
#include "flash_part.h"
#include "iot_dss.h"

static_assert(APP_PART_PAGE_ERASED == FLASH_DEVICE_FAIL_PAGE_ERASED);

namespace {

int file_open(const char *path) { return efs_open(path, EFS_O_RDONLY); }

int file_is_regular(int fd) {
  efs_stat_type st{};
  return efs_fstat(fd, &st) == 0 && (st.st_mode & EFS_S_IFMT) == EFS_S_IFREG ? 1 : 0;
}

int32_t file_seek(int fd, int32_t offset) { return efs_lseek(fd, offset, 0); }

int root_block_size(uint32_t *bytes) {
  efs_statvfs_type fs{};
  const int rc = efs_statvfs("/", &fs);
  if (rc == 0) *bytes = fs.f_bsize;
  return rc;
}

int last_error(void) { return static_cast<int>(efs_errno); }

int part_open(const char *name, void **part) {
  flash_part_handle h = nullptr;
  const int rc = flash_part_open(&h, name);
  *part = h;
  return rc;
}

int part_info(void *part, uint32_t *page_size_kb, uint32_t *page_count) {
  zubo_flash_info info{};
  const int rc = flash_part_get_info(static_cast<flash_part_handle>(part), &info);
  *page_size_kb = info.page_size_kb;
  *page_count = info.page_count;
  return rc;
}

int part_read(void *part, uint32_t offset, uint32_t len, void *buf) {
  return flash_part_read_bytes(static_cast<flash_part_handle>(part), offset, len, buf);
}

void part_close(void *part) {
  flash_part_handle h = static_cast<flash_part_handle>(part);
  flash_part_close(&h);
}

}  // namespace

extern "C" const app_storage_ops app_module_image_storage = {
    .file_open = file_open,
    .file_is_regular = file_is_regular,
    .file_seek = file_seek,
    .file_read = efs_read,
    .file_close = efs_close,
    .root_block_size = root_block_size,
    .last_error = last_error,
    .part_open = part_open,
    .part_info = part_info,
    .part_read = part_read,
    .part_close = part_close,
};

extern "C" void app_module_image_log(uint32_t level, const char *file, uint32_t line, const char *text) {
  iotapp_log_printf(file, static_cast<int>(line), level, "%s", text);
}
