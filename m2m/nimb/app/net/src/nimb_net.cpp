// The network-information API over a NEXO client of the modem's network
// access service, one client a handle. Each query sends one request with a
// response buffer of its own and answers through the handle's callback on
// the client's thread; the registration status is also told by the
// system-information indication (0x4E) once the handle enables it.
#include "nimb_net.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "f3_msg.h"
#include "nexo_client.h"
#include "nimb_list.h"
#include "nimb_os.h"
#include "m2m_nexo_at.h"
#include "nimb_net_nexo.h"

#define NET_TRACE(fmt) F3_MSG(F3_SSID_DFLT, F3_LVL_LOW, fmt)
#define NET_TRACE_2(fmt, a, b) F3_MSG_2(F3_SSID_DFLT, F3_LVL_LOW, fmt, a, b)

namespace {

constexpr uint32_t kConnectMs = 5000;
constexpr uint8_t kDelivering = 1u, kIndEnabled = 2u;

}  // namespace

struct nimb_net_record {
  nexo_client_type client;
  nimb_net_cb callback;
  void *user_data;
  std::atomic<uint8_t> outstanding;
  uint8_t requested_ind;
  // One record an event kind, made at its first answer.
  nimb_net_signal *signal;
  nimb_net_ber *ber;
  nimb_net_operator *op;
  nimb_net_list *networks;
  nimb_net_list *cells;
  nimb_net_reg_status *reg;
  nimb_net_edrx *edrx;
  uint8_t *edrx_set;
  uint8_t *ind_set;
  std::atomic<uint8_t> flags;
  nimb_net_reg_status ind;
  uint8_t ind_mode;
};

namespace {

nimbList_record *g_handles;
int32_t same(uintptr_t key, uintptr_t item) { return key == item ? 0 : -1; }
nimbList_callbacks g_callbacks = {same, nullptr};

bool listed(nimb_net_handle h) { return h && g_handles && nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h)) >= 0; }

template <typename T>
T *record_of(T *&slot) {
  if (!slot) slot = static_cast<T *>(nimb_os_calloc(1, sizeof(T)));
  return slot;
}

void free_networks(nimb_net_list *l) {
  if (!l) return;
  for (auto *n = static_cast<nimb_net_network *>(l->first); n;) {
    auto *next = n->next;
    nimb_os_free(n);
    n = next;
  }
  l->first = nullptr;
  l->count = 0;
}

void free_cells(nimb_net_list *l) {
  if (!l) return;
  for (auto *c = static_cast<nimb_net_cell *>(l->first); c;) {
    auto *next = c->next;
    nimb_os_free(c->record);
    nimb_os_free(c);
    c = next;
  }
  l->first = nullptr;
  l->count = 0;
}

// The registration state of one RAT's service status and system
// information (27.007 numbering).
uint8_t state_of(const nas_rat_status &s, const nimb_nas_rat_sys *sys) {
  switch (s.srv.srv_status) {
  case NAS_SRV_NONE: return sys && sys->domain_valid && sys->domain == 4 ? 3 : 0;
  case NAS_SRV_LIMITED:
  case 3:  // limited regional
    return 2;
  case NAS_SRV_FULL: return s.roam_status_valid && s.roam_status == 1 ? 5 : 1;
  default: return 4;
  }
}

uint8_t lte_rat(const nimb_nas_sys_info &info) {
  if (info.ciot_mode_valid && info.ciot_mode == 1) return NIMB_NET_RAT_LTE_M1;
  if (info.ciot_mode_valid && info.ciot_mode == 2) return NIMB_NET_RAT_LTE_NB1;
  return NIMB_NET_RAT_LTE;
}

struct rat_view {
  const nas_rat_status *status;
  uint8_t sys_valid;
  const nimb_nas_rat_sys *sys;
  uint8_t rat;
};

void rats_of(const nimb_nas_sys_info &info, uint8_t lte, rat_view out[3]) {
  out[0] = {&info.status.gsm, info.gsm_valid, &info.gsm, NIMB_NET_RAT_GSM};
  out[1] = {&info.status.wcdma, info.wcdma_valid, &info.wcdma, NIMB_NET_RAT_UMTS};
  out[2] = {&info.status.lte, info.lte_valid, &info.lte, lte};
}

void fill_place(const nimb_nas_rat_sys &sys, nimb_net_reg_status *r) {
  if (sys.domain_valid) r->domain = static_cast<uint8_t>(sys.domain);
  if (sys.area_valid) r->area = sys.area;
  if (sys.cell_valid) r->cell = sys.cell;
}

