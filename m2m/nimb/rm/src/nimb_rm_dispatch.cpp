// The request manager's dispatcher: the kernel entry of the nimb request,
// the contexts of applications, routing to a family's dispatcher or to the
// application that serves the family, and the size adaptation around it.
// Every address an application names is checked against its own memory
// before the firmware reads or writes it; the record itself is worked on in
// a copy, so another thread of the module cannot change it half way.
#include <string.h>

#include "nimb_rm_internal.h"
#include "tx_api.h"

using namespace nimb_rm;

namespace {

struct pair_item {
  uint32_t a;
  uint32_t b;
};

int32_t compare_both(uintptr_t key, uintptr_t item) {
  auto *k = reinterpret_cast<const pair_item *>(key);
  auto *i = reinterpret_cast<const pair_item *>(item);
  return k->a == i->a && k->b == i->b ? 0 : 1;
}
int32_t compare_first(uintptr_t key, uintptr_t item) {
  return reinterpret_cast<const pair_item *>(key)->a == reinterpret_cast<const pair_item *>(item)->a ? 0 : 1;
}
int32_t compare_second(uintptr_t key, uintptr_t item) {
  return reinterpret_cast<const pair_item *>(key)->b == reinterpret_cast<const pair_item *>(item)->b ? 0 : 1;
}

// The adaptation enlarged a structure: the family runs on the firmware's copy.
constexpr uint32_t kEnlarged = 10;

struct rm_state {
  nimbList_record *contexts;
  nimbList_record *receivers;  // {family, serving context}
  uint32_t ready_mask;
  const char *owners[NIMB_FAMILIES];
};
rm_state g;
ULONG g_run = ~0ul;

void fresh_run() {
  if (!tx_port_first_in_run(&g_run)) return;
  g = rm_state{};
}

// Families that only the firmware serves: the request manager's own, the
// application manager, and the crypto and secure-storage families, whose
// requests carry keys and stored secrets.
bool firmware_only(uint16_t family) {
  return family == NIMB_FAMILY_RM || family == NIMB_FAMILY_APP_MANAGER || family == NIMB_FAMILY_CRYPTO ||
         family == NIMB_FAMILY_SECURE_MS || family == NIMB_FAMILY_SECURE_MS_CRYPTO;
}

bool may_serve(const nimb_rm_context *c, uint16_t family) {
  if (family >= NIMB_FAMILIES) return false;
  auto *m = static_cast<const TXM_MODULE_INSTANCE *>(c->module);
  if (!m) return true;  // the firmware's own context
  if (firmware_only(family) || !g.owners[family] || m->txm_module_instance_id != TXM_MODULE_ID ||
      !m->txm_module_instance_name)
    return false;
  return strcmp(m->txm_module_instance_name, g.owners[family]) == 0;
}

// A pair list of a family entry, made on first use.
nimbList_record *pair_list(nimbList_record **list, nimbList_compare_fn compare) {
  if (!*list) {
    nimbList_callbacks cb{.compare = compare, .free = nullptr};
    *list = nimbList_create(NIMBLIST_OWNS_ITEMS | NIMBLIST_UNIQUE, &cb);
  }
  return *list;
}

int add_pair(nimbList_record *list, uint32_t a, uint32_t b) {
  if (!list) return 0;
  auto *p = static_cast<pair_item *>(nimb_os_malloc(sizeof(pair_item)));
  if (!p) return 0;
  p->a = a;
  p->b = b;
  if (nimbList_add(list, reinterpret_cast<uintptr_t>(p)) < 0) {
    nimb_os_free(p);
    return 0;
  }
  return 1;
}

// The pair whose word (first or second) is the key, searched with that
// word's compare in place of the list's own for the duration.
bool find_pair(nimbList_record *list, bool by_first, uint32_t key, pair_item *out, int32_t *index = nullptr) {
  if (!list) return false;
  nimbList_lock(list);
  nimbList_callbacks old{}, by{.compare = by_first ? compare_first : compare_second, .free = nullptr};
  nimbList_getCallbacks(list, &old);
  by.free = old.free;
  nimbList_setCallbacks(list, &by);
  pair_item k{key, key};
  int32_t i = nimbList_find(list, reinterpret_cast<uintptr_t>(&k));
  nimbList_setCallbacks(list, &old);
  bool found = i >= 0;
  if (found) {
    *out = *reinterpret_cast<pair_item *>(nimbList_getAt(list, i));
    if (index) *index = i;
  }
  nimbList_unlock(list);
  return found;
}

nimb_rm_context *serving_context(uint16_t family) {
  nimbList_record *r = g.receivers;
  if (!r) return nullptr;
  nimbList_lock(r);
  nimb_rm_context *found = nullptr;
  for (int32_t i = 0, n = nimbList_count(r); i < n; i++) {
    auto *p = reinterpret_cast<pair_item *>(nimbList_getAt(r, i));
    if (p->a == family) {
      found = reinterpret_cast<nimb_rm_context *>(p->b);
      break;
    }
  }
  nimbList_unlock(r);
  return found;
}

nimb_rm_context *context_of_module(const void *module) {
  nimbList_record *l = g.contexts;
  if (!l || !module) return nullptr;
  nimbList_lock(l);
  nimb_rm_context *found = nullptr;
  for (int32_t i = 0, n = nimbList_count(l); i < n; i++) {
    auto *c = reinterpret_cast<nimb_rm_context *>(nimbList_getAt(l, i));
    if (c->module == module) {
      found = c;
      break;
    }
  }
  nimbList_unlock(l);
  return found;
}

nimb_rm_context *create_context(void *module) {
  // One context a module: an application that asks again gets its own
  // back, so that it cannot drain the nimb memory pool with contexts.
  if (nimb_rm_context *existing = context_of_module(module)) {
    forget_bindings(existing);
    return existing;
  }
  if (!g.contexts) g.contexts = nimbList_create(NIMBLIST_UNIQUE, nullptr);
  auto *c = static_cast<nimb_rm_context *>(nimb_os_calloc(1, sizeof(nimb_rm_context)));
  if (!c) return nullptr;
  c->module = module;
  if (!g.contexts || nimbList_add(g.contexts, reinterpret_cast<uintptr_t>(c)) < 0) {
    nimb_os_free(c);
    return nullptr;
  }
  return c;
}

uint16_t size_word(uint32_t structure);

// A structure of the sending application, copied into the firmware's
// memory for the trip: its size is read once and checked against the
// sender's memory, so a size word changed meanwhile moves nothing outside.
struct staged {
  uint32_t original = 0;
  uint8_t *copy = nullptr;
  uint16_t size = 0;
  bool stage(uint32_t structure, const void *module) {
    original = structure;
    if (!structure) return true;
    size = size_word(structure);
    if (size < sizeof(uint16_t) || !in_module(module, structure, size)) return false;
    copy = static_cast<uint8_t *>(nimb_os_malloc(size));
    if (!copy) return false;
    memcpy(copy, reinterpret_cast<const void *>(structure), size);
    return true;
  }
  uint32_t address() const { return reinterpret_cast<uint32_t>(copy); }
  void back() {
    if (copy && size > sizeof(uint16_t))
      memcpy(reinterpret_cast<uint8_t *>(original) + sizeof(uint16_t), copy + sizeof(uint16_t), size - sizeof(uint16_t));
  }
  ~staged() { nimb_os_free(copy); }
};

int32_t deliver_staged(nimb_rm_context *to, nimb_module_request *rec, const nimb_rm_context *from) {
  staged req, resp;
  const void *module = from ? from->module : nullptr;
  if (!req.stage(rec->request, module) || !resp.stage(rec->response, module)) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  rec->request = req.address();
  rec->response = resp.address();
  int32_t result = nimb_rm_deliver_callback(to, rec);
  resp.back();
  rec->request = req.original;
  rec->response = resp.original;
  return result;
}

// The forwarded record goes to the serving application with source and
// target rewritten; the caller's structures travel with it.
uint32_t forward(nimb_module_request *rec, nimb_rm_context *caller, nimb_rm_context *server) {
  nimb_rm_family_entry &e = server->families[rec->family];
  int32_t result;
  if (caller == server) {
    pair_item p{};
    uint32_t client = find_pair(e.clients, false, rec->target, &p) ? p.a : 0;
    rec->source = NIMB_RM_SOURCE_FIRMWARE;
    rec->target = client;
    auto *to = reinterpret_cast<nimb_rm_context *>(client);
    if (!nimb_rm_context_is_live(to)) return NIMB_REQIND_ERROR_CONTEXT;
    result = deliver_staged(to, rec, caller);
  } else {
    pair_item p{};
    uint32_t id;
    if (find_pair(e.clients, true, reinterpret_cast<uint32_t>(caller), &p)) {
      id = p.b;
    } else {
      alignas(4) uint8_t answer[16] = {};
      answer[0] = sizeof answer;
      nimb_module_request ask{};
      ask.size = sizeof ask;
      ask.source = NIMB_RM_SOURCE_CREATE;
      ask.target = reinterpret_cast<uint32_t>(server);
      ask.family = NIMB_FAMILY_RM;
      ask.subfamily = NIMB_RM_SUB_CREATE_CONTEXT;
      ask.response = reinterpret_cast<uint32_t>(answer);
      id = 1;
      if (nimb_rm_deliver_callback(server, &ask) == 0) memcpy(&id, answer + 4, sizeof id);
      add_pair(pair_list(&e.clients, compare_both), reinterpret_cast<uint32_t>(caller), id);
    }
    rec->source = id;
    rec->target = reinterpret_cast<uint32_t>(server);
    result = deliver_staged(server, rec, caller);
  }
  return result >= 0 && result < 254 ? static_cast<uint32_t>(result) : NIMB_REQIND_FORWARD_OVERFLOW;
}

// What the size adaptation found, kept beside the record so that the copy
// back uses the sizes that were checked, not the size word as it is then.
struct adapted {
  uint32_t saved_request;
  uint32_t saved_response;
  uint16_t public_request;
  uint16_t public_response;
};

uint16_t size_word(uint32_t structure) {
  uint16_t s = 0;
  if (structure) memcpy(&s, reinterpret_cast<const void *>(structure), sizeof s);
  return s;
}

void restore_one(uint32_t *field, uint32_t saved, uint16_t public_size) {
  uint32_t current = *field;
  if (!saved) {
    if (current) nimb_os_free(reinterpret_cast<void *>(current));
    *field = 0;
  } else if (saved != current) {
    // The application's own size word stays: only its size's worth of the
    // firmware's structure after the word comes back.
    if (current && public_size > sizeof(uint16_t))
      memcpy(reinterpret_cast<uint8_t *>(saved) + sizeof(uint16_t),
             reinterpret_cast<const uint8_t *>(current) + sizeof(uint16_t), public_size - sizeof(uint16_t));
    if (current) nimb_os_free(reinterpret_cast<void *>(current));
    *field = saved;
  }
}

uint32_t dispatch_checked(nimb_module_request *rec, nimb_rm_context *caller) {
  // Routing to a serving application.
  if (rec->family < NIMB_FAMILIES && !(rec->family == 0 && rec->subfamily == 0)) {
    if (nimb_rm_context *server = serving_context(rec->family)) return forward(rec, caller, server);
  }
  adapted a{};
  a.public_request = size_word(rec->request);
  a.public_response = size_word(rec->response);
  uint32_t adapt = nimb_rm_adapt_sizes(rec, &a.saved_request, &a.saved_response);
  if (adapt == kEnlarged) {
    NIMB_TRACE_6("pub-priv mismatch o-n: fam %d subf %d Req{ pub %d <-> priv %d } Resp{ %d <-> %d } ", rec->family,
                 rec->subfamily, a.public_request, size_word(rec->request), a.public_response,
                 size_word(rec->response));
    adapt = 0;
  } else if (adapt != 0) {
    NIMB_TRACE_6("pub-priv mismatch n-o: fam %d subf %d Req{ pub %d <-> priv %d } Resp{ %d <-> %d } ", rec->family,
                 rec->subfamily, a.public_request, nimb_rm_private_size(rec->family, rec->subfamily, 0),
                 a.public_response, nimb_rm_private_size(rec->family, rec->subfamily, 1));
  }
  uint32_t result;
  if (rec->family >= NIMB_FAMILIES) {
    result = NIMB_REQIND_ERROR_FAMILY;
  } else {
    void *req = reinterpret_cast<void *>(rec->request);
    void *resp = reinterpret_cast<void *>(rec->response);
    if (rec->family == NIMB_FAMILY_RM) {
      // Only the record with source 1 and target 3 creates a context.
      uint32_t target = rec->family == 0 && rec->subfamily == 0 && rec->source != NIMB_RM_SOURCE_CREATE ? 0 : rec->target;
      result = nimb_rm_ind_dispatcher_req_priv(rec->subfamily, req, resp, caller, target);
    } else {
      nimb_rm_dispatcher d = nimb_rm_family_dispatcher(rec->family);
      result = d ? d(rec->subfamily, req, resp, caller) : NIMB_REQIND_ERROR_NOT_AVAILABLE;
    }
  }
  restore_one(&rec->request, a.saved_request, a.public_request);
  restore_one(&rec->response, a.saved_response, a.public_response);
  return adapt ? adapt : result;
}

// A structure the application names: its size word, then its size's worth,
// in the caller's memory.
bool structure_ok(const void *module, uint32_t structure) {
  if (!structure) return true;
  if ((structure & 1u) || !in_module(module, structure, sizeof(uint16_t))) return false;
  uint16_t size = size_word(structure);
  return in_module(module, structure, size > sizeof(uint16_t) ? size : sizeof(uint16_t));
}

struct query_record {
  uint16_t a;
  uint16_t kind;
  uint32_t b;
  uint32_t answer;
};

int32_t query_copy(const query_record &q) {
  TXM_MODULE_INSTANCE *m = calling_module();
  if (q.kind != NIMB_RM_QUERY_KIND_READY) return NIMB_RM_ERR_QUERY;
  if ((q.answer & 3u) || !in_module(m, q.answer, 8)) return NIMB_RM_ERR_MEMORY;
  uint32_t mask = nimb_rm_ready_mask();
  memcpy(reinterpret_cast<uint8_t *>(q.answer) + 4, &mask, sizeof mask);
  return 0;
}

int32_t query(uint32_t address) {
  query_record q{};
  if ((address & 3u) || !in_module(calling_module(), address, sizeof q)) return NIMB_RM_ERR_MEMORY;
  memcpy(&q, reinterpret_cast<const void *>(address), sizeof q);
  return query_copy(q);
}

int32_t submit_copy(uint32_t descriptor, nimb_module_request rec);

int32_t submit(uint32_t descriptor, uint32_t address) {
  TXM_MODULE_INSTANCE *m = calling_module();
  if (!address) {
    NIMB_TRACE("nimb_rm_dispatcher_req_priv - nimb_data == NULL - NIMB_REQIND_ERROR_INVALID_PARAMETER");
    return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  }
  if ((address & 3u) || !in_module(m, address, sizeof(nimb_module_request))) return NIMB_RM_ERR_MEMORY;
  nimb_module_request rec;
  memcpy(&rec, reinterpret_cast<const void *>(address), sizeof rec);
  return submit_copy(descriptor, rec);
}

// The record as read from the caller's memory.
int32_t submit_copy(uint32_t descriptor, nimb_module_request rec) {
  TXM_MODULE_INSTANCE *m = calling_module();
  if (!structure_ok(m, rec.request) || !structure_ok(m, rec.response)) return NIMB_RM_ERR_MEMORY;
  nimb_rm_callback_descriptor desc{};
  if (descriptor) {
    if ((descriptor & 3u) || !in_module(m, descriptor, sizeof desc)) return NIMB_RM_ERR_MEMORY;
    memcpy(&desc, reinterpret_cast<const void *>(descriptor), sizeof desc);
  }
  fresh_run();
  const bool creating = rec.family == 0 && rec.subfamily == 0;
  auto *caller = reinterpret_cast<nimb_rm_context *>(rec.source);
  // The source must be the caller's own live context: another
  // application's context would let it act, and be answered, as that one.
  if (!creating && (!nimb_rm_context_is_live(caller) || caller->module != m)) return NIMB_REQIND_ERROR_CONTEXT;
  if (rec.source != 0 && rec.source != NIMB_RM_SOURCE_CREATE && rec.family < NIMB_FAMILIES &&
      nimb_rm_context_is_live(caller) && caller->module == m) {
    caller->families[rec.family].descriptor = descriptor;
    if (descriptor && desc.kind == NIMB_RM_DESC_DIRECT && bind_direct(caller, rec.family, &desc) != 0)
      return NIMB_RM_ERR_MEMORY;
  }
  return static_cast<int32_t>(dispatch_checked(&rec, creating ? nullptr : caller));
}

}  // namespace

