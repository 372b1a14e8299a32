// The handle machinery the request families over a modem service share.
// A handle is its slot's number in the low byte and a generation in the
// upper bits, so one closed and its slot reopened no longer matches: an
// answer still on its way for the old one is dropped. A slot has one
// request in flight at a time, its busy flag. The service's client is made
// when first needed and kept for the image's life, shared by every handle.
// A new kernel run (a test booting a fresh board) starts both as a power-on
// does: no handle open and no client, those of the earlier run gone with it.
#ifndef NIMB_HANDLE_SLOTS_H
#define NIMB_HANDLE_SLOTS_H

#include <stdint.h>

#include <mutex>

#include "nexo_client.h"
#include "tx_port.h"
#include "vekt_intlock.h"

// What every family keeps per handle; a family that keeps more derives
// its record from this one.
template <typename Callback>
struct nimb_handle_slot {
  uint32_t id;  // 0 free, else the handle the caller holds
  bool busy;    // a request sent and not answered yet
  Callback cb;
  void *user;
};

// Slot is the family's record, a nimb_handle_slot or one derived from it.
template <typename Slot, uint32_t Count>
class nimb_handle_slots {
  static_assert(Count > 0 && Count < 0xFFu, "a handle numbers its slot in one byte");

 public:
  static uint32_t index_of(uint32_t handle) { return (handle & 0xFFu) - 1u; }
  static bool valid(uint32_t handle) { return handle && index_of(handle) < Count; }

  // Gives the first free slot to `fresh`, numbered and idle, and its
  // handle to the caller; false, `handle` untouched, when all are taken.
  bool open(uint32_t *handle, const Slot &fresh) {
    vekt_int_lock_guard masked;
    this_run();
    for (uint32_t i = 0; i < Count; ++i) {
      if (slots_[i].id) continue;
      generation_ = (generation_ + 1u) & 0xFFFFFFu;
      if (!generation_) generation_ = 1;
      slots_[i] = fresh;
      slots_[i].id = (generation_ << 8) | (i + 1u);
      slots_[i].busy = false;
      *handle = slots_[i].id;
      return true;
    }
    return false;
  }

  bool close(uint32_t handle) {
    return with(handle, [](Slot &s) { s = {}; });
  }

  bool known(uint32_t handle) {
    return with(handle, [](Slot &) {});
  }

  // Runs `f` on the handle's slot with interrupts masked; false, and `f`
  // not run, when the handle is not the one its slot holds.
  template <typename F>
  bool with(uint32_t handle, F &&f) {
    if (!valid(handle)) return false;
    vekt_int_lock_guard masked;
    this_run();
    Slot &s = slots_[index_of(handle)];
    if (s.id != handle) return false;
    f(s);
    return true;
  }

  // Runs `f` on slot `number` (1 to Count) whatever handle it holds, when
  // it is open: for what reaches every open handle.
  template <typename F>
  bool with_slot(uint32_t number, F &&f) {
    if (number == 0 || number > Count) return false;
    vekt_int_lock_guard masked;
    this_run();
    Slot &s = slots_[number - 1u];
    if (!s.id) return false;
    f(s);
    return true;
  }

  // Takes the handle's turn to send; false when it is unknown or busy.
  // `f` fills in what the request keeps in the slot while it is out.
  template <typename F>
  bool take(uint32_t handle, F &&f) {
    if (!valid(handle)) return false;
    vekt_int_lock_guard masked;
    this_run();
    Slot &s = slots_[index_of(handle)];
    if (s.id != handle || s.busy) return false;
    s.busy = true;
    f(s);
    return true;
  }
  bool take(uint32_t handle) {
    return take(handle, [](Slot &) {});
  }

  // Ends the handle's turn; `f` clears what take's `f` kept. A handle
  // closed meanwhile is left as it is.
  template <typename F>
  void give_back(uint32_t handle, F &&f) {
    with(handle, [&](Slot &s) {
      s.busy = false;
      f(s);
    });
  }
  void give_back(uint32_t handle) {
    give_back(handle, [](Slot &) {});
  }

 private:
  // With interrupts masked. The generation goes on counting, so that no
  // handle of the earlier run ever matches one of this run.
  void this_run() {
    if (!tx_port_first_in_run(&run_)) return;
    for (Slot &s : slots_) s = {};
  }

  Slot slots_[Count] = {};
  uint32_t generation_ = 0;
  unsigned long run_ = 0;  // the kernel run whose handles the slots hold
};

// The one client of a modem service every handle of a family sends on;
// the service's indications, if the family hears any, reach `ind`.
class nimb_shared_client {
 public:
  constexpr nimb_shared_client(const nexo_idl_service_object &service, uint32_t wait_ms,
                               nexo_client_ind_cb ind = nullptr)
      : service_(service), wait_ms_(wait_ms), ind_(ind) {}

  // 0 while the service cannot be reached; a later call tries again.
  nexo_client_type get() {
    std::lock_guard<std::mutex> held(lock_);  // the client's creation only
    if (tx_port_first_in_run(&run_)) client_ = 0;
    if (!client_) {
      nexo_client_os_params os{};
      nexo_client_type c = 0;
      if (nexo_client_init_instance(&service_, 0, ind_, nullptr, &os, wait_ms_, &c) != 0) return 0;
      client_ = c;
    }
    return client_;
  }

 private:
  const nexo_idl_service_object &service_;
  uint32_t wait_ms_;
  nexo_client_ind_cb ind_;
  std::mutex lock_;
  nexo_client_type client_ = 0;
  unsigned long run_ = 0;  // the kernel run whose client it is
};

#endif  // NIMB_HANDLE_SLOTS_H
