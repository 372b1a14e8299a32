// The cellular network connectivity object (10): the SMS centre, the
// power-saving timers and eDRX as the modem holds them, the radio-off
// period that makes the client thread detach, the serving PLMN's rate
// control and the active APN connection profiles. The instance, and
// whether it exists, survive restarts in one 44-byte record.
#include <stdlib.h>
#include <string.h>

#include "efs.h"
#include "iot_dss.h"
#include "iotapp_nexo.h"
#include "lwm2m_client.h"
#include "lwm2m_connectivity_objects.h"
#include "lwm2m_obj_app_records.h"
#include "lwm2m_service.h"
#include "zubo_lwm2m.h"

#define CN_FILE "lwm2m_obj_cell_nw.cpp"
#define CN_LOG(...) lwm2m_log(CN_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define CN_ERR(...) lwm2m_log(CN_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)

cell_nw_sms_client cell_nw_sms = {nullptr, nullptr};

namespace {

const uint16_t kResources[] = {0, 1, 3, 4, 5, 6, 9, 11};
const uint32_t kNoLink = 0xFFFFFFFFu;

cell_nw_instance *find_instance(lwm2m_object_t *o, uint16_t id) {
  return reinterpret_cast<cell_nw_instance *>(lwm2m_list_find(o->instanceList, id));
}

void free_links(cell_nw_instance *i) {
  lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(i->profileLinks));
  i->profileLinks = nullptr;
}

void cell_nw_reset_instance(cell_nw_instance *i) {
  i->smsc[0] = '\0';
  i->disableRadioPeriod = 0;
  i->vendorExtensions = kNoLink;
  i->psmTimer = 0;
  i->activeTimer = 0;
  i->edrx = 0;
  free_links(i);
}

void define_detach_timer(cell_nw_instance *i) {
  if (i->detachTimerDefined) return;
  // The client thread attaches again when the period is over.
  if (timer_def(&i->detachTimer, nullptr, TIMER_NOTIFY_DATA_CB,
                reinterpret_cast<void *>(+[](uint32_t) { lwm2m_raise_signal(LWM2M_SIG_ATTACH); }), 0) == TIMER_OK)
    i->detachTimerDefined = 1;
}

void remove_detach_timer(cell_nw_instance *i) {
  if (!i->detachTimerDefined) return;
  timer_clr(&i->detachTimer, TIMER_UNIT_SEC, nullptr);
  timer_undef(&i->detachTimer);
  i->detachTimerDefined = 0;
}

cell_nw_instance *new_instance(uint16_t id) {
  auto *i = static_cast<cell_nw_instance *>(lwm2m_calloc(1, sizeof(cell_nw_instance)));
  if (i == nullptr) return nullptr;
  i->instanceId = id;
  cell_nw_reset_instance(i);
  define_detach_timer(i);
  return i;
}

void free_instance(cell_nw_instance *i) {
  remove_detach_timer(i);
  free_links(i);
  lwm2m_free(i);
}

void put_u32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get_u32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The text of a value (text or opaque), or false.
bool value_text(const lwm2m_data_t &v, char *out, size_t size, size_t *len) {
  if (v.type != LWM2M_TYPE_STRING && v.type != LWM2M_TYPE_OPAQUE) return false;
  if (v.value.asBuffer.length >= size) return false;
  *len = v.value.asBuffer.length;
  if (*len > 0) memcpy(out, v.value.asBuffer.buffer, *len);
  out[*len] = '\0';
  return strlen(out) == *len;
}

bool value_int_in(const lwm2m_data_t &v, int64_t lo, int64_t hi, int64_t *out) {
  if (v.type == LWM2M_TYPE_MULTIPLE_RESOURCE || v.type == LWM2M_TYPE_OBJECT_LINK || v.type == LWM2M_TYPE_BOOLEAN)
    return false;
  return lwm2m_data_decode_int(&v, out) && *out >= lo && *out <= hi;
}

