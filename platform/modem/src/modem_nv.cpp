// The modem's non-volatile item service (0x2A) for the NV API: the items
// its clients ask, each of a fixed size and made of text slots of a fixed
// width. Until an item is written its slots come from the scenario
// ("nv.ITEM.SLOT TEXT", the text cut to the slot's width; unset slots are
// zeros); a write replaces the whole item and is kept for the peer's run.
// An unknown item is answered NIMB_NV_ERR_NO_ITEM, a value longer than
// its item NIMB_NV_ERR_TOO_LONG with nothing changed.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "modem_nexo_service.h"
#include "modem_peer.h"
#include "modem_scenario.h"
#include "nimb_nv_nexo.h"

namespace {

struct nv_item {
  uint32_t id;
  uint32_t size;
  uint32_t slot_width;
};

// 50107 the carrier's name, 50155 three portfolio identities, 50200 the
// host device texts (three sections of two 65-byte slots, the third
// instance of a section sharing the next section's first slot).
constexpr nv_item kItems[] = {
    {50107, 8, 8},
    {50155, 3 * 65, 65},
    {50200, 3 * 130, 65},
};

std::map<uint32_t, std::vector<uint8_t>> g_written;

const nv_item *find(uint32_t id) {
  for (const auto &i : kItems)
    if (i.id == id) return &i;
  return nullptr;
}

std::vector<uint8_t> value_of(const nv_item &item) {
  auto w = g_written.find(item.id);
  if (w != g_written.end()) return w->second;
  std::vector<uint8_t> v(item.size, 0);
  for (uint32_t s = 0; s * item.slot_width < item.size; ++s) {
    const std::string text = modem_scenario_get("nv." + std::to_string(item.id) + "." + std::to_string(s));
    const size_t n = std::min<size_t>(text.size(), item.slot_width);
    memcpy(v.data() + s * item.slot_width, text.data(), n);
  }
  return v;
}

void on_request(modem_nexo_service *svc, const modem_nexo_request &req) {
  switch (req.msg_id) {
  case NIMB_NV_READ_ITEM: {
    nimb_nv_read_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
    const nv_item *item = find(in.item);
    if (!item) {
      modem_nexo_respond_error(svc, req, NIMB_NV_ERR_NO_ITEM);
      return;
    }
    nimb_nv_read_resp r{};
    const std::vector<uint8_t> v = value_of(*item);
    r.data_valid = 1;
    r.data_len = static_cast<uint32_t>(v.size());
    memcpy(r.data, v.data(), v.size());
    modem_nexo_respond(svc, req, &r, sizeof r);
    return;
  }
  case NIMB_NV_WRITE_ITEM: {
    nimb_nv_write_req in{};
    if (modem_nexo_decode(svc, req, &in, sizeof in) != 0) break;
    const nv_item *item = find(in.item);
    if (!item) {
      modem_nexo_respond_error(svc, req, NIMB_NV_ERR_NO_ITEM);
      return;
    }
    if (in.data_len > item->size) {
      modem_nexo_respond_error(svc, req, NIMB_NV_ERR_TOO_LONG);
      return;
    }
    // A shorter value is the item's start; the rest of the item is zeros.
    std::vector<uint8_t> v(item->size, 0);
    memcpy(v.data(), in.data, in.data_len);
    g_written[item->id] = v;
    const nimb_nv_std_resp ok{0, 0};
    modem_nexo_respond(svc, req, &ok, sizeof ok);
    return;
  }
  default: modem_nexo_respond_error(svc, req, kNexoErrNotSupported); return;
  }
  modem_nexo_respond_error(svc, req, kNexoErrMalformed);
}

}  // namespace

void modem_nv_start(void) {
  if (!modem_nexo_service_add(&nimb_nv_idl::kService, 0, on_request)) fprintf(stderr, "modem: the NV service has no port\n");
}
