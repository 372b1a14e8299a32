// The connectivity monitoring object (4): one instance whose values are
// fetched from the modem clients each time a server reads them, the IP and
// router addresses of the data calls of the APN list, and the carrier's
// class APN names (resource 30000), which a server may write and which
// survive restarts in their 600-byte file.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "efs.h"
#include "iot_dss.h"
#include "iotapp_nexo.h"
#include "lwm2m_connectivity_objects.h"

#define CM_FILE "lwm2m_obj_conn_m.cpp"
#define CM_LOG(...) lwm2m_log(CM_FILE, __LINE__, LWM2M_LOG_INFO, __VA_ARGS__)
#define CM_ERR(...) lwm2m_log(CM_FILE, __LINE__, LWM2M_LOG_ERROR, __VA_ARGS__)

uint8_t conn_m_carrier = 0;
char conn_m_class_apn_name[3][150];

namespace {

const uint16_t kBaseResources[] = {0, 1, 2, 3, 4, 5, 8, 9, 10};
const uint32_t kClassSignal[3] = {LWM2M_SIG_CLASS3_APN, LWM2M_SIG_CLASS6_APN, LWM2M_SIG_CLASS7_APN};
const char *const kClassLog[3] = {"Class 3 APN name is changed\n", "Class 6 APN name is changed\n",
                                  "Class 7 APN name is changed\n"};

conn_mon_instance *instance_of(lwm2m_object_t *o) {
  return o->instanceList == nullptr ? nullptr : static_cast<conn_mon_instance *>(o->userData);
}

void free_list(lwm2m_string_list *l) { lwm2m_list_free(reinterpret_cast<lwm2m_list_t *>(l)); }

lwm2m_string_list *find(lwm2m_string_list *l, uint16_t id) {
  return reinterpret_cast<lwm2m_string_list *>(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(l), id));
}

// The list resource 7 serves: the class-2 entry of the class list with the
// carrier flag, else the plain APN list.
lwm2m_string_list *apn_list_in_use(conn_mon_instance *i) { return conn_m_carrier ? i->classApnList : i->apnList; }

int count_apn(conn_mon_instance *i, bool classes) {
  int n = 0;
  for (lwm2m_string_list *e = apn_list_in_use(i); e != nullptr; e = e->next) {
    if (!conn_m_carrier) n++;
    else if ((e->id == 0) != classes) n++;
  }
  return n;
}

void fill_from_modem(conn_mon_instance *i) {
  iotapp_connectivity_info ci{};
  uint32_t missing = 0;
  m2m_get_connectivity_info(&ci, &missing);
  i->signalStrength = (missing & IOTAPP_NO_SIGNAL) ? 0 : ci.radio_signal_strength;
  i->linkQuality = (missing & IOTAPP_NO_LINK_QUALITY) ? 0 : ci.link_quality;
  i->cellId = (missing & IOTAPP_NO_CELL_ID) ? 0 : static_cast<int64_t>(ci.cell_id);
  i->smcc = (missing & IOTAPP_NO_MCC) ? 0 : ci.mcc;
  i->smnc = (missing & IOTAPP_NO_MNC) ? 0 : ci.mnc;
}

void set_carrier_defaults(conn_mon_instance *i) {
  if (!conn_m_carrier) return;
  resinst_set_string(&i->classApnList, 1, "VZWINTERNET");
  resinst_set_string(&i->classApnList, 2, "VZWCLASS6");
  resinst_set_string(&i->classApnList, 3, "VZWIOTTS");
}

void refresh_bearer(conn_mon_instance *i) {
  iotapp_bearer_record b{i->bearer};
  if (iotapp_nexo_dsd_update_network_bearer(&b) == 0) i->bearer = b.network_bearer;
  // The data-system status cannot tell an NB-IoT cell from LTE; the
  // network-access client's serving system can.
  if (iotapp_nexo_current_rat() == IOTAPP_RAT_LTE && iotapp_nexo_get_service_status() == 1 &&
      iotapp_nexo_bearer_hint() == IOTAPP_BEARER_NB_IOT)
    i->bearer = IOTAPP_BEARER_NB_IOT;
}