// The query's record: state 2 and no RAT until a RAT with its system
// information says otherwise.
void registration(const nimb_nas_sys_info &info, nimb_net_reg_status *r) {
  rat_view v[3];
  rats_of(info, lte_rat(info), v);
  for (const rat_view &x : v) {
    if (!x.sys_valid) continue;
    r->state = state_of(*x.status, x.sys);
    r->rat = x.rat;
    fill_place(*x.sys, r);
    return;
  }
}

// The indication's record: the place only while registered.
void registration_ind(const nimb_nas_sys_info &info, nimb_net_reg_status *r) {
  rat_view v[3];
  rats_of(info, NIMB_NET_RAT_LTE_M1, v);
  bool any_status = false;
  for (const rat_view &x : v) any_status = any_status || x.status->srv.srv_status_valid;
  for (const rat_view &x : v) {
    if (!x.sys_valid || !x.status->srv.srv_status_valid) continue;
    r->state = state_of(*x.status, x.sys);
    if (r->state == 1 || r->state == 5) {
      r->rat = x.rat;
      fill_place(*x.sys, r);
    }
    return;
  }
  if (any_status) r->state = 0;
}

// Digit texts to a number, the digits that are there.
uint16_t digits_value(const char d[3]) {
  uint16_t v = 0;
  for (int i = 0; i < 3; i++)
    if (d[i] >= '0' && d[i] <= '9') v = static_cast<uint16_t>(v * 10 + (d[i] - '0'));
  return v;
}

void plmn_value(const uint8_t p[3], uint16_t *mcc, uint16_t *mnc) {
  *mcc = static_cast<uint16_t>((p[0] & 0xF) * 100 + (p[0] >> 4) * 10 + (p[1] & 0xF));
  const uint8_t d3 = p[1] >> 4;
  *mnc = static_cast<uint16_t>((p[2] & 0xF) * 10 + (p[2] >> 4));
  if (d3 != 0xF) *mnc = static_cast<uint16_t>(*mnc * 10 + d3);
}

// The answer's handle when it can be read; a missing answer or another
// message id gives event 0.
nimb_net_record *opened(void *data, uint32_t msg_id, void *resp, int32_t error, uint32_t want) {
  auto *h = static_cast<nimb_net_record *>(data);
  if (!h) {
    NET_TRACE("nimb_net: an answer without its handle");
    return nullptr;
  }
  if (error != 0 || !resp || msg_id != want) {
    if (h->callback) h->callback(h, NIMB_NET_EV_FAILED, 0, nullptr, h->user_data);
    return nullptr;
  }
  return h;
}

void closed(void *data, void *resp) {
  auto *h = static_cast<nimb_net_record *>(data);
  if (h) h->outstanding--;
  nimb_os_free(resp);
}

void failed(nimb_net_record *h) {
  if (h->callback) h->callback(h, NIMB_NET_EV_FAILED, 0, nullptr, h->user_data);
}

template <typename T>
void deliver(nimb_net_record *h, uint32_t event, T *rec) {
  if (h->callback) h->callback(h, event, sizeof *rec, rec, h->user_data);
}

uint8_t result_of(const void *resp) { return static_cast<const nas_std_resp *>(resp)->result == 0 ? 0 : 1; }

void signal_answer(nexo_client_type, uint32_t msg_id, void *resp, uint32_t, void *data, int32_t error) {
  if (nimb_net_record *h = opened(data, msg_id, resp, error, NIMB_NAS_GET_SIG_INFO)) {
    nimb_net_signal *r = record_of(h->signal);
    if (!r) {
      failed(h);
    } else {
      const auto &a = *static_cast<const nimb_nas_sig_resp *>(resp);
      nimb_os_free(r->extra);
      *r = nimb_net_signal{};
      r->result = result_of(resp);
      r->rat = NIMB_NET_RAT_NONE;
      if (r->result == 0) {
        if (a.gsm_rssi_valid) {
          r->rat = NIMB_NET_RAT_GSM;
          r->rssi = static_cast<uint8_t>(a.gsm_rssi);
        } else if (a.wcdma_rssi_valid) {
          r->rat = NIMB_NET_RAT_UMTS;
          r->rssi = static_cast<uint8_t>(a.wcdma_rssi);
          if (auto *x = static_cast<nimb_net_umts_signal *>(nimb_os_calloc(1, sizeof(nimb_net_umts_signal)))) {
            x->ecio = static_cast<uint16_t>(a.wcdma_ecio_valid ? a.wcdma_ecio : 0);
            r->extra = x;
            r->extra_size = sizeof *x;
          }
        } else if (a.lte_rssi_valid) {
          r->rat = NIMB_NET_RAT_LTE;
          r->rssi = static_cast<uint8_t>(a.lte_rssi);
          if (auto *x = static_cast<nimb_net_lte_signal *>(nimb_os_calloc(1, sizeof(nimb_net_lte_signal)))) {
            x->rsrq = static_cast<uint8_t>(a.lte_rsrq_valid ? a.lte_rsrq : 0);
            x->rsrp = static_cast<uint16_t>(a.lte_rsrp_valid ? a.lte_rsrp : 0);
            x->snr = static_cast<uint16_t>(a.lte_snr_valid ? a.lte_snr : 0);
            r->extra = x;
            r->extra_size = sizeof *x;
          }
        }
      }
      deliver(h, NIMB_NET_EV_SIGNAL, r);
    }
  }
  closed(data, resp);
}

