// The agents' state on the file system: their state folders removed, a changed
// MSISDN noticed, and the factory reset and its check.
#include "ostra_lwm2m_utils_internal.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_files.h"

using namespace ostra_lwm2m_utils_impl;

namespace {

// The agent's folder under "lwm2m" (mode 1) or at the root.
int agent_path(char *out, uint32_t size, uint32_t under_lwm2m, const char *agent, const char *name) {
  // snprintf returns the length the whole path would need, so comparing n with size catches a cut
  // path. Callers remove something only on 0, so a shortened path never names the wrong target.
  int n = under_lwm2m ? snprintf(out, size, "lwm2m/%s/%s", agent, name) : snprintf(out, size, "/%s/%s", agent, name);
  return n > 0 && static_cast<uint32_t>(n) < size ? 0 : -1;
}

}  // namespace

extern "C" {

// ---- clean-up ----

int32_t ostra_lwm2m_utils_remove_state_dirs(const char *directory) {
  // The stage is pasted straight behind the directory, which must therefore end in a slash. At
  // most SIZE - 2 characters pass; four for the stage and the terminator make SIZE + 3, within the
  // SIZE + 8 buffer.
  if (!directory || strlen(directory) + 1 >= LWM2M_UTILS_PATH_SIZE) {
    LWM2M_ERR("invalid parameter");
    return -2;
  }
  char path[LWM2M_UTILS_PATH_SIZE + 8];
  for (const char *stage : {"CUR/", "BST/"}) {
    snprintf(path, sizeof path, "%s%s", directory, stage);
    // A result of 0 means the path is there. A missing folder is no error, but a failed removal
    // returns at once, so "BST/" is not tried after "CUR/" fails.
    if (ostra_lwm2m_utils_files_exists(path) == 0) {
      if (ostra_lwm2m_utils_files_removeDirFromEfs(path) != 0) {
        LWM2M_ERR("impossible to delete '%s' dir", path);
        return -1;
      }
    } else {
      LWM2M_LOG("'%s' dir not present", path);
    }
  }
  return 0;
}

// Compares the current number with the stored one and stores it when they differ, so asking also
// updates the record. On a negative return changed is left untouched.
int32_t ostra_lwm2m_utils_is_msisdn_changed(const char *agent, uint32_t retry, uint8_t *changed) {
  if (!agent || !changed) return -2;
  char file[LWM2M_UTILS_PATH_SIZE];
  int n = snprintf(file, sizeof file, "%s/%s/%s/%s", "lwm2m", agent, "config", "MSISDN");
  if (n < 0 || static_cast<uint32_t>(n) >= LWM2M_FILES_PATH_MAX) {
    LWM2M_ERR("ostra_lwm2m_utils_is_msisdn_changed failed. FILENAME ERROR");
    return -1;
  }
  char msisdn[50] = {};
  if (ostra_lwm2m_utils_get_msisdn(msisdn, sizeof msisdn, retry) != 0) {
    LWM2M_LOG("ostra_lwm2m_utils_get_msisdn emtpy msisdn used as default");
    // An unreadable number goes on as an empty one: a stored non-empty number then counts as
    // changed, a stored empty one does not.
    msisdn[0] = 0;
  }
  size_t len = strlen(msisdn);
  // Without a stored file this stays true, so the first run reports a change.
  bool differs = true;
  if (ostra_lwm2m_utils_files_exists(file) == 0) {
    lwm2m_generic_data stored = {0, nullptr};
    if (getContentFromFileAsValue(file, &stored) != 0) {
      LWM2M_ERR("ostra_lwm2m_utils_is_msisdn_changed failed. FILE ERROR");
      return -1;
    }
    // memcmp runs only for equal, non-zero lengths, so two empty values match without data being
    // read.
    differs = stored.length != len || (len && memcmp(stored.data, msisdn, len) != 0);
    ostra_lwm2m_utils_free_generic_data(&stored);
  }
  if (differs) {
    // The value borrows the stack buffer, so it must not be given to
    // ostra_lwm2m_utils_free_generic_data.
    lwm2m_generic_data value = {static_cast<uint32_t>(len), reinterpret_cast<uint8_t *>(msisdn)};
    if (setContentOnFileAsValue(file, &value) != 0)
      LWM2M_ERR("ostra_lwm2m_utils_is_msisdn_changed but persistency fails. Data could be compromized.");
  } else {
    LWM2M_LOG("MSISDN info not changed. No Action required.");
  }
  *changed = differs ? 1 : 0;
  return 0;
}

// Only a failure to remove the state folders makes the result -1, and the remaining steps still
// run after it. Failures in the later removals are just logged.
int32_t ostra_lwm2m_utils_factory_reset(uint32_t under_lwm2m, const char *agent, uint32_t scope, uint32_t keep_status) {
  if (!agent || !agent[0]) {
    LWM2M_ERR("invalid parameter operator");
    return -2;
  }
  char path[LWM2M_UTILS_PATH_SIZE];
  int32_t result = 0;
  if (under_lwm2m) {
    snprintf(path, sizeof path, "%s/%s/", "lwm2m", agent);
    if (ostra_lwm2m_utils_remove_state_dirs(path) != 0) result = -1;
  }
  auto remove_dir = [&](const char *p) {
    if (ostra_lwm2m_utils_files_exists(p) == 0 && ostra_lwm2m_utils_files_removeDirFromEfs(p) != 0)
      LWM2M_ERR("not able to remove '%s' dir", p);
  };
  auto remove_file = [&](const char *p) {
    if (ostra_lwm2m_utils_files_exists(p) == 0 && ostra_lwm2m_utils_files_removeFileFromEfs(p) != 0)
      LWM2M_ERR("not able to remove '%s' file", p);
  };
  // Scope 0 always removes the shared custom folder; scope 1 does so only for the agent that
  // getCustomizationName(0) names.
  if (scope == 0 || (scope == 1 && strcmp(agent, getCustomizationName(0)) == 0)) {
    if (under_lwm2m) snprintf(path, sizeof path, "%s/%s", "lwm2m", "custom/");
    else snprintf(path, sizeof path, "/%s", "custom/");
    remove_dir(path);
  }
  if (agent_path(path, sizeof path, under_lwm2m, agent, "custom/") == 0) remove_dir(path);
  // The status file survives only when scope is not 1 and keep_status is set, as in the MSISDN
  // reset, which passes 0 and 1.
  if ((scope == 1 || keep_status == 0) && agent_path(path, sizeof path, under_lwm2m, agent, "0_0_STS") == 0)
    remove_file(path);
  if (agent_path(path, sizeof path, under_lwm2m, agent, "factoryReset") == 0) remove_file(path);
  return result;
}

int32_t ostra_lwm2m_utils_check_factory_reset(uint32_t under_lwm2m, const char *agent) {
  if (!agent) return -2;
  const char *own = getCustomizationName(0);
  uint8_t msisdn_changed = 0;
  if (strcmp(agent, "VZW") == 0 && ostra_lwm2m_utils_is_msisdn_changed(agent, 1, &msisdn_changed) != 0) {
    LWM2M_ERR("MSISDN info check failed. Data could be compromized.");
    msisdn_changed = 0;
  }
  char marker[LWM2M_UTILS_PATH_SIZE];
  snprintf(marker, sizeof marker, under_lwm2m ? "lwm2m/%s" : "%s", "fwUpdated");
  bool reset = false;
  if (ostra_lwm2m_utils_files_exists(marker) == 0) {
    int32_t a = ostra_lwm2m_utils_factory_reset(under_lwm2m, agent, 0, 0);
    int32_t b = strcmp(agent, own) == 0 ? 0 : ostra_lwm2m_utils_factory_reset(under_lwm2m, own, 0, 0);
    // The marker goes only after both resets succeed; otherwise it stays and the next check
    // repeats them.
    if (a == 0 && b == 0) ostra_lwm2m_utils_files_removeFileFromEfs(marker);
    reset = true;
  } else {
    LWM2M_LOG("No 1st startup after refleshing. Checking Factory Reset condition");
    for (const char *who : {agent, own}) {
      if (who == own && strcmp(agent, own) == 0) break;
      char path[LWM2M_UTILS_PATH_SIZE];
      snprintf(path, sizeof path, "%s/%s/%s", "lwm2m", who, "factoryReset");
      if (ostra_lwm2m_utils_files_exists(path) == 0) {
        LWM2M_LOG("Factory Reset condition raised for '%s' client", who);
        if (ostra_lwm2m_utils_factory_reset(under_lwm2m, who, 1, 0) != 0)
          LWM2M_ERR("not able to manage properly Factory Reset for '%s' client", who);
        reset = true;
      } else {
        LWM2M_LOG("no post-Factory Reset startup for '%s' client", who);
      }
    }
  }
  // Skipped when a reset was already attempted above, whether or not that one succeeded.
  if (!reset && msisdn_changed && ostra_lwm2m_utils_factory_reset(under_lwm2m, agent, 0, 1) != 0)
    LWM2M_ERR("MSISDN info clean failed. Data could be compromized.");
  return 0;
}

}  // extern "C"
