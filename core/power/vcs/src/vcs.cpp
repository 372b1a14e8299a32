// The voltage rail driver: one NPA node per rail of the board data, whose
// driver clamps corner votes to the rail's floor and ceiling and moves two
// clients of the rail's RPM resource (required and suppressible) to the
// RPM's voltage level of the result; the DAL device "VCS" sets a CPU's
// corner through its client on the rail.
#include "vcs.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "chipinfo.h"
#include "dal_stub.h"
#include "dalprop.h"
#include "err.h"
#include "memheap.h"
#include "npa_remote.h"
#include "ulog.h"

#define VCS_FATAL(a, b, c) ERR_FATAL_FILE("vcs.c", a, b, c)

namespace {

constexpr uint32_t kCorners = VCS_CORNER_NUM_OF_CORNERS;
// Indexed by VCSCornerType, as kCornerNames is, so both must keep the enum's order: NOMINAL is 7
// and kRpmLevel[7] is 256.
constexpr uint32_t kRpmLevel[kCorners] = {0, 16, 32, 48, 64, 128, 192, 256, 320, 384};
const char *const kCornerNames[kCorners] = {"OFF", "RETENTION", "RETENTION_PLUS", "LOW_MIN", "LOW_MINUS",
                                            "LOW", "LOW_PLUS", "NOMINAL", "NOMINAL_PLUS", "TURBO"};
// Bits of a rail's blockers. vcs_cpr clears the first and refreshes the rail only when no bit is
// left; the second is set from the board data's options[0].
constexpr uint32_t kBlockCpr = 0x10, kBlockSoftware = 0x4;
constexpr uint32_t kPinNoScaling = 0x4;
constexpr uint32_t kEventPre = 16, kEventPost = 32;
constexpr int kErrBadArg = -24, kErrNotOffered = -42, kErrMissing = -3;
// The driver's flags: in stub mode the device's calls answer 0 and the later
// start-up entries do nothing.
constexpr uint32_t kFlagStub = 1u << 0;
constexpr uint32_t kMaxRails = 3, kMaxCpus = 6;

struct cpu_rec;

// One rail's state together with the NPA definitions built for it. The definitions, dependencies
// and name words are embedded here because NPA goes on using them after setup returns. table is
// indexed by corner and holds null where the board data has no entry.
struct rail_rec {
  uint8_t id;
  uint8_t current;
  uint32_t voltage;
  uint8_t initial, startup_floor, floor, floor_at_start, ceiling;
  const VCSCornerEntry *table[kCorners];
  bool has_table;
  uint32_t blockers;
  uint32_t pins;
  cpu_rec **cpus;
  uint32_t cpu_count;
  npa_resource_definition res;
  npa_remote_resource_definition remote_floor, remote_rpm;
  uint32_t floor_name[2], rpm_name[2];
  npa_node_dependency deps[2];
  npa_node_definition node;
  npa_resource *handle;
  npa_client_handle impulse;
  npa_client_handle startup_client;
  const VCSRailConfig *cfg;
};

// corner is the last one set through set_cpu_corner. The zero it starts with is OFF, which fits a
// client that has not voted yet.
struct cpu_rec {
  uint8_t id;
  uint8_t corner;
  npa_client_handle client;
  const VCSCPUConfig *cfg;
};

// Filled by device_init and read by the later start-up entries. rails and cpus own the records;
// the two arrays by id point into them, with null for an id the board data does not use.
struct vcs_context {
  ULogHandle log;
  uint32_t flags;  // kFlagStub
  rail_rec *rails;
  uint32_t rail_count;
  cpu_rec *cpus;
  uint32_t cpu_count;
  rail_rec *rail_by_id[kMaxRails];
  cpu_rec *cpu_by_id[kMaxCpus];
};
vcs_context V;

DalDeviceHandle *g_handle;  // the start-up entry's attachment

// The corner a request of c becomes on the rail (0 stays 0).
uint8_t adjust(rail_rec *r, uint32_t c) {
  if (c >= kCorners || c > r->ceiling) VCS_FATAL(c, r->ceiling, r->id);
  if (c == 0) return 0;
  if (c < r->floor) c = r->floor;
  if (r->has_table) {
    while (c <= r->ceiling && !r->table[c]) c++;
    if (c > r->ceiling) VCS_FATAL(c, r->ceiling, r->id);
  }
  return (uint8_t)c;
}

// Sends one class's aggregate to one RPM client, as the RPM's level or, for a local resource, as
// the plain corner. Corner 7 goes out as 256.
void move(rail_rec *r, npa_client_handle dep, npa_resource_state aggregate, npa_resource *res) {
  if (!dep) return;
  if (aggregate > res->active_max) aggregate = res->active_max;
  uint8_t c = adjust(r, aggregate);
  // A lowering need not wait for the RPM, while a raise is issued without this attribute. The
  // comparison relies on current still holding the old corner, which is why rail_driver stores the
  // new one last.
  if (c < r->current) npa_request_attr_set(dep, NPA_REQUEST_FIRE_AND_FORGET);
  npa_issue_request(dep, r->cfg->rpm.rpm_type ? kRpmLevel[c] : c);
}

// Each class of client has its own RPM client: dependency 0 carries the required aggregate and
// dependency 1 the suppressible one. An impulse refreshes both, and a call without a client
// refreshes the required one. The class's own aggregate is sent, not the rail's combined result,
// so the RPM resource can tell the two apart.
void update_dependencies(rail_rec *r, npa_resource *res, npa_client *client) {
  bool impulse = client && (client->type & NPA_CLIENT_IMPULSE);
  bool required = impulse || !client || (client->type & NPA_CLIENT_REQUIRED);
  bool suppressible = impulse || (client && (client->type & NPA_CLIENT_SUPPRESSIBLE));
  if (required) move(r, r->node.dependencies[0].handle, res->internal_state[NPA_REQUIRED_INDEX], res);
  if (suppressible) move(r, r->node.dependencies[1].handle, res->internal_state[NPA_SUPPRESSIBLE_INDEX], res);
}

npa_resource_state rail_driver(npa_resource *res, npa_client *client, npa_resource_state request) {
  rail_rec *r = static_cast<rail_rec *>(res->definition->data);
  if (r->ceiling >= kCorners) {
    VCS_FATAL(r->ceiling, r->id, 0);
    return r->current;
  }
  // The initialising call only reports the board's starting corner; no vote goes to the RPM.
  if (client && client->type == NPA_CLIENT_INITIALIZE) return r->initial;
  // With a pin set the rail's state is its ceiling, whatever was requested.
  uint32_t t = r->pins ? r->ceiling : request;
  if (t > r->ceiling) VCS_FATAL(t, r->ceiling, r->id);
  t = adjust(r, t);
  uint8_t old = r->current;
  npa_prepost_change_data change{};
  change.from_state = old;
  change.to_state = t;
  bool is_impulse = client && (client->type & NPA_CLIENT_IMPULSE);
  // A change of state is wrapped in a pre and a post event, so listeners hear of it on both sides
  // of the RPM votes.
  if (res->active_state < t) {
    npa_dispatch_custom_events(res, kEventPre, &change);
    update_dependencies(r, res, client);
    npa_dispatch_custom_events(res, kEventPost, &change);
  } else if (res->active_state > t) {
    npa_dispatch_custom_events(res, kEventPre, &change);
    update_dependencies(r, res, client);
    npa_dispatch_custom_events(res, kEventPost, &change);
  } else if (!is_impulse) {
    update_dependencies(r, res, client);
  }
  if (t != old) {
    if (r->has_table) {
      r->voltage = r->table[t] ? r->table[t]->microvolts : 0;
      ULogFront_Printf(V.log, 4, "Rail[%s] Corner[%s -> %s] Voltage[%lu]", r->cfg->name, kCornerNames[old],
                       kCornerNames[t], r->voltage);
    } else {
      ULogFront_Printf(V.log, 3, "Rail[%s] Corner[%s -> %s]", r->cfg->name, kCornerNames[old], kCornerNames[t]);
    }
  }
  // Stored only after the votes and the log, which both need the old corner. The returned value
  // becomes the resource's state.
  r->current = (uint8_t)t;
  return t;
}

// Id 4098 gives the current corner and works without a corner table; the other ids need one. Three
// blocks of 32 ids index the table, starting at 4099 for corners, 4131 for words and 4163 for
// microvolts, so 4133 asks for the word of entry 2. An index past the table's end gives
// NPA_QUERY_NULL_POINTER.
npa_query_status rail_query(npa_resource *res, unsigned int id, npa_query_type *result) {
  rail_rec *r = static_cast<rail_rec *>(res->definition->data);
  if (!result) return NPA_QUERY_NULL_POINTER;
  if (id == 4098) {
    result->type = NPA_QUERY_TYPE_VALUE;
    result->data.value = r->current;
    return NPA_QUERY_SUCCESS;
  }
  if (!r->has_table) return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  const VCSCornerConfig *cc = nullptr;
  for (uint32_t i = 0; i < r->cfg->config_count && !cc; i++) cc = &r->cfg->configs[i];
  uint32_t n = cc ? cc->table_count : 0;
  result->type = NPA_QUERY_TYPE_VALUE;
  if (id == 4096) result->data.value = n;
  else if (id == 4097) result->data.value = r->voltage;
  else if (id >= 4099 && id < 4099 + n) result->data.value = cc->table[id - 4099].corner;
  else if (id >= 4131 && id < 4131 + n) result->data.value = cc->table[id - 4131].word;
  else if (id >= 4163 && id < 4163 + n) result->data.value = cc->table[id - 4163].microvolts;
  else return id >= 4096 && id < 4196 ? NPA_QUERY_NULL_POINTER : NPA_QUERY_UNSUPPORTED_QUERY_ID;
  return NPA_QUERY_SUCCESS;
}

// NPA calls this once the rail's node is defined, since clients by the rail's name can be made
// only then. It creates a suppressible client for each CPU of the rail and the impulse client that
// vcs_cpr uses.
void rail_available(void *context, unsigned int, void *, unsigned int) {
  rail_rec *r = static_cast<rail_rec *>(context);
  for (uint32_t i = 0; i < r->cpu_count; i++) {
    cpu_rec *c = r->cpus[i];
    c->client = npa_create_sync_client(r->cfg->name, c->cfg->name, NPA_CLIENT_SUPPRESSIBLE, 0, nullptr);
    if (!c->client) VCS_FATAL(c->id, 0, 0);
  }
  r->impulse = npa_create_sync_client(r->cfg->name, "VCS Impulse", NPA_CLIENT_IMPULSE, 0, nullptr);
  if (!r->impulse) VCS_FATAL(r->id, 0, 0);
  // A start-up floor is voted on the rail's floor resource and held there until vcs_thermal
  // completes the request.
  if (r->startup_floor) {
    r->startup_client = npa_create_sync_client(r->cfg->floor.name, "VCS Thermal Init", NPA_CLIENT_REQUIRED, 0, nullptr);
    if (!r->startup_client) VCS_FATAL(r->id, 0, 0);
    npa_issue_request(r->startup_client, r->startup_floor);
  }
}

// Both ends of the range are included. When the chip's version cannot be read, only a range
// starting at 0 is accepted.
bool supported(const VCSHWVersionRange &range, DalDeviceHandle *chip) {
  uint32_t version = 0;
  if (!chip || ChipInfo_GetChipVersion(chip, &version) != DAL_SUCCESS) return range.min_version == 0;
  return version >= range.min_version && version <= range.max_version;
}

// The remote name is not text but two words, the RPM resource's type and id, passed through a char
// pointer. The caller's array must therefore last as long as the resource.
void define_remote(npa_remote_resource_definition *d, uint32_t *name, const VCSResourceDef &def) {
  name[0] = def.rpm_type;
  name[1] = def.rpm_id;
  *d = {def.name, reinterpret_cast<const char *>(name), NPA_RPM_PROTOCOL, &npa_plugin_max,
        npa_remote_resource_available, def.units, 0xFFFFFFFFu, NPA_RESOURCE_REMOTE_NO_INIT, nullptr, nullptr};
  npa_remote_define_resource(d, 0);
}

// Builds the records in an order that matters: rails first, then the CPUs that refer to them, then
// each rail's list of CPUs, and the NPA nodes last, because rail_available walks those lists.
void setup(const VCSBSPConfig *cfg) {
  if (!cfg->rail_count || cfg->rail_count > kMaxRails) VCS_FATAL(-1, 0, 0);
  V.rails = static_cast<rail_rec *>(sys_calloc(cfg->rail_count, sizeof(rail_rec)));
  if (!V.rails) VCS_FATAL(0, 0, 0);
  V.rail_count = cfg->rail_count;
  DalDeviceHandle *chip = nullptr;
  DalDev_AttachById(DALDEVICEID_CHIPINFO, &chip);
  for (uint32_t i = 0; i < cfg->rail_count; i++) {
    const VCSRailConfig &rc = cfg->rails[i];
    rail_rec *r = &V.rails[i];
    const VCSCornerConfig *cc = nullptr;
    // The first configuration that fits the chip wins, so the order in the board data decides
    // between overlapping version ranges.
    for (uint32_t k = 0; k < rc.config_count && !cc; k++)
      if (supported(rc.configs[k].hw, chip)) cc = &rc.configs[k];
    if (!cc || rc.id >= kMaxRails) VCS_FATAL(rc.id, 0, 0);
    r->cfg = &rc;
    r->id = (uint8_t)rc.id;
    r->floor = r->floor_at_start = cc->floor;
    r->ceiling = cc->ceiling;
    r->initial = r->current = cc->initial;
    if (cc->startup_floor >= kCorners) VCS_FATAL(-3, cc->startup_floor, 0);
    r->startup_floor = cc->startup_floor;
    r->blockers = kBlockCpr | (rc.options[0] == 0 ? kBlockSoftware : 0);
    r->pins = rc.options[1] == 0 ? kPinNoScaling : 0;
    for (uint32_t k = 0; k < cc->table_count; k++) {
      // The corner is used as an index on the next line, so it is checked first. Of two entries
      // for one corner, the later one stays.
      if (cc->table[k].corner >= kCorners) VCS_FATAL(-3, cc->table[k].corner, 0);
      r->table[cc->table[k].corner] = &cc->table[k];
      r->has_table = true;
    }
    r->voltage = r->has_table && r->table[r->current] ? r->table[r->current]->microvolts : 0;
    V.rail_by_id[r->id] = r;
  }
  if (chip) DalDev_Detach(chip);
  // At least one element is requested, so that a board without CPUs does not get a null from a
  // zero-sized allocation and end in VCS_FATAL.
  V.cpus = static_cast<cpu_rec *>(sys_calloc(cfg->cpu_count ? cfg->cpu_count : 1, sizeof(cpu_rec)));
  if (!V.cpus) VCS_FATAL(0, 0, 0);
  V.cpu_count = cfg->cpu_count;
  for (uint32_t i = 0; i < cfg->cpu_count; i++) {
    cpu_rec *c = &V.cpus[i];
    c->cfg = &cfg->cpus[i];
    c->id = c->cfg->id;
    if (c->id >= kMaxCpus || c->cfg->rail >= kMaxRails || !V.rail_by_id[c->cfg->rail]) VCS_FATAL(-3, c->id, 0);
    V.cpu_by_id[c->id] = c;
    V.rail_by_id[c->cfg->rail]->cpu_count++;
  }
  for (uint32_t i = 0; i < V.rail_count; i++) {
    rail_rec *r = &V.rails[i];
    r->cpus = static_cast<cpu_rec **>(sys_calloc(r->cpu_count ? r->cpu_count : 1, sizeof(cpu_rec *)));
    if (!r->cpus) VCS_FATAL(0, 0, 0);
    // The count was needed for the allocation and now restarts as the fill position, ending at the
    // same value after the next loop.
    r->cpu_count = 0;
  }
  for (uint32_t i = 0; i < V.cpu_count; i++) {
    rail_rec *r = V.rail_by_id[V.cpus[i].cfg->rail];
    r->cpus[r->cpu_count++] = &V.cpus[i];
  }
  for (uint32_t i = 0; i < V.rail_count; i++) {
    rail_rec *r = &V.rails[i];
    r->res = {r->cfg->name, "VReg Corner", kCorners - 1, &npa_plugin_max, 0, r, rail_query, nullptr, nullptr};
    // A floor without an RPM resource (a local floor resource) is not in
    // this build's board data.
    if (!r->cfg->floor.rpm_type || !r->cfg->rpm.rpm_type) VCS_FATAL(r->id, 0, 0);
    define_remote(&r->remote_floor, r->floor_name, r->cfg->floor);
    define_remote(&r->remote_rpm, r->rpm_name, r->cfg->rpm);
    // Two clients on the same RPM resource. Their positions are fixed, since update_dependencies
    // picks them by index.
    r->deps[0] = {r->cfg->rpm.name, NPA_CLIENT_REQUIRED, nullptr};
    r->deps[1] = {r->cfg->rpm.name, NPA_CLIENT_SUPPRESSIBLE, nullptr};
    r->node = {r->cfg->name, rail_driver, 0, r, 2, r->deps, 1, &r->res};
    npa_resource_state initial[2] = {r->current, r->floor};
    npa_define_node(&r->node, initial, rail_available, r);
  }
}

template <typename T>
const T *struct_prop(DalDeviceContext *dev, const char *name) {
  DalPropValue v{};
  if (DalProp_GetValue(&dev->prop, name, 0, &v) != DAL_SUCCESS || !v.value) return nullptr;
  return reinterpret_cast<const T *>(static_cast<uintptr_t>(v.value));
}

// Runs when the device is attached. The stub mode needs both the board's stub property set to 1
// and platform type 15; the rails' names then become aliases of /dev/null, so their clients still
// find a resource, and neither log nor rails are set up.
int device_init(DalDeviceHandle *h) {
  V = vcs_context{};
  DalDeviceContext *dev = dal_stub_device(h);
  const uint8_t *stub = struct_prop<uint8_t>(dev, "VCSStubConfig");
  DalDeviceHandle *platform = nullptr;
  uint32_t type = 0;
  if (DalDev_AttachById(DALDEVICEID_PLATFORMINFO, &platform) == DAL_SUCCESS && platform) {
    PlatformInfo_GetPlatform(platform, &type);
    DalDev_Detach(platform);
  }
  if (stub && *stub == 1 && type == 15) {
    V.flags |= kFlagStub;
    for (const char *n : {"/vdd/cx", "/vdd/cx/active_floor", "/vdd/mx", "/vdd/mx/active_floor", "/vdd/cpu"})
      npa_alias_resource("/dev/null", n, nullptr, nullptr);
    return DAL_SUCCESS;
  }
  const uint32_t *log_size = struct_prop<uint32_t>(dev, "VCSLogDefaults");
  int rc = ULogFront_CreateLog(&V.log, "VCS Log", log_size ? *log_size : 0,
                               ULOG_FLAG_HEAP | ULOG_FLAG_READABLE | ULOG_FLAG_MANAGED, ULOG_LOCK_OS);
  // The rail driver can do without a fresh log: one that already exists, or one without memory,
  // does not stop the set-up.
  if (rc != ULOG_SUCCESS && rc != ULOG_ERR_ALREADY_CREATED && rc != ULOG_ERR_NO_MEMORY_ASSIGNED) VCS_FATAL(rc, 0, 0);
  ULogFront_String(V.log, "Content-Type: text/tagged-log-1.0;");
  const VCSBSPConfig *cfg = struct_prop<VCSBSPConfig>(dev, "VCSBSPConfig");
  if (!cfg) VCS_FATAL(0, 0, 0);
  setup(cfg);
  return DAL_SUCCESS;
}

int reserved(DalDeviceHandle *) { return V.flags & kFlagStub ? 0 : kErrNotOffered; }

// Votes through the CPU's own client, so the rail settles on the maximum over all its clients and
// may stay above this corner. The check here is against the enum and not against the rail's
// ceiling: with a ceiling of 7, corner 8 passes it and ends in VCS_FATAL in the rail's driver.
int set_cpu_corner(DalDeviceHandle *, uint32_t cpu, uint32_t corner) {
  if (V.flags & kFlagStub) return 0;
  if (cpu >= kMaxCpus || corner >= kCorners) return kErrBadArg;
  cpu_rec *c = V.cpu_by_id[cpu];
  if (!c) return kErrNotOffered;
  rail_rec *r = c->cfg->rail < kMaxRails ? V.rail_by_id[c->cfg->rail] : nullptr;
  if (!r || !r->node.resources->handle) return kErrMissing;
  // Repeating the last corner costs no request. This also covers OFF before any vote.
  if (c->corner == corner) return 0;
  npa_resource *res = r->node.resources->handle;
  // The vote and its record change under the resource's lock, so another holder of that lock sees
  // both or neither.
  npa_resource_lock(res);
  npa_issue_request(c->client, corner);
  c->corner = (uint8_t)corner;
  npa_resource_unlock(res);
  return 0;
}

DalDeviceContext g_device;
DalDriverContext g_driver = {
    .driver_init = nullptr,
    .driver_deinit = nullptr,
    .device_count = 1,
    .device_size = sizeof(DalDeviceContext),
    .initialised = 0,
    .refs = 0,
    .devices = &g_device,
};
DalClientContext g_client;

// Declared ahead because the two constants refer to each other: kStub holds the address of this
// interface, whose base is made from kStub.
extern const VCSInterface kInterface;
constexpr dal_stub_desc kStub = {
    .driver = &g_driver,
    .client = &g_client,
    .client_size = 0,
    .iface = &kInterface.base,
    .version = VCS_INTERFACE_VERSION,
    .device_init = device_init,
    .device_deinit = nullptr,
    .sys_request_status = DAL_ERROR,
    .no_props = false,
};
constexpr VCSInterface kInterface = {
    .base = dal_stub<kStub>::base,
    .Reserved9 = reserved,
    .Reserved10 = reserved,
    .SetCPUCorner = set_cpu_corner,
};

// The device is found by name only; an attach by a nonzero id is refused.
int attach(const char *name, DalDeviceId id, DalDeviceHandle **h) {
  if (!name || id != 0 || strcmp(name, VCS_DEVICE_NAME) != 0) return DAL_ERROR;
  return dal_stub_attach(kStub, name, 0, h);
}

}  // namespace