void ber_answer(nexo_client_type, uint32_t msg_id, void *resp, uint32_t, void *data, int32_t error) {
  if (nimb_net_record *h = opened(data, msg_id, resp, error, NIMB_NAS_GET_ERR_RATE)) {
    if (nimb_net_ber *r = record_of(h->ber)) {
      const auto &a = *static_cast<const nimb_nas_err_rate_resp *>(resp);
      *r = nimb_net_ber{result_of(resp), NIMB_NET_RAT_NONE, 0xFFFF};
      if (r->result == 0 && a.gsm_valid) {
        r->rat = NIMB_NET_RAT_GSM;
        r->ber = static_cast<uint16_t>(a.gsm);
      } else if (r->result == 0 && a.wcdma_valid) {
        r->rat = NIMB_NET_RAT_UMTS;
        r->ber = static_cast<uint16_t>(a.wcdma);
      }
      deliver(h, NIMB_NET_EV_BER, r);
    } else {
      failed(h);
    }
  }
  closed(data, resp);
}

void operator_answer(nexo_client_type, uint32_t msg_id, void *resp, uint32_t, void *data, int32_t error) {
  if (nimb_net_record *h = opened(data, msg_id, resp, error, NAS_GET_SYS_INFO)) {
    if (nimb_net_operator *r = record_of(h->op)) {
      const auto &a = static_cast<const nimb_nas_sys_info_resp *>(resp)->info;
      *r = nimb_net_operator{};
      r->result = result_of(resp);
      r->rat = NIMB_NET_RAT_NONE;
      rat_view v[3];
      rats_of(a, lte_rat(a), v);
      for (const rat_view &x : v) {
        if (r->result != 0 || !x.sys_valid || !x.sys->network_valid) continue;
        r->mcc = digits_value(x.sys->mcc);
        r->mnc = digits_value(x.sys->mnc);
        r->rat = x.rat;
        break;
      }
      deliver(h, NIMB_NET_EV_OPERATOR, r);
    } else {
      failed(h);
    }
  }
  closed(data, resp);
}

void reg_answer(nexo_client_type, uint32_t msg_id, void *resp, uint32_t, void *data, int32_t error) {
  if (nimb_net_record *h = opened(data, msg_id, resp, error, NAS_GET_SYS_INFO)) {
    if (nimb_net_reg_status *r = record_of(h->reg)) {
      *r = nimb_net_reg_status{};
      r->state = 2;
      r->rat = NIMB_NET_RAT_NONE;
      r->result = result_of(resp);
      if (r->result == 0) registration(static_cast<const nimb_nas_sys_info_resp *>(resp)->info, r);
      deliver(h, NIMB_NET_EV_REG_STATUS, r);
    } else {
      failed(h);
    }
  }
  closed(data, resp);
}

uint8_t network_rat(const nimb_nas_scan_resp &a, uint16_t mcc, uint16_t mnc) {
  if (!a.rats_valid) return NIMB_NET_RAT_NONE;
  for (uint32_t i = 0; i < a.rats_len && i < NIMB_NAS_SCAN_MAX; i++) {
    if (a.rats[i].mcc != mcc || a.rats[i].mnc != mnc) continue;
    switch (a.rats[i].rat) {
    case NIMB_NAS_RAT_GSM: return NIMB_NET_RAT_GSM;
    case NIMB_NAS_RAT_UMTS: return NIMB_NET_RAT_UMTS;
    case NIMB_NAS_RAT_LTE: return NIMB_NET_RAT_LTE;
    default: return NIMB_NET_RAT_NONE;
    }
  }
  return NIMB_NET_RAT_NONE;
}

uint8_t availability(uint8_t status) {
  if (((status >> 4) & 3) == 1) return 3;
  if ((status & 3) == 1) return 2;
  if ((status & 3) == 2) return 1;
  return 0;
}

