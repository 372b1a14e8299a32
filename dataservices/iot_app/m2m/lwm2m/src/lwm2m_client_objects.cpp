// The client's standard objects: one table of constructors in the order the
// core is configured with, the first four filled from the bootstrap file or
// restored from their files, and the ordered lists they share.
#include "efs.h"
#include "lwm2m_client.h"
#include "lwm2m_client_cfg.h"
#include "lwm2m_connectivity_objects.h"
#include "lwm2m_device_objects.h"
#include "lwm2m_registration.h"
#include "lwm2m_service.h"

#define OBJ_FILE "lwm2m_client_objects.c"
// __LINE__ expands where the macro is used, so a log entry points at the failing call and not at
// this definition.
#define LOG_E(...) lwm2m_log(OBJ_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)
#define LOG_I(...) lwm2m_log(OBJ_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)

namespace {

constexpr const char *kSecurityFile = "/datatx/lwm2m/security_obj_pr";
constexpr const char *kSoftwareFile = "/datatx/lwm2m/software_mgnt_obj_pr";
constexpr const char *kCellNetworkFile = "/datatx/lwm2m/cell_nw_conn_obj_pr";
constexpr const char *kDeviceCapFile = "/datatx/lwm2m/device_cap_mgnt_obj_pr";

// Instances go first because they are reached through the object; once lwm2m_free has run there is
// nothing left to find them by. The same order holds for free_apn.
void free_acl(lwm2m_object_t *o) {
  acc_ctrl_free_instances(o);
  lwm2m_free(o);
}
void free_apn(lwm2m_object_t *o) {
  apn_conn_free_all(o);
  lwm2m_free(o);
}

// Only a zero return from efs_stat counts as present, so a stat that fails for another reason is
// treated like a file that is not there.
bool exists(const char *path) {
  efs_stat_type st{};
  return efs_stat(path, &st) == 0;
}

}  // namespace

