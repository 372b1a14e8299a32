// The +M2M command handler: registration of the command names with the AT
// forwarding daemon, dispatch of a forwarded command to the row of its
// table, and the commands themselves over the application interface.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "athdl.h"
#include "atfwd.h"
#include "lwm2m_app.h"
#include "sys_m.h"

athdl_state_t athdl_state = {0, 1, 0, nullptr, nullptr, nullptr, 1, 0, nullptr};

namespace {

athdl_cmd_table *g_tables;
char g_resp[ATHDL_RESP_LEN];

int daemon_post(int32_t kind, void *record) {
  atfwd_cmd *c = atfwd_get_cmd_buf();
  if (c == nullptr) return -60;
  atfwd_cmd_set_ext(c, static_cast<int8_t>(kind), record);
  // Refused once the daemon stopped: the record is the poster's to free.
  if (atfwd_enqueue_cmd(c) != 0) return -60;
  atfwd_signal_daemon();
  return 0;
}

const athdl_io kDaemonIo = {daemon_post, zubo_atfwd_send_response, zubo_atfwd_send_urc};
athdl_io g_io = kDaemonIo;

int ok(const char *name, const char *text) {
  g_io.send_response(name, text, 1);
  return 0;
}

// A copy of a parameter, the empty one included.
char *dup_text(const char *text) {
  const size_t n = strlen(text) + 1;
  char *d = static_cast<char *>(lwm2m_malloc(n));
  if (d != nullptr) memcpy(d, text, n);
  return d;
}

bool standard_object(int32_t id) { return (id >= 0 && id <= 7) || id == 9 || id == 10 || id == 11 || id == 15; }

bool settable_object(uint16_t id) { return id == 3 || id == 9 || id == 10 || id == 11 || id == 15; }

int test_ok(const char *name, athdl_args *) { return ok(name, nullptr); }

int register_app() {
  if (athdl_state.handle != 0) {
    athdl_log("hdl already init");
    return 0;
  }
  int32_t rc = zubo_Net_LWM2M_Register_App_Extended(&athdl_state.handle, nullptr, athdl_event_callback);
  if (rc != 0) {
    athdl_state.handle = 0;
    athdl_log("ZUBO Register App fail, err %d", static_cast<int>(rc));
    return -21;
  }
  return 0;
}

void free_set_stage() {
  if (athdl_state.set_stage == nullptr) return;
  athdl_ext_object_free(&athdl_state.set_stage->objects);
  lwm2m_free(athdl_state.set_stage);
  athdl_state.set_stage = nullptr;
}

void free_map_stage() {
  if (athdl_state.map_stage == nullptr) return;
  lwm2m_free(athdl_state.map_stage->text);
  lwm2m_free(athdl_state.map_stage);
  athdl_state.map_stage = nullptr;
}

// A parameter as an integer in [lo, hi].
bool int_arg(const char *text, int64_t lo, int64_t hi, int32_t *out) {
  return athdl_parse_int(text, out) && *out >= lo && *out <= hi;
}

// A quoted path parameter: the parameter's own copy, so that parsing may
// write into it.
bool path_arg(const char *text, lwm2m_obj_uri *out) {
  char *copy = dup_text(text);
  if (copy == nullptr) return false;
  char *inner = athdl_parse_quoted(copy);
  lwm2m_free(copy);
  if (inner == nullptr) return false;
  const bool good = athdl_parse_uri(inner, out);
  lwm2m_free(inner);
  return good;
}

void build_request(const lwm2m_obj_uri *p, lwm2m_id_info_v2 *e, lwm2m_object_req_v2 *r) {
  *e = lwm2m_id_info_v2{};
  e->id_set = p->id_set;
  e->object_ID = p->obj_id;
  e->instance_ID = p->inst_id;
  e->resource_ID = p->res_id;
  *r = lwm2m_object_req_v2{};
  r->no_obj_info = 1;
  r->id_info = e;
}

int init_exec(const char *name, athdl_args *) {
  int rc = register_app();
  return rc != 0 ? rc : ok(name, nullptr);
}

int init_set(const char *name, athdl_args *a) {
  if (a->argc != 1) return -54;
  int32_t mode = 0;
  if (!int_arg(a->argv[0], 1, 1, &mode)) return -51;
  if (athdl_state.handle != 0) {
    athdl_log("hdl already init");
    return ok(name, nullptr);
  }
  int rc = lwm2m_id_map_load();
  if (rc != 0) return rc;
  rc = register_app();
  return rc != 0 ? rc : ok(name, nullptr);
}

int deinit_exec(const char *name, athdl_args *) {
  if (athdl_state.handle == 0) {
    athdl_log("hdl already deinit");
    return ok(name, nullptr);
  }
  int32_t rc = zubo_Net_LWM2M_DeRegister_App(athdl_state.handle);
  athdl_state.handle = 0;
  if (rc != 0) {
    athdl_log("ZUBO DeRegister App fail, err %d", static_cast<int>(rc));
    return -21;
  }
  return ok(name, nullptr);
}

// The staged instance with this id, unlinked from the set stage's first object.
lwm2m_instance_info_v2 *take_staged_instance(uint16_t id) {
  lwm2m_object_info_v2 *o = athdl_state.set_stage->objects;
  for (lwm2m_instance_info_v2 **at = &o->instance_info; *at != nullptr; at = &(*at)->next) {
    if ((*at)->instance_ID == id) {
      lwm2m_instance_info_v2 *i = *at;
      *at = i->next;
      i->next = nullptr;
      o->no_instances--;
      return i;
    }
  }
  return nullptr;
}

int create_delete(const char *name, athdl_args *a, bool create) {
  if (athdl_state.handle == 0) return -31;
  if (a->argc < 2) return -54;
  int32_t obj = 0;
  if (!int_arg(a->argv[0], 0, 0xFFFF, &obj)) return -51;
  uint16_t id = static_cast<uint16_t>(obj);
  const bool standard = standard_object(obj);
  if (standard && obj != 9 && obj != 10 && obj != 11 && obj != 15) return -81;
  if (!standard) {
    int rc = lwm2m_id_map_object(&id, 1);
    if (rc != 0) return rc;
  }
  if (create && standard) {
    if (a->argc != 2) return -51;
    if (athdl_state.set_stage == nullptr || athdl_state.set_stage->objects == nullptr ||
        athdl_state.set_stage->objects->object_ID != id)
      return -31;
  }
  int32_t inst[ATHDL_MAX_ARGS];
  for (uint16_t k = 1; k < a->argc; k++) {
    if (!int_arg(a->argv[k], 0, 0xFFFF, &inst[k])) {
      if (create && standard) free_set_stage();
      return -51;
    }
  }
  const char *head = create ? "+M2MCREATEOBJ:" : "+M2MDELETEOBJ:";
  memset(g_resp, 0, sizeof g_resp);
  snprintf(g_resp, sizeof g_resp, "%s", head);
  int done = 0;
  for (uint16_t k = 1; k < a->argc; k++) {
    const uint16_t iid = static_cast<uint16_t>(inst[k]);
    int32_t rc;
    if (create) {
      lwm2m_instance_info_v2 empty{};
      empty.instance_ID = iid;
      lwm2m_instance_info_v2 *staged = standard ? take_staged_instance(iid) : nullptr;
      lwm2m_object_info_v2 o{};
      o.object_ID = id;
      o.no_instances = 1;
      o.instance_info = staged ? staged : &empty;
      rc = standard && staged == nullptr ? -1 : zubo_Net_LWM2M_Create_Object_Instance_v2(athdl_state.handle, &o);
      if (staged != nullptr) {
        lwm2m_object_info_v2 *tmp = static_cast<lwm2m_object_info_v2 *>(lwm2m_calloc(1, sizeof *tmp));
        if (tmp != nullptr) {
          tmp->instance_info = staged;
          athdl_ext_object_free(&tmp);
        }
      }
    } else {
      lwm2m_id_info_v2 e{};
      e.id_set = ZUBO_LWM2M_MASK_OBJECT | ZUBO_LWM2M_MASK_INSTANCE;
      e.object_ID = id;
      e.instance_ID = iid;
      lwm2m_object_req_v2 r{};
      r.no_obj_info = 1;
      r.id_info = &e;
      rc = zubo_Net_LWM2M_Delete_Object_Instance_v2(athdl_state.handle, &r);
    }
    if (rc != 0) {
      athdl_log(create ? "ZUBO Create Object fail, for /%d/%d, err %d" : "ZUBO Delete Object fail, for /%d/%d, err %d",
                id, iid, static_cast<int>(rc));
      continue;
    }
    const size_t at = strlen(g_resp);
    snprintf(g_resp + at, sizeof g_resp - at, done == 0 ? " %d" : ", %d", iid);
    done++;
  }
  const size_t at = strlen(g_resp);
  snprintf(g_resp + at, sizeof g_resp - at, "\n");
  if (create && standard) free_set_stage();
  if (done == 0) return -51;
  return ok(name, g_resp);
}

int create_set(const char *name, athdl_args *a) { return create_delete(name, a, true); }
int delete_set(const char *name, athdl_args *a) { return create_delete(name, a, false); }

int defattr_set(const char *name, athdl_args *a) {
  if (a->argc != 1) return -54;
  int32_t ssid = 0;
  if (!int_arg(a->argv[0], 1, 65535, &ssid)) return -51;
  uint32_t pmin = 0, pmax = 0;
  int32_t rc = zubo_Net_LWM2M_Get_Server_Periods(athdl_state.handle, static_cast<uint16_t>(ssid), &pmin, &pmax);
  if (rc != 0) {
    athdl_log("ZUBO Attr fail, err %d", static_cast<int>(rc));
    return -21;
  }
  memset(g_resp, 0, sizeof g_resp);
  snprintf(g_resp, sizeof g_resp, "+M2MGETDEFATTR: %u, %u\n", static_cast<unsigned>(pmin), static_cast<unsigned>(pmax));
  return ok(name, g_resp);
}

// The quoted server URI parameter as a new text, or null.
char *uri_arg(const char *text) {
  char *copy = dup_text(text);
  if (copy == nullptr) return nullptr;
  char *inner = athdl_parse_quoted(copy);
  lwm2m_free(copy);
  return inner;
}

int setlifetime_set(const char *name, athdl_args *a) {
  if (athdl_state.handle == 0) return -31;
  if (a->argc < 1 || a->argc > 2) return -54;
  int32_t lifetime = 0;
  if (!int_arg(a->argv[0], 0, 0x7FFFFFFF, &lifetime)) return -51;
  char *url = nullptr;
  if (a->argc == 2 && (url = uri_arg(a->argv[1])) == nullptr) return -51;
  int32_t rc = zubo_Net_LWM2M_Set_ServerLifeTime(athdl_state.handle, url, static_cast<uint32_t>(lifetime));
  lwm2m_free(url);
  if (rc != 0) {
    athdl_log("ZUBO set lifetime fail, err %d", static_cast<int>(rc));
    return -21;
  }
  return ok(name, nullptr);
}

int getlifetime(const char *name, const char *url) {
  uint32_t lifetime = 0;
  int32_t rc = zubo_Net_LWM2M_Get_ServerLifeTime(athdl_state.handle, url, &lifetime);
  if (rc != 0) {
    athdl_log("ZUBO get lifetime fail, err %d", static_cast<int>(rc));
    return -21;
  }
  memset(g_resp, 0, sizeof g_resp);
  snprintf(g_resp, sizeof g_resp, "+M2MGETLIFETIME: %u\n", static_cast<unsigned>(lifetime));
  return ok(name, g_resp);
}

int getlifetime_exec(const char *name, athdl_args *) { return getlifetime(name, nullptr); }

int getlifetime_set(const char *name, athdl_args *a) {
  if (a->argc != 1) return -54;
  char *url = uri_arg(a->argv[0]);
  if (url == nullptr) return -51;
  int rc = getlifetime(name, url);
  lwm2m_free(url);
  return rc;
}

int wakeup_exec(const char *name, athdl_args *) {
  // The interface wants a message id to answer; the host's wake-up has none
  // of a server's, so it hands one byte of its own.
  static const uint8_t kOwnId[1] = {0};
  int32_t rc = zubo_Net_LWM2M_Wakeup(athdl_state.handle, kOwnId, 1);
  if (rc != 0) {
    athdl_log("ZUBO wakeup fail, err %d", static_cast<int>(rc));
    return -21;
  }
  return ok(name, nullptr);
}

bool is_event(const char *name) { return strcasecmp(name, "+M2MEVENT") == 0; }

int urc_test(const char *name, athdl_args *) {
  memset(g_resp, 0, sizeof g_resp);
  snprintf(g_resp, sizeof g_resp, is_event(name) ? "+M2MEVENT: (0,1), (0,1)\n" : "+M2MREQ: (0,1), (0,1)\n");
  return ok(name, g_resp);
}

int urc_read(const char *name, athdl_args *) {
  memset(g_resp, 0, sizeof g_resp);
  if (is_event(name))
    snprintf(g_resp, sizeof g_resp, "+M2MEVENT: %d, %d\n", athdl_state.event_urc, athdl_state.event_text);
  else
    snprintf(g_resp, sizeof g_resp, "+M2MREQ: %d, %d\n", athdl_state.req_urc, athdl_state.req_text);
  return ok(name, g_resp);
}

int urc_set(const char *name, athdl_args *a) {
  if (a->argc < 1 || a->argc > 2) return -54;
  int32_t on = 0, mode = 0;
  if (!int_arg(a->argv[0], 0, 1, &on)) return -51;
  if (a->argc == 2 && !int_arg(a->argv[1], 0, 1, &mode)) return -51;
  const bool ev = is_event(name);
  (ev ? athdl_state.event_urc : athdl_state.req_urc) = static_cast<uint8_t>(on);
  if (a->argc == 2) (ev ? athdl_state.event_text : athdl_state.req_text) = static_cast<uint8_t>(mode);
  return ok(name, nullptr);
}

int get_set(const char *name, athdl_args *a) {
  if (a->argc != 1) return -54;
  lwm2m_obj_uri p{};
  if (!path_arg(a->argv[0], &p)) return -51;
  if (p.id_set & LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID) return -81;
  lwm2m_id_info_v2 e;
  lwm2m_object_req_v2 r;
  build_request(&p, &e, &r);
  lwm2m_object_info_v2 *result = nullptr;
  int32_t rc = zubo_Net_LWM2M_Get_v2(athdl_state.handle, &r, &result);
  if (rc != 0) {
    athdl_log("ZUBO Get fail, err %d", static_cast<int>(rc));
    return -21;
  }
  if (result == nullptr) return -22;
  char *text = nullptr;
  rc = athdl_ext_object_to_text("+M2MGET", &text, result, 100);
  void *t = result;
  lwm2m_object_data_free(nullptr, &t, 0);
  if (rc != 0 || text == nullptr) {
    lwm2m_free(text);
    return -22;
  }
  ok(name, text);
  lwm2m_free(text);
  return 0;
}

// The interface sets one resource a call: every staged value goes in its
// own, in the order the host staged them, and the first refusal ends the
// series (the values before it stay set).
int32_t set_staged(uint32_t handle, const lwm2m_object_info_v2 *objects) {
  for (const lwm2m_object_info_v2 *o = objects; o != nullptr; o = o->next)
    for (const lwm2m_instance_info_v2 *i = o->instance_info; i != nullptr; i = i->next)
      for (lwm2m_resource_info *r = i->resource_info; r != nullptr; r = r->next) {
        lwm2m_resource_info one = *r;
        one.next = nullptr;
        lwm2m_instance_info_v2 inst{nullptr, i->instance_ID, 1, &one};
        lwm2m_object_info_v2 obj{nullptr, o->object_ID, 1, &inst};
        const int32_t rc = zubo_Net_LWM2M_Set_v2(handle, &obj);
        if (rc != 0) return rc;
      }
  return 0;
}

// Staged sets (one value per command; the last one without "more" sends them).
int set_values(athdl_args *a) {
  if (athdl_state.handle == 0) return -31;
  if (a->argc < 4 || a->argc > 5) return -54;
  lwm2m_obj_uri p{};
  const uint8_t need = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;
  if (!path_arg(a->argv[0], &p) || (p.id_set & need) != need) return -51;
  athdl_set_stage *st = athdl_state.set_stage;
  const bool pending = st != nullptr && st->pieces_left != 0;
  if (pending && memcmp(&p, &st->last_path, sizeof p) != 0) return -53;
  if (!pending) athdl_log("New Object value set");
  int32_t type = 0;
  if (!int_arg(a->argv[1], 4, 9, &type)) return -51;
  if (pending && type != st->type) return -53;
  if (!athdl_resource_type_ok(&p, static_cast<uint8_t>(type))) return -81;
  lwm2m_data_t v{};
  char *value = dup_text(a->argv[2]);
  if (value == nullptr) return -60;
  const bool parsed = athdl_parse_value(value, static_cast<uint8_t>(type), &v);
  lwm2m_free(value);
  if (!parsed) return -51;
  int32_t left = 0, more = 0;
  int rc = 0;
  const bool text_type = type == LWM2M_TYPE_STRING || type == LWM2M_TYPE_OPAQUE;
  if (!int_arg(a->argv[3], 0, 0x7FFFFFFF, &left) || (!text_type && left != 0)) rc = -51;
  else if (pending && static_cast<uint32_t>(left) != st->pieces_left - 1) rc = -53;
  else if (a->argc == 5 && !int_arg(a->argv[4], 0, 1, &more)) rc = -51;
  else if (left > 0 && more != 1) rc = -52;
  if (rc != 0) {
    if (text_type) lwm2m_free(v.value.asBuffer.buffer);
    return rc;
  }
  if (st == nullptr) {
    athdl_log("new struct");
    st = static_cast<athdl_set_stage *>(lwm2m_calloc(1, sizeof *st));
    if (st == nullptr) rc = -61;
    else athdl_state.set_stage = st;
  }
  if (rc == 0 && !pending) {
    if (st->objects != nullptr) athdl_log("ext struct");
    rc = athdl_ext_object_stage(&st->objects, &p, &v);
  } else if (rc == 0) {
    athdl_log("ext buf");
    lwm2m_object_info_v2 *o = st->objects;
    while (o != nullptr && o->object_ID != p.obj_id) o = o->next;
    lwm2m_instance_info_v2 *i = o ? o->instance_info : nullptr;
    while (i != nullptr && i->instance_ID != p.inst_id) i = i->next;
    lwm2m_resource_info *r = i ? i->resource_info : nullptr;
    while (r != nullptr && r->resource_id != p.res_id) r = r->next;
    const bool ri = (p.id_set & LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID) != 0;
    lwm2m_resource_info *target = r;
    if (o == nullptr) rc = -72;
    else if (i == nullptr) rc = -73;
    else if (r == nullptr) rc = -74;
    else if (ri) {
      target = nullptr;
      if (r->type == LWM2M_TYPE_MULTIPLE_RESOURCE)
        for (uint32_t k = 0; k < r->value.as_multi.count; k++)
          if (r->value.as_multi.array[k].resource_id == p.res_inst_id) target = &r->value.as_multi.array[k];
      if (target == nullptr) rc = -75;
    }
    if (rc == 0 && (target->type != type || !text_type)) rc = ri ? -37 : -36;
    if (rc == 0 && !athdl_append_piece(&target->value.as_buffer.buffer, &target->value.as_buffer.length,
                                       v.value.asBuffer.buffer, v.value.asBuffer.length, static_cast<uint8_t>(type)))
      rc = ri ? -64 : -63;
  }
  if (v.type == LWM2M_TYPE_STRING || v.type == LWM2M_TYPE_OPAQUE) lwm2m_free(v.value.asBuffer.buffer);
  if (rc != 0) {
    free_set_stage();
    return rc;
  }
  st->last_path = p;
  st->pieces_left = static_cast<uint32_t>(left);
  st->type = static_cast<uint8_t>(type);
  if (more == 1) return 0;
  // Objects 0 and 1 may be staged for the bootstrap configuration, but a
  // set must never reach them: every staged object is checked, not only
  // the first, before anything is set.
  const lwm2m_object_info_v2 *refused = st->objects;
  while (refused != nullptr && settable_object(refused->object_ID)) refused = refused->next;
  if (refused != nullptr) {
    athdl_log("ZUBO Set not support obj %d", refused->object_ID);
    rc = -81;
  } else {
    int32_t r = set_staged(athdl_state.handle, st->objects);
    if (r != 0) {
      athdl_log("ZUBO Set fail, err %d", static_cast<int>(r));
      rc = -21;
    }
  }
  free_set_stage();
  return rc;
}

int set_set(const char *name, athdl_args *a) {
  int rc = set_values(a);
  // A refused value leaves nothing staged: the host starts over.
  if (rc != 0) free_set_stage();
  return rc != 0 ? rc : ok(name, nullptr);
}

int subscribe_set(const char *name, athdl_args *a) {
  if (a->argc != 2) return -54;
  lwm2m_obj_uri p{};
  if (!path_arg(a->argv[0], &p)) return -51;
  int32_t on = 0;
  if (!int_arg(a->argv[1], 0, 1, &on)) return -51;
  if (p.id_set & LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID) return -81;
  if (p.obj_id != 9 && p.obj_id != 15) return -81;
  lwm2m_id_info_v2 e;
  lwm2m_object_req_v2 r;
  build_request(&p, &e, &r);
  int32_t rc = on ? zubo_Net_LWM2M_Observe_v2(athdl_state.handle, athdl_objchange_callback, &r)
                  : zubo_Net_LWM2M_Cancel_Observe_v2(athdl_state.handle, &r);
  if (rc != 0) {
    athdl_log("ZUBO Observe/Cancel fail, err %d", static_cast<int>(rc));
    return -21;
  }
  return ok(name, nullptr);
}

int idmap_line(athdl_args *a) {
  if (a->argc < 2 || a->argc > 3) return -54;
  char *copy = dup_text(a->argv[0]);
  if (copy == nullptr) return -60;
  char *text = athdl_parse_quoted(copy);
  lwm2m_free(copy);
  if (text == nullptr) return -51;
  int32_t left = 0, more = 0;
  int rc = 0;
  athdl_map_stage *st = athdl_state.map_stage;
  if (!int_arg(a->argv[1], 0, 0x7FFFFFFF, &left)) rc = -51;
  else if (a->argc == 3 && !int_arg(a->argv[2], 0, 1, &more)) rc = -51;
  else if (st != nullptr && st->pieces_left != 0 && static_cast<uint32_t>(left) != st->pieces_left - 1) rc = -53;
  else if (left > 0 && more != 1) rc = -52;
  // A line past its limit can never be written: refuse the piece that
  // takes it there rather than growing it to the last one.
  const size_t piece = strlen(text);
  if (rc == 0 && (st == nullptr || st->pieces_left != 0) &&
      (st != nullptr ? st->length : 0) + piece > ATHDL_MAP_LINE_MAX)
    rc = -82;
  if (rc == 0 && st == nullptr) {
    st = static_cast<athdl_map_stage *>(lwm2m_calloc(1, sizeof *st));
    if (st == nullptr) {
      rc = -60;
    } else {
      st->text = text;
      st->length = strlen(text);
      text = nullptr;
      athdl_state.map_stage = st;
    }
  } else if (rc == 0) {
    if (st->pieces_left == 0) {
      rc = -32;
    } else {
      uint32_t len = static_cast<uint32_t>(st->length);
      uint8_t *b = reinterpret_cast<uint8_t *>(st->text);
      if (!athdl_append_piece(&b, &len, reinterpret_cast<uint8_t *>(text), static_cast<uint32_t>(piece),
                              LWM2M_TYPE_STRING))
        rc = -22;
      st->text = reinterpret_cast<char *>(b);
      st->length = len;
    }
  }
  lwm2m_free(text);
  if (rc == 0) {
    st->pieces_left = static_cast<uint32_t>(left);
    if (left == 0) {
      rc = st->length > ATHDL_MAP_LINE_MAX ? -82 : lwm2m_id_map_write_line(st->text, st->length, more == 0);
      free_map_stage();
    }
  }
  if (rc != 0) free_map_stage();
  return rc;
}

int idmap_set(const char *name, athdl_args *a) {
  int rc = idmap_line(a);
  return rc != 0 ? rc : ok(name, nullptr);
}

// Start, stop and the bootstrap configuration go through the client's
// configuration operation: a refusal answers ERROR (-21), never a start
// that did not happen.
int start_exec(const char *name, athdl_args *) {
  if (athdl_state.handle == 0) return -31;
  if (athdl_state.set_stage != nullptr) {
    lwm2m_client_config_data c{};
    c.config_type = 3;
    c.bootstrap_info = athdl_state.set_stage->objects;
    int32_t rc = zubo_Net_LWM2M_Config_Client(athdl_state.handle, &c);
    free_set_stage();
    if (rc != 0) return -21;
  }
  lwm2m_client_config_data c{};
  c.config_type = 4;
  if (zubo_Net_LWM2M_Config_Client(athdl_state.handle, &c) != 0) return -21;
  return ok(name, nullptr);
}

int stop_set(const char *name, athdl_args *a) {
  if (a->argc != 1) return -54;
  if (athdl_state.handle == 0) return -31;
  int32_t mode = 0;
  if (!int_arg(a->argv[0], 0, 2, &mode)) return -51;
  lwm2m_client_config_data c{};
  c.config_type = static_cast<uint8_t>(5 + mode);
  if (zubo_Net_LWM2M_Config_Client(athdl_state.handle, &c) != 0) return -21;
  return ok(name, nullptr);
}

const athdl_cmd_row kRows[] = {
    {"+M2MINIT", test_ok, init_set, init_exec, nullptr},
    {"+M2MDEINIT", test_ok, nullptr, deinit_exec, nullptr},
    {"+M2MCREATEOBJ", test_ok, create_set, nullptr, nullptr},
    {"+M2MDELETEOBJ", test_ok, delete_set, nullptr, nullptr},
    {"+M2MGETDEFATTR", test_ok, defattr_set, nullptr, nullptr},
    {"+M2MSETLIFETIME", test_ok, setlifetime_set, nullptr, nullptr},
    {"+M2MGETLIFETIME", test_ok, getlifetime_set, getlifetime_exec, nullptr},
    {"+M2MWAKEUP", test_ok, nullptr, wakeup_exec, nullptr},
    {"+M2MEVENT", urc_test, urc_set, nullptr, urc_read},
    {"+M2MGET", test_ok, get_set, nullptr, nullptr},
    {"+M2MSET", test_ok, set_set, nullptr, nullptr},
    {"+M2MSUBSCRIBE", test_ok, subscribe_set, nullptr, nullptr},
    {"+M2MSETMSGDATA", test_ok, athdl_setmsgdata, nullptr, nullptr},
    {"+M2MSENDMSG", test_ok, athdl_sendmsg, nullptr, nullptr},
    {"+M2MREQ", urc_test, urc_set, nullptr, urc_read},
    {"+M2MIDMAPCFG", test_ok, idmap_set, nullptr, nullptr},
    {"+M2MSTART", test_ok, nullptr, start_exec, nullptr},
    {"+M2MSTOP", test_ok, stop_set, nullptr, nullptr},
};
static_assert(sizeof kRows / sizeof kRows[0] == 18, "the +M2M table has 18 rows");

void athdl_register_table(const athdl_cmd_table *t) {
  char *buf = static_cast<char *>(lwm2m_calloc(1, 1000));
  if (buf == nullptr) return;
  for (uint16_t k = 0; k < t->count; k++) {
    const size_t at = strlen(buf);
    snprintf(buf + at, 1000 - at, "%s;", t->rows[k].name);
    if ((k + 1) % 20 == 0 || k + 1 == t->count) {
      int rc = zubo_atfwd_register(buf, athdl_atfwd_callback);
      if (rc == 0) athdl_log("%d cmds reg sent, end index %d", (k % 20) + 1, k);
      else athdl_log("cmd reg send fail, res %d", rc);
      memset(buf, 0, 1000);
    }
  }
  lwm2m_free(buf);
}

int table_dispatch(const athdl_cmd_table *t, athdl_cmd_record *r) {
  for (uint16_t k = 0; k < t->count; k++) {
    const athdl_cmd_row &row = t->rows[k];
    if (strcasecmp(row.name, r->name) != 0) continue;
    athdl_handler h;
    athdl_args args{};
    switch (r->mask) {
    case ATFWD_OP_TEST: h = row.test; break;
    case ATFWD_OP_SET:
      if (athdl_split_params(r->params, &args) != 0) return -50;
      h = row.set;
      break;
    case ATFWD_OP_NAME: h = row.exec; break;
    case ATFWD_OP_READ: h = row.read; break;
    default: return -80;
    }
    if (h == nullptr) continue;
    return h(r->name, &args);
  }
  return -70;
}

}  // namespace

