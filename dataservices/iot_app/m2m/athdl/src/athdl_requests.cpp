// Server requests and client events as the host's unsolicited results, the
// requests that wait for the host's answer, and the two commands with
// which the host answers them. The callbacks run on the client's threads
// and only copy and post; the rest runs on the AT forwarding daemon's task.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "athdl.h"
#include "athdl_text.h"
#include "lwm2m_app.h"

namespace {

constexpr size_t kLine = 140;

// A copy of an argument on the client's heap, for the parsers that write
// into their text; null when the heap is spent.
char *arg_copy(const char *arg) {
  const size_t n = strlen(arg) + 1;
  auto *c = static_cast<char *>(lwm2m_malloc(n));
  if (c != nullptr) memcpy(c, arg, n);
  return c;
}

// Kind 7: the first byte is the request type the daemon routes by.
struct event_record {
  uint8_t type;
  uint32_t handle;
  lwm2m_app_info *info;
  void *user;
};

// Kind 8.
struct change_record {
  uint32_t handle;
  char *text;
};

const char *const kEventText[] = {"State Initial",
                                  "Bootstrap Required",
                                  "Bootstrap Completed",
                                  "Bootstrap Failed",
                                  "Registration Completed",
                                  "Registration Failed",
                                  "Device Reboot",
                                  "Device Factory Reset",
                                  "Device Rebootstrapping",
                                  "TX Message Max Retry Failure",
                                  "RX Message Internal Failure",
                                  "Sleep",
                                  "Wakeup",
                                  "Client Reset",
                                  "Lifetime Update",
                                  "Register Update",
                                  "Bootstrap Start",
                                  "Ack Message"};

const char *request_text(uint8_t type) {
  switch (type) {
  case 1: return "Read";
  case 2: return "Write Replace";
  case 3: return "Write Partial Update";
  case 4: return "Write Attribute";
  case 5: return "Discover";
  case 6: return "Execute";
  case 7: return "Delete";
  case 8: return "Observe";
  case 9: return "Cancel Observe";
  case 12: return "Create";
  case 13: return "Delete All";
  default: return "";
  }
}

void free_info(lwm2m_app_info *i) {
  if (i == nullptr) return;
  lwm2m_free(i->payload);
  lwm2m_write_attr_info *a = i->attributes;
  athdl_attr_chain_free(&a);
  lwm2m_free(i);
}

lwm2m_obj_uri path_of(const lwm2m_app_info *i) {
  lwm2m_obj_uri p{};
  p.id_set = i->obj_mask;
  p.obj_id = i->obj_id;
  p.inst_id = i->inst_id;
  p.res_id = i->res_id;
  p.res_inst_id = i->res_inst_id;
  return p;
}

lwm2m_obj_uri path_of(const lwm2m_write_attr_info *a) {
  lwm2m_obj_uri p{};
  p.id_set = a->id_set;
  p.obj_id = a->obj_id;
  p.inst_id = a->inst_id;
  p.res_id = a->res_id;
  p.res_inst_id = a->res_inst_id;
  return p;
}

// "%d/%d/%d/%d" at the depth the path has; false without an object.
bool path_text(const lwm2m_obj_uri &p, char *out, size_t size) {
  if ((p.id_set & LWM2M_URI_FLAG_OBJECT_ID) == 0) return false;
  if (p.id_set & LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID)
    snprintf(out, size, "%d/%d/%d/%d", p.obj_id, p.inst_id, p.res_id, p.res_inst_id);
  else if (p.id_set & LWM2M_URI_FLAG_RESOURCE_ID)
    snprintf(out, size, "%d/%d/%d", p.obj_id, p.inst_id, p.res_id);
  else if (p.id_set & LWM2M_URI_FLAG_INSTANCE_ID)
    snprintf(out, size, "%d/%d", p.obj_id, p.inst_id);
  else
    snprintf(out, size, "%d", p.obj_id);
  return true;
}

athdl_pending_request *find_pending(uint16_t id) {
  for (athdl_pending_request *r = athdl_state.pending; r != nullptr; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

athdl_pending_request *find_by_msg_id(uint16_t message_id) {
  for (athdl_pending_request *r = athdl_state.pending; r != nullptr; r = r->next)
    if (r->last_msg_id == message_id && r->notify_count != 0) return r;
  return nullptr;
}

void remove_pending(athdl_pending_request *gone) {
  for (athdl_pending_request **at = &athdl_state.pending; *at != nullptr; at = &(*at)->next) {
    if (*at == gone) {
      *at = gone->next;
      lwm2m_free(gone);
      return;
    }
  }
}

void clear_for_reset() {
  athdl_state.handle = 0;
  if (athdl_state.set_stage != nullptr) {
    athdl_ext_object_free(&athdl_state.set_stage->objects);
    lwm2m_free(athdl_state.set_stage);
    athdl_state.set_stage = nullptr;
  }
  athdl_msg_data_free();
}

// A text value as lines of at most limit characters: whole when
// rule_len + length + whole fits limit + 1, else pieces of
// P = limit + 1 - (rule_len + piece) characters. lead is what goes before
// the opening quote, tail and piece_tail what follows the closing quote of
// the whole value and of a piece's count. Each line goes to emit as it is
// made; the first answer of emit that is not 0 ends the value.
template <typename Emit>
int text_lines(Emit emit, size_t rule_len, const char *lead, const char *text, size_t limit, size_t whole,
               size_t piece, const char *tail, const char *piece_tail) {
  const size_t n = strlen(text);
  athdl_text line;
  if (rule_len + n + whole <= limit + 1) {
    line.add(lead).add("\"").add(text).add("\"").add(tail);
    return line.short_of_memory() ? -60 : emit(line);
  }
  if (rule_len + piece >= limit + 1) return -22;
  const size_t P = limit + 1 - (rule_len + piece);
  size_t at = 0;
  while (n - at > P) {
    // The pieces still to come after this one: the count falls by one a
    // piece down to the final piece, which carries none.
    const size_t left = (n - at + P - 1) / P - 1;
    line.clear();
    line.add(lead).add("\"").add(text + at, P).add("\", ").add_int(static_cast<long long>(left)).add(piece_tail);
    if (line.short_of_memory()) return -60;
    if (int rc = emit(line); rc != 0) return rc;
    at += P;
  }
  line.clear();
  line.add(lead).add("\"").add(text + at).add("\"").add(tail);
  return line.short_of_memory() ? -60 : emit(line);
}

// The value of a non-text record; false for a type without a text form.
bool scalar_text(const lwm2m_data_t *v, athdl_text *out) {
  char b[64] = {};
  switch (v->type) {
  case LWM2M_TYPE_INTEGER: snprintf(b, sizeof b, "%lld", static_cast<long long>(v->value.asInteger)); break;
  case LWM2M_TYPE_BOOLEAN: snprintf(b, sizeof b, "%d", v->value.asBoolean); break;
  case LWM2M_TYPE_OBJECT_LINK:
    snprintf(b, sizeof b, "[%d:%d]", static_cast<int>(v->value.asObjLink >> 16),
             static_cast<int>(v->value.asObjLink & 0xFFFF));
    break;
  case LWM2M_TYPE_FLOAT: {
    char *f = athdl_float_text(v->value.asFloat);
    if (f == nullptr) return false;
    out->add(f);
    lwm2m_free(f);
    return true;
  }
  default: return false;
  }
  out->add(b);
  return true;
}

lwm2m_data_t resource_as_data(const lwm2m_resource_info *r) {
  lwm2m_data_t d{};
  d.type = r->type;
  d.id = r->resource_id;
  switch (r->type) {
  case LWM2M_TYPE_STRING:
  case LWM2M_TYPE_OPAQUE:
    d.value.asBuffer.length = r->value.as_buffer.length;
    d.value.asBuffer.buffer = r->value.as_buffer.buffer;
    break;
  case LWM2M_TYPE_INTEGER: d.value.asInteger = r->value.as_integer; break;
  case LWM2M_TYPE_FLOAT: d.value.asFloat = r->value.as_float; break;
  case LWM2M_TYPE_BOOLEAN: d.value.asBoolean = r->value.as_boolean; break;
  case LWM2M_TYPE_OBJECT_LINK: d.value.asObjLink = r->value.as_objlink; break;
  default: break;
  }
  return d;
}

bool is_text(uint8_t t) { return t == LWM2M_TYPE_STRING || t == LWM2M_TYPE_OPAQUE; }

// The lines of one value of a response text, added to out; prefix runs up
// to the closing quote of its path. 1 for a type that has no text form.
int response_lines(athdl_text *out, const char *prefix, size_t rule, const lwm2m_data_t *v, size_t limit,
                   bool multi) {
  athdl_text lead;
  lead.add(prefix).add("\", ").add_int(v->type).add(", ");
  if (lead.short_of_memory()) return -60;
  auto to_out = [out](const athdl_text &line) { return out->add(line).short_of_memory() ? -60 : 0; };
  if (is_text(v->type)) {
    char *t = nullptr;
    uint32_t n = 0;
    if (!athdl_bytes_to_text(&t, &n, v->value.asBuffer.buffer, v->value.asBuffer.length, v->type)) return -22;
    // rule: the prefix without a resource-instance part, which the
    // multiple resource's overheads count instead.
    int rc = text_lines(to_out, rule, lead.c_str(), t, limit, multi ? 12 : 10, multi ? 15 : 13, "\n", "\n");
    lwm2m_free(t);
    return rc;
  }
  athdl_text s;
  if (!scalar_text(v, &s)) return s.short_of_memory() ? -60 : 1;
  if (s.short_of_memory()) return -60;
  return to_out(lead.add(s).add("\n"));
}

athdl_pending_request *new_pending(uint16_t id, const lwm2m_app_info *i) {
  auto *r = static_cast<athdl_pending_request *>(lwm2m_calloc(1, sizeof(athdl_pending_request)));
  if (r == nullptr) return nullptr;
  r->id = id;
  r->type = i->msg_type;
  r->token_len = i->msg_id_len > ZUBO_LWM2M_MSG_ID_MAX ? ZUBO_LWM2M_MSG_ID_MAX : i->msg_id_len;
  msgid_copy(i->msg_id, r->token, r->token_len);
  r->path = path_of(i);
  athdl_pending_request **at = &athdl_state.pending;
  while (*at != nullptr) at = &(*at)->next;
  *at = r;
  return r;
}

int event_urc(uint32_t handle, const lwm2m_app_info *i) {
  if (handle == 0 || handle != athdl_state.handle) return 0;
  char line[kLine] = {};
  if (i->msg_type == ZUBO_LWM2M_MSG_ACK) {
    athdl_pending_request *r = find_by_msg_id(i->message_id);
    if (r == nullptr || r->confirmable != 1) return 0;
    if (athdl_state.event_text) snprintf(line, sizeof line, "\"%s\", %d\n", kEventText[17], r->ack_id);
    else snprintf(line, sizeof line, "%d, %d\n", 17, r->ack_id);
  } else {
    if (i->event > 17) return 0;
    if (i->event == ZUBO_LWM2M_EV_FACTORY_RESET || i->event == ZUBO_LWM2M_EV_CLIENT_RESET) clear_for_reset();
    if (athdl_state.event_text) snprintf(line, sizeof line, "\"%s\"\n", kEventText[i->event]);
    else snprintf(line, sizeof line, "%d\n", i->event);
  }
  if (!athdl_state.event_urc) return 0;
  return athdl_send_urc("+M2MEVENT", line);
}

int request_urc(uint32_t handle, lwm2m_app_info *i, uint16_t id, athdl_pending_request **recorded) {
  char header[kLine] = {};
  if (athdl_state.req_text) snprintf(header, sizeof header, "\"%s\", %d", request_text(i->msg_type), id);
  else snprintf(header, sizeof header, "%d, %d", i->msg_type, id);
  lwm2m_obj_uri p = path_of(i);
  char line[kLine] = {}, pt[48] = {};
  switch (i->msg_type) {
  case ZUBO_LWM2M_MSG_WRITE_REPLACE:
  case ZUBO_LWM2M_MSG_WRITE_PARTIAL:
  case ZUBO_LWM2M_MSG_EXECUTE:
    if (i->payload != nullptr && i->payload_len != 0) {
      lwm2m_obj_uri u = p;
      lwm2m_data_t *values = nullptr;
      int count = 0;
      if (zubo_Net_LWM2M_Decode_Data(handle, &u, i->payload, i->payload_len, i->content_type, &values, &count) != 0) {
        athdl_log("ZUBO Decode fail ");
        return -20;
      }
      int rc = lwm2m_id_map_values(values, count, p.obj_id, 0);
      if (rc == 0) rc = lwm2m_id_map_path(&p, 0);
      if (rc == 0) {
        char prefix[kLine] = {};
        snprintf(prefix, sizeof prefix, "%s, \"%d/%d/", header, p.obj_id, p.inst_id);
        rc = athdl_values_to_urcs("+M2MREQ", prefix, kLine, values, count) == 0 ? 0 : -20;
      }
      lwm2m_data_free(count, values);
      return rc;
    }
    break;
  case ZUBO_LWM2M_MSG_WRITE_ATTR:
    if (i->attributes == nullptr) return -50;
    return athdl_attributes_to_urcs("+M2MREQ", header, i->attributes);
  case ZUBO_LWM2M_MSG_DELETE_ALL:
    snprintf(line, sizeof line, "%s", header);
    return athdl_send_urc("+M2MREQ", line);
  case ZUBO_LWM2M_MSG_CANCEL_OBSERVE:
    if (i->msg_id_len != 0) {
      for (athdl_pending_request *r = athdl_state.pending; r != nullptr; r = r->next) {
        if (r != *recorded && r->type == ZUBO_LWM2M_MSG_OBSERVE && athdl_path_match(1, &r->path, &p)) {
          remove_pending(r);
          break;
        }
      }
    } else {
      athdl_pending_request *r = find_by_msg_id(i->message_id);
      if (r == nullptr) return -71;
      if ((r->path.id_set & LWM2M_URI_FLAG_OBJECT_ID) == 0) return -33;
      p = r->path;
      remove_pending(r);
    }
    break;
  case ZUBO_LWM2M_MSG_READ:
  case ZUBO_LWM2M_MSG_DISCOVER:
  case ZUBO_LWM2M_MSG_DELETE:
  case ZUBO_LWM2M_MSG_OBSERVE:
  case ZUBO_LWM2M_MSG_CREATE: break;
  default: return -80;
  }
  int rc = lwm2m_id_map_path(&p, 0);
  if (rc != 0) return rc;
  if (!path_text(p, pt, sizeof pt)) return -50;
  snprintf(line, sizeof line, "%s, \"%s\"", header, pt);
  return athdl_send_urc("+M2MREQ", line);
}

int request(uint32_t handle, lwm2m_app_info *i) {
  if (handle == 0 || handle != athdl_state.handle) return 0;
  if (!athdl_state.req_urc) return 0;
  uint16_t id = athdl_request_id();
  // A source that keeps repeating itself (a secure world that gives no
  // numbers gives 0 each time) must not hold the daemon's task: after a
  // few draws the next free id is taken.
  for (int draws = 0; find_pending(id) != nullptr && draws < 16; draws++) id = athdl_request_id();
  while (find_pending(id) != nullptr) id++;
  athdl_pending_request *recorded = nullptr;
  const bool record = i->msg_type != ZUBO_LWM2M_MSG_DELETE_ALL &&
                      !(i->msg_type == ZUBO_LWM2M_MSG_CANCEL_OBSERVE && i->msg_id_len == 0);
  if (record && (recorded = new_pending(id, i)) == nullptr) return -60;
  int rc = request_urc(handle, i, id, &recorded);
  if (rc != 0) athdl_reply_error(handle, id, rc);
  return rc;
}

lwm2m_data_t *new_root(uint16_t object) {
  auto *r = static_cast<lwm2m_data_t *>(lwm2m_calloc(1, sizeof(lwm2m_data_t)));
  if (r == nullptr) return nullptr;
  r->type = LWM2M_TYPE_OBJECT;
  r->id = object;
  return r;
}

lwm2m_data_t *child(lwm2m_data_t *parent, uint16_t id) {
  if (parent == nullptr) return nullptr;
  for (uint32_t k = 0; k < parent->value.asChildren.count; k++)
    if (parent->value.asChildren.array[k].id == id) return &parent->value.asChildren.array[k];
  return nullptr;
}

int msgdata(athdl_args *a) {
  if (athdl_state.handle == 0) return -31;
  if (a->argc != 2 && a->argc != 4 && a->argc != 5) return -54;
  int32_t id = 0;
  if (!athdl_parse_int(a->argv[0], &id) || id < 0 || id > 0xFFFF) return -51;
  athdl_msg_data *md = athdl_state.msg_data;
  if (md != nullptr && md->request_id != id) return -53;
  athdl_pending_request *req = find_pending(static_cast<uint16_t>(id));
  if (req == nullptr) return -71;
  if ((req->path.id_set & LWM2M_URI_FLAG_OBJECT_ID) == 0) return -33;
  if (req->type != ZUBO_LWM2M_MSG_READ && req->type != ZUBO_LWM2M_MSG_DISCOVER && req->type != ZUBO_LWM2M_MSG_OBSERVE)
    return -82;
  // The parser writes into its text; a path longer than any quoted text
  // fails there as it does here.
  char quoted[ATHDL_QUOTED_MAX + 1];
  const size_t quoted_len = strlen(a->argv[1]);
  if (quoted_len > ATHDL_QUOTED_MAX) return -51;
  memcpy(quoted, a->argv[1], quoted_len + 1);
  char *inner = athdl_parse_quoted(quoted);
  lwm2m_obj_uri p{};
  const bool parsed = inner != nullptr && athdl_parse_uri(inner, &p);
  lwm2m_free(inner);
  if (!parsed) return -51;
  int rc = lwm2m_id_map_path(&p, 1);
  if (rc != 0) return rc;
  if (!athdl_path_match(0, &req->path, &p)) return -52;
  const bool pending = md != nullptr && md->pieces_left != 0;
  if (pending && memcmp(&p, &md->last_path, sizeof p) != 0) return -53;
  int32_t type = 0, left = 0;
  lwm2m_data_t v{};
  lwm2m_write_attr_info *attr = nullptr;
  if (a->argc >= 4) {
    if (!athdl_parse_int(a->argv[2], &type) || type < 4 || type > 10) return -51;
    if (pending && (type != md->type || !is_text(static_cast<uint8_t>(type)))) return -53;
    if (md != nullptr && md->type == 10 && type != 10) return -53;
    char *value = arg_copy(a->argv[3]);
    if (value == nullptr) return -60;
    if (type == 10) {
      attr = static_cast<lwm2m_write_attr_info *>(lwm2m_calloc(1, sizeof(lwm2m_write_attr_info)));
      if (attr == nullptr) {
        lwm2m_free(value);
        return -60;
      }
      attr->id_set = p.id_set;
      attr->obj_id = p.obj_id;
      attr->inst_id = p.inst_id;
      attr->res_id = p.res_id;
      attr->res_inst_id = p.res_inst_id;
      if (!athdl_parse_attributes(value, attr)) rc = -51;
    } else if (!athdl_parse_value(value, static_cast<uint8_t>(type), &v)) {
      rc = -51;
    }
    lwm2m_free(value);
    if (rc == 0 && a->argc == 5 && (!athdl_parse_int(a->argv[4], &left) || left < 0)) rc = -51;
    if (rc == 0 && pending && static_cast<uint32_t>(left) != md->pieces_left - 1) rc = -53;
    if (rc != 0) {
      lwm2m_free(attr);
      if (is_text(v.type)) lwm2m_free(v.value.asBuffer.buffer);
      return rc;
    }
  }
  if (a->argc == 2 || type == 10) {
    athdl_log("ext attr");
    if (md == nullptr) {
      athdl_log("new attr");
      md = static_cast<athdl_msg_data *>(lwm2m_calloc(1, sizeof(athdl_msg_data)));
      if (md == nullptr || (md->root = new_root(p.obj_id)) == nullptr) {
        lwm2m_free(md);
        lwm2m_free(attr);
        return -60;
      }
      md->request_id = static_cast<uint16_t>(id);
      md->format = LWM2M_CONTENT_LINK;
      athdl_state.msg_data = md;
    }
    rc = athdl_tree_insert(md->root, &p, nullptr);
    if (rc == -51 || rc == -60 || rc == -62 || rc == -63 || rc == -64) {
      lwm2m_free(attr);
      return rc;
    }
    rc = 0;
    if (attr != nullptr) {
      lwm2m_write_attr_info **at = &md->attributes;
      while (*at != nullptr) at = &(*at)->next;
      *at = attr;
    }
  } else {
    const uint8_t need = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;
    if ((p.id_set & need) != need) rc = -51;
    else if (md == nullptr) {
      athdl_log("new struct");
      md = static_cast<athdl_msg_data *>(lwm2m_calloc(1, sizeof(athdl_msg_data)));
      if (md == nullptr || (md->root = new_root(p.obj_id)) == nullptr) {
        lwm2m_free(md);
        md = nullptr;
        rc = -22;
      } else {
        md->request_id = static_cast<uint16_t>(id);
        md->format = LWM2M_CONTENT_TLV;
        athdl_state.msg_data = md;
        if (athdl_tree_insert(md->root, &p, &v) != 0) rc = -22;
      }
    } else if (md->root == nullptr || md->root->id != p.obj_id || md->root->value.asChildren.count == 0) {
      rc = -32;
    } else if (!pending) {
      athdl_log("ext arr");
      if (athdl_tree_insert(md->root, &p, &v) != 0) rc = -22;
    } else if (v.value.asBuffer.buffer == nullptr) {
      athdl_log("last more_value != 0, input_data's.buf = NULL");
      rc = -51;
    } else {
      athdl_log("ext buf");
      lwm2m_data_t *inst = child(md->root, p.inst_id);
      lwm2m_data_t *res = child(inst, p.res_id);
      const bool ri = (p.id_set & LWM2M_URI_FLAG_RESOURCE_INSTANCE_ID) != 0;
      lwm2m_data_t *target = ri ? child(res, p.res_inst_id) : res;
      if (inst == nullptr) rc = -73;
      else if (res == nullptr) rc = -74;
      else if (ri && (res->type != LWM2M_TYPE_MULTIPLE_RESOURCE || target == nullptr)) rc = -75;
      else if (!is_text(target->type)) rc = -36;
      else if (!athdl_append_piece(&target->value.asBuffer.buffer, &target->value.asBuffer.length,
                                   v.value.asBuffer.buffer, v.value.asBuffer.length, target->type))
        rc = ri ? -64 : -63;
    }
    if (is_text(v.type)) lwm2m_free(v.value.asBuffer.buffer);
    if (rc != 0) return rc;
  }
  md->last_path = p;
  md->type = static_cast<uint8_t>(a->argc == 2 ? 0 : type);
  md->pieces_left = static_cast<uint32_t>(left);
  return 0;
}

int sendmsg(athdl_args *a) {
  if (athdl_state.handle == 0) return -31;
  if (a->argc != 2 && a->argc != 3) return -54;
  int32_t id = 0, code = 0, ack = 0;
  if (!athdl_parse_int(a->argv[0], &id) || id < 0 || id > 0xFFFF) return -51;
  athdl_msg_data *md = athdl_state.msg_data;
  if (md != nullptr && md->request_id != id) return -53;
  athdl_pending_request *req = find_pending(static_cast<uint16_t>(id));
  if (req == nullptr) return -71;
  if ((req->path.id_set & LWM2M_URI_FLAG_OBJECT_ID) == 0) return -33;
  if (!athdl_parse_int(a->argv[1], &code) || !athdl_response_code_ok(code)) return -51;
  if (a->argc == 3) {
    if (req->type != ZUBO_LWM2M_MSG_OBSERVE) return -82;
    if (!athdl_parse_int(a->argv[2], &ack) || ack < 0 || ack > 0xFFFF) return -51;
    req->ack_id = static_cast<uint16_t>(ack);
    req->confirmable = 1;
  }
  uint8_t *payload = nullptr;
  uint32_t length = 0;
  if (md != nullptr) {
    if (md->root == nullptr) return -32;
    lwm2m_data_t *values = md->root->value.asChildren.array;
    int count = static_cast<int>(md->root->value.asChildren.count);
    if ((req->path.id_set & LWM2M_URI_FLAG_INSTANCE_ID) != 0 && count > 0) {
      count = static_cast<int>(values[0].value.asChildren.count);
      values = values[0].value.asChildren.array;
    }
    lwm2m_obj_uri u = req->path;
    int32_t rc = zubo_Net_LWM2M_Encode_Data(athdl_state.handle, &u, values, count, md->attributes, md->format,
                                            &payload, &length);
    if (rc != 0 || payload == nullptr) {
      athdl_log("ZUBO Encode fail, err %d", static_cast<int>(rc));
      lwm2m_free(payload);
      return -21;
    }
  }
  lwm2m_app_data m{};
  m.msg_type = req->type == ZUBO_LWM2M_MSG_OBSERVE  ? ZUBO_LWM2M_SEND_NOTIFY
               : req->type == ZUBO_LWM2M_MSG_CREATE ? ZUBO_LWM2M_SEND_CREATE_RESPONSE
                                                    : ZUBO_LWM2M_SEND_RESPONSE;
  m.obj_mask = req->path.id_set;
  m.obj_id = req->path.obj_id;
  m.inst_id = req->path.inst_id;
  m.res_id = req->path.res_id;
  m.res_inst_id = req->path.res_inst_id;
  m.status = static_cast<uint8_t>(code);
  m.confirmable = req->confirmable;
  m.observe_seq = req->notify_count;
  m.msg_id_len = req->token_len;
  memcpy(m.msg_id, req->token, req->token_len);
  if (md != nullptr) {
    m.content_type = md->format;
    m.payload = payload;
    m.payload_len = length;
  }
  int32_t rc = zubo_Net_LWM2M_Send_Message(athdl_state.handle, &m);
  lwm2m_free(payload);
  if (rc != 0) {
    athdl_log("ZUBO Send fail, err %d", static_cast<int>(rc));
    return -21;
  }
  if (req->type == ZUBO_LWM2M_MSG_OBSERVE) {
    req->notify_count++;
    req->last_msg_id = m.message_id;
  } else {
    remove_pending(req);
  }
  return 0;
}

}  // namespace

extern "C" {

void athdl_msg_data_free(void) {
  athdl_msg_data *md = athdl_state.msg_data;
  if (md == nullptr) return;
  if (md->root != nullptr) lwm2m_data_free(1, md->root);
  athdl_attr_chain_free(&md->attributes);
  lwm2m_free(md);
  athdl_state.msg_data = nullptr;
}

void athdl_pending_free_all(void) {
  while (athdl_state.pending != nullptr) remove_pending(athdl_state.pending);
}

int32_t athdl_event_callback(uint32_t handle, lwm2m_app_info *info, void *user_data) {
  if (info == nullptr) return -2;
  auto *copy = static_cast<lwm2m_app_info *>(lwm2m_malloc(sizeof(lwm2m_app_info)));
  auto *rec = static_cast<event_record *>(lwm2m_calloc(1, sizeof(event_record)));
  if (copy == nullptr || rec == nullptr) {
    lwm2m_free(copy);
    lwm2m_free(rec);
    return -3;
  }
  *copy = *info;
  copy->payload = nullptr;
  copy->attributes = nullptr;
  bool good = true;
  if (info->payload != nullptr && info->payload_len != 0) {
    copy->payload = static_cast<uint8_t *>(lwm2m_malloc(info->payload_len));
    if (copy->payload == nullptr) good = false;
    else memcpy(copy->payload, info->payload, info->payload_len);
  }
  lwm2m_write_attr_info **at = &copy->attributes;
  for (const lwm2m_write_attr_info *a = info->attributes; good && a != nullptr; a = a->next) {
    *at = static_cast<lwm2m_write_attr_info *>(lwm2m_malloc(sizeof(lwm2m_write_attr_info)));
    if (*at == nullptr) {
      good = false;
      break;
    }
    **at = *a;
    (*at)->next = nullptr;
    at = &(*at)->next;
  }
  if (!good) {
    free_info(copy);
    lwm2m_free(rec);
    return -3;
  }
  rec->type = info->msg_type;
  rec->handle = handle;
  rec->info = copy;
  rec->user = user_data;
  if (athdl_post(ATHDL_KIND_EVENT, rec) != 0) {
    free_info(copy);
    lwm2m_free(rec);
    return -60;
  }
  return 0;
}

void athdl_objchange_callback(uint32_t handle, lwm2m_object_info_v2 *changes, int32_t *result) {
  int32_t rc = 0;
  char *text = nullptr;
  change_record *rec = nullptr;
  if (changes == nullptr || athdl_ext_object_to_text("+M2MOBJCHANGES", &text, changes, 140) != 0 || text == nullptr) {
    rc = -2;
  } else if ((rec = static_cast<change_record *>(lwm2m_calloc(1, sizeof(change_record)))) == nullptr) {
    rc = -3;
  } else {
    rec->handle = handle;
    rec->text = text;
    if (athdl_post(ATHDL_KIND_OBJCHANGE, rec) != 0) rc = -60;
  }
  if (rc != 0) {
    lwm2m_free(text);
    lwm2m_free(rec);
  }
  if (result != nullptr) *result = rc;
}

int athdl_send_m2mevent_urc(void *payload) {
  auto *rec = static_cast<event_record *>(payload);
  if (rec == nullptr) return -51;
  int rc = rec->info == nullptr ? -53 : event_urc(rec->handle, rec->info);
  athdl_free_record(ATHDL_KIND_EVENT, rec);
  return rc;
}

int athdl_send_m2mreq_urc(void *payload) {
  auto *rec = static_cast<event_record *>(payload);
  if (rec == nullptr) return -51;
  int rc = rec->info == nullptr ? -53 : request(rec->handle, rec->info);
  athdl_free_record(ATHDL_KIND_EVENT, rec);
  return rc;
}

int athdl_send_m2mobjchanges_urc(void *payload) {
  auto *rec = static_cast<change_record *>(payload);
  if (rec == nullptr) return -51;
  int rc = 0;
  if (rec->handle == 0 || rec->handle != athdl_state.handle || rec->text == nullptr || strlen(rec->text) < 15)
    rc = -51;
  else
    rc = athdl_send_urc("+M2MOBJCHANGES", rec->text + 15);
  athdl_free_record(ATHDL_KIND_OBJCHANGE, rec);
  return rc;
}

void athdl_free_record(int32_t kind, void *payload) {
  if (payload == nullptr) return;
  if (kind == ATHDL_KIND_CMD) {
    auto *r = static_cast<athdl_cmd_record *>(payload);
    lwm2m_free(r->name);
    lwm2m_free(r->params);
  } else if (kind == ATHDL_KIND_EVENT) {
    free_info(static_cast<event_record *>(payload)->info);
  } else if (kind == ATHDL_KIND_OBJCHANGE) {
    lwm2m_free(static_cast<change_record *>(payload)->text);
  } else {
    return;  // not ours: whose it is, its owner knows
  }
  lwm2m_free(payload);
}

void athdl_reply_error(uint32_t handle, uint16_t request_id, int error) {
  athdl_pending_request *r = find_pending(request_id);
  if (r == nullptr) return;
  if (error == -40) {
    lwm2m_app_data m{};
    m.msg_type = ZUBO_LWM2M_SEND_RESPONSE;
    m.obj_mask = r->path.id_set;
    m.obj_id = r->path.obj_id;
    m.inst_id = r->path.inst_id;
    m.res_id = r->path.res_id;
    m.res_inst_id = r->path.res_inst_id;
    m.status = 132;  // 4.04
    m.confirmable = r->confirmable;
    m.observe_seq = r->notify_count;
    m.msg_id_len = r->token_len;
    memcpy(m.msg_id, r->token, r->token_len);
    int32_t rc = zubo_Net_LWM2M_Send_Message(handle, &m);
    if (rc != 0) {
      athdl_log("ZUBO Send fail, err %d", static_cast<int>(rc));
      return;
    }
  }
  remove_pending(r);
}

int athdl_value_to_urc(const char *name, const char *prefix, size_t limit, const lwm2m_data_t *v, bool last) {
  athdl_text head;
  head.add(prefix).add_int(v->id).add("\"");
  const char *more = last ? "\n" : ",, 1\n";
  if (v->type == LWM2M_TYPE_UNDEFINED) {
    head.add(more);
    return head.short_of_memory() ? -60 : athdl_send_urc(name, head.c_str());
  }
  athdl_text lead;
  lead.add(head).add(", ").add_int(v->type).add(", ");
  if (lead.short_of_memory()) return -60;
  auto send = [name, limit](const athdl_text &line) {
    return line.size() > limit ? -22 : athdl_send_urc(name, line.c_str());
  };
  if (is_text(v->type)) {
    char *t = nullptr;
    uint32_t n = 0;
    if (!athdl_bytes_to_text(&t, &n, v->value.asBuffer.buffer, v->value.asBuffer.length, v->type)) return -22;
    int rc = text_lines(send, strlen(prefix), lead.c_str(), t, limit, last ? 14 : 17, last ? 14 : 17, more,
                        last ? "\n" : ", 1\n");
    lwm2m_free(t);
    return rc;
  }
  athdl_text s;
  if (!scalar_text(v, &s)) {
    if (s.short_of_memory()) return -60;
    athdl_log("Res / ResInsID : %d, type %d unsupport", v->id, v->type);
    return 0;
  }
  lead.add(s).add(more);
  return lead.short_of_memory() ? -60 : send(lead);
}

int athdl_values_to_urcs(const char *name, const char *prefix, size_t limit, const lwm2m_data_t *values, int count) {
  if (limit < 50 || (values == nullptr && count != 0)) return -51;
  for (int k = 0; k < count; k++) {
    const bool last = k + 1 == count;
    const lwm2m_data_t &v = values[k];
    int rc = 0;
    if (v.type == LWM2M_TYPE_MULTIPLE_RESOURCE) {
      athdl_text p;
      p.add(prefix).add_int(v.id).add("/");
      if (p.short_of_memory()) return -60;
      for (uint32_t j = 0; rc == 0 && j < v.value.asChildren.count; j++)
        rc = athdl_value_to_urc(name, p.c_str(), limit, &v.value.asChildren.array[j], last);
    } else {
      rc = athdl_value_to_urc(name, prefix, limit, &v, last);
    }
    if (rc != 0) return rc;
  }
  return 0;
}

int athdl_attributes_to_urcs(const char *name, const char *header, const lwm2m_write_attr_info *chain) {
  for (const lwm2m_write_attr_info *a = chain; a != nullptr; a = a->next) {
    // The attribute text is cut at 49 characters, its closing quote and all.
    struct cut_text {
      char b[50] = {};
      size_t n = 0;
      void add(const char *s) {
        const size_t k = std::min(strlen(s), sizeof b - 1 - n);
        memcpy(b + n, s, k);
        n += k;
      }
    } t;
    auto item = [&](uint8_t bit, const char *key, const char *value) {
      if (a->set_attr & bit) t.add(key), t.add("="), t.add(value), t.add(";");
      else if (a->clear_attr & bit) t.add(key), t.add("=;");
    };
    auto integer = [&](uint8_t bit, const char *key, long long value) {
      char b[24];
      snprintf(b, sizeof b, "%lld", value);
      item(bit, key, b);
    };
    auto flt = [&](uint8_t bit, const char *key, double d) {
      char *f = (a->set_attr & bit) ? athdl_float_text(d) : nullptr;
      item(bit, key, f ? f : "");
      lwm2m_free(f);
    };
    t.add("\"");
    integer(0x20, "dim", a->dim);
    integer(0x01, "pmin", a->min_period);
    integer(0x02, "pmax", a->max_period);
    flt(0x08, "lt", a->less_than);
    flt(0x04, "gt", a->greater_than);
    flt(0x10, "st", a->step);
    t.add("\"");
    lwm2m_obj_uri p = path_of(a);
    int rc = lwm2m_id_map_path(&p, 0);
    if (rc != 0) return rc;
    char pt[48] = {}, line[kLine] = {};
    if (!path_text(p, pt, sizeof pt)) return 0;
    snprintf(line, sizeof line, "%s, \"%s\", %s", header, pt, t.b);
    rc = athdl_send_urc(name, line);
    if (rc != 0) return rc;
  }
  return 0;
}

int athdl_ext_object_to_text(const char *name, char **out, const lwm2m_object_info_v2 *list, size_t limit) {
  *out = nullptr;
  if (limit < 50) return -51;
  athdl_text all;
  for (const lwm2m_object_info_v2 *o = list; o != nullptr; o = o->next) {
    for (const lwm2m_instance_info_v2 *i = o->instance_info; i != nullptr; i = i->next) {
      for (const lwm2m_resource_info *r = i->resource_info; r != nullptr; r = r->next) {
        char pre[64] = {};
        snprintf(pre, sizeof pre, "%s:\"%d/%d/%d", name, o->object_ID, i->instance_ID, r->resource_id);
        if (r->type == LWM2M_TYPE_MULTIPLE_RESOURCE) {
          for (uint32_t k = 0; k < r->value.as_multi.count; k++) {
            const lwm2m_resource_info &ri = r->value.as_multi.array[k];
            const lwm2m_data_t d = resource_as_data(&ri);
            char p[sizeof pre + 8] = {};
            snprintf(p, sizeof p, "%s/%d", pre, ri.resource_id);
            int rc = response_lines(&all, p, strlen(pre), &d, limit, true);
            if (rc == 1) athdl_log("ResID %d multi-src type(%d) unsupport", r->resource_id, ri.type);
            else if (rc != 0) return rc;
          }
          continue;
        }
        const lwm2m_data_t d = resource_as_data(r);
        int rc = response_lines(&all, pre, strlen(pre), &d, limit, false);
        if (rc == 1) athdl_log("ResID %d type(%d) unsupport", r->resource_id, r->type);
        else if (rc != 0) return rc;
      }
    }
  }
  *out = static_cast<char *>(lwm2m_malloc(all.size() + 1));
  if (*out == nullptr) return -60;
  memcpy(*out, all.c_str(), all.size() + 1);
  return 0;
}

int athdl_setmsgdata(const char *name, athdl_args *a) {
  int rc = msgdata(a);
  if (rc != 0) {
    athdl_msg_data_free();
    return rc;
  }
  return athdl_send_ok(name, nullptr);
}

int athdl_sendmsg(const char *name, athdl_args *a) {
  int rc = sendmsg(a);
  athdl_msg_data_free();
  return rc != 0 ? rc : athdl_send_ok(name, nullptr);
}

}  // extern "C"