extern "C" {

// A null constructor makes no object: the core answers 4.04 for its id.
lwm2m_object_entry lwm2m_object_table[LWM2M_OBJECT_COUNT] = {
    {0, object_security_new, free_object_security, "Failed to create security object\r\n"},
    {1, object_server_new, free_object_server, "Failed to create server object\r\n"},
    {2, acc_ctrl_create_object, free_acl, "Failed to create access control object\r\n"},
    {11, apn_conn_create_object, free_apn, "Failed to create apn connection profile object\r\n"},
    {3, object_device_new, free_object_device, "Failed to create Device object\r\n"},
    {4, object_conn_m_new, free_object_conn_m, "Failed to create connectivity monitoring object\r\n"},
    {5, object_firmware_new, free_object_firmware, "Failed to create Firmware object\r\n"},
    {6, object_location_new, free_object_location, "Failed to create location object\r\n"},
    {7, object_conn_s_new, free_object_conn_s, "Failed to create connectivity statistics object\r\n"},
    {9, softwaremgnt_object_new, free_object_softwaremgnt, "Failed to create software management object\r\n"},
    {10, object_cell_nw_conn_new, free_object_cell_nw_conn,
     "Failed to create cellular network connectivity object\r\n"},
    {15, object_devicecap_new, free_object_devicecap, "Failed to create device capability management object\r\n"},
};

// Fills the caller's array by table position, not by object id: objects[3] is object 11 and
// objects[4] is object 3. It returns 0 on success. On a failure with a valid array it returns -1
// after freeing what was built, so no slot is left pointing at an object.
int lwm2m_objects_create(lwm2m_object_t *objects[LWM2M_OBJECT_COUNT]) {
  if (objects == nullptr) {
    LOG_E("NULL Check Failed\n");
    return -1;
  }
  // Cleared before anything is built, so that after a failure halfway lwm2m_objects_free can tell
  // built slots from untouched ones.
  for (uint32_t i = 0; i < LWM2M_OBJECT_COUNT; i++) objects[i] = nullptr;
  // A table entry without a constructor counts as success and leaves its slot null, which is why
  // the loading steps below test each slot before using it.
  auto build = [&](uint32_t i) {
    const lwm2m_object_entry &e = lwm2m_object_table[i];
    if (e.create == nullptr) return true;
    objects[i] = e.create();
    if (objects[i] == nullptr) {
      LOG_E("%s", e.failure);
      return false;
    }
    return true;
  };
  bool ok = true;
  // Only the first four are built before the bootstrap step, so load_bootstrap receives an array
  // whose later slots are still null.
  for (uint32_t i = 0; i < 4 && ok; i++) ok = build(i);
  if (ok) {
    // The security file alone decides for all four objects: if it is absent they take bootstrap
    // values, if it is present each one is restored by its own loader.
    if (!exists(kSecurityFile)) {
      if (lwm2m_client.cfg.STARTUP_MODE == 1) {
        LOG_I("startup-mode=byApp, don't load bootstrap info from ini\n");
      } else if (lwm2m_client_neighbours.load_bootstrap == nullptr) {
        // Without a reader of the bootstrap file the objects stay as built.
      } else if (lwm2m_client_neighbours.load_bootstrap(objects) != 0) {
        ok = false;
      }
      if (ok) LOG_I("after get bootstrap info calling api to make flag is true \n ");
    } else {
      if (objects[0] != nullptr) security_load_persistent_info(objects[0]);
      if (objects[1] != nullptr) server_load_persistent_info(objects[1]);
      if (objects[2] != nullptr) acc_ctrl_load(objects[2]);
      if (objects[3] != nullptr) apn_conn_load(objects[3]);
      LOG_I("successfully loaded Server/Security/ACL/APN persistent values\n");
    }
  }
  // Runs only if the first four were built and filled. The loop stops at the first constructor
  // that fails, leaving the remaining slots null.
  for (uint32_t i = 4; i < LWM2M_OBJECT_COUNT && ok; i++) ok = build(i);
  if (ok) {
    // The last three keep their instances in files of their own.
    if (objects[9] != nullptr && exists(kSoftwareFile)) load_software_mgnt_persistent_info(objects[9]);
    if (objects[10] != nullptr && exists(kCellNetworkFile)) cell_nw_load(objects[10]);
    if (objects[11] != nullptr && exists(kDeviceCapFile)) devicecap_load_persistent_info(objects[11]);
  }
  // Every failure above ends here, so objects that were already built are released in one place.
  if (!ok) {
    lwm2m_objects_free(objects);
    return -1;
  }
  // A second pointer to the object in slot 0, not a separate copy. It is set only once the whole
  // set stands, and lwm2m_objects_free clears it.
  lwm2m_client.securityObject = objects[0];
  LOG_I("Objects Initialisation Successful\n");
  return 0;
}

void lwm2m_objects_free(lwm2m_object_t *objects[LWM2M_OBJECT_COUNT]) {
  if (objects == nullptr) {
    LOG_E("NULL Check failed\n");
    return;
  }
  // Slots are matched to destructors by index, so the array must be in table order. Each slot is
  // nulled after its destructor, so a second call on the same array finds nothing to free.
  for (uint32_t i = 0; i < LWM2M_OBJECT_COUNT; i++) {
    if (objects[i] == nullptr) continue;
    if (lwm2m_object_table[i].destroy != nullptr) lwm2m_object_table[i].destroy(objects[i]);
    objects[i] = nullptr;
  }
  lwm2m_client.securityObject = nullptr;
}

// The casts rely on an object starting with the same link and id fields as lwm2m_list_t. The head
// may change when an object is added, so the caller must keep the returned pointer.
lwm2m_object_t *lwm2m_object_list_add(lwm2m_object_t *head, lwm2m_object_t *object) {
  return reinterpret_cast<lwm2m_object_t *>(
      lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(head), reinterpret_cast<lwm2m_list_t *>(object)));
}

lwm2m_object_t *lwm2m_object_list_find(lwm2m_object_t *head, uint16_t id) {
  return reinterpret_cast<lwm2m_object_t *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(head), id));
}

lwm2m_list_t *lwm2m_instance_list_add(lwm2m_list_t *head, lwm2m_list_t *instance) {
  return lwm2m_list_add(head, instance);
}

lwm2m_list_t *lwm2m_instance_list_find(lwm2m_list_t *head, uint16_t id) { return lwm2m_list_find(head, id); }

}  // extern "C"