void scan_answer(nexo_client_type, uint32_t msg_id, void *resp, uint32_t, void *data, int32_t error) {
  if (nimb_net_record *h = opened(data, msg_id, resp, error, NIMB_NAS_NETWORK_SCAN)) {
    if (nimb_net_list *r = record_of(h->networks)) {
      const auto &a = *static_cast<const nimb_nas_scan_resp *>(resp);
      free_networks(r);
      *r = nimb_net_list{};
      r->result = result_of(resp);
      nimb_net_network **tail = reinterpret_cast<nimb_net_network **>(&r->first);
      for (uint32_t i = 0; r->result == 0 && a.networks_valid && i < a.networks_len && i < NIMB_NAS_SCAN_MAX; i++) {
        auto *n = static_cast<nimb_net_network *>(nimb_os_calloc(1, sizeof(nimb_net_network)));
        if (!n) break;
        n->mcc = a.networks[i].mcc;
        n->mnc = a.networks[i].mnc;
        n->availability = availability(a.networks[i].status);
        n->rat = network_rat(a, n->mcc, n->mnc);
        *tail = n;
        tail = &n->next;
        r->count++;
      }
      deliver(h, NIMB_NET_EV_NETWORKS, r);
    } else {
      failed(h);
    }
  }
  closed(data, resp);
}

// Appends one cell entry with a zeroed record of `size` bytes filled from
// `rec`; false when memory ran out.
struct cell_builder {
  nimb_net_list *list;
  nimb_net_cell **tail;
  template <typename T>
  bool add(uint8_t neighbour, uint8_t rat, uint8_t kind, uint16_t size, const T &rec, uint8_t idle) {
    static_assert(sizeof(T) <= NIMB_NET_LTE_CELL_SIZE, "a cell record fits its entry's size");
    auto *c = static_cast<nimb_net_cell *>(nimb_os_calloc(1, sizeof(nimb_net_cell)));
    void *bytes = c ? nimb_os_calloc(1, size) : nullptr;
    if (!bytes) {
      nimb_os_free(c);
      return false;
    }
    memcpy(bytes, &rec, sizeof rec < size ? sizeof rec : size);
    c->neighbour = neighbour;
    c->rat = rat;
    c->kind = kind;
    c->size = size;
    c->record = bytes;
    c->idle = idle;
    *tail = c;
    tail = &c->next;
    list->count++;
    return true;
  }
};

int16_t db(int16_t tenths) { return static_cast<int16_t>(tenths / 10); }

void gsm_cells(const nimb_nas_cell_loc_resp &a, cell_builder &b) {
  nimb_net_gsm_serving s{};
  s.cell_id = a.gsm.cell_id;
  plmn_value(a.gsm.plmn, &s.mcc, &s.mnc);
  s.lac = a.gsm.lac;
  s.arfcn = a.gsm.arfcn;
  s.bsic = a.gsm.bsic;
  s.timing_advance = a.gsm.timing_advance;
  s.rx_lev = static_cast<int16_t>(a.gsm.rx_lev - 110);
  if (!b.add(0, NIMB_NET_RAT_GSM, 1, NIMB_NET_GSM_CELL_SIZE, s, 0)) return;
  for (uint32_t i = 0; a.gsm_nmr_valid && i < a.gsm_nmr_len && i < NIMB_NAS_GSM_NMR_MAX; i++) {
    const nimb_nas_gsm_nmr &m = a.gsm_nmr[i];
    const nimb_net_gsm_neighbour n{m.cell_id, m.lac, m.arfcn, m.bsic, static_cast<int16_t>(m.rx_lev - 110)};
    if (!b.add(1, NIMB_NET_RAT_GSM, 2, NIMB_NET_GSM_CELL_SIZE, n, 0)) return;
  }
}