uint8_t set_psm(bool periodic, uint32_t value) {
  dms_psm_config c{};
  c.psm_enabled_valid = 1;
  c.psm_enabled = 1;
  if (periodic) {
    c.periodic_update_timer_valid = 1;
    c.periodic_update_timer = value;
  } else {
    c.active_timer_valid = 1;
    c.active_timer = value;
  }
  return set_psm_params(&c) == 0 ? COAP_204_CHANGED : COAP_400_BAD_REQUEST;
}

uint8_t prv_cell_nw_write_resources(lwm2m_object_t *object, cell_nw_instance *i, int numData, lwm2m_data_t *dataArray,
                                    uint16_t resInst, uint32_t kind) {
  (void)resInst;
  if (object == nullptr || i == nullptr || dataArray == nullptr) {
    CN_ERR("Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  uint8_t r = COAP_204_CHANGED;
  for (int k = 0; k < numData && r == COAP_204_CHANGED; k++) {
    const lwm2m_data_t &v = dataArray[k];
    int64_t n = 0;
    switch (v.id) {
      case 0: {
        char text[22];
        size_t len = 0;
        if (!value_text(v, text, sizeof text, &len) || len == 0) {
          r = COAP_400_BAD_REQUEST;
          break;
        }
        if (cell_nw_sms.set_smsc == nullptr || cell_nw_sms.set_smsc(text) != 0) {
          r = COAP_400_BAD_REQUEST;
          break;
        }
        memcpy(i->smsc, text, len + 1);
        break;
      }
      case 1:
        if (!value_int_in(v, 0, 65535, &n)) {
          r = COAP_400_BAD_REQUEST;
          break;
        }
        i->disableRadioPeriod = static_cast<uint32_t>(n);
        lwm2m_raise_signal(LWM2M_SIG_DETACH);
        break;
      case 3: {
        uint32_t link = 0;
        if (kind != LWM2M_WRITE_REPLACE || v.type != LWM2M_TYPE_OBJECT_LINK || !lwm2m_data_decode_objlink(&v, &link)) {
          r = COAP_400_BAD_REQUEST;
          break;
        }
        i->vendorExtensions = link;
        break;
      }
      case 4:
      case 5: {
        bool periodic = v.id == 4;
        if (!value_int_in(v, periodic ? 600 : 2, periodic ? 86400000 : 1860, &n)) {
          r = COAP_400_BAD_REQUEST;
          break;
        }
        r = set_psm(periodic, static_cast<uint32_t>(n));
        if (r == COAP_204_CHANGED) (periodic ? i->psmTimer : i->activeTimer) = static_cast<uint32_t>(n);
        break;
      }
      case 9:
        if (v.type != LWM2M_TYPE_OPAQUE || v.value.asBuffer.length != 1) {
          r = COAP_400_BAD_REQUEST;
          break;
        }
        if (nexo_nas_set_edrx_params(v.value.asBuffer.buffer[0]) != 0) {
          r = COAP_400_BAD_REQUEST;
          break;
        }
        i->edrx = v.value.asBuffer.buffer[0];
        break;
      case 11: {
        uint32_t link = 0;
        if (!lwm2m_data_decode_objlink(&v, &link)) {
          r = COAP_400_BAD_REQUEST;
          break;
        }
        bool there = false;
        for (cell_nw_link *l = i->profileLinks; l != nullptr; l = l->next) there |= l->link == link;
        if (there) return COAP_204_CHANGED;
        auto *l = static_cast<cell_nw_link *>(lwm2m_calloc(1, sizeof(cell_nw_link)));
        if (l == nullptr) {
          CN_ERR("Unable to allocate memory for activated prof name resource");
          r = COAP_404_NOT_FOUND;
          break;
        }
        l->id = lwm2m_list_newId(reinterpret_cast<lwm2m_list_t *>(i->profileLinks));
        l->link = link;
        i->profileLinks = reinterpret_cast<cell_nw_link *>(
            lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(i->profileLinks), reinterpret_cast<lwm2m_list_t *>(l)));
        break;
      }
      default:
        if (numData == 1) r = COAP_404_NOT_FOUND;
        break;
    }
  }
  if (r == COAP_204_CHANGED) cell_nw_store(i, 1);
  return r;
}

uint8_t prv_cell_nw_check_write(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                                uint32_t origin) {
  (void)instanceId;
  if (dataArray == nullptr || object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  for (int k = 0; k < numData; k++) {
    uint16_t id = dataArray[k].id;
    bool open = id <= 10 && id != 3 && id != 6;
    if (!open && origin == 0) {
      CN_ERR("failed for resource id %d\n", id);
      return COAP_405_METHOD_NOT_ALLOWED;
    }
  }
  return COAP_204_CHANGED;
}

uint8_t prv_cell_nw_write(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                          uint16_t resInst, uint32_t origin, uint32_t kind) {
  if (dataArray == nullptr || object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  cell_nw_instance *i = find_instance(object, instanceId);
  if (i == nullptr) return COAP_404_NOT_FOUND;
  uint8_t r = prv_cell_nw_check_write(instanceId, numData, dataArray, object, origin);
  if (r != COAP_204_CHANGED) {
    CN_ERR("Write operation failed due to write on Readable resource. \n");
    return r;
  }
  return prv_cell_nw_write_resources(object, i, numData, dataArray, resInst, kind);
}

// Resource 11: a link per active APN connection profile.
uint8_t rebuild_links(cell_nw_instance *i) {
  free_links(i);
  cell_nw_link *list = nullptr;
  uint16_t next = 0;
  // The client's object mutex this walk is to hold waits for a definition:
  // the client has no such mutex, only its application interface's. A
  // server's read walks on the thread that drives the core, where every
  // change of object 11 is made; an application's read walks on its own
  // thread under the application interface's mutex.
  lwm2m_object_t *apn = lwm2m_client_context ? lwm2m_find_object(lwm2m_client_context, 11) : nullptr;
  for (lwm2m_list_t *e = apn ? apn->instanceList : nullptr; e != nullptr; e = e->next) {
    auto *p = reinterpret_cast<apn_conn_instance *>(e);
    if (!p->enabled) continue;
    auto *l = static_cast<cell_nw_link *>(lwm2m_calloc(1, sizeof(cell_nw_link)));
    if (l == nullptr) {
      lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(list));
      return COAP_500_INTERNAL_SERVER_ERROR;
    }
    l->id = next++;
    l->link = (11u << 16) | p->instanceId;
    list = reinterpret_cast<cell_nw_link *>(
        lwm2m_list_add(reinterpret_cast<lwm2m_list_t *>(list), reinterpret_cast<lwm2m_list_t *>(l)));
  }
  if (list == nullptr) {
    list = static_cast<cell_nw_link *>(lwm2m_calloc(1, sizeof(cell_nw_link)));
    if (list == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    list->link = kNoLink;
  }
  i->profileLinks = list;
  return COAP_205_CONTENT;
}

uint8_t read_splmn(cell_nw_instance *i, lwm2m_data_t *value) {
  lwm2m_context_t *ctx = lwm2m_client_context;
  if (ctx == nullptr) return COAP_404_NOT_FOUND;
  lwm2m_server_t *first = nullptr;
  for (lwm2m_server_t *s = ctx->serverList; s != nullptr; s = s->next)
    if (s->status == STATE_REGISTERED && (first == nullptr || s->registration < first->registration)) first = s;
  if (first == nullptr) return COAP_404_NOT_FOUND;
  carrier_apn_cfg *a = ctx->apnConfigList;
  while (a != nullptr && a->short_server_id != first->shortID) a = a->next;
  if (a == nullptr) return COAP_404_NOT_FOUND;
  uint32_t rate = 0;
  int ok = -1;
  if (a->transport == 2 || a->transport == 11 || a->transport == 4) ok = cell_nw_get_splmn_rate(a->ipv4Handle, &rate);
  if (ok != 0 && (a->transport == 3 || a->transport == 4)) ok = cell_nw_get_splmn_rate(a->ipv6Handle, &rate);
  if (ok != 0) return COAP_404_NOT_FOUND;
  i->splmnRate = rate;
  lwm2m_data_encode_int(rate, value);
  return COAP_205_CONTENT;
}

uint8_t prv_cell_nw_read_resource(lwm2m_data_t *value, cell_nw_instance *i, uint16_t resInst) {
  if (value == nullptr || i == nullptr) {
    CN_ERR("Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  switch (value->id) {
    case 0: {
      char *a = cell_nw_sms.get_smsc != nullptr ? cell_nw_sms.get_smsc() : nullptr;
      if (a == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
      size_t n = strnlen(a, 20);
      memcpy(i->smsc, a, n);
      i->smsc[n] = '\0';
      free(a);
      lwm2m_data_encode_string(i->smsc, value);
      return COAP_205_CONTENT;
    }
    case 1:
      lwm2m_data_encode_int(i->disableRadioPeriod, value);
      return COAP_205_CONTENT;
    case 3:
      lwm2m_data_encode_objlink(i->vendorExtensions, value);
      return COAP_205_CONTENT;
    case 4:
    case 5: {
      dms_get_psm_config_resp *p = get_psm_params();
      if (p == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
      if (value->id == 4) i->psmTimer = p->periodic_update_timer;
      else i->activeTimer = p->active_timer;
      free(p);
      lwm2m_data_encode_int(value->id == 4 ? i->psmTimer : i->activeTimer, value);
      return COAP_205_CONTENT;
    }
    case 6:
      return read_splmn(i, value);
    case 9: {
      uint8_t b = 0;
      int e = nexo_nas_get_edrx_params(&b);
      if (e != 0) {
        CN_ERR("NEXO error while fetching EDRX Parameters. error = %d", e);
        return COAP_500_INTERNAL_SERVER_ERROR;
      }
      i->edrx = b;
      lwm2m_data_encode_opaque(&i->edrx, 1, value);
      return COAP_205_CONTENT;
    }
    case 11: {
      uint8_t r = rebuild_links(i);
      if (r != COAP_205_CONTENT) return r;
      if (resInst != LWM2M_NO_RES_INST) {
        cell_nw_link *l = reinterpret_cast<cell_nw_link *>(
            lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(i->profileLinks), resInst));
        if (l == nullptr) return COAP_404_NOT_FOUND;
        lwm2m_data_encode_objlink(l->link, value);
        return COAP_205_CONTENT;
      }
      uint16_t n = lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(i->profileLinks));
      lwm2m_data_t *children = lwm2m_data_new(n);
      if (children == nullptr) {
        free_links(i);
        return COAP_500_INTERNAL_SERVER_ERROR;
      }
      int k = 0;
      for (cell_nw_link *l = i->profileLinks; l != nullptr; l = l->next, k++) {
        children[k].id = l->id;
        lwm2m_data_encode_objlink(l->link, &children[k]);
      }
      lwm2m_data_include(children, n, value);
      return COAP_205_CONTENT;
    }
    default:
      return COAP_404_NOT_FOUND;
  }
}

uint8_t prv_cell_nw_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                         uint16_t resInstId, lwm2m_server_t *server) {
  (void)server;
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    CN_ERR("Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  cell_nw_instance *i = find_instance(object, instanceId);
  if (i == nullptr) return COAP_404_NOT_FOUND;
  if (*numData == 0) {
    *dataArray = lwm2m_data_new(8);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = 8;
    for (int k = 0; k < 8; k++) (*dataArray)[k].id = kResources[k];
  }
  for (int k = 0; k < *numData; k++) {
    CN_LOG("cell nw conn READ ON  Resource ID %d \n", (*dataArray)[k].id);
    uint8_t r = prv_cell_nw_read_resource(&(*dataArray)[k], i, resInstId);
    if (r != COAP_205_CONTENT) return r;
  }
  return COAP_205_CONTENT;
}

uint8_t prv_cell_nw_discover(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  cell_nw_instance *i = find_instance(object, instanceId);
  if (i == nullptr) return COAP_404_NOT_FOUND;
  auto mark = [&](lwm2m_data_t &d) {
    if (d.id != 11) return;
    d.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
    d.value.asChildren.count = lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(i->profileLinks));
    d.value.asChildren.array = nullptr;
  };
  if (*numData == 0) {
    *dataArray = lwm2m_data_new(8);
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = 8;
    for (int k = 0; k < 8; k++) {
      (*dataArray)[k].id = kResources[k];
      mark((*dataArray)[k]);
    }
    return COAP_205_CONTENT;
  }
  for (int k = 0; k < *numData; k++) {
    bool known = false;
    for (uint16_t id : kResources) known |= (*dataArray)[k].id == id;
    if (!known) return COAP_404_NOT_FOUND;
    mark((*dataArray)[k]);
  }
  return COAP_205_CONTENT;
}

uint8_t prv_cell_nw_execute(uint16_t instanceId, uint16_t resourceId, uint8_t *buffer, int length,
                            lwm2m_object_t *object) {
  (void)buffer;
  (void)length;
  if (object == nullptr) {
    CN_ERR("Passed  Argument is NULL\n");
    return COAP_400_BAD_REQUEST;
  }
  if (find_instance(object, instanceId) == nullptr) return COAP_404_NOT_FOUND;
  return resourceId < 12 ? COAP_405_METHOD_NOT_ALLOWED : COAP_404_NOT_FOUND;
}

uint8_t prv_cell_nw_delete(uint16_t instanceId, lwm2m_object_t *object) {
  if (object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  lwm2m_list_t *node = nullptr;
  object->instanceList = lwm2m_list_remove_id(object->instanceList, instanceId, &node);
  if (node == nullptr) return COAP_404_NOT_FOUND;
  auto *i = reinterpret_cast<cell_nw_instance *>(node);
  remove_detach_timer(i);
  cell_nw_store(i, 0);
  if (object->userData == i) object->userData = nullptr;
  free_instance(i);
  return COAP_202_DELETED;
}

uint8_t prv_cell_nw_create(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                           uint32_t origin) {
  if (dataArray == nullptr || object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  if (origin == 0 && prv_cell_nw_check_write(instanceId, numData, dataArray, object, origin) != COAP_204_CHANGED) {
    CN_ERR("Creating instance failed \n");
    return COAP_405_METHOD_NOT_ALLOWED;
  }
  if (object->instanceList != nullptr) {
    CN_ERR("Cell N/W Conn object instance exist\n");
    return COAP_400_BAD_REQUEST;
  }
  cell_nw_instance *i = new_instance(instanceId);
  if (i == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  object->instanceList = lwm2m_list_add(object->instanceList, reinterpret_cast<lwm2m_list_t *>(i));
  object->userData = i;
  uint8_t r = prv_cell_nw_write_resources(object, i, numData, dataArray, LWM2M_NO_RES_INST, LWM2M_WRITE_PARTIAL);
  if (r == COAP_204_CHANGED) return COAP_201_CREATED;
  prv_cell_nw_delete(instanceId, object);
  return COAP_400_BAD_REQUEST;
}

}  // namespace

lwm2m_object_t *object_cell_nw_conn_new(void) {
  auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
  if (o == nullptr) return nullptr;
  // PSM changes of the modem reach /10/0/4 and /10/0/5 as client-side values.
  register_psm_cfg_change();
  o->objID = 10;
  o->readFunc = prv_cell_nw_read;
  o->writeFunc = prv_cell_nw_write;
  o->executeFunc = prv_cell_nw_execute;
  o->createFunc = prv_cell_nw_create;
  o->deleteFunc = prv_cell_nw_delete;
  o->discoverFunc = prv_cell_nw_discover;
  o->setValueFunc = reinterpret_cast<void *>(cell_nw_app_set);
  o->getValueFunc = reinterpret_cast<void *>(cell_nw_app_get);
  efs_stat_type st;
  if (efs_stat(CELL_NW_FILE, &st) == 0) return o;
  cell_nw_instance *i = new_instance(0);
  if (i == nullptr) {
    lwm2m_free(o);
    return nullptr;
  }
  o->instanceList = reinterpret_cast<lwm2m_list_t *>(i);
  o->userData = i;
  return o;
}

void free_object_cell_nw_conn(lwm2m_object_t *object) {
  if (object == nullptr) return;
  while (object->instanceList != nullptr) {
    lwm2m_list_t *node = nullptr;
    object->instanceList = lwm2m_list_remove_id(object->instanceList, object->instanceList->id, &node);
    free_instance(reinterpret_cast<cell_nw_instance *>(node));
  }
  lwm2m_free(object);
}

int cell_nw_load(lwm2m_object_t *object) {
  if (object == nullptr || object->instanceList != nullptr) return -1;
  int fd = efs_open(CELL_NW_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    CN_ERR("failed to open cell nw conn persistent storage");
    return -1;
  }
  uint8_t rec[CELL_NW_RECORD_SIZE] = {};
  int32_t n = efs_read(fd, rec, sizeof rec);
  efs_close(fd);
  if (n <= 0 || rec[41] == 0) return -1;
  cell_nw_instance *i = new_instance(0);
  if (i == nullptr) return -1;
  memcpy(i->smsc, rec, 21);
  i->smsc[21] = '\0';
  i->disableRadioPeriod = get_u32(rec + 24);
  i->vendorExtensions = get_u32(rec + 28);
  i->psmTimer = get_u32(rec + 32);
  i->activeTimer = get_u32(rec + 36);
  i->edrx = rec[40];
  object->instanceList = reinterpret_cast<lwm2m_list_t *>(i);
  object->userData = i;
  return 0;
}

int cell_nw_store(const cell_nw_instance *instance, uint8_t present) {
  if (instance == nullptr) {
    CN_ERR("null args passed\n");
    return -1;
  }
  uint8_t rec[CELL_NW_RECORD_SIZE] = {};
  memcpy(rec, instance->smsc, strnlen(instance->smsc, 21));
  put_u32(rec + 24, instance->disableRadioPeriod);
  put_u32(rec + 28, instance->vendorExtensions);
  put_u32(rec + 32, instance->psmTimer);
  put_u32(rec + 36, instance->activeTimer);
  rec[40] = instance->edrx;
  rec[41] = present;
  // A new file under its own name, then renamed: a power cut leaves the old
  // record or the new one.
  static const char kTemp[] = CELL_NW_FILE ".tmp";
  int fd = efs_open(kTemp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) {
    CN_ERR("failed to open cell nw conn persistence file\n");
    return -1;
  }
  bool ok = efs_write(fd, rec, sizeof rec) == static_cast<int32_t>(sizeof rec);
  efs_close(fd);
  if (!ok || efs_rename(kTemp, CELL_NW_FILE) != 0) {
    efs_unlink(kTemp);
    CN_ERR("failed to store persistent value of cell nw conn instance\n");
    return -1;
  }
  return 0;
}

uint8_t cell_nw_change(const lwm2m_data_t *value, lwm2m_object_t *object) {
  if (value == nullptr || object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  cell_nw_instance *i = static_cast<cell_nw_instance *>(object->userData);
  if (i == nullptr) return COAP_404_NOT_FOUND;
  int64_t n = 0;
  if (value->id == 4) {
    if (!value_int_in(*value, 600, 86400000, &n) || n == i->psmTimer) return COAP_400_BAD_REQUEST;
    CN_LOG("PSM timer changed\n");
    i->psmTimer = static_cast<uint32_t>(n);
    return COAP_204_CHANGED;
  }
  if (value->id == 5) {
    if (!value_int_in(*value, 2, 1860, &n) || n == i->activeTimer) return COAP_400_BAD_REQUEST;
    CN_LOG("Active timer changed\n");
    i->activeTimer = static_cast<uint32_t>(n);
    return COAP_204_CHANGED;
  }
  return COAP_405_METHOD_NOT_ALLOWED;
}

int cell_nw_get_splmn_rate(uint32_t handle, uint32_t *out) {
  if (out == nullptr) {
    CN_ERR(" Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (handle == 0 || zubo_DSS_Get_Splmn_Rate_Control(handle, out) != 0) {
    CN_ERR("Failed to get the SPLMN rate control for hndl[%p]", reinterpret_cast<void *>(static_cast<uintptr_t>(handle)));
    return -1;
  }
  return 0;
}

int cell_nw_start_detach_timer(lwm2m_object_t *object) {
  if (object == nullptr || object->userData == nullptr) return -1;
  auto *i = static_cast<cell_nw_instance *>(object->userData);
  define_detach_timer(i);
  if (!i->detachTimerDefined) return -1;
  // A period of 0 is over at once.
  if (i->disableRadioPeriod == 0) {
    lwm2m_raise_signal(LWM2M_SIG_ATTACH);
    return 0;
  }
  timer_set(&i->detachTimer, i->disableRadioPeriod, 0, TIMER_UNIT_MIN);
  return static_cast<int>(i->disableRadioPeriod);
}

uint8_t cell_nw_app_set(const lwm2m_object_info *data, lwm2m_object_t *object) {
  if (data == nullptr || object == nullptr || data->instance_info == nullptr ||
      data->instance_info->resource_info == nullptr) {
    CN_ERR("passed arguments are null\n");
    return 0;
  }
  auto *i = static_cast<cell_nw_instance *>(object->userData);
  if (i == nullptr || object->instanceList == nullptr) return 0;
  const lwm2m_resource_info *res = data->instance_info->resource_info;
  lwm2m_data_t *v = lwm2m_data_new(1);
  if (v == nullptr) return 0;
  // A multiple resource of the application's records is not one value of
  // this object: none of its writable resources takes one.
  if (!lwm2m_objrec::value_from_app(res, &v[0])) {
    lwm2m_data_free(1, v);
    return 0;
  }
  uint8_t r = prv_cell_nw_write_resources(object, i, 1, v, LWM2M_NO_RES_INST, LWM2M_WRITE_REPLACE);
  lwm2m_data_free(1, v);
  if (r != COAP_204_CHANGED) return 0;
  CN_LOG("Set successful\n");
  lwm2m_uri_t u{};
  u.flag = LWM2M_URI_FLAG_OBJECT_ID | LWM2M_URI_FLAG_INSTANCE_ID | LWM2M_URI_FLAG_RESOURCE_ID;
  u.objectId = 10;
  u.instanceId = i->instanceId;
  u.resourceId = res->resource_id;
  lwm2m_client_resource_changed(&u);
  return 1;
}

int cell_nw_app_get(uint32_t, uint32_t selector, uint32_t ids, lwm2m_object_info_v2 *out, lwm2m_object_t *object) {
  if (out == nullptr || object == nullptr) {
    CN_ERR("PASSED ARGUMENTS ARE NULL \n");
    return -1;
  }
  const uint32_t flags = selector & 0xFFu;
  lwm2m_instance_info_v2 *inst = out->instance_info;
  if (flags & LWM2M_URI_FLAG_RESOURCE_ID) {
    CN_LOG("RESOURCE IS REQUESTED \n");
    if (inst == nullptr || inst->resource_info == nullptr) {
      CN_ERR("NULL VALUE PASSED FOR RESOURCE \n");
      return -1;
    }
  } else if (flags & LWM2M_URI_FLAG_INSTANCE_ID) {
    CN_LOG("INSTANCE  IS REQUESTED \n");
    if (inst == nullptr) {
      CN_ERR("NULL VALUE PASSED FOR INASTANCE \n");
      return -1;
    }
  } else {
    CN_ERR("OBJECT INFO IS REQUESTED \n");
    return -1;
  }
  return lwm2m_objrec::read_for_app(object, flags, static_cast<uint16_t>(ids & 0xFFFFu),
                                    static_cast<uint16_t>(ids >> 16), inst);
}