namespace nimb_rm {

TXM_MODULE_INSTANCE *calling_module() {
  TX_THREAD *self = tx_thread_identify();
  return self ? static_cast<TXM_MODULE_INSTANCE *>(self->tx_thread_module_instance_ptr) : nullptr;
}

bool in_module(const void *module, uint32_t address, uint32_t length) {
  if (!module) return true;
  if (!address) return false;
  uint64_t end = static_cast<uint64_t>(address) + (length ? length : 1);
  auto *a = static_cast<const TXM_MODULE_MEM_AREAS *>(module);
  auto inside = [&](ULONG start, ULONG stop) { return start < stop && address >= start && end <= stop; };
  return inside(a->data_start, a->data_end) || inside(a->shared_start, a->shared_end);
}

void dispatch_reset() { g_run = ~0ul; }

nimbList_record *contexts() {
  fresh_run();
  return g.contexts;
}

}  // namespace nimb_rm

extern "C" int32_t nimb_rm_module_request(uint32_t operation, uint32_t descriptor, uint32_t record) {
  switch (operation) {
  case NIMB_RM_OP_SUBMIT: return submit(descriptor, record);
  case NIMB_RM_OP_NOTHING: return 0;
  case NIMB_RM_OP_QUERY: return query(record);
  default: return NIMB_RM_ERR_OPERATION;
  }
}

