// File bytes in; the first byte picks the reader. The configuration reader
// leaves every setting inside its range, the carrier APN reader a list in
// short server id order without id 0, the JSON reader -1 with nothing or a
// tree whose every record is typed, and the bootstrap reader 1 with the
// created instances or 0 with none.
#include "lwm2m_cfg_fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lwm2m_client_cfg.h"
#include "lwm2m_service.h"

namespace {

// Feeds arbitrary bytes to four readers and turns a broken promise into abort, so that it shows up
// as a crash even in builds that drop assertions. lwm2m_cfg_fuzz_input picks one of the functions
// below; each calls its reader, checks the return code together with the output, and releases what
// was handed out. The configuration branch finds its results in global settings, which nothing
// here resets between inputs, while the others keep theirs in locals.
void check(bool ok) {
  if (!ok) abort();
}

// Walks the tree depth first. The roots are depth 0, and the limit is tested before the loop, so a
// container at depth 4 fails even when it has no children.
void check_tree(const lwm2m_data_t *d, int count, int depth) {
  check(depth <= 4);
  for (int i = 0; i < count; i++) {
    const lwm2m_data_t &r = d[i];
    check(r.type != LWM2M_TYPE_UNDEFINED && r.type <= LWM2M_TYPE_OBJECT_LINK);
    if (r.type == LWM2M_TYPE_OBJECT || r.type == LWM2M_TYPE_OBJECT_INSTANCE || r.type == LWM2M_TYPE_MULTIPLE_RESOURCE)
      check_tree(r.value.asChildren.array, static_cast<int>(r.value.asChildren.count), depth + 1);
    if (r.type == LWM2M_TYPE_STRING && r.value.asBuffer.length > 0) check(r.value.asBuffer.buffer != nullptr);
  }
}

void config(const char *text, uint32_t len) {
  int rc = lwm2m_cfg_parse(text, len);
  check(rc == 0 || rc == -1);
  uint8_t ep = lwm2m_config.REG_EP_NAME, bs = lwm2m_config.BOOTSTRAP_EP_NAME;
  // After -1 the two endpoint name settings may hold any value; the range checks below apply to
  // both results.
  check(ep == 4 || ep == 7 || ep == 8 || ep == 9 || rc == -1);
  check(bs == 4 || bs == 7 || bs == 8 || bs == 9 || rc == -1);
  check(lwm2m_client_settings.battery_level_threshold <= 100);
  check(lwm2m_client_settings.lwm2m_startup_mode <= 1 && lwm2m_client_settings.lwm2m_rootca_support_mode <= 3);
  check(lwm2m_service_cfg.LIFETIME_DELTA >= 5 && lwm2m_service_cfg.LIFETIME_DELTA <= 100);
  check(lwm2m_client_settings.session_resumption_time >= 60);
  check(memchr(lwm2m_service_cfg.apnName, '\0', sizeof lwm2m_service_cfg.apnName) != nullptr);
  if (rc == 0) {
    check(lwm2m_service_cfg.reconnectCount >= 1 && lwm2m_service_cfg.reconnectCount <= LWM2M_CFG_MAX_RETRIES);
    check(lwm2m_service_cfg.NOTIFICATIONS_STORE != 0 && lwm2m_service_cfg.CONNECTION_COUNT != 0);
    check(lwm2m_service_cfg.ipSupported || lwm2m_service_cfg.nonIpSupported);
  }
}

void carrier(const char *text, uint32_t len) {
  carrier_apn_cfg *list = nullptr;
  int rc = lwm2m_carrier_apn_parse(text, len, &list);
  check(rc == 0 || (rc == -1 && list == nullptr));
  // Equal neighbours pass, so 101, 101, 200 is in order while 200, 101 aborts.
  uint32_t last = 0;
  for (carrier_apn_cfg *e = list; e != nullptr; e = e->next) {
    check(e->short_server_id != 0 && e->short_server_id >= last);
    last = e->short_server_id;
    check(memchr(e->apnName, '\0', sizeof e->apnName) != nullptr);
    check(e->apnClass != 0 && (e->ipSupported || e->nonIpSupported));
  }
  lwm2m_free_apn_list(list);
}

void json(const uint8_t *data, size_t len, bool withUri) {
  lwm2m_uri_t uri{};
  uri.flag = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID;
  uri.objectId = 3;
  lwm2m_data_t *out = nullptr;
  int n = json_read_payload(withUri ? &uri : nullptr, data, len, &out);
  check(n >= -1);
  // Neither 0 nor -1 may hand over records, so there is nothing to free on this path.
  if (n <= 0) {
    check(out == nullptr);
    return;
  }
  check_tree(out, n, 0);
  lwm2m_data_free(n, out);
}

// Objects that keep what they are asked to create, in memory only.
struct counting_object {
  lwm2m_object_t rec{};
  // The callbacks are lambdas without captures, as plain function pointers are needed; their state
  // therefore comes in through the object argument, not through this.
  explicit counting_object(uint16_t id) {
    rec.objID = id;
    rec.createFunc = [](uint16_t inst, int n, lwm2m_data_t *d, lwm2m_object_t *o, uint32_t) -> uint8_t {
      check(n >= 0 && (n == 0 || d != nullptr));
      if (lwm2m_list_find(o->instanceList, inst) != nullptr) return COAP_400_BAD_REQUEST;
      auto *node = static_cast<lwm2m_list_t *>(lwm2m_calloc(1, sizeof(lwm2m_list_t)));
      node->id = inst;
      o->instanceList = lwm2m_list_add(o->instanceList, node);
      return COAP_201_CREATED;
    };
    rec.deleteFunc = [](uint16_t inst, lwm2m_object_t *o) -> uint8_t {
      lwm2m_list_t *gone = nullptr;
      o->instanceList = lwm2m_list_remove_id(o->instanceList, inst, &gone);
      lwm2m_free(gone);
      return gone != nullptr ? COAP_202_DELETED : COAP_404_NOT_FOUND;
    };
  }
  ~counting_object() { lwm2m_list_free(rec.instanceList); }
};

void bootstrap(const char *text, uint32_t len) {
  counting_object sec(0), srv(1), acl(2), apn(11);
  int rc = lwm2m_bootstrap_ini_parse(text, len, &sec.rec, &srv.rec, &acl.rec, &apn.rec);
  check(rc == 0 || rc == 1);
  // A document that fails after earlier ones have created instances must take those back as well,
  // in all four objects.
  if (rc == 0)
    check(sec.rec.instanceList == nullptr && srv.rec.instanceList == nullptr && acl.rec.instanceList == nullptr &&
          apn.rec.instanceList == nullptr);
}

}  // namespace

// The first byte modulo 5 selects the branch: 7 gives 2, the JSON reader without a request path.
// An empty input has no such byte and is ignored.
void lwm2m_cfg_fuzz_input(const uint8_t *data, size_t size) {
  if (size < 1) return;
  // a copy of exactly the bytes given, so that a read past them is caught
  std::vector<char> text(data + 1, data + size);
  // data() of an empty vector may be null, so the readers get a valid pointer with length 0
  // instead.
  const char *p = text.empty() ? "" : text.data();
  auto len = static_cast<uint32_t>(text.size());
  switch (data[0] % 5) {
    case 0: config(p, len); break;
    case 1: carrier(p, len); break;
    case 2: json(reinterpret_cast<const uint8_t *>(p), len, false); break;
    case 3: json(reinterpret_cast<const uint8_t *>(p), len, true); break;
    default: bootstrap(p, len); break;
  }
}
