// The PMIC's NPA resources: each regulator a remote RPM resource holding a
// vector of key-value pairs that its class's plug-in aggregates over the
// clients, and the client resources whose mode picks a prepared vector for
// each regulator they depend on.
#include <string.h>

#include "memheap.h"
#include "npa.h"
#include "npa_remote.h"
#include "npa_resource.h"
#include "pm.h"
#include "pm_internal.h"
#include "rpm.h"

namespace {

// Turns client requests for power into key-value vectors for the RPM. A mode request on a client
// resource reaches pm_npa_resource_set, which sends a prepared vector to each regulator it depends
// on; the regulator's plug-in then stores that vector and merges it with those of the other
// clients in update. Key positions, class numbers and table order tie the tables together, so they
// must change in step. pm_apps_npa_init must fill the prepared vectors before it defines the nodes
// that use them. Keys are packed with the first letter lowest: "uv" becomes 0x7675.
constexpr uint32_t key(const char *s) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && s[i]; i++) v |= (uint32_t)(uint8_t)s[i] << (8 * i);
  return v;
}

// How two clients' values for one key combine: the larger, the union of bits, the total, or no
// change to the requester's own value. The two SMPS rules work as a pair, described in fold.
enum rule : uint8_t { MAX, OR, SUM, KEEP, SMPS_FREQ, SMPS_RESN };

// names and rules run in parallel, and a key's index is also its place in the vector. A new key
// needs an entry in both arrays and a new count in kClasses.
struct class_keys {
  uint32_t count;
  const char *const *names;
  const rule *rules;
};

// Positions matter beyond this table: "uv" at index 4 is what update returns, what the log tables
// pick and what make_ldo writes at word 14.
const char *const kLdoKeys[] = {"swen", "lsmd", "pcen", "pcmd", "uv", "ma", "hr", "bypa", "corn", "vfc", "vlvl", "vfl"};
const rule kLdoRules[] = {MAX, MAX, OR, OR, MAX, SUM, MAX, KEEP, MAX, MAX, MAX, MAX};
const char *const kSmpsKeys[] = {"swen", "ssmd", "pcen", "pcmd", "uv", "ma", "freq", "resn",
                                 "qm",   "bypa", "corn", "vfc",  "hr", "vlvl", "vfl"};
// SMPS_FREQ must stand directly before SMPS_RESN, since fold reaches the "resn" value as the next
// key.
const rule kSmpsRules[] = {MAX, MAX, OR, OR, MAX, SUM, SMPS_FREQ, SMPS_RESN, MAX, MAX, MAX, MAX, MAX, MAX, MAX};
const char *const kClkKeys[] = {"swen", "pcen"};
const rule kClkRules[] = {MAX, MAX};
const char *const kVsKeys[] = {"swen", "pcen", "uv", "ma"};
const rule kVsRules[] = {MAX, OR, MAX, SUM};

// These values index kClasses, kSetLogs and kPlugins, so all three must keep this order.
enum : uint8_t { CLASS_LDO = 0, CLASS_SMPS = 1, CLASS_CLK = 2, CLASS_VS = 3 };
const class_keys kClasses[] = {{12, kLdoKeys, kLdoRules}, {15, kSmpsKeys, kSmpsRules}, {2, kClkKeys, kClkRules},
                               {4, kVsKeys, kVsRules}};

// Three words per key: 36 for an LDO, 45 for an SMPS, 6 for a clock buffer and 12 for a voltage
// switch.
uint32_t words_of(uint8_t cls) { return kClasses[cls].count * 3; }

// A vector: {key, 4, value} per key, in the class's order.
uint32_t value_of(const npa_resource_state *v, uint32_t i) { return v[3 * i + 2]; }

// Merges other into agg in place, touching only the value words; key i has its value at word 3 * i
// + 2. Both vectors must already have the class's layout.
void fold(uint8_t cls, npa_resource_state *agg, const npa_resource_state *other) {
  const class_keys &k = kClasses[cls];
  for (uint32_t i = 0; i < k.count; i++) {
    uint32_t &a = agg[3 * i + 2];
    uint32_t o = value_of(other, i);
    switch (k.rules[i]) {
    case MAX: a = a > o ? a : o; break;
    case OR: a |= o; break;
    case SUM: a += o; break;
    case KEEP: break;
    // The frequency follows the stronger "resn": with freq 4, resn 1 against freq 6, resn 2 the
    // result is 6 and 2. When both "resn" values are 0 and the other frequency is not, the lower
    // number wins, so 6 against 4 gives 4. With equal non-zero "resn" the frequency already held
    // stays.
    case SMPS_FREQ: {
      uint32_t &resn = agg[3 * (i + 1) + 2];
      uint32_t o_resn = value_of(other, i + 1);
      if (o_resn > resn) {
        a = o;
        resn = o_resn;
      } else if (resn == 0 && o != 0) {
        a = a < o ? a : o;
      }
      resn |= o_resn;
      break;
    }
    case SMPS_RESN: break;  // with "freq"
    }
  }
}