extern "C" int32_t nimb_rm_module_request_words(uint32_t operation, uint32_t descriptor, const uint32_t *words) {
  if (!words) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  switch (operation) {
  case NIMB_RM_OP_SUBMIT: {
    nimb_module_request rec;
    memcpy(&rec, words, sizeof rec);
    return submit_copy(descriptor, rec);
  }
  case NIMB_RM_OP_NOTHING: return 0;
  case NIMB_RM_OP_QUERY: {
    query_record q;
    memcpy(&q, words, sizeof q);
    return query_copy(q);
  }
  default: return NIMB_RM_ERR_OPERATION;
  }
}

extern "C" uint32_t nimb_rm_dispatcher_req_priv(nimb_module_request *record) {
  if (!record) {
    NIMB_TRACE("nimb_rm_dispatcher_req_priv - nimb_data == NULL - NIMB_REQIND_ERROR_INVALID_PARAMETER");
    return NIMB_REQIND_ERROR_INVALID_PARAMETER;
  }
  fresh_run();
  const bool creating = record->family == 0 && record->subfamily == 0;
  auto *caller = reinterpret_cast<nimb_rm_context *>(record->source);
  if (!creating && !nimb_rm_context_is_live(caller)) return NIMB_REQIND_ERROR_CONTEXT;
  return dispatch_checked(record, creating ? nullptr : caller);
}