// A const at namespace scope is local to its file in C++; this declaration gives the definition
// below external linkage.
extern const DalDriverInfo vcs_driver_info;
const DalDriverInfo vcs_driver_info = {.attach = attach, .id_count = 0, .ids = nullptr};

// Comparing the interface pointer turns away a handle that belongs to another DAL device before
// its table is used as a VCSInterface.
extern "C" int VCS_SetCPUCorner(DalDeviceHandle *h, uint32_t cpu, uint32_t corner) {
  if (!h || h->iface != &kInterface.base) return DAL_ERROR;
  return kInterface.SetCPUCorner(h, cpu, corner);
}

extern "C" uint32_t vcs_corner_to_rpm(uint32_t corner) { return corner < kCorners ? kRpmLevel[corner] : 0; }

// The attach runs device_init, which fills V. The handle is kept in g_handle and the device stays
// attached.
extern "C" void vcs_init(void) {
  g_handle = nullptr;
  if (DalDev_AttachByName(VCS_DEVICE_NAME, &g_handle) != DAL_SUCCESS || !g_handle) VCS_FATAL(0, 0, 0);
}

// Lifts the CPR blocker and has each rail without other blockers vote again.
extern "C" void vcs_cpr(void) {
  if (V.flags & kFlagStub) return;
  for (uint32_t i = 0; i < V.rail_count; i++) {
    rail_rec *r = &V.rails[i];
    r->blockers &= ~kBlockCpr;
    if (r->blockers || !r->node.resources->handle) continue;
    // The state is set to 0 so that the impulse looks like a raise: rail_driver sends nothing for
    // an impulse that finds the state unchanged. With the rail at 5, the comparison becomes 0 < 5
    // and both RPM clients are refreshed.
    npa_assign_resource_state(r->node.resources->handle, 0);
    if (r->impulse) npa_issue_impulse_request(r->impulse);
  }
}

// Withdraws the start-up floors voted in rail_available. A rail whose startup_floor is 0 has no
// such client and is skipped.
extern "C" void vcs_thermal(void) {
  if (V.flags & kFlagStub) return;
  for (uint32_t i = 0; i < V.rail_count; i++)
    if (V.rails[i].startup_client) npa_complete_request(V.rails[i].startup_client);
}
