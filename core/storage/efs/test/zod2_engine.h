// ZOD2 mounted over the real page manager on the NAND model, and the
// file-level workload the power-cut runner sweeps: public efs_* calls, one
// transaction each, against the same calls on a host directory.
#ifndef ZOD2_ENGINE_H
#define ZOD2_ENGINE_H

#include <stdint.h>

#include <memory>

#include "fs_device.h"
#include "fs_pm_data.h"
#include "fs_pm_runner.h"

namespace z2e {

// The page manager mounted on dev (formatting a blank one) and ZOD2 mounted
// over it as the root; false when either refused.
bool mount(fs_pm_data *pm, fs_device_t dev);

// Creates, writes (small files, files moved to an inode, multi-page files),
// renames, truncations and deletes through the public calls, 40 of them;
// the long one makes 400, enough for the collectors to run.
std::unique_ptr<pcr::subject> file_workload();
std::unique_ptr<pcr::subject> file_workload_long();

}  // namespace z2e

#endif