extern "C" uint32_t nimb_rm_adapt_sizes(nimb_module_request *record, uint32_t *saved_request,
                                        uint32_t *saved_response) {
  if (!record || !saved_request || !saved_response) return 0;
  *saved_request = record->request;
  *saved_response = record->response;
  if ((!record->request && !record->response) || record->family >= NIMB_FAMILIES) return 0;
  uint32_t result = 0;
  struct side {
    uint32_t *field;
    uint32_t which;
  } sides[] = {{&record->request, 0}, {&record->response, 1}};
  for (const side &s : sides) {
    uint16_t pub = size_word(*s.field);
    uint16_t priv = nimb_rm_private_size(record->family, record->subfamily, s.which);
    // A family whose sizes this image does not know reports no difference.
    if (priv == 0 && pub == 0) continue;
    if (priv == 0 || pub == priv) continue;
    if (pub > priv) {
      result = NIMB_REQIND_ERROR_LARGER;
      continue;
    }
    auto *block = static_cast<uint8_t *>(nimb_os_calloc(1, priv));
    uint32_t original = *s.field;
    *s.field = reinterpret_cast<uint32_t>(block);
    if (!block) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    if (s.which == 0 && original && pub) memcpy(block, reinterpret_cast<const void *>(original), pub);
    memcpy(block, &priv, sizeof priv);
    result = kEnlarged;
  }
  return result;
}