void refresh_available(conn_mon_instance *i) {
  int pref = iotapp_nexo_get_mode_pref();
  if (pref != 0) {
    uint32_t p = static_cast<uint32_t>(pref);
    uint8_t n = 0;
    if (p & 0x4u) i->available[n++] = IOTAPP_BEARER_GSM;
    if (p & 0x10u) {
      uint8_t hint = iotapp_nexo_bearer_hint();
      i->available[n++] = hint != 0 ? hint : IOTAPP_BEARER_LTE_FDD;
    }
    if (p & 0x8u) i->available[n++] = IOTAPP_BEARER_WCDMA;
    i->availableCount = n;
  }
  refresh_bearer(i);
}

// One data call's address of one family: the record of that family (or
// the only one), as text.
bool call_address(const char *apn, uint8_t family, bool gateway, char *text, size_t size, bool *answered) {
  uint32_t count = 0;
  netmgr_addr_record *r = iot_dss_get_ip_info_by_apn(apn, &count, family);
  *answered = r != nullptr;
  bool ok = false;
  for (uint32_t k = 0; r != nullptr && k < count && !ok; k++) {
    const netmgr_addr_record &a = r[k];
    bool v6 = family == IOT_DSS_FAMILY_V6;
    if (!a.valid || (a.family != 0 && a.family != (v6 ? NETMGR_FAMILY_V6 : NETMGR_FAMILY_V4))) continue;
    const uint8_t *bytes = gateway ? a.gateway : a.addr;
    size_t len = v6 ? 16 : 4;
    bool present = false;
    for (size_t b = 0; b < len; b++) present |= bytes[b] != 0;
    if (!present) continue;
    ok = inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, static_cast<socklen_t>(size)) != nullptr;
  }
  free(r);
  return ok;
}

bool non_ip_call(const char *apn) {
  uint32_t flag = 0;
  netmgr_addr_record *r = iot_dss_get_ip_info_by_apn(apn, &flag, IOT_DSS_FAMILY_NONIP);
  free(r);
  return flag == 1;
}

