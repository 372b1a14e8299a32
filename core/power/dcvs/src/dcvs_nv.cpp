// DCVS's parameters: item files under /nv/item_files/apps_dcvs/CoreCpu, read
// by level ("Core0" over "CoreAll" over "Default", then the compiled
// default), and the defaults a boot writes where nothing reads yet.
#include <string.h>

#include "core_utils.h"
#include "dcvs_internal.h"
#include "fs_lib.h"

namespace {

// Looks a parameter up in its table, which supplies the kind, the size and the compiled default,
// then tries the item files in the order of this array and takes the first that reads in full. The
// writers probe with the same read, so a stored value is left alone. path_of serves both sides,
// which keeps the names read and the names written identical.
constexpr const char *kLevels[] = {"Core0", "CoreAll", "Default"};
constexpr uint32_t kPutFlags = EFS_O_AUTODIR | EFS_O_CREAT;  // 0x80040
constexpr uint16_t kPutMode = 0777;
constexpr uint32_t kPathMax = 128;

constexpr dcvs_param kStartup[] = {{"Algorithm", DCVS_PARAM_TEXT, 0, "Disabled"},
                                   {"LogSize", DCVS_PARAM_U32, 16384, nullptr},
                                   {"AVSEnable", DCVS_PARAM_U32, 0, nullptr}};
constexpr dcvs_param kMonitor[] = {{"SamplePeriod", DCVS_PARAM_U32, 50, nullptr},
                                   {"AutoEnable", DCVS_PARAM_U32, 1, nullptr},
                                   {"LogSize", DCVS_PARAM_U32, 16384, nullptr}};
// "CoreAll" makes the classic algorithm the one a booted module runs.
constexpr dcvs_param kCoreAllStartup[] = {{"Algorithm", DCVS_PARAM_TEXT, 0, "classic"},
                                          {"LogSize", DCVS_PARAM_U32, 16384, nullptr}};

// LogSize of section Monitor at Core0 becomes
// /nv/item_files/apps_dcvs/CoreCpu/Core0/Monitor/LogSize.uint. The extension is added only if it
// fits with its terminator.
void path_of(char *out, const char *level, const char *section, const dcvs_param &p) {
  Core_StrJoin(out, kPathMax, "/nv", "item_files", "apps_dcvs", "CoreCpu", level, section, p.name, nullptr);
  size_t n = strlen(out);
  const char *ext = p.kind == DCVS_PARAM_TEXT ? ".txt" : ".uint";
  if (n + strlen(ext) < kPathMax) memcpy(out + n, ext, strlen(ext) + 1);
}

uint32_t size_of(const dcvs_param &p) { return p.kind == DCVS_PARAM_TEXT ? DCVS_TEXT_SIZE : 4; }

// Whether the file reads completely at that level.
bool read_at(const char *level, const char *section, const dcvs_param &p, void *out) {
  char path[kPathMax];
  path_of(path, level, section, p);
  // An error or a short read counts as absent, which sends the caller on to its next level.
  return dcvs_platform()->nv_get(path, out, size_of(p)) == (int)size_of(p);
}

const dcvs_param *find(const dcvs_param_table *t, const char *name) {
  for (uint32_t i = 0; t && i < t->count; i++)
    if (strcmp(t->params[i].name, name) == 0) return &t->params[i];
  return nullptr;
}

void write_missing(const char *level, const char *section, const dcvs_param &p) {
  // Six bytes hold either kind, since a u32 needs four.
  uint8_t scratch[DCVS_TEXT_SIZE];
  if (read_at(level, section, p, scratch)) return;
  char path[kPathMax];
  path_of(path, level, section, p);
  uint8_t data[DCVS_TEXT_SIZE] = {};
  if (p.kind == DCVS_PARAM_TEXT) {
    // At most five characters are copied into the zeroed buffer, so "classic" is stored as "class"
    // and the sixth byte stays the terminator.
    strncpy(reinterpret_cast<char *>(data), p.text, DCVS_TEXT_SIZE - 1);
  } else {
    memcpy(data, &p.value, 4);
  }
  // A default that cannot be written leaves the compiled one in force.
  dcvs_platform()->nv_put(path, data, size_of(p), (int)kPutFlags, kPutMode);
}

void write_table(const char *level, const char *section, const dcvs_param *params, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) write_missing(level, section, params[i]);
}

}  // namespace

const dcvs_param_table dcvs_params_startup = {"Startup", kStartup, 3};
const dcvs_param_table dcvs_params_monitor = {"Monitor", kMonitor, 3};

// An unknown name or a text parameter gives 0, which the caller can't tell from a stored 0.
uint32_t dcvs_param_u32(const dcvs_param_table *table, const char *name) {
  const dcvs_param *p = find(table, name);
  if (!p || p->kind != DCVS_PARAM_U32) return 0;
  for (const char *level : kLevels) {
    uint32_t v;
    // Success is judged by the read and not by the value, so a stored 0 at Core0 overrides a
    // nonzero default below it.
    if (read_at(level, table->section, *p, &v)) return v;
  }
  return p->value;
}

void dcvs_param_text(const dcvs_param_table *table, const char *name, char *out) {
  memset(out, 0, DCVS_TEXT_SIZE);
  const dcvs_param *p = find(table, name);
  if (!p || p->kind != DCVS_PARAM_TEXT) return;
  for (const char *level : kLevels) {
    if (read_at(level, table->section, *p, out)) {
      // The stored bytes may lack a terminator, so the last one is forced to zero.
      out[DCVS_TEXT_SIZE - 1] = 0;
      return;
    }
  }
  strncpy(out, p->text, DCVS_TEXT_SIZE - 1);
}

void dcvs_write_defaults(void) {
  // This depends on the table's order: entry 1 must be the algorithm whose parameters belong at
  // CoreAll.
  const dcvs_param_table *classic = dcvs_algorithms[1]->parameters;
  write_table("CoreAll", classic->section, classic->params, classic->count);
  // CoreAll is read before Default, so a boot with no files of its own gets "class" here although
  // the Default level says "Disab".
  write_table("CoreAll", "Startup", kCoreAllStartup, 2);
  // Files go under the algorithm's name while reads use the table's section, so the two must match
  // for these defaults to be found. Algorithms without parameters are skipped.
  for (const dcvs_algorithm *a : dcvs_algorithms)
    if (a->parameters) write_table("Default", a->name, a->parameters->params, a->parameters->count);
  write_table("Default", "Startup", kStartup, 3);
}

void dcvs_write_monitor_defaults(void) { write_table("Default", "Monitor", kMonitor, 3); }