extern "C" void nimb_rm_restore_records(nimb_module_request *record, uint32_t saved_request, uint32_t,
                                        uint32_t saved_response, uint32_t) {
  if (!record) return;
  restore_one(&record->request, saved_request, size_word(saved_request));
  restore_one(&record->response, saved_response, size_word(saved_response));
}

extern "C" uint32_t nimb_rm_ind_dispatcher_req_priv(uint16_t subfamily, void *request, void *response,
                                                    nimb_rm_context *context, uint32_t target) {
  switch (subfamily) {
  case NIMB_RM_SUB_CREATE_CONTEXT: {
    if (!response) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    // The record's source of a create is 1 (checked by the caller's record
    // being the create request); a firmware-built record has no module.
    uint32_t made = 1;
    if (target == NIMB_RM_TARGET_CREATE && context == nullptr) {
      nimb_rm_context *c = create_context(calling_module());
      if (c) made = reinterpret_cast<uint32_t>(c);
    }
    memcpy(static_cast<uint8_t *>(response) + 4, &made, sizeof made);
    return 0;
  }
  case NIMB_RM_SUB_SERVE: {
    if (!request || !response || !context) return NIMB_REQIND_ERROR_INVALID_PARAMETER;
    uint16_t family;
    memcpy(&family, static_cast<const uint8_t *>(request) + 2, sizeof family);
    uint8_t ok = 0;
    if (may_serve(context, family)) {
      if (!g.receivers) {
        nimbList_callbacks cb{.compare = compare_both, .free = nullptr};
        g.receivers = nimbList_create(NIMBLIST_OWNS_ITEMS | NIMBLIST_UNIQUE, &cb);
      }
      ok = static_cast<uint8_t>(add_pair(g.receivers, family, reinterpret_cast<uint32_t>(context)));
    }
    static_cast<uint8_t *>(response)[4] = ok;
    return 0;
  }
  default:
    return NIMB_REQIND_ERROR_SUBFAMILY;
  }
}