uint8_t read_addresses(conn_mon_instance *i, uint16_t resId, uint16_t resInst, lwm2m_data_t *value) {
  bool router = resId == 5;
  lwm2m_string_list *&slot = router ? i->routerList : i->ipList;
  struct entry {
    uint16_t id;
    char text[64];
  };
  // Three at most for each APN in use: its v4, v6 and non-IP calls.
  size_t apns = 0;
  for (lwm2m_string_list *apn = apn_list_in_use(i); apn != nullptr; apn = apn->next) apns++;
  entry *found = apns ? static_cast<entry *>(lwm2m_calloc(3 * apns, sizeof(entry))) : nullptr;
  if (apns && found == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  size_t found_count = 0;
  lwm2m_string_list *old = slot;
  slot = nullptr;
  int expected = 0;
  int k = 0;
  for (lwm2m_string_list *apn = apn_list_in_use(i); apn != nullptr; apn = apn->next, k++) {
    char t4[64] = "", t6[64] = "";
    bool a4 = false, a6 = false;
    bool has4 = call_address(apn->value, IOT_DSS_FAMILY_V4, router, t4, sizeof t4, &a4);
    bool has6 = call_address(apn->value, IOT_DSS_FAMILY_V6, router, t6, sizeof t6, &a6);
    bool nonIp = non_ip_call(apn->value);
    int n = 3;
    if (!a4) {
      n--;
      CM_ERR("iot_dss_ip_info_by_apn failed for APN %s v4 family", apn->value);
    }
    if (!a6) {
      n--;
      CM_ERR("iot_dss_ip_info_by_apn failed for APN %s v6 family", apn->value);
    }
    if (!nonIp) {
      n--;
      CM_ERR("iot_dss_ip_info_by_apn failed for APN %s Non IP family", apn->value);
    }
    expected += n;
    if (n == 0) continue;
    CM_LOG("fetching IP for APN %s", apn->value);
    uint16_t base = static_cast<uint16_t>(3 * k);
    if (has4) found[found_count].id = base, strcpy(found[found_count++].text, t4);
    if (has6) found[found_count].id = static_cast<uint16_t>(base + 1), strcpy(found[found_count++].text, t6);
    if (nonIp) found[found_count++].id = static_cast<uint16_t>(base + 2);
  }
  free_list(old);
  uint8_t rc = COAP_205_CONTENT;
  if (expected == 0) rc = COAP_404_NOT_FOUND;
  else CM_LOG("No of IP add %d", expected);
  for (size_t n = 0; rc == COAP_205_CONTENT && n < found_count; n++) {
    const entry &e = found[n];
    if (!resinst_set_string(&slot, e.id, e.text)) {
      free_list(slot);
      slot = nullptr;
      rc = COAP_500_INTERNAL_SERVER_ERROR;
      break;
    }
    CM_LOG("Encoded IP  %s ri = %d", e.text, e.id);
  }
  if (rc == COAP_205_CONTENT && resInst == LWM2M_NO_RES_INST) {
    lwm2m_data_t *children = found_count ? lwm2m_data_new(static_cast<int>(found_count)) : nullptr;
    if (found_count == 0) rc = COAP_404_NOT_FOUND;
    else if (children == nullptr) rc = COAP_500_INTERNAL_SERVER_ERROR;
    for (size_t n = 0; children != nullptr && n < found_count; n++) {
      children[n].id = found[n].id;
      lwm2m_data_encode_string(found[n].text, &children[n]);
    }
    if (children != nullptr) lwm2m_data_include(children, found_count, value);
  } else if (rc == COAP_205_CONTENT) {
    lwm2m_string_list *e = find(slot, resInst);
    if (e == nullptr) rc = COAP_404_NOT_FOUND;
    else lwm2m_data_encode_string(e->value, value);
  }
  lwm2m_free(found);
  return rc;
}

uint8_t read_apn(conn_mon_instance *i, uint16_t resId, uint16_t resInst, lwm2m_data_t *value) {
  bool classes = resId == 30000;
  if (classes && !conn_m_carrier) return COAP_404_NOT_FOUND;
  lwm2m_string_list *list = apn_list_in_use(i);
  if (resInst != LWM2M_NO_RES_INST) {
    lwm2m_string_list *e = find(list, resInst);
    if (e == nullptr || (conn_m_carrier && (e->id == 0) == classes)) return COAP_404_NOT_FOUND;
    lwm2m_data_encode_string(e->value, value);
    return COAP_205_CONTENT;
  }
  int n = count_apn(i, classes);
  if (n == 0) return COAP_404_NOT_FOUND;
  lwm2m_data_t *children = lwm2m_data_new(n);
  if (children == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  int k = 0;
  for (lwm2m_string_list *e = list; e != nullptr; e = e->next) {
    if (conn_m_carrier && (e->id == 0) == classes) continue;
    children[k].id = e->id;
    lwm2m_data_encode_string(e->value, &children[k]);
    k++;
  }
  lwm2m_data_include(children, static_cast<size_t>(n), value);
  return COAP_205_CONTENT;
}

uint8_t prv_conn_m_read_resource(lwm2m_data_t *value, conn_mon_instance *i, uint16_t resInst) {
  switch (value->id) {
    case 0:
      refresh_bearer(i);
      lwm2m_data_encode_int(i->bearer, value);
      return COAP_205_CONTENT;
    case 1: {
      refresh_available(i);
      uint8_t n = i->availableCount;
      uint16_t only0 = 0;
      const uint16_t *list = n == 0 ? &only0 : i->available;
      if (n == 0) n = 1;
      if (resInst != LWM2M_NO_RES_INST) {
        if (resInst >= n) return COAP_404_NOT_FOUND;
        lwm2m_data_encode_int(list[resInst], value);
        return COAP_205_CONTENT;
      }
      lwm2m_data_t *children = lwm2m_data_new(n);
      if (children == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
      for (uint8_t k = 0; k < n; k++) {
        children[k].id = k;
        lwm2m_data_encode_int(list[k], &children[k]);
      }
      lwm2m_data_include(children, n, value);
      return COAP_205_CONTENT;
    }
    case 2: {
      int v = nas_get_signal_strength("4G Signal Strength");
      i->signalStrength = v == -1 ? 0 : v;
      lwm2m_data_encode_int(i->signalStrength, value);
      return COAP_205_CONTENT;
    }
    case 3:
      fill_from_modem(i);
      lwm2m_data_encode_int(i->linkQuality, value);
      return COAP_205_CONTENT;
    case 4:
    case 5:
      return read_addresses(i, value->id, resInst, value);
    case 7:
    case 30000:
      return read_apn(i, value->id, resInst, value);
    case 8: {
      int v = nas_get_ue_info("Base Station ID");
      i->cellId = v == -1 ? 0 : v;
      lwm2m_data_encode_int(i->cellId, value);
      return COAP_205_CONTENT;
    }
    case 9: {
      int v = nas_get_ue_info("MNC");
      i->smnc = v == -1 ? 0 : v;
      lwm2m_data_encode_int(i->smnc, value);
      return COAP_205_CONTENT;
    }
    case 10: {
      int v = nas_get_ue_info("MCC");
      i->smcc = v == -1 ? 0 : v;
      lwm2m_data_encode_int(i->smcc, value);
      return COAP_205_CONTENT;
    }
    default:
      return COAP_404_NOT_FOUND;
  }
}

// The resources of the whole instance: the fixed ones, then 7 and 30000
// when there is something to serve.
struct conn_m_resource_ids {
  uint16_t id[std::size(kBaseResources) + 2];
  size_t count;
};

conn_m_resource_ids instance_resources(conn_mon_instance *i) {
  conn_m_resource_ids ids{};
  for (uint16_t r : kBaseResources) ids.id[ids.count++] = r;
  if (count_apn(i, false) > 0) ids.id[ids.count++] = 7;
  if (conn_m_carrier && count_apn(i, true) > 0) ids.id[ids.count++] = 30000;
  return ids;
}

uint8_t prv_discover(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object);

uint8_t prv_conn_m_check_write(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                               uint32_t origin) {
  (void)instanceId;
  if (dataArray == nullptr || object == nullptr) {
    CM_ERR("LWM2M_LOG: Passed  Argument is NULL\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  for (int k = 0; k < numData; k++) {
    bool ok = dataArray[k].id == 30000 ? conn_m_carrier != 0 : origin != 0;
    if (!ok) {
      CM_ERR("LWM2M_LOG: failed for resource id %d\n", dataArray[k].id);
      return COAP_405_METHOD_NOT_ALLOWED;
    }
  }
  return COAP_204_CHANGED;
}

uint8_t set_class_entry(conn_mon_instance *i, uint16_t id, const lwm2m_data_t *v, bool logChange) {
  char name[150] = "";
  if (v->type == LWM2M_TYPE_STRING || v->type == LWM2M_TYPE_OPAQUE) {
    size_t n = v->value.asBuffer.length < sizeof name - 1 ? v->value.asBuffer.length : sizeof name - 1;
    if (n > 0) memcpy(name, v->value.asBuffer.buffer, n);
  } else {
    return COAP_400_BAD_REQUEST;
  }
  if (!resinst_set_string(&i->classApnList, id, name)) return COAP_500_INTERNAL_SERVER_ERROR;
  if (id >= 1 && id <= 3) {
    if (logChange) CM_LOG("%s", kClassLog[id - 1]);
    memcpy(conn_m_class_apn_name[id - 1], name, sizeof name);
    lwm2m_raise_signal(kClassSignal[id - 1]);
  }
  return COAP_204_CHANGED;
}

uint8_t prv_conn_m_write_resources(lwm2m_object_t *object, int numData, lwm2m_data_t *dataArray, uint16_t resInst,
                                   uint32_t kind) {
  conn_mon_instance *i = static_cast<conn_mon_instance *>(object->userData);
  uint8_t r = COAP_204_CHANGED;
  for (int k = 0; k < numData && r == COAP_204_CHANGED; k++) {
    lwm2m_data_t &v = dataArray[k];
    if (v.id <= 10 && v.id != 6) {
      if (numData == 1) r = COAP_405_METHOD_NOT_ALLOWED;
      continue;
    }
    if (v.id != 30000) {
      if (numData == 1) r = COAP_404_NOT_FOUND;
      continue;
    }
    if (!conn_m_carrier) {
      r = COAP_405_METHOD_NOT_ALLOWED;
      continue;
    }
    if (resInst != LWM2M_NO_RES_INST) {
      CM_LOG("Write on  %d Resource Instance ID\n", resInst);
      r = resInst == 0 ? COAP_404_NOT_FOUND : set_class_entry(i, resInst, &v, true);
      continue;
    }
    if (v.type != LWM2M_TYPE_MULTIPLE_RESOURCE || v.value.asChildren.count == 0) {
      r = COAP_400_BAD_REQUEST;
      continue;
    }
    // Checked whole first: a name handed to the data calls (and signalled)
    // must not be taken back by a later child's failure.
    for (uint32_t c = 0; c < v.value.asChildren.count && r == COAP_204_CHANGED; c++) {
      const lwm2m_data_t &child = v.value.asChildren.array[c];
      if (child.id == 0) r = COAP_405_METHOD_NOT_ALLOWED;
      else if (child.type != LWM2M_TYPE_STRING && child.type != LWM2M_TYPE_OPAQUE) r = COAP_400_BAD_REQUEST;
    }
    if (r != COAP_204_CHANGED) continue;
    lwm2m_string_list *detached = nullptr;
    if (kind == LWM2M_WRITE_REPLACE) {
      detached = i->classApnList;
      i->classApnList = nullptr;
      // Class 2 is not the server's to write: it stays as it was.
      lwm2m_string_list *c2 = find(detached, 0);
      if (c2 != nullptr && !resinst_set_string(&i->classApnList, 0, c2->value)) r = COAP_500_INTERNAL_SERVER_ERROR;
    }
    for (uint32_t c = 0; c < v.value.asChildren.count && r == COAP_204_CHANGED; c++) {
      lwm2m_data_t &child = v.value.asChildren.array[c];
      r = child.id == 0 ? COAP_405_METHOD_NOT_ALLOWED : set_class_entry(i, child.id, &child, false);
    }
    if (kind == LWM2M_WRITE_REPLACE) {
      if (r == COAP_204_CHANGED) {
        free_list(detached);
      } else {
        free_list(i->classApnList);
        i->classApnList = detached;
      }
    }
  }
  if (conn_m_carrier && r == COAP_204_CHANGED) conn_m_store_apn(i);
  return r;
}

uint8_t prv_write_conn_m(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                         uint16_t resInst, uint32_t origin, uint32_t kind) {
  if (dataArray == nullptr || object == nullptr) {
    CM_ERR("LWM2M_LOG: fun [%s] file [%s]  Passed  Argument is NULL\n", "prv_write_conn_m", CM_FILE);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  if (instanceId != 0 || instance_of(object) == nullptr) return COAP_404_NOT_FOUND;
  uint8_t r = prv_conn_m_check_write(instanceId, numData, dataArray, object, origin);
  if (r != COAP_204_CHANGED) {
    CM_ERR("LWM2M_LOG :Write operation failed due to write on Readable resource. \n");
    return r;
  }
  return prv_conn_m_write_resources(object, numData, dataArray, resInst, kind);
}

void free_instance(conn_mon_instance *i) {
  free_list(i->ipList);
  free_list(i->routerList);
  free_list(i->classApnList);
  free_list(i->apnList);
  lwm2m_free(i);
}

conn_mon_instance *new_instance() {
  auto *i = static_cast<conn_mon_instance *>(lwm2m_calloc(1, sizeof(conn_mon_instance)));
  if (i == nullptr) return nullptr;
  fill_from_modem(i);
  set_carrier_defaults(i);
  return i;
}

bool add_instance_list(lwm2m_object_t *o) {
  auto *node = static_cast<lwm2m_list_t *>(lwm2m_calloc(1, sizeof(lwm2m_list_t)));
  if (node == nullptr) return false;
  o->instanceList = lwm2m_list_add(o->instanceList, node);
  return true;
}

uint8_t prv_conn_m_create(uint16_t instanceId, int numData, lwm2m_data_t *dataArray, lwm2m_object_t *object,
                          uint32_t origin) {
  (void)instanceId;
  if (dataArray == nullptr || object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  if (instance_of(object) != nullptr) {
    CM_ERR("Connectivity Monitoring object instance exist\n");
    return COAP_400_BAD_REQUEST;
  }
  if (origin == 0) {
    for (uint16_t need : {0, 1, 2, 4}) {
      bool found = false;
      for (int k = 0; k < numData; k++) found |= dataArray[k].id == need;
      if (!found) {
        CM_ERR("LWM2M_LOG: failed for mandatory resource id %d \n", need);
        return COAP_400_BAD_REQUEST;
      }
    }
    uint8_t r = prv_conn_m_check_write(instanceId, numData, dataArray, object, 1);
    if (r != COAP_204_CHANGED) {
      CM_ERR("LWM2M_LOG :Creating instance failed \n");
      return r;
    }
  }
  conn_mon_instance *i = new_instance();
  if (i == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  object->userData = i;
  if (conn_m_carrier) {
    if (prv_conn_m_write_resources(object, numData, dataArray, LWM2M_NO_RES_INST, LWM2M_WRITE_PARTIAL) !=
        COAP_204_CHANGED) {
      object->userData = nullptr;
      free_instance(i);
      return COAP_400_BAD_REQUEST;
    }
  }
  if (!add_instance_list(object)) {
    object->userData = nullptr;
    free_instance(i);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  efs_unlink(CONN_M_DELETE_FILE);
  return COAP_201_CREATED;
}

uint8_t prv_conn_m_delete(uint16_t instanceId, lwm2m_object_t *object) {
  if (object == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
  lwm2m_list_t *node = nullptr;
  lwm2m_list_t *rest = lwm2m_list_remove_id(object->instanceList, instanceId, &node);
  if (node == nullptr) return COAP_404_NOT_FOUND;
  int fd = efs_open(CONN_M_DELETE_FILE, EFS_O_WRONLY | EFS_O_CREAT, 0744);
  if (fd < 0) {
    object->instanceList = lwm2m_list_add(rest, node);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  efs_close(fd);
  object->instanceList = rest;
  lwm2m_free(node);
  if (object->userData != nullptr) free_instance(static_cast<conn_mon_instance *>(object->userData));
  object->userData = nullptr;
  return COAP_202_DELETED;
}

// The address lists together, with one running id over all APNs, and the
// bearers, as the discover counts them.
void conn_m_refresh_ip(conn_mon_instance *i) {
  free_list(i->ipList);
  free_list(i->routerList);
  i->ipList = i->routerList = nullptr;
  uint16_t id = 0;
  for (lwm2m_string_list *apn = apn_list_in_use(i); apn != nullptr; apn = apn->next) {
    bool answered = false;
    char a[64], g[64];
    for (uint8_t fam : {IOT_DSS_FAMILY_V4, IOT_DSS_FAMILY_V6}) {
      if (call_address(apn->value, fam, false, a, sizeof a, &answered)) {
        resinst_set_string(&i->ipList, id, a);
        if (call_address(apn->value, fam, true, g, sizeof g, &answered)) resinst_set_string(&i->routerList, id, g);
        id++;
      }
    }
    if (non_ip_call(apn->value)) {
      resinst_set_string(&i->ipList, id, "");
      resinst_set_string(&i->routerList, id, "");
      id++;
    }
  }
  refresh_available(i);
}

uint8_t prv_discover(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object) {
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    CM_ERR("fun [%s] file [%s]  Passed  Argument is NULL\n", "prv_discover", CM_FILE);
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  conn_mon_instance *i = instance_of(object);
  if (instanceId != 0 || i == nullptr) return COAP_404_NOT_FOUND;
  conn_m_refresh_ip(i);
  auto count_of = [](lwm2m_string_list *l) { return lwm2m_list_count(reinterpret_cast<lwm2m_list_t *>(l)); };
  auto mark = [&](lwm2m_data_t &d) {
    uint32_t n = 0;
    switch (d.id) {
      case 1: n = i->availableCount; break;
      case 4: n = count_of(i->ipList); break;
      case 5: n = count_of(i->routerList); break;
      case 7: n = static_cast<uint32_t>(count_apn(i, false)); break;
      case 30000: n = static_cast<uint32_t>(count_apn(i, true)); break;
      default: return;
    }
    d.type = LWM2M_TYPE_MULTIPLE_RESOURCE;
    d.value.asChildren.count = n;
    d.value.asChildren.array = nullptr;
  };
  if (*numData == 0) {
    const conn_m_resource_ids ids = instance_resources(i);
    *dataArray = lwm2m_data_new(static_cast<int>(ids.count));
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = static_cast<int>(ids.count);
    for (size_t k = 0; k < ids.count; k++) {
      (*dataArray)[k].id = ids.id[k];
      mark((*dataArray)[k]);
    }
    return COAP_205_CONTENT;
  }
  for (int k = 0; k < *numData; k++) {
    lwm2m_data_t &d = (*dataArray)[k];
    switch (d.id) {
      case 0: case 2: case 3: case 8: case 9: case 10: break;
      case 1: case 4: case 5: case 7: mark(d); break;
      case 30000:
        if (!conn_m_carrier) return COAP_404_NOT_FOUND;
        mark(d);
        break;
      default: return COAP_404_NOT_FOUND;
    }
  }
  return COAP_205_CONTENT;
}

conn_mon_instance *context_instance(lwm2m_context_t *ctx) {
  if (ctx == nullptr) return nullptr;
  auto *o = reinterpret_cast<lwm2m_object_t *>(
      lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(ctx->objectList), 4));
  return o == nullptr ? nullptr : instance_of(o);
}

int class_slot(uint8_t apnClass) {
  switch (apnClass) {
    case 2: return 0;
    case 3: return 1;
    case 6: return 2;
    case 7: return 3;
    default: return -1;
  }
}

void enter_apn(conn_mon_instance *i, const carrier_apn_cfg *a) {
  if (!conn_m_carrier) {
    resinst_add_string(&i->apnList, a->apnName);
    return;
  }
  CM_LOG("LWM2M_LOG: apn name %s apn_class %d\n", a->apnName, a->apnClass);
  int slot = class_slot(a->apnClass);
  if (slot >= 0) resinst_set_string(&i->classApnList, static_cast<uint16_t>(slot), a->apnName);
}

}  // namespace

uint8_t prv_conn_m_read(uint16_t instanceId, int *numData, lwm2m_data_t **dataArray, lwm2m_object_t *object,
                        uint16_t resInstId, lwm2m_server_t *server) {
  (void)server;
  if (numData == nullptr || dataArray == nullptr || object == nullptr) {
    CM_ERR("Passed NULL Arguments \n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  conn_mon_instance *i = instance_of(object);
  if (instanceId != 0 || i == nullptr) return COAP_404_NOT_FOUND;
  bool whole = *numData == 0;
  if (whole) {
    const conn_m_resource_ids ids = instance_resources(i);
    *dataArray = lwm2m_data_new(static_cast<int>(ids.count));
    if (*dataArray == nullptr) return COAP_500_INTERNAL_SERVER_ERROR;
    *numData = static_cast<int>(ids.count);
    for (size_t k = 0; k < ids.count; k++) (*dataArray)[k].id = ids.id[k];
  }
  int kept = 0;
  for (int k = 0; k < *numData; k++) {
    lwm2m_data_t &d = (*dataArray)[k];
    uint8_t r = prv_conn_m_read_resource(&d, i, resInstId);
    // Without a data call there are no addresses: the instance is served
    // without them rather than not at all.
    if (whole && r == COAP_404_NOT_FOUND && (d.id == 4 || d.id == 5)) continue;
    if (r != COAP_205_CONTENT) return r;
    if (kept != k) {
      (*dataArray)[kept] = d;
      memset(&d, 0, sizeof d);
    }
    kept++;
  }
  *numData = kept;
  return COAP_205_CONTENT;
}

lwm2m_object_t *object_conn_m_new(void) {
  auto *o = static_cast<lwm2m_object_t *>(lwm2m_calloc(1, sizeof(lwm2m_object_t)));
  if (o == nullptr) return nullptr;
  o->objID = 4;
  o->readFunc = prv_conn_m_read;
  o->discoverFunc = prv_discover;
  o->createFunc = prv_conn_m_create;
  o->deleteFunc = prv_conn_m_delete;
  // Without the carrier flag nothing of this object is writable, and the
  // core answers 4.05 for a missing write callback.
  if (conn_m_carrier) o->writeFunc = prv_write_conn_m;
  efs_stat_type st;
  if (efs_stat(CONN_M_DELETE_FILE, &st) == 0) return o;
  conn_mon_instance *i = new_instance();
  if (i == nullptr || !add_instance_list(o)) {
    if (i != nullptr) free_instance(i);
    lwm2m_free(o);
    return nullptr;
  }
  o->userData = i;
  return o;
}

void free_object_conn_m(lwm2m_object_t *object) {
  if (object == nullptr) return;
  // Freed directly, not through the delete: a shutdown leaves no marker.
  lwm2m_list_free(object->instanceList);
  object->instanceList = nullptr;
  if (object->userData != nullptr) free_instance(static_cast<conn_mon_instance *>(object->userData));
  lwm2m_free(object);
}

uint8_t conn_m_change(const lwm2m_data_t *value, lwm2m_object_t *object) {
  if (value == nullptr || object == nullptr) {
    CM_ERR("Passed NULL Arguments\n");
    return COAP_500_INTERNAL_SERVER_ERROR;
  }
  conn_mon_instance *i = instance_of(object);
  if (i == nullptr) return COAP_404_NOT_FOUND;
  int64_t n = 0;
  switch (value->id) {
    case 2:
    case 3:
    case 8:
      if (!lwm2m_data_decode_int(value, &n)) return COAP_400_BAD_REQUEST;
      if (value->id == 2) i->signalStrength = static_cast<int32_t>(n);
      else if (value->id == 3) i->linkQuality = static_cast<int32_t>(n);
      else i->cellId = n;
      return COAP_204_CHANGED;
    case 4:
    case 5: {
      if (value->type != LWM2M_TYPE_STRING || value->value.asBuffer.length >= 64) return COAP_400_BAD_REQUEST;
      char text[64] = "";
      if (value->value.asBuffer.length > 0) memcpy(text, value->value.asBuffer.buffer, value->value.asBuffer.length);
      return resinst_set_string(value->id == 4 ? &i->ipList : &i->routerList, 0, text) ? COAP_204_CHANGED
                                                                                       : COAP_500_INTERNAL_SERVER_ERROR;
    }
    default:
      return COAP_405_METHOD_NOT_ALLOWED;
  }
}

int conn_m_store_apn(const conn_mon_instance *instance) {
  if (instance == nullptr) return -1;
  uint8_t buf[CONN_M_FILE_SIZE] = {};
  // Each name in the slot of its class, so that a missing class-2 name
  // does not move the others into the wrong classes on the next start.
  for (const lwm2m_string_list *e = instance->classApnList; e != nullptr; e = e->next)
    if (e->id < 4) memcpy(buf + e->id * CONN_M_SLOT_SIZE, e->value, strnlen(e->value, CONN_M_SLOT_SIZE - 1));
  // A new file under its own name, then renamed: a power cut leaves the old
  // names or the new ones.
  static const char kTemp[] = CONN_M_FILE ".tmp";
  int fd = efs_open(kTemp, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  if (fd < 0) {
    CM_ERR("failed to open connectivity monitoring persistence file\n");
    return -1;
  }
  bool ok = efs_write(fd, buf, sizeof buf) == static_cast<int32_t>(sizeof buf);
  efs_close(fd);
  if (!ok || efs_rename(kTemp, CONN_M_FILE) != 0) {
    efs_unlink(kTemp);
    CM_ERR("failed to store persistent value of connectivity monitoring instance \n");
    return -1;
  }
  return 0;
}

int conn_m_restore_apn(lwm2m_context_t *ctx) {
  conn_mon_instance *i = context_instance(ctx);
  if (i == nullptr || ctx->factoryApnConfigList == nullptr) return -1;
  int fd = efs_open(CONN_M_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    CM_ERR("failed to open connectivity monitoring persistence file\n");
    return -1;
  }
  char buf[CONN_M_FILE_SIZE] = {};
  int32_t n = efs_read(fd, buf, sizeof buf);
  efs_close(fd);
  if (n <= 0) return -1;
  for (uint16_t s = 0; s < 4; s++) {
    char *slot = buf + s * CONN_M_SLOT_SIZE;
    slot[CONN_M_SLOT_SIZE - 1] = '\0';
    if (slot[0] != '\0') resinst_set_string(&i->classApnList, s, slot);
  }
  for (carrier_apn_cfg *a = ctx->factoryApnConfigList; a != nullptr; a = a->next) {
    const char *slot = a->apnClass == 2 ? buf : a->apnClass == 3 ? buf + CONN_M_SLOT_SIZE : nullptr;
    if (slot == nullptr || slot[0] == '\0') continue;
    size_t n = strnlen(slot, CONN_M_SLOT_SIZE - 1);
    memcpy(a->apnName, slot, n);
    a->apnName[n] = '\0';
  }
  return 0;
}

int conn_m_load_apn_list(lwm2m_context_t *ctx) {
  conn_mon_instance *i = context_instance(ctx);
  if (i == nullptr || ctx->factoryApnConfigList == nullptr) return -1;
  CM_LOG("LWM2M_LOG: carrier_apn Not NULL\n");
  for (carrier_apn_cfg *a = ctx->factoryApnConfigList; a != nullptr; a = a->next) enter_apn(i, a);
  return 0;
}

int conn_m_update_apn_list(lwm2m_context_t *ctx) {
  conn_mon_instance *i = context_instance(ctx);
  if (i == nullptr) return -1;
  free_list(i->apnList);
  i->apnList = nullptr;
  for (carrier_apn_cfg *a = ctx->factoryApnConfigList; a != nullptr; a = a->next) {
    if (a->isBootstrap) {
      enter_apn(i, a);
      break;
    }
  }
  for (carrier_apn_cfg *a = ctx->apnConfigList; a != nullptr; a = a->next) enter_apn(i, a);
  return ctx->apnConfigList != nullptr ? 0 : -1;
}

int conn_m_update_bearer(lwm2m_context_t *ctx) {
  conn_mon_instance *i = context_instance(ctx);
  if (i == nullptr) return -1;
  refresh_bearer(i);
  return 0;
}