void umts_cells(const nimb_nas_cell_loc_resp &a, cell_builder &b) {
  nimb_net_umts_serving s{};
  s.cell_id = a.umts.cell_id;
  plmn_value(a.umts.plmn, &s.mcc, &s.mnc);
  s.lac = a.umts.lac;
  s.uarfcn = a.umts.uarfcn;
  s.psc = a.umts.psc;
  s.rscp = a.umts.rscp;
  s.ecio = a.umts.ecio;
  if (!b.add(0, NIMB_NET_RAT_UMTS, 1, NIMB_NET_UMTS_CELL_SIZE, s, 0)) return;
  for (uint32_t i = 0; a.umts_cells_valid && i < a.umts_cells_len && i < NIMB_NAS_CELLS_MAX; i++) {
    const nimb_nas_umts_cell &m = a.umts_cells[i];
    const nimb_net_umts_neighbour n{m.uarfcn, m.psc, m.rscp, m.ecio};
    if (!b.add(1, NIMB_NET_RAT_UMTS, 2, NIMB_NET_UMTS_CELL_SIZE, n, 0)) return;
  }
  for (uint32_t i = 0; a.umts_gsm_valid && i < a.umts_gsm_len && i < NIMB_NAS_CELLS_MAX; i++) {
    const nimb_nas_umts_gsm_cell &m = a.umts_gsm[i];
    const nimb_net_umts_gsm n{m.arfcn, static_cast<uint8_t>(m.ncc * 8 + m.bcc), m.rssi};
    if (!b.add(1, NIMB_NET_RAT_GSM, 3, NIMB_NET_GSM_CELL_SIZE, n, 0)) return;
  }
}

void lte_cells(const nimb_nas_cell_loc_resp &a, cell_builder &b) {
  const uint8_t idle = a.lte.idle ? 1 : 0;
  const uint32_t intra = a.lte_intra_valid ? (a.lte_intra_len < NIMB_NAS_CELLS_MAX ? a.lte_intra_len : NIMB_NAS_CELLS_MAX) : 0;
  nimb_net_lte_serving s{};
  s.cell_id = a.lte.global_cell_id;
  plmn_value(a.lte.plmn, &s.mcc, &s.mnc);
  s.tac = a.lte.tac;
  s.earfcn = a.lte.earfcn;
  s.pci = a.lte.serving_pci;
  for (uint32_t i = 0; i < intra; i++) {
    const nimb_nas_lte_cell &m = a.lte_intra[i];
    if (m.pci != a.lte.serving_pci) continue;
    s.rsrq = db(m.rsrq);
    s.rsrp = db(m.rsrp);
    s.rssi = db(m.rssi);
    s.srxlev = static_cast<uint16_t>(m.srxlev);
    break;
  }
  if (!b.add(0, NIMB_NET_RAT_LTE, 1, NIMB_NET_LTE_CELL_SIZE, s, idle)) return;
  for (uint32_t i = 0; i < intra; i++) {
    const nimb_nas_lte_cell &m = a.lte_intra[i];
    if (m.pci == a.lte.serving_pci) continue;
    const nimb_net_lte_neighbour n{1, a.lte.earfcn, m.pci, db(m.rsrq), db(m.rsrp), db(m.rssi),
                                   static_cast<uint16_t>(m.srxlev)};
    if (!b.add(1, NIMB_NET_RAT_LTE, 2, NIMB_NET_LTE_CELL_SIZE, n, idle)) return;
  }
  for (uint32_t i = 0; a.lte_inter_valid && i < a.lte_inter_len && i < NIMB_NAS_CELLS_MAX; i++) {
    const nimb_nas_lte_cell &m = a.lte_inter[i];
    const nimb_net_lte_neighbour n{2, m.earfcn, m.pci, db(m.rsrq), db(m.rsrp), db(m.rssi),
                                   static_cast<uint16_t>(m.srxlev)};
    if (!b.add(1, NIMB_NET_RAT_LTE, 2, NIMB_NET_LTE_CELL_SIZE, n, idle)) return;
  }
  for (uint32_t i = 0; a.lte_gsm_valid && i < a.lte_gsm_len && i < NIMB_NAS_CELLS_MAX; i++) {
    const nimb_nas_lte_gsm_cell &m = a.lte_gsm[i];
    const nimb_net_lte_gsm n{m.arfcn, m.bsic, db(m.rssi), static_cast<uint16_t>(m.srxlev)};
    if (!b.add(1, NIMB_NET_RAT_GSM, 3, NIMB_NET_GSM_CELL_SIZE, n, 0)) return;
  }
  for (uint32_t i = 0; a.lte_wcdma_valid && i < a.lte_wcdma_len && i < NIMB_NAS_CELLS_MAX; i++) {
    const nimb_nas_lte_wcdma_cell &m = a.lte_wcdma[i];
    const nimb_net_lte_wcdma n{m.uarfcn, m.psc, db(m.rscp), db(m.ecno), static_cast<uint16_t>(m.srxlev)};
    if (!b.add(1, NIMB_NET_RAT_UMTS, 2, NIMB_NET_UMTS_CELL_SIZE, n, 0)) return;
  }
}