extern "C" int nimb_rm_context_is_live(const nimb_rm_context *context) {
  if (!context || !g.contexts) return 0;
  return nimbList_find(g.contexts, reinterpret_cast<uintptr_t>(context)) >= 0;
}

extern "C" int nimb_rm_family_owner_set(uint16_t family, const char *module_name) {
  fresh_run();
  if (family >= NIMB_FAMILIES || firmware_only(family)) return -1;
  g.owners[family] = module_name;
  return 0;
}

extern "C" void nimb_rm_set_ready(uint32_t item) {
  fresh_run();
  if (item >= 1 && item <= 32) g.ready_mask |= 1u << (item - 1);
}
extern "C" int nimb_rm_is_ready(uint32_t item) {
  fresh_run();
  return item >= 1 && item <= 32 && (g.ready_mask & (1u << (item - 1))) != 0;
}
extern "C" int nimb_rm_mark_ready(void) {
  nimb_rm_set_ready(2);
  return 1;
}
extern "C" uint32_t nimb_rm_ready_mask(void) {
  fresh_run();
  return g.ready_mask;
}

// ---- handle lists of a context's family

extern "C" int nimb_rm_handle_add(nimb_rm_context *context, uint16_t family, uint32_t firmware,
                                  uint32_t application) {
  if (!context || family >= NIMB_FAMILIES) return 0;
  // Unique by the application's handle: a second object made under the
  // same handle is not reachable through it.
  return add_pair(pair_list(&context->families[family].handles, compare_first), application, firmware);
}