extern "C" {

void athdl_set_io(const athdl_io *io) { g_io = io != nullptr ? *io : kDaemonIo; }

int athdl_send_urc(const char *name, const char *text) { return g_io.send_urc(name, text); }

int athdl_send_ok(const char *name, const char *text) { return ok(name, text); }

void lwm2m_athdl_install(void) {
  static const atfwd_ext_handler kHandler = {athdl_start, athdl_reg_cmds, athdl_send_m2mevent_urc,
                                             athdl_send_m2mreq_urc, athdl_send_m2mobjchanges_urc,
                                             athdl_free_record};
  atfwd_set_ext_handler(&kHandler);
}

int cmd_list_extend(athdl_cmd_table **node) {
  if (node == nullptr || *node == nullptr || (*node)->count == 0) return false;
  athdl_cmd_table **at = &g_tables;
  while (*at != nullptr) at = &(*at)->next;
  *at = *node;
  (*node)->next = nullptr;
  *node = nullptr;
  return true;
}

int cmdtbl_init(void) {
  auto *t = static_cast<athdl_cmd_table *>(lwm2m_calloc(1, sizeof(athdl_cmd_table)));
  if (t == nullptr) return -60;
  t->count = sizeof kRows / sizeof kRows[0];
  t->rows = kRows;
  if (!cmd_list_extend(&t)) {
    lwm2m_free(t);
    return -60;
  }
  return 0;
}

void cmdtbl_reg(void) {
  for (const athdl_cmd_table *t = g_tables; t != nullptr; t = t->next) athdl_register_table(t);
}

void athdl_start(void) {
  // A second start (the modem's service coming up again) keeps the one table.
  if (g_tables == nullptr && cmdtbl_init() != 0) return;
  cmdtbl_reg();
}

void athdl_reset(void) {
  while (g_tables != nullptr) {
    athdl_cmd_table *n = g_tables->next;
    lwm2m_free(g_tables);
    g_tables = n;
  }
  free_set_stage();
  free_map_stage();
  athdl_msg_data_free();
  athdl_pending_free_all();
  lwm2m_id_map_free();
  athdl_state = athdl_state_t{0, 1, 0, nullptr, nullptr, nullptr, 1, 0, nullptr};
}

void athdl_atfwd_callback(int32_t kind, const char *name, const char *params, uint8_t mask, uint32_t word) {
  auto *r = static_cast<athdl_cmd_record *>(lwm2m_calloc(1, sizeof(athdl_cmd_record)));
  if (r == nullptr) return;
  r->kind = kind;
  r->mask = mask;
  r->word = word;
  bool good = true;
  if (name != nullptr) good = (r->name = dup_text(name)) != nullptr;
  if (good && params != nullptr) {
    // A series of NUL-ended texts closed by an empty one.
    size_t n = 0;
    while (params[n] != '\0') n += strlen(params + n) + 1;
    r->params = static_cast<char *>(lwm2m_calloc(1, n + 2));
    if (r->params == nullptr) good = false;
    else memcpy(r->params, params, n);
  }
  if (!good || athdl_post(ATHDL_KIND_CMD, r) != 0) {
    lwm2m_free(r->name);
    lwm2m_free(r->params);
    lwm2m_free(r);
  }
}

int athdl_post(int32_t kind, void *record) { return g_io.post(kind, record); }

int athdl_split_params(const char *packed, athdl_args *args) {
  *args = athdl_args{};
  if (packed == nullptr) return 0;
  for (const char *p = packed; *p != '\0'; p += strlen(p) + 1) {
    args->argv[args->argc++] = p;
    if (args->argc == ATHDL_MAX_ARGS) {
      athdl_log("too much args");
      return -1;
    }
  }
  return 0;
}

int athdl_dispatch(athdl_cmd_record *r) {
  if (r->kind == 0 && r->mask != 0) {
    athdl_log("fail Reg");
    return -20;
  }
  if (r->kind == 0) {
    athdl_log("De-reg cmds");
    return 0;
  }
  if (r->mask == 0) {
    athdl_log("reg success, reg cmd count %d", static_cast<int>(r->word));
    return 0;
  }
  if (r->name == nullptr) return -30;
  int rc = -70;
  for (const athdl_cmd_table *t = g_tables; t != nullptr && rc == -70; t = t->next) rc = table_dispatch(t, r);
  if (rc == -70) athdl_log("Warning: cmd not in tbl or param err");
  if (rc != 0 && rc != 1) {
    athdl_log("Cmd %s failed with error code %d", r->name, rc);
    g_io.send_response(r->name, nullptr, 0);
  }
  return rc;
}

int athdl_reg_cmds(void *payload) {
  auto *r = static_cast<athdl_cmd_record *>(payload);
  if (r == nullptr) return -51;
  int rc = athdl_dispatch(r);
  athdl_free_record(ATHDL_KIND_CMD, r);
  return rc;
}

}  // extern "C"