void cells_answer(nexo_client_type, uint32_t msg_id, void *resp, uint32_t, void *data, int32_t error) {
  if (nimb_net_record *h = opened(data, msg_id, resp, error, NIMB_NAS_GET_CELL_LOC)) {
    if (nimb_net_list *r = record_of(h->cells)) {
      const auto &a = *static_cast<const nimb_nas_cell_loc_resp *>(resp);
      free_cells(r);
      *r = nimb_net_list{};
      r->result = result_of(resp);
      cell_builder b{r, reinterpret_cast<nimb_net_cell **>(&r->first)};
      if (r->result == 0) {
        if (a.gsm_valid) gsm_cells(a, b);
        else if (a.umts_valid) umts_cells(a, b);
        else if (a.lte_valid) lte_cells(a, b);
      }
      deliver(h, NIMB_NET_EV_CELLS, r);
    } else {
      failed(h);
    }
  }
  closed(data, resp);
}

void edrx_answer(nexo_client_type, uint32_t msg_id, void *resp, uint32_t, void *data, int32_t error) {
  if (nimb_net_record *h = opened(data, msg_id, resp, error, NIMB_NAS_GET_EDRX)) {
    if (nimb_net_edrx *r = record_of(h->edrx)) {
      const auto &a = *static_cast<const nimb_nas_get_edrx_resp *>(resp);
      r->result = result_of(resp);
      if (r->result == 0) {
        if (a.tech_valid) {
          r->technology = a.tech;
          if (a.tech == 8 && a.sub_type_valid && a.sub_type == 2) r->technology = 10;
          if (a.tech == 8 && a.sub_type_valid && a.sub_type == 3) r->technology = 11;
        }
        if (a.cycle_valid && a.ptw_valid) r->value = static_cast<uint8_t>((a.cycle & 0xF) | (a.ptw & 0xF) << 4);
        if (a.enabled_valid) r->enabled = a.enabled;
      }
      deliver(h, NIMB_NET_EV_EDRX, r);
    } else {
      failed(h);
    }
  }
  closed(data, resp);
}

void edrx_set_answer(nexo_client_type, uint32_t msg_id, void *resp, uint32_t, void *data, int32_t error) {
  if (nimb_net_record *h = opened(data, msg_id, resp, error, NIMB_NAS_SET_EDRX)) {
    if (uint8_t *r = static_cast<uint8_t *>(h->edrx_set ? h->edrx_set : (h->edrx_set = static_cast<uint8_t *>(
                                                                              nimb_os_calloc(1, 2))))) {
      r[0] = result_of(resp);
      r[1] = r[0] == 0 ? 1 : 0;
      if (h->callback) h->callback(h, NIMB_NET_EV_EDRX_SET, 2, r, h->user_data);
    } else {
      failed(h);
    }
  }
  closed(data, resp);
}

void ind_answer(nexo_client_type, uint32_t msg_id, void *resp, uint32_t, void *data, int32_t error) {
  if (nimb_net_record *h = opened(data, msg_id, resp, error, NAS_INDICATION_REGISTER)) {
    if (uint8_t *r = static_cast<uint8_t *>(h->ind_set ? h->ind_set : (h->ind_set = static_cast<uint8_t *>(
                                                                           nimb_os_calloc(1, 2))))) {
      const bool ok = result_of(resp) == 0;
      if (ok) h->flags = static_cast<uint8_t>(h->requested_ind ? (h->flags | kIndEnabled) : (h->flags & ~kIndEnabled));
      r[0] = ok ? 0 : 1;
      r[1] = ok ? 1 : 0;
      if (h->callback) h->callback(h, NIMB_NET_EV_IND_SET, 2, r, h->user_data);
    } else {
      failed(h);
    }
  }
  closed(data, resp);
}

void on_ind(nexo_client_type client, uint32_t msg_id, const void *payload, uint32_t len, void *data) {
  auto *h = static_cast<nimb_net_record *>(data);
  if (!h || msg_id != NAS_SYS_INFO_IND) {
    NET_TRACE_2("nimb_net: indication 0x%x of handle %p ignored", msg_id, h);
    return;
  }
  nimb_nas_sys_info info{};
  if (nexo_client_message_decode(client, NEXO_IDL_INDICATION, msg_id, payload, len, &info, sizeof info) != 0) return;
  NET_TRACE_2("nimb_net: system information, LTE status %d valid %d", info.status.lte.srv.srv_status,
              info.status.lte.srv.srv_status_valid);
  NET_TRACE_2("nimb_net: system information, UMTS status %d GSM status %d", info.status.wcdma.srv.srv_status,
              info.status.gsm.srv.srv_status);
  if (!(h->flags & kIndEnabled)) return;
  nimb_net_reg_status r{};
  r.state = 4;
  r.rat = NIMB_NET_RAT_NONE;
  registration_ind(info, &r);
  h->ind = r;
  h->flags |= kDelivering;
  if (h->callback) h->callback(h, NIMB_NET_EV_REG_IND, sizeof h->ind, &h->ind, h->user_data);
  h->flags &= static_cast<uint8_t>(~kDelivering & 0xFFu);
}