extern "C" uint32_t nimb_rm_handle_firmware(nimb_rm_context *context, uint16_t family, uint32_t application) {
  if (!context || family >= NIMB_FAMILIES) return 0;
  pair_item p{};
  return find_pair(context->families[family].handles, true, application, &p) ? p.b : 0;
}

extern "C" uint32_t nimb_rm_handle_application(nimb_rm_context *context, uint16_t family, uint32_t firmware) {
  if (!context || family >= NIMB_FAMILIES) return 0;
  pair_item p{};
  return find_pair(context->families[family].handles, false, firmware, &p) ? p.a : 0;
}

extern "C" int nimb_rm_handle_lookup_application(nimb_rm_context *context, uint16_t family, uint32_t firmware,
                                                 uint32_t *application) {
  if (!context || family >= NIMB_FAMILIES || !application) return 0;
  pair_item p{};
  if (!find_pair(context->families[family].handles, false, firmware, &p)) return 0;
  *application = p.a;
  return 1;
}

extern "C" int nimb_rm_handle_remove(nimb_rm_context *context, uint16_t family, uint32_t application) {
  if (!context || family >= NIMB_FAMILIES) return 0;
  nimbList_record *&list = context->families[family].handles;
  pair_item p{};
  int32_t index = -1;
  if (!find_pair(list, true, application, &p, &index)) return 0;
  nimbList_removeAt(list, index);
  nimbList_destroyIfEmpty(&list);
  return 1;
}

extern "C" int nimb_rm_handle_take_first(nimb_rm_context *context, uint16_t family, uint32_t *application,
                                         uint32_t *firmware) {
  if (!context || family >= NIMB_FAMILIES) return 0;
  nimbList_record *&list = context->families[family].handles;
  if (!list) return 0;
  nimbList_lock(list);
  int taken = 0;
  if (nimbList_count(list) > 0) {
    auto *p = reinterpret_cast<pair_item *>(nimbList_getAt(list, 0));
    if (application) *application = p->a;
    if (firmware) *firmware = p->b;
    nimbList_removeAt(list, 0);
    taken = 1;
  }
  nimbList_unlock(list);
  nimbList_destroyIfEmpty(&list);
  return taken;
}

extern "C" void nimb_rm_module_stopped(const void *module) {
  if (g_run != tx_port_run_count()) return;
  nimb_rm_context *c = context_of_module(module);
  if (!c) return;
  nimb_rm_release_family_objects(c);
  forget_bindings(c);
}