// The aggregated sets as the class's log lines give them: the function, the
// resource, the client, then the values of the listed keys (by index).
struct set_log {
  const char *function;
  const char *active, *required;
  uint8_t count;
  uint8_t keys[7];
};
// One entry per class, in class order. keys lists value indices in the order the format prints
// them, which differs from the vector: for an LDO 0, 2, 1 prints "swen", "pcen", "lsmd".
const set_log kSetLogs[] = {
    {"pm_npa_ldo_kvps_update_fcn",
     "Debug: %s: ResName=%s ClientName=%s ActiveSet: enable = %d, pin_ctrl_enable = %d, mode=%d, pin_ctrl_mode = %d, uV = %d, headroom = %d, , current=%d",
     "Debug: %s: ResName=%s ClientName=%s RequiredSet: enable = %d, pin_ctrl_enable = %d, mode=%d, pin_ctrl_mode = %d, uV = %d, headroom = %d, , current=%d",
     7, {0, 2, 1, 3, 4, 6, 5}},
    {"pm_npa_smps_kvps_update_fcn",
     "Debug: %s: ResName=%s ClientName=%s ActiveSet: enable = %d, pin_ctrl_enable = %d, mode = %d, pin_ctrl_mode= %d, uV = %d",
     "Debug: %s: ResName=%s ClientName=%s RequiredSet: enable = %d, pin_ctrl_enable = %d, mode = %d, pin_ctrl_mode= %d, uV = %d",
     5, {0, 2, 1, 3, 4}},
    {"pm_npa_clk_buff_kvps_update_fcn", "Debug: %s: ResName=%s ClientName=%s ActiveSet: enable = %d, pin_ctrl = %d",
     "Debug: %s: ResName=%s ClientName=%s RequiredSet: enable = %d, pin_ctrl = %d", 2, {0, 1}},
    {"pm_npa_vs_kvps_update_fcn",
     "Debug: %s: ResName=%s ClientName=%s ActiveSet: enable = %d, pin_ctrl_value = %d, uV = %d, current = %d",
     "Debug: %s: ResName=%s ClientName=%s RequiredSet: enable = %d, pin_ctrl_value = %d, uV = %d, current = %d", 4,
     {0, 1, 2, 3}},
};

// Seven values are passed whatever the class; those beyond the class's count are 0 and have no
// place in its format string.
void log_set(uint8_t cls, const char *format, const npa_resource *r, const npa_client *c,
             const npa_resource_state *v) {
  const set_log &l = kSetLogs[cls];
  uint32_t k[7] = {};
  for (uint8_t i = 0; i < l.count; i++) k[i] = value_of(v, l.keys[i]);
  pm_log(format, (uintptr_t)l.function, (uintptr_t)r->definition->name, (uintptr_t)c->name, k[0], k[1], k[2], k[3],
         k[4], k[5], k[6]);
}