// Sends one query with a response buffer of its own.
int32_t query(nimb_net_handle h, uint32_t msg_id, const void *req, uint32_t req_len, uint32_t resp_len,
              nexo_client_recv_msg_async_cb answer) {
  if (!listed(h)) return 0;
  void *resp = nimb_os_calloc(1, resp_len);
  if (!resp) return 0;
  h->outstanding++;
  nexo_txn_handle txn = 0;
  if (nexo_client_send_msg_async(h->client, msg_id, req, req_len, resp, resp_len, answer, h, &txn) != 0) {
    nimb_os_free(resp);
    h->outstanding--;
    return 0;
  }
  return 1;
}

// The API's access technologies to the modem's technology and sub-type.
void technology(uint8_t t, uint8_t *tech, uint8_t *sub_valid, uint8_t *sub) {
  *tech = t;
  *sub_valid = 0;
  *sub = 0;
  if (t == 8 || t == 10 || t == 11) {
    *tech = 8;
    *sub_valid = 1;
    *sub = t == 8 ? 1 : t == 10 ? 2 : 3;
  }
}

}  // namespace

extern "C" int32_t nimb_net_init(nimb_net_handle *handle, nimb_net_cb callback, void *user_data) {
  if (!handle) return 0;
  *handle = nullptr;
  if (!callback) return 0;
  auto *h = static_cast<nimb_net_record *>(nimb_os_calloc(1, sizeof(nimb_net_record)));
  if (!h) return 0;
  h->callback = callback;
  h->user_data = user_data;
  nexo_client_os_params os{};
  os.sig = 1;
  os.timer_sig = 2;
  if (nexo_client_init_instance(&nimb_net_idl::kNas, 0, on_ind, h, &os, kConnectMs, &h->client) != 0) {
    NET_TRACE("Error: NET not initialized.");
    nimb_os_free(h);
    return 0;
  }
  if ((!g_handles && !(g_handles = nimbList_create(NIMBLIST_UNIQUE, &g_callbacks))) ||
      nimbList_add(g_handles, reinterpret_cast<uintptr_t>(h)) < 0) {
    nexo_client_release(h->client);
    nimb_os_free(h);
    return 0;
  }
  *handle = h;
  return 1;
}

extern "C" int32_t nimb_net_deinit(nimb_net_handle h) {
  if (!g_handles) return 0;
  nimbList_lock(g_handles);
  const int32_t at = h ? nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h)) : -1;
  if (at < 0 || (h->flags & kDelivering) || h->outstanding) {
    nimbList_unlock(g_handles);
    return 0;
  }
  const bool released = nexo_client_release(h->client) == 0;
  nimbList_unlinkAt(g_handles, at);
  nimbList_unlock(g_handles);
  // The list goes with its last handle (and is made again by the next init).
  nimbList_destroyIfEmpty(&g_handles);
  if (h->signal) nimb_os_free(h->signal->extra);
  free_networks(h->networks);
  free_cells(h->cells);
  for (void *r : {static_cast<void *>(h->signal), static_cast<void *>(h->ber), static_cast<void *>(h->op),
                  static_cast<void *>(h->networks), static_cast<void *>(h->cells), static_cast<void *>(h->reg),
                  static_cast<void *>(h->edrx), static_cast<void *>(h->edrx_set), static_cast<void *>(h->ind_set)})
    nimb_os_free(r);
  nimb_os_free(h);
  return released ? 1 : 0;
}

extern "C" int32_t nimb_net_conf(nimb_net_handle h, uint32_t, uint32_t id, uint32_t value) {
  if (!h) return -1;
  if (id == NIMB_NET_CONF_IND_MODE) {
    if (value > 1) return 0;
    h->ind_mode = static_cast<uint8_t>(value);
    return 1;
  }
  if (id == NIMB_NET_CONF_GET_IND_MODE) {
    if (!value) return 0;
    *reinterpret_cast<uint8_t *>(value) = h->ind_mode;
    return 1;
  }
  return 1;
}

