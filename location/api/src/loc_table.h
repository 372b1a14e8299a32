// A bounded table of (client, id) records kept in id order, then client
// order: the adapters' session tables. Full is a refusal, never a growth.
#ifndef LOC_TABLE_H
#define LOC_TABLE_H

#include <stdint.h>

class LocationAPI;

template <typename T, uint32_t N>
struct LocTable {
  struct row {
    LocationAPI *client;
    uint32_t id;
    T value;
  };
  row rows[N];
  uint32_t count = 0;

  static bool before(const row &r, LocationAPI *client, uint32_t id) {
    return r.id < id || (r.id == id && reinterpret_cast<uintptr_t>(r.client) < reinterpret_cast<uintptr_t>(client));
  }
  row *find(LocationAPI *client, uint32_t id) {
    for (uint32_t i = 0; i < count; i++)
      if (rows[i].client == client && rows[i].id == id) return &rows[i];
    return nullptr;
  }
  bool full() const { return count >= N; }
  // Replaces a row with the same key.
  bool put(LocationAPI *client, uint32_t id, const T &value) {
    if (row *r = find(client, id)) {
      r->value = value;
      return true;
    }
    if (full()) return false;
    uint32_t at = count;
    while (at > 0 && !before(rows[at - 1], client, id)) {
      rows[at] = rows[at - 1];
      at--;
    }
    rows[at] = row{client, id, value};
    count++;
    return true;
  }
  bool erase(LocationAPI *client, uint32_t id) {
    for (uint32_t i = 0; i < count; i++) {
      if (rows[i].client != client || rows[i].id != id) continue;
      for (uint32_t j = i + 1; j < count; j++) rows[j - 1] = rows[j];
      count--;
      return true;
    }
    return false;
  }
  bool has_client(LocationAPI *client) const {
    for (uint32_t i = 0; i < count; i++)
      if (rows[i].client == client) return true;
    return false;
  }
};

#endif