// Rebuilds the aggregate from scratch on each request: it starts with the requester's vector and
// folds in those of the other active clients. Starting over lets a value fall again when a client
// lowers its demand, which merging into the old result could not do under MAX or OR.
npa_resource_state update(npa_resource *r, npa_client *c, uint8_t cls) {
  uint32_t n = words_of(cls);
  npa_work_request &req = NPA_PENDING_REQUEST(c);
  npa_resource_state *buf = static_cast<npa_resource_state *>(c->resource_data);
  // The request is copied into the client's own buffer, because later updates for other clients
  // read it from there. req.state is the length in words, cut to the class's size; a shorter
  // request leaves the later keys at their previous values, so 6 words on an LDO change just the
  // first two keys.
  if (buf && req.vector && req.vector != buf) {
    memcpy(buf, req.vector, (req.state < n ? req.state : n) * sizeof *buf);
    req.vector = buf;
  }
  const npa_resource_state *mine = buf ? buf : req.vector;
  // With neither a buffer nor a request vector there is nothing to merge, and the aggregate stays
  // as it was.
  if (!mine) return 0;
  memcpy(r->state_vector, mine, n * sizeof *mine);
  bool required = c->type == NPA_CLIENT_VECTOR;
  // Vector clients count in both sets, suppressible ones only in the active set. The pointer test
  // covers both sets sharing one buffer: folding twice into it would add "ma" twice, turning 100 +
  // 50 into 200.
  if (required && r->required_state_vector != r->state_vector) memcpy(r->required_state_vector, mine, n * sizeof *mine);
  for (npa_client *o = r->clients; o; o = o->next) {
    if (o == c) continue;
    const npa_resource_state *v = static_cast<const npa_resource_state *>(o->resource_data);
    // The buffer keeps its values after a request has ended, so the active request decides whether
    // this client still counts.
    if (!v || !NPA_ACTIVE_REQUEST(o).vector) continue;
    fold(cls, r->state_vector, v);
    if (required && o->type == NPA_CLIENT_VECTOR && r->required_state_vector != r->state_vector)
      fold(cls, r->required_state_vector, v);
  }
  r->active_max = n;
  if (pm_log_level >= 3) {
    log_set(cls, kSetLogs[cls].active, r, c, r->state_vector);
    if (r->required_state_vector) log_set(cls, kSetLogs[cls].required, r, c, r->required_state_vector);
  }
  // The state: the voltage of a regulator, the enable of a switch.
  return cls == CLASS_LDO || cls == CLASS_SMPS ? value_of(r->state_vector, 4) : value_of(r->state_vector, 0);
}

template <uint8_t C>
void create_client(npa_client *c) {
  // Zeroed, so keys a client has not set yet read as 0. If the allocation fails, update works from
  // the request's own vector instead.
  c->resource_data = sys_calloc(words_of(C), sizeof(npa_resource_state));
}
void destroy_client(npa_client *c) {
  sys_free(c->resource_data);
  c->resource_data = nullptr;
}

}  // namespace

// The NPA callback has no argument for the class, so each class has a thin entry point that
// supplies it to update.
extern "C" npa_resource_state pm_npa_ldo_kvps_update_fcn(npa_resource *r, npa_client *c) { return update(r, c, CLASS_LDO); }
extern "C" npa_resource_state pm_npa_smps_kvps_update_fcn(npa_resource *r, npa_client *c) { return update(r, c, CLASS_SMPS); }
extern "C" npa_resource_state pm_npa_clk_buff_kvps_update_fcn(npa_resource *r, npa_client *c) {
  return update(r, c, CLASS_CLK);
}
extern "C" npa_resource_state pm_npa_vs_kvps_update_fcn(npa_resource *r, npa_client *c) { return update(r, c, CLASS_VS); }

