// The running image's version, published in the shared-memory image-version
// table where the modem reads it for its revision and version answers: the
// build's own name, or the target name of the last update applied over it.
#include <string.h>

#include "efs_types.h"
#include "err.h"
#include "fota_i.h"
#include "nimb_fota.h"
#include "nimb_item.h"
#include "smem.h"

namespace {

// "<build it was applied over>\n<target name>\n": a build flashed by other
// means over the same flash is not the updated one, whatever the file says.
constexpr const char kVersionFile[] = "FOTA_VERSION";
constexpr const char kVersionTemp[] = "FOTA_VERSION.tmp";
constexpr const char kVersionKey[] = "KX_IMAGE_VERSION_STRING=";
constexpr size_t kNameMax = FOTA_IMAGE_VERSION_MAX;

// The build's own name, taken from the crash record once: publishing an
// update's name replaces the record's text.
char g_build[kNameMax + 1];

bool name_ok(const char *s, size_t n) {
  if (n == 0 || n > kNameMax) return false;
  for (size_t i = 0; i < n; i++)
    if (s[i] < 0x21 || s[i] > 0x7E) return false;  // AT answers and LwM2M texts carry it as is
  return true;
}

const char *build_name() {
  if (g_build[0] == 0) {
    const char *v = err_crash_record.image_version;
    const char *eq = static_cast<const char *>(memchr(v, '=', sizeof err_crash_record.image_version));
    const char *name = eq ? eq + 1 : v;
    size_t n = strnlen(name, sizeof err_crash_record.image_version - static_cast<size_t>(name - v));
    if (n > kNameMax) n = kNameMax;
    memcpy(g_build, name, n);
    g_build[n] = 0;
  }
  return g_build;
}

// The target name the file records for this build, into out; false when
// there is none (no file, another build, a damaged file).
bool recorded_name(char (&out)[kNameMax + 1]) {
  int fd = nimb_fs_open(kVersionFile, EFS_O_RDONLY);
  if (fd < 0) return false;
  char text[2 * kNameMax + 3];
  int32_t n = nimb_fs_read(fd, text, sizeof text);
  nimb_fs_close(fd);
  if (n <= 0) return false;
  const char *end = text + n;
  const char *lf = static_cast<const char *>(memchr(text, '\n', static_cast<size_t>(n)));
  if (!lf) return false;
  const char *target = lf + 1;
  const char *lf2 = static_cast<const char *>(memchr(target, '\n', static_cast<size_t>(end - target)));
  if (!lf2) return false;
  const char *build = build_name();
  const size_t bn = static_cast<size_t>(lf - text), tn = static_cast<size_t>(lf2 - target);
  if (bn != strlen(build) || memcmp(text, build, bn) != 0 || !name_ok(target, tn)) return false;
  memcpy(out, target, tn);
  out[tn] = 0;
  return true;
}

uint32_t publish(const char *name) {
  err_crash_record_type &r = err_crash_record;
  const size_t k = sizeof kVersionKey - 1;
  memcpy(r.image_version, kVersionKey, k);
  const size_t n = strnlen(name, sizeof r.image_version - k - 1);
  memcpy(r.image_version + k, name, n);
  r.image_version[k + n] = 0;
  uint32_t size = 0;
  if (!smem_find_item(SMEM_IMAGE_VERSION_TABLE, &size)) {
    uint32_t e = smem_image_version_table_init();
    if (e != 0) return e;
  }
  return smem_image_version_set(SMEM_IMAGE_INDEX_APPS);
}

bool write_all(int fd, const char *s, size_t n) { return nimb_fs_write(fd, s, static_cast<uint32_t>(n)) == static_cast<int32_t>(n); }

}  // namespace

extern "C" uint32_t fota_image_version_publish(void) {
  char target[kNameMax + 1];
  const char *name = recorded_name(target) ? target : build_name();
  uint32_t e = publish(name);
  if (e != 0) fota_trace("image version %s not published: %u", name, (unsigned)e);
  return e;
}

extern "C" uint32_t fota_image_version_record(const char *target) {
  const size_t tn = target ? strnlen(target, kNameMax + 1) : 0;
  if (!name_ok(target, tn)) return 1;
  const char *build = build_name();
  // Written aside and renamed: a power cut leaves the old record or the new.
  int fd = nimb_fs_open(kVersionTemp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC);
  if (fd < 0) return 2;
  const bool ok = write_all(fd, build, strlen(build)) && write_all(fd, "\n", 1) && write_all(fd, target, tn) &&
                  write_all(fd, "\n", 1);
  if (nimb_fs_close(fd) != 0 || !ok) {
    nimb_fs_unlink(kVersionTemp);
    return 2;
  }
  if (nimb_fs_rename(kVersionTemp, kVersionFile) != 0) {
    nimb_fs_unlink(kVersionTemp);
    return 2;
  }
  return 0;
}