extern "C" int32_t nimb_net_enable_ind(nimb_net_handle h, uint32_t indication, uint32_t enable) {
  if (!listed(h) || indication != NIMB_NET_EV_REG_IND || (h->flags & kDelivering)) return 0;
  const uint8_t on = enable ? 1 : 0;
  nas_indication_register_req req{};
  req.sys_info_valid = 1;
  req.sys_info = on;
  if (h->ind_mode == 0) {
    nas_std_resp resp{};
    if (nexo_client_send_msg_sync(h->client, NAS_INDICATION_REGISTER, &req, sizeof req, &resp, sizeof resp, 0) == 0)
      h->flags = static_cast<uint8_t>(on ? (h->flags | kIndEnabled) : (h->flags & ~kIndEnabled));
    NET_TRACE_2("nimb_net_enable_ind: result %d error %d", resp.result, resp.error);
    return 1;
  }
  h->requested_ind = on;
  query(h, NAS_INDICATION_REGISTER, &req, sizeof req, sizeof(nas_std_resp), ind_answer);
  return 1;
}

extern "C" int32_t nimb_net_get_signal_info(nimb_net_handle h) {
  return query(h, NIMB_NAS_GET_SIG_INFO, nullptr, 0, sizeof(nimb_nas_sig_resp), signal_answer);
}

extern "C" int32_t nimb_net_get_ber(nimb_net_handle h) {
  return query(h, NIMB_NAS_GET_ERR_RATE, nullptr, 0, sizeof(nimb_nas_err_rate_resp), ber_answer);
}

extern "C" int32_t nimb_net_get_current_operator_info(nimb_net_handle h) {
  return query(h, NAS_GET_SYS_INFO, nullptr, 0, sizeof(nimb_nas_sys_info_resp), operator_answer);
}

extern "C" int32_t nimb_net_get_current_cell_list(nimb_net_handle h) {
  return query(h, NIMB_NAS_GET_CELL_LOC, nullptr, 0, sizeof(nimb_nas_cell_loc_resp), cells_answer);
}

extern "C" int32_t nimb_net_get_available_nw_list(nimb_net_handle h) {
  return query(h, NIMB_NAS_NETWORK_SCAN, nullptr, 0, sizeof(nimb_nas_scan_resp), scan_answer);
}

extern "C" int32_t nimb_net_get_reg_status_info(nimb_net_handle h) {
  return query(h, NAS_GET_SYS_INFO, nullptr, 0, sizeof(nimb_nas_sys_info_resp), reg_answer);
}

extern "C" int32_t nimb_net_get_edrx_info(nimb_net_handle h, uint8_t t) {
  nimb_nas_get_edrx_req req{};
  req.tech_valid = 1;
  technology(t, &req.tech, &req.sub_type_valid, &req.sub_type);
  return query(h, NIMB_NAS_GET_EDRX, &req, sizeof req, sizeof(nimb_nas_get_edrx_resp), edrx_answer);
}

extern "C" int32_t nimb_net_set_edrx_info(nimb_net_handle h, uint8_t t, uint8_t value, uint8_t mode) {
  nimb_nas_set_edrx_req req{};
  req.mode_valid = mode <= 1;
  req.mode = mode <= 1 ? mode : 0;
  req.cycle_valid = 1;
  req.cycle = value & 0xF;
  req.ptw_valid = 1;
  req.ptw = value >> 4;
  req.tech_valid = 1;
  technology(t, &req.tech, &req.sub_type_valid, &req.sub_type);
  return query(h, NIMB_NAS_SET_EDRX, &req, sizeof req, sizeof(nas_std_resp), edrx_set_answer);
}

// The radio-access selection from the modem's AT processor; its client is
// started at the first ask rather than with every handle, so that a handle
// needs only the network access service.
extern "C" int32_t nimb_net_get_ws46(nimb_net_handle h, nimb_net_ws46 *out) {
  if (!out) return -1;
  if (!listed(h) || m2m_nexo_at_clnt_start() != 0) return 0;
  char reply[32] = {0};
  int value = -1;
  if (m2m_nexo_at_send_line("at#ws46?", reply, sizeof reply) != 0 || !strstr(reply, "#WS46:") ||
      sscanf(strstr(reply, "#WS46:"), "#WS46: %d", &value) != 1 || value < 0 || value > 2)
    return 0;
  const uint8_t selection = static_cast<uint8_t>(value);
  memset(reply, 0, sizeof reply);
  value = -1;
  if (m2m_nexo_at_send_line("at+ws46?", reply, sizeof reply) != 0 || !strstr(reply, "+WS46:") ||
      sscanf(strstr(reply, "+WS46:"), "+WS46: %d", &value) != 1)
    return 0;
  switch (value) {
  case 12: case 22: case 25: case 28: case 29: case 30: case 31: break;
  default: return 0;
  }
  out->ws46 = static_cast<uint8_t>(value);
  out->selection = selection;
  return 1;
}