namespace {

// Indexed by a regulator's class. Each entry must pair the update and create functions of the same
// class, since both derive the vector's size from it.
const npa_resource_plugin kPlugins[] = {
    {
        .update_fcn = pm_npa_ldo_kvps_update_fcn,
        .supported_clients = 0x1400,
        .create_client_fcn = create_client<CLASS_LDO>,
        .destroy_client_fcn = destroy_client,
        .create_client_ex_fcn = nullptr,
        .cancel_client_fcn = nullptr,
    },
    {
        .update_fcn = pm_npa_smps_kvps_update_fcn,
        .supported_clients = 0x1400,
        .create_client_fcn = create_client<CLASS_SMPS>,
        .destroy_client_fcn = destroy_client,
        .create_client_ex_fcn = nullptr,
        .cancel_client_fcn = nullptr,
    },
    {
        .update_fcn = pm_npa_clk_buff_kvps_update_fcn,
        .supported_clients = 0x1400,
        .create_client_fcn = create_client<CLASS_CLK>,
        .destroy_client_fcn = destroy_client,
        .create_client_ex_fcn = nullptr,
        .cancel_client_fcn = nullptr,
    },
    {
        .update_fcn = pm_npa_vs_kvps_update_fcn,
        .supported_clients = 0x1400,
        .create_client_fcn = create_client<CLASS_VS>,
        .destroy_client_fcn = destroy_client,
        .create_client_ex_fcn = nullptr,
        .cancel_client_fcn = nullptr,
    },
};

struct regulator {
  const char *name;
  const char *rpm_type;
  uint32_t id;
  uint8_t cls;
};
// Model property 115 (LDO); 117 (SMPS) and 116 (clock buffers) list none
// here and 118 (voltage switches) is absent.
const regulator kRegulators[] = {
    {"/pmic/device/ldo/A/ldo2/vec", "ldoa", 2, CLASS_LDO},
    {"/pmic/device/ldo/A/ldo5/vec", "ldoa", 5, CLASS_LDO},
};
npa_remote_resource_definition g_remote[sizeof kRegulators / sizeof kRegulators[0]];
// The remote name is two binary words, not text: the packed type and the id. For the first
// regulator they are 0x616F646C ("ldoa") and 2.
uint32_t g_remote_names[sizeof kRegulators / sizeof kRegulators[0]][2];

// Prepared vectors: mode 0 all off, 1 on in low-power mode, 2 on.
struct prepared {
  // One vector per mode, with room for exactly 12 keys of 3 words. That fits an LDO; an SMPS
  // vector of 45 words would not fit.
  npa_resource_state v[3][36];
};
// All three modes carry the full set of keys and lengths, so mode 0 is an explicit request for
// zeros and not an empty vector.
prepared make_ldo(uint32_t uv) {
  prepared p{};
  for (int m = 0; m < 3; m++)
    for (uint32_t i = 0; i < 12; i++) {
      p.v[m][3 * i] = key(kLdoKeys[i]);
      p.v[m][3 * i + 1] = 4;
    }
  // Word numbers come from 3 * i + 2: key 0 is at 2, key 1 at 5 and key 4 at 14. Mode 2 differs
  // from this one only in leaving word 5 at 0.
  p.v[1][2] = 1, p.v[1][5] = 1, p.v[1][14] = uv;  // swen, lsmd, uv
  p.v[2][2] = 1, p.v[2][14] = uv;
  return p;
}
prepared g_ldo2_1v2, g_ldo5_1v8;

// regulators holds indices into kRegulators, not RPM ids, and modes[i] belongs to regulators[i].
// Only the first count entries are used, so the second index in the codec's row has no effect.
struct client_def {
  const char *resource, *node;
  uint32_t max;
  uint32_t regulators[2];
  uint32_t count;
  const prepared *modes[2];
};
// Both clients use ldo5. If the codec goes to mode 0 while usb_hs1 is in mode 2, the MAX rule on
// "swen" and "uv" keeps the regulator on at 1800000.
const client_def kClients[] = {
    {"/pmic/client/codec", "/node/pmic/client/codec", 2, {1, 0}, 1, {&g_ldo5_1v8, nullptr}},
    {"/pmic/client/usb_hs1", "/node/pmic/client/usb_hs1", 2, {0, 1}, 2, {&g_ldo2_1v2, &g_ldo5_1v8}},
};
constexpr uint32_t kClientCount = sizeof kClients / sizeof kClients[0];
npa_resource_definition g_client_res[kClientCount];
// Four places: up to two regulators, each with a required and a suppressible dependency.
npa_node_dependency g_client_deps[kClientCount][4];
npa_node_definition g_client_nodes[kClientCount];

// Finds the table row by the address of the definition, which works because g_client_res and
// kClients share their index. Any other resource gives null.
const client_def *def_of(npa_resource *r) {
  for (uint32_t i = 0; i < kClientCount; i++)
    if (r->definition == &g_client_res[i]) return &kClients[i];
  return nullptr;
}

void regulator_defined(void *context, unsigned int, void *, unsigned int) {
  const regulator *reg = static_cast<const regulator *>(context);
  npa_resource *r = npa_find_resource(reg->name);
  if (!r) return;
  // Requests on the regulators stay out of "NPA Log".
  npa_resource_log_remove("NPA Log", r);
  for (npa_client *c = r->clients; c; c = c->next) npa_client_log_remove("NPA Log", c);
  if (r->state_vector) {
    const class_keys &k = kClasses[reg->cls];
    // Writes keys and lengths with zero values, so the vector has a valid layout even before the
    // first request arrives.
    for (uint32_t i = 0; i < k.count; i++) {
      r->state_vector[3 * i] = key(k.names[i]);
      r->state_vector[3 * i + 1] = 4;
      r->state_vector[3 * i + 2] = 0;
    }
  }
}

}  // namespace

extern "C" npa_resource_state pm_npa_resource_set(npa_resource *r, npa_client *c, npa_resource_state state) {
  // An initialising request returns its state at once and sends nothing to the regulators.
  if (c && c->type == NPA_CLIENT_INITIALIZE) return state;
  if (pm_log_level >= 2 && c)
    pm_log("Info: %s: ResName=%s, ClientName=%s, ModeId=%d, Type=0x%x", (uintptr_t) "pm_npa_resource_set",
           (uintptr_t)r->definition->name, (uintptr_t)c->name, state, c->type);
  const client_def *d = def_of(r);
  if (!d) return state;
  bool suppressible = c && c->type == NPA_CLIENT_SUPPRESSIBLE;
  // Uses the aggregate over the clients of the request's kind rather than the single request, so
  // one client's lower mode does not undo another's higher one.
  npa_resource_state mode = suppressible ? r->internal_state[NPA_SUPPRESSIBLE_INDEX] : r->internal_state[NPA_REQUIRED_INDEX];
  // The mode indexes the prepared vectors, which exist for 0 to 2 only; a larger value such as 5
  // is treated as 2.
  if (mode > d->max) mode = d->max;
  for (uint32_t i = 0; i < d->count; i++) {
    // Dependencies lie in pairs, required first and suppressible second. For usb_hs1 a
    // suppressible request therefore uses entries 1 and 3. Sending it through the matching kind of
    // client keeps the two sets apart in update.
    npa_client_handle dep = r->node->dependencies[2 * i + (suppressible ? 1 : 0)].handle;
    if (!dep) continue;
    // The attributes must be handed on before the request is issued, so that they apply to it.
    if (c) npa_request_attr_pass(c, dep);
    npa_issue_vector_request(dep, words_of(kRegulators[d->regulators[i]].cls),
                             const_cast<npa_resource_state *>(d->modes[i]->v[mode]));
  }
  return state;
}

extern "C" void pm_rpm_npa_resources_init(void) {
  for (uint32_t i = 0; i < sizeof kRegulators / sizeof kRegulators[0]; i++) {
    const regulator &reg = kRegulators[i];
    g_remote_names[i][0] = key(reg.rpm_type);
    g_remote_names[i][1] = reg.id;
    g_remote[i] = npa_remote_resource_definition{reg.name,
                                                 reinterpret_cast<const char *>(g_remote_names[i]),
                                                 NPA_RPM_PROTOCOL,
                                                 &kPlugins[reg.cls],
                                                 npa_remote_resource_available,
                                                 "kvps",
                                                 words_of(reg.cls),
                                                 0x84,
                                                 nullptr,
                                                 nullptr};
    // The regulator is passed on as the callback's context; reg refers to a static table entry, so
    // the pointer stays valid whenever the callback runs.
    npa_remote_define_resource_cb(&g_remote[i], 0, regulator_defined, const_cast<regulator *>(&reg));
  }
  rpm_reserve_keys(key("ldoa"), 3, key("uv"), 4);
  rpm_reserve_keys(key("smpa"), 3, key("uv"), 4);
}

extern "C" void pm_apps_npa_init(void) {
  // Done before any node is defined, because kClients already points at these vectors and a
  // request could otherwise send zeros.
  g_ldo2_1v2 = make_ldo(1200000);
  g_ldo5_1v8 = make_ldo(1800000);
  pm_rpm_npa_resources_init();
  for (uint32_t i = 0; i < kClientCount; i++) {
    const client_def &d = kClients[i];
    for (uint32_t r = 0; r < d.count; r++) {
      // The even and odd places set here are the ones pm_npa_resource_set computes, so the order
      // of the two lines must not change alone.
      g_client_deps[i][2 * r] = {kRegulators[d.regulators[r]].name, NPA_CLIENT_VECTOR, nullptr};
      g_client_deps[i][2 * r + 1] = {kRegulators[d.regulators[r]].name, NPA_CLIENT_SUPPRESSIBLE_VECTOR, nullptr};
    }
    g_client_res[i] = npa_resource_definition{d.resource, "ModeID", d.max, &npa_plugin_identity, 3,
                                              nullptr,    nullptr,  nullptr, nullptr};
    // The dependency count is twice the number of regulators: 2 for the codec and 4 for usb_hs1.
    // Definitions and dependencies are passed by address, which is why they are kept in static
    // arrays and not on the stack.
    g_client_nodes[i] = npa_node_definition{d.node, pm_npa_resource_set, 0, nullptr, 2 * d.count, g_client_deps[i], 1,
                                            &g_client_res[i]};
    npa_define_node(&g_client_nodes[i], nullptr, nullptr, nullptr);
  }
}
