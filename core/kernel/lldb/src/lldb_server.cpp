// The module debug server: GDB remote-serial commands from rspcom on
// "LLDB_Server", breakpoint stops of module threads on "LLDB Brkpt Handler".
#include "lldb_server.h"

#include <stdio.h>
#include <string.h>

#include "memheap.h"
#include "rspcom.h"
#include "vekt.h"

uint32_t lldb_server_enable = 0;

namespace {

constexpr uint32_t kPipeMessages = 64;
constexpr uint32_t kRegs = TXM_MODULE_REGISTER_COUNT;
// The stopped thread waits on this bit of the resume signal; a second
// thread that hits a breakpoint meanwhile waits for the first to go on.
constexpr uint32_t kResumeBit = 1u;
constexpr uint32_t kFreeBit = 2u;

// While a record is on the list, the module's word at address is the SVC and saved holds the
// instruction it replaced. There is one record per address.
struct breakpoint {
  ULONG address;
  ULONG saved;
  breakpoint *next;
};

// A payload as it came: the transport's next one does not overwrite it
// before the command thread has read it.
struct message {
  // Heap copy owned by whoever holds the message: on_rx until the pipe takes it, then server_loop,
  // which frees it. len leaves out the closing zero byte.
  uint8_t *bytes;
  uint32_t len;
};

struct server {
  bool up;
  uint8_t attached;
  // Either 0 or LLDB_DEBUG_STATE_STOPPED. While it is stopped, stopped_thread, regs and stop_pc
  // describe the one thread being held.
  volatile uint8_t debug_state;
  bool connected;
  TXM_MODULE_INSTANCE *module;
  ULONG asid;
  TX_THREAD *stopped_thread;
  // The stopped thread's registers. 'g' and 'G' work on this copy, and on_breakpoint copies it
  // back to the thread when it resumes.
  ULONG regs[kRegs];
  char out[LLDB_OUT_MAX + 1];
  uint32_t out_len;
  breakpoint *breakpoints;
  ULONG stop_pc;
  // The stop was at a trap the module carries itself: it goes on after it.
  bool skip_trap;
  bool stopped_at_entry;
  uint32_t cmd_stopped, cmd_resume;
  // Two signals for two directions: this one wakes the breakpoint handler with the stopped and
  // resume words, while resume below wakes module threads waiting in on_breakpoint.
  vekt_signal_t signal;
  vekt_signal_t resume;
  vekt_pipe_t pipe;
  vekt_mutex_t out_mutex;
  vekt_mutex_t in_mutex;
  // Guards the breakpoint list, the selection and the stop record.
  vekt_mutex_t state_mutex;
  rspcom_handle core;
  vekt_thread_t server_thread, brkpt_thread;
};

server g;

void reply(const char *text) { lldb_send_reply(text); }

// A module stopped (or unloaded) while its thread waited at a breakpoint
// leaves no thread to resume: the stop is over. Caller holds the state
// mutex. The waiting thread itself hitting a breakpoint was ended and made
// again by a restart.
void stop_forget_if_gone(const TX_THREAD *self = nullptr) {
  if (g.debug_state != LLDB_DEBUG_STATE_STOPPED || !g.stopped_thread) return;
  const TX_THREAD *t = g.stopped_thread;
  if (t != self && t->tx_thread_id != 0 && t->tx_thread_state != TX_TERMINATED && t->tx_thread_state != TX_COMPLETED) return;
  g.debug_state = 0;
  g.stopped_thread = nullptr;
  // Wakes a thread in on_breakpoint that is waiting for the stop record to become free.
  vekt_signal_set(&g.resume, kFreeBit);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hex number of at most eight digits from p up to end; p moves past it.
bool parse_hex(const char *&p, const char *end, ULONG &value) {
  ULONG v = 0;
  int digits = 0;
  while (p < end && hexval(*p) >= 0) {
    // A ninth digit fails the parse before it is shifted in, so value is left as it was. With no
    // digits at all value becomes 0 and the result is still false.
    if (++digits > 8) return false;
    v = (v << 4) | static_cast<ULONG>(hexval(*p++));
  }
  value = v;
  return digits > 0;
}

// last is the final byte itself while end is one past the region, hence the strict comparison.
bool within(ULONG addr, ULONG last, ULONG start, ULONG end) { return addr >= start && last < end && addr <= last; }

// Both ends of [addr, addr + len) in one region of the selected module: its
// code or its data, never the firmware's memory around them.
enum class access { ok, no_module, outside };
// Sends the reply itself when no module is selected, so callers stay silent on no_module. For
// outside they answer with their own code, such as E00 for a read and E02 for a write. Callers
// hold the state mutex.
access module_range(ULONG addr, ULONG len) {
  TXM_MODULE_INSTANCE *m = g.module;
  if (!m || txm_module_manager_instance_known(m) != TX_SUCCESS ||
      m->txm_module_instance_state == TXM_MODULE_UNLOADED) {
    reply("No module selected.");
    return access::no_module;
  }
  // A zero length is checked as one byte, so even an empty read needs an address inside the
  // module.
  const ULONG n = len ? len : 1;
  const ULONG last = addr + n - 1;
  // The sum wrapped past the top of the address space; without this test a huge length could
  // appear to end below its start.
  if (last < addr) return access::outside;
  const TXM_MODULE_MEM_AREAS &a = m->txm_module_instance_areas;
  if (within(addr, last, a.code_start, a.code_end) || within(addr, last, a.data_start, a.data_end))
    return access::ok;
  return access::outside;
}

bool in_code(ULONG addr, ULONG len) {
  const TXM_MODULE_MEM_AREAS &a = g.module->txm_module_instance_areas;
  // True on any overlap with the code, even by one byte, since both ranges are half-open.
  return addr < a.code_end && addr + len > a.code_start;
}

void module_write(ULONG addr, const void *bytes, ULONG len) {
  memcpy(reinterpret_cast<void *>(addr), bytes, len);
  // The module manager is told after the bytes are in place, and only for code; plain data writes
  // skip it.
  if (in_code(addr, len)) txm_module_manager_code_changed(g.module);
}

ULONG read_word(ULONG addr) {
  ULONG w;
  memcpy(&w, reinterpret_cast<const void *>(addr), sizeof w);
  return w;
}

// Returns the link that points at the record, so breakpoint_take can unlink the head and a middle
// record alike. If there is no match it is the list's closing null link, never a null pointer
// itself.
breakpoint **find_breakpoint(ULONG addr) {
  breakpoint **pp = &g.breakpoints;
  while (*pp && (*pp)->address != addr) pp = &(*pp)->next;
  return pp;
}

// 'Z0': 0, or the reply code's number (4 unreadable, 1 write failed).
int breakpoint_add(ULONG addr) {
  vekt_pimutex_lock(&g.state_mutex);
  access r = module_range(addr, 4);
  int rc = 0;
  if (r == access::no_module) {
    // module_range has already answered the host, so -1 tells the caller to send nothing more.
    rc = -1;
  } else if (r != access::ok || (addr & 3u)) {
    // The trap is one whole instruction word, so the address must be a multiple of 4: 0x8002 gives
    // E04.
    rc = 4;
  } else if (!*find_breakpoint(addr)) {
    // An address already on the list falls through with 0. A second record for it would save the
    // trap as the original word, and taking it off would leave the trap in the code.
    auto *b = static_cast<breakpoint *>(sys_malloc(sizeof(breakpoint)));
    if (!b) {
      rc = 1;
    } else {
      b->address = addr;
      // The original word has to be read before module_write puts the SVC over it.
      b->saved = read_word(addr);
      b->next = g.breakpoints;
      g.breakpoints = b;
      const ULONG svc = LLDB_SVC_BREAKPOINT;
      module_write(addr, &svc, sizeof svc);
    }
  }
  vekt_pimutex_unlock(&g.state_mutex);
  return rc;
}

// Puts the saved word back; caller holds the state mutex.
bool breakpoint_take(ULONG addr) {
  breakpoint **pp = find_breakpoint(addr);
  breakpoint *b = *pp;
  if (!b) return false;
  *pp = b->next;
  // If the manager no longer knows the module, its memory must not be written; the record is then
  // just dropped.
  if (g.module && txm_module_manager_instance_known(g.module) == TX_SUCCESS) module_write(b->address, &b->saved, 4);
  sys_free(b);
  return true;
}

// Each take unlinks the head, so the loop ends. The words go back through g.module, so this has to
// run before another module is selected. Caller holds the state mutex.
void breakpoints_clear() {
  while (g.breakpoints) breakpoint_take(g.breakpoints->address);
}

// Silent for -1, because module_range has replied by then and a second packet would be out of step
// with the host's commands.
void reply_bp_code(int rc) {
  if (rc == 4) reply("E04");
  else if (rc == 1) reply("E01");
  else if (rc == 0) reply("OK");
}

// Lowest byte first, as the target stores it: 0x12345678 becomes "78563412". out needs nine bytes,
// eight digits and the closing zero.
void word_hex(char *out, ULONG v) {
  snprintf(out, 9, "%02x%02x%02x%02x", static_cast<unsigned>(v & 0xFF), static_cast<unsigned>((v >> 8) & 0xFF),
           static_cast<unsigned>((v >> 16) & 0xFF), static_cast<unsigned>(v >> 24));
}

void stop_reply() {
  char text[80];
  char pc[9], fp[9], sp[9];
  word_hex(pc, g.regs[15]);
  word_hex(fp, g.regs[11]);
  word_hex(sp, g.regs[13]);
  // Signal 5 is the trap signal, and the register numbers are in hex: 0f is pc, 0b is fp, 0d is
  // sp. A stop at 0x8000 starts "T050f:00800000;".
  snprintf(text, sizeof text, "T05%02x:%s;%02x:%s;%02x:%s;", 0x0f, pc, 0x0b, fp, 0x0d, sp);
  reply(text);
}

struct reg_row {
  const char *name;
  const char *generic;
};
// A row's index is the register's number in g.regs, and its offset in the 'g' reply is four times
// that: pc, row 15, lies at byte 60.
constexpr reg_row kRegTable[kRegs] = {
    {"r0", "arg1"}, {"r1", "arg2"}, {"r2", "arg3"}, {"r3", "arg4"}, {"r4", "arg5"}, {"r5", "arg6"},
    {"r6", ""},     {"r7", ""},     {"r8", ""},     {"r9", ""},     {"r10", ""},    {"fp", ""},
    {"r12", ""},    {"sp", ""},     {"lr", ""},     {"pc", ""}};

void query(const char *p, const char *end) {
  const size_t n = static_cast<size_t>(end - p);
  // Matches a prefix within the length received, so "Supported" followed by the host's feature
  // list still counts.
  auto is = [&](const char *word) { return n >= strlen(word) && memcmp(p, word, strlen(word)) == 0; };
  char text[256];
  if (is("Supported")) {
    reply("QNonStop+;qXfer:features:read+;qXfer:osdata:read+");
  } else if (n == 1 && *p == 'C') {
    snprintf(text, sizeof text, "QC%02x", 1u);
    reply(text);
  } else if (is("RegisterInfo")) {
    const char *q = p + strlen("RegisterInfo");
    ULONG r = 0;
    // The number is hex, so "RegisterInfof" asks for row 15. LLDB asks for rising numbers until it
    // gets an error, so E45 past the last row ends its list.
    if (!parse_hex(q, end, r) || q != end || r >= kRegs) {
      reply("E45");
      return;
    }
    snprintf(text, sizeof text,
             "name:%s;bitsize:%i;offset:%i;encoding:%s;format:%s;set:%s;ehframe::%i;dwarf:%i;generic:%s;",
             kRegTable[r].name, 32, static_cast<int>(4 * r), "uint", "hex", "General Purpose Registers",
             static_cast<int>(r), static_cast<int>(r), kRegTable[r].generic);
    reply(text);
  } else if (is("Attached")) {
    reply("0x1");
  } else if (is("Offsets")) {
    reply("Text=0;Data=0;Bss=0");
  } else if (is("Symbol")) {
    reply("OK");
  } else {
    // An empty reply is the protocol's way of saying that a request is not supported.
    reply("");
  }
}

void read_memory(const char *p, const char *end) {
  vekt_pimutex_lock(&g.state_mutex);
  // Run first so that a stop whose thread has ended since is dropped, and the read is refused
  // below.
  stop_forget_if_gone();
  vekt_pimutex_unlock(&g.state_mutex);
  if (g.debug_state != LLDB_DEBUG_STATE_STOPPED) {
    reply("Module not under debug state");
    return;
  }
  ULONG addr = 0, len = 0;
  if (!parse_hex(p, end, addr) || p >= end || *p++ != ',' || !parse_hex(p, end, len)) {
    reply("E00");
    return;
  }
  // At the limit the hex text is 2 * 445 = 890 characters, which fits the 1000 of a reply. A
  // longer request gets a shorter answer, not an error.
  if (len > LLDB_MEM_MAX) len = LLDB_MEM_MAX;
  vekt_pimutex_lock(&g.state_mutex);
  access r = module_range(addr, len);
  if (r == access::outside) reply("E00");
  if (r == access::ok) {
    char text[2 * LLDB_MEM_MAX + 1];
    const auto *src = reinterpret_cast<const uint8_t *>(addr);
    for (ULONG i = 0; i < len; i++) snprintf(text + 2 * i, 3, "%02x", src[i]);
    // Needed for a length of 0, when the loop has written nothing into text.
    text[2 * len] = 0;
    reply(text);
  }
  vekt_pimutex_unlock(&g.state_mutex);
}

void write_memory(bool binary, const char *p, const char *end) {
  ULONG addr = 0, len = 0;
  if (!parse_hex(p, end, addr) || p >= end || *p++ != ',' || !parse_hex(p, end, len)) {
    reply("E00");
    return;
  }
  if (len > LLDB_MEM_MAX) len = LLDB_MEM_MAX;
  // Answered before the address is looked at: GDB sends an empty 'X' to find out whether binary
  // writes are supported.
  if (len == 0) {
    reply("OK");
    return;
  }
  if (p >= end || *p++ != ':') {
    reply("E01");
    return;
  }
  uint8_t bytes[LLDB_MEM_MAX];
  const size_t have = static_cast<size_t>(end - p);
  // A length past the data that came is refused, not filled from beyond it.
  if (binary ? have < len : have < 2 * len) {
    reply("E01");
    return;
  }
  // All bytes are decoded before the module is touched, so a bad digit in the middle leaves its
  // memory unchanged.
  for (ULONG i = 0; i < len; i++) {
    if (binary) {
      bytes[i] = static_cast<uint8_t>(p[i]);
    } else {
      const int hi = hexval(p[2 * i]), lo = hexval(p[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        reply("E01");
        return;
      }
      bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
  }
  vekt_pimutex_lock(&g.state_mutex);
  access r = module_range(addr, len);
  if (r == access::outside) reply("E02");
  if (r == access::ok) {
    module_write(addr, bytes, len);
    reply("OK");
  }
  vekt_pimutex_unlock(&g.state_mutex);
}

void select_module(const char *p, const char *end) {
  ULONG addr = 0;
  // Only a record the module manager loaded an image into is read: the
  // address comes from the host.
  if (!parse_hex(p, end, addr) || p != end || txm_module_manager_instance_known(reinterpret_cast<void *>(addr)) != TX_SUCCESS ||
      reinterpret_cast<TXM_MODULE_INSTANCE *>(addr)->txm_module_instance_id != TXM_MODULE_ID) {
    reply("Invalid Module specified");
    return;
  }
  vekt_pimutex_lock(&g.state_mutex);
  auto *m = reinterpret_cast<TXM_MODULE_INSTANCE *>(addr);
  // Selecting the same module again keeps its breakpoints. For another one they are taken out
  // while g.module still names their owner.
  if (m != g.module) breakpoints_clear();
  g.module = m;
  g.asid = m->txm_module_instance_areas.asid;
  vekt_pimutex_unlock(&g.state_mutex);
  reply("OK.Module selected.");
}

void resume() { vekt_signal_set(&g.signal, g.cmd_resume); }

void command(const char *p, uint32_t len) {
  const char *end = p + len;
  // Any command attaches the debugger again; 'D' clears the flag further down.
  g.attached = 1;
  const char c = *p++;
  switch (c) {
  case '?':
    stop_reply();
    break;
  case 'D':
    // The module goes on as it would without the debugger.
    vekt_pimutex_lock(&g.state_mutex);
    breakpoints_clear();
    vekt_pimutex_unlock(&g.state_mutex);
    // From here on_breakpoint refuses new traps with TX_NOT_DONE, so the planted ones have to be
    // gone first.
    g.attached = 0;
    reply("OK");
    resume();
    break;
  case 'g': {
    char text[kRegs * 8 + 1];
    for (ULONG i = 0; i < kRegs; i++) word_hex(text + 8 * i, g.regs[i]);
    reply(text);
    break;
  }
  case 'G': {
    if (end - p < static_cast<long>(kRegs * 8)) {
      reply("E00");
      break;
    }
    // Decoded into a local array first, so a bad digit leaves g.regs whole. Bytes come lowest
    // first: "78563412" gives 0x12345678.
    ULONG v[kRegs];
    bool ok = true;
    for (ULONG i = 0; i < kRegs && ok; i++) {
      ULONG w = 0;
      for (int b = 0; b < 4 && ok; b++) {
        const int hi = hexval(p[8 * i + 2 * b]), lo = hexval(p[8 * i + 2 * b + 1]);
        ok = hi >= 0 && lo >= 0;
        w |= static_cast<ULONG>(hi << 4 | lo) << (8 * b);
      }
      v[i] = w;
    }
    if (!ok) {
      reply("E00");
      break;
    }
    memcpy(g.regs, v, sizeof v);
    reply("OK");
    break;
  }
  case 'H':
    reply("OK");
    break;
  case 'm':
    read_memory(p, end);
    break;
  case 'M':
  case 'X':
    write_memory(c == 'X', p, end);
    break;
  case 'q':
    query(p, end);
    break;
  case 'S':
    select_module(p, end);
    break;
  case 'Z':
  case 'z': {
    ULONG addr = 0;
    // Only type 0, the breakpoint written into the code, is supported. In "Z0,8000,4" the address
    // is 0x8000 and the rest is not read.
    if (p >= end || *p != '0') {
      reply("");
      break;
    }
    p++;
    if (p >= end || *p++ != ',' || !parse_hex(p, end, addr)) {
      reply("E00");
      break;
    }
    if (c == 'Z') {
      reply_bp_code(breakpoint_add(addr));
    } else {
      vekt_pimutex_lock(&g.state_mutex);
      // The result is ignored and the host gets OK either way: a breakpoint that was hit has
      // already been taken off by brkpt_loop.
      breakpoint_take(addr);
      vekt_pimutex_unlock(&g.state_mutex);
      reply("OK");
    }
    break;
  }
  case 'c':
    // No reply here: the host's answer is the stop packet brkpt_loop sends at the next breakpoint.
    resume();
    break;
  case 's': {
    if (g.debug_state != LLDB_DEBUG_STATE_STOPPED) {
      reply("E04");
      break;
    }
    const int rc = breakpoint_add(g.stop_pc + 4);
    reply_bp_code(rc);
    // The thread goes on only once the next stop is in place; on a failed add it stays stopped.
    if (rc == 0) resume();
    break;
  }
  case 'T':
    reply("OK");
    break;
  default:
    reply("");
    break;
  }
}

void *server_loop(void *) {
  for (;;) {
    message msg{};
    if (vekt_pipe_receive(g.pipe, &msg) != 0) continue;
    if (!msg.bytes) continue;
    // command reads its first character without a check, so an empty payload must not reach it.
    if (msg.len) command(reinterpret_cast<const char *>(msg.bytes), msg.len);
    sys_free(msg.bytes);
  }
  return nullptr;
}

void *brkpt_loop(void *) {
  for (;;) {
    const uint32_t bits = vekt_signal_wait(&g.signal, 0xFFFFu, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
    // The two words share most of their bits: 4571 is 0x11DB and 4827 is 0x12DB, so each test asks
    // for the whole word. If both are pending in one wake-up they read as 0x13DB, and the stop is
    // handled before the resume.
    if ((bits & g.cmd_stopped) == g.cmd_stopped && g.debug_state == LLDB_DEBUG_STATE_STOPPED) {
      vekt_pimutex_lock(&g.state_mutex);
      // A planted breakpoint is taken out here, before the host hears of the stop, so it reads the
      // original instruction and the thread can run it on resume. If no record is found, the trap
      // belongs to the module.
      g.skip_trap = !breakpoint_take(g.stop_pc);
      vekt_pimutex_unlock(&g.state_mutex);
      stop_reply();
    }
    if ((bits & g.cmd_resume) == g.cmd_resume && g.debug_state == LLDB_DEBUG_STATE_STOPPED)
      vekt_signal_set(&g.resume, kResumeBit);
  }
  return nullptr;
}

// On the module thread that ran SVC #5: it waits here until resumed.
UINT on_breakpoint(TXM_MODULE_INSTANCE *m, ULONG *regs) {
  for (;;) {
    vekt_pimutex_lock(&g.state_mutex);
    if (!g.attached || m != g.module) {
      vekt_pimutex_unlock(&g.state_mutex);
      return TX_NOT_DONE;  // not the debugger's: a fault, as without it
    }
    stop_forget_if_gone(tx_thread_identify());
    // Leaves the loop with the state mutex still held; the stop record below is filled in under
    // that same lock.
    if (g.debug_state != LLDB_DEBUG_STATE_STOPPED) break;
    vekt_pimutex_unlock(&g.state_mutex);
    uint32_t bits = 0;
    // The time limit makes the loop look again even if no bit comes, which is how a holder that
    // ended without being resumed is noticed.
    vekt_signal_wait_timed(&g.resume, kFreeBit, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR, &bits, 100 * VEKT_COUNTS_PER_MS);
  }
  g.stopped_thread = tx_thread_identify();
  memcpy(g.regs, regs, sizeof g.regs);
  g.stop_pc = regs[15];
  g.skip_trap = false;
  g.debug_state = LLDB_DEBUG_STATE_STOPPED;
  // Drops a resume left over from an earlier stop, which would release this thread at once. It has
  // to happen before the stop is announced, or a real resume could be lost.
  vekt_signal_clear(&g.resume, kResumeBit);
  vekt_pimutex_unlock(&g.state_mutex);
  vekt_signal_set(&g.signal, g.cmd_stopped);
  // The state mutex is released by now, because brkpt_loop and the memory commands need it while
  // this thread waits.
  vekt_signal_wait(&g.resume, kResumeBit, VEKT_SIGNAL_ANY | VEKT_SIGNAL_CLEAR);
  vekt_pimutex_lock(&g.state_mutex);
  // Brings in whatever the host changed with 'G' during the stop.
  memcpy(regs, g.regs, sizeof g.regs);
  // A module's own trap at 0x8000 resumes at 0x8004, since running it again would only stop once
  // more. If the host has moved pc, its choice stands.
  if (g.skip_trap && regs[15] == g.stop_pc) regs[15] += 4;
  g.debug_state = 0;
  g.stopped_thread = nullptr;
  g.stopped_at_entry = false;
  vekt_pimutex_unlock(&g.state_mutex);
  // Lets the next thread waiting at the top take over the stop record.
  vekt_signal_set(&g.resume, kFreeBit);
  return TX_SUCCESS;
}

// Reports success even if the entry breakpoint could not be set; the module then starts without
// stopping there.
UINT on_debug_start(TXM_MODULE_INSTANCE *m) {
  lldb_module_stop_at_entry(m);
  return TX_SUCCESS;
}

void on_connect(rspcom_handle, void *, uint32_t connected) { g.connected = connected != 0; }

void on_rx(rspcom_handle, void *, const uint8_t *payload, uint32_t len) {
  if (!g.connected || !payload) return;
  // Held from the copy to the send, so packets enter the pipe in the order they were taken in.
  vekt_pimutex_lock(&g.in_mutex);
  message msg{static_cast<uint8_t *>(sys_malloc(len + 1)), len};
  if (msg.bytes) {
    memcpy(msg.bytes, payload, len);
    msg.bytes[len] = 0;
    // rspcom has acknowledged it: a full pipe holds the transport here until
    // the command thread takes one, rather than drop a packet the host
    // counts as delivered.
    if (vekt_pipe_send(g.pipe, &msg) != 0) sys_free(msg.bytes);
  }
  vekt_pimutex_unlock(&g.in_mutex);
}

bool thread_start(vekt_thread_t *t, const char *name, uint32_t stack, void *(*entry)(void *)) {
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, name);
  vekt_thread_attr_set_priority(&attr, 18);
  vekt_thread_attr_set_stack_size(&attr, stack);
  return vekt_thread_create(t, &attr, entry, nullptr) == 0;
}

}  // namespace

// Used from both server threads and the module manager's hook. The out mutex guards the shared
// buffer until the packet is handed over. It is also taken while the state mutex is held, so the
// state mutex must never be taken under it.
extern "C" void lldb_send_reply(const char *text) {
  if (!g.up || !text) return;
  vekt_pimutex_lock(&g.out_mutex);
  size_t n = strlen(text);
  if (n > LLDB_OUT_MAX) n = LLDB_OUT_MAX;
  memcpy(g.out, text, n);
  g.out[n] = 0;
  g.out_len = static_cast<uint32_t>(n);
  rspcom_send_packet(g.core, g.out, g.out_len);
  vekt_pimutex_unlock(&g.out_mutex);
}

extern "C" int lldb_module_stop_at_entry(TXM_MODULE_INSTANCE *m) {
  if (!g.up) return -1;
  if (!m || m->txm_module_instance_id != TXM_MODULE_ID) {
    reply("Invalid module");
    return -1;
  }
  const auto *pre = static_cast<const uint8_t *>(txm_module_manager_preamble(m));
  if (!pre) return -1;
  ULONG start_offset = 0;
  // Copied bytewise, so the preamble need not be aligned. The offset counts from the start of the
  // code: 0x120 with code at 0x10000 puts the entry at 0x10120.
  memcpy(&start_offset, pre + 20, sizeof start_offset);
  vekt_pimutex_lock(&g.state_mutex);
  if (m != g.module) breakpoints_clear();
  g.module = m;
  g.asid = m->txm_module_instance_areas.asid;
  // Set even after an earlier detach, as on_breakpoint would otherwise treat the entry trap as a
  // fault.
  g.attached = 1;
  vekt_pimutex_unlock(&g.state_mutex);
  const ULONG entry = m->txm_module_instance_areas.code_start + start_offset;
  // breakpoint_add takes the state mutex itself, so it is released above first.
  const int rc = breakpoint_add(entry);
  if (rc == 4) reply("E04");
  if (rc == 1) reply("E01");
  if (rc != 0) return rc;
  g.stop_pc = entry;
  g.stopped_at_entry = true;
  return 0;
}

extern "C" void lldb_driver(void) {
  // A second call finds the server up and changes nothing.
  if (!lldb_server_enable || g.up) return;
  g.attached = 1;
  g.cmd_stopped = LLDB_CMD_STOPPED;
  g.cmd_resume = LLDB_CMD_RESUME;
  vekt_signal_init(&g.signal);
  vekt_signal_init(&g.resume);
  vekt_pipe_attr_t pa;
  vekt_pipe_attr_init(&pa);
  vekt_pipe_attr_set_elements(&pa, kPipeMessages);
  vekt_pipe_attr_set_element_size(&pa, sizeof(message));
  if (vekt_pipe_create(&g.pipe, &pa) != 0) return;
  vekt_pimutex_init(&g.out_mutex);
  vekt_pimutex_init(&g.in_mutex);
  vekt_pimutex_init(&g.state_mutex);
  g.up = true;
  // The pipe and mutexes exist before this because on_rx uses them as soon as packets arrive, and
  // g.up is already set because replies are dropped without it.
  const rspcom_client_info ci{nullptr, "kernel_module", on_connect, on_rx, 0, 0};
  if (rspcom_client_register(&ci, &g.core) != RSPCOM_OK) {
    g.up = false;
    return;
  }
  // The hooks go in only after rspcom has accepted the client, so no module thread is stopped
  // without a way to the host.
  txm_module_manager_breakpoint_hook_set(on_breakpoint);
  txm_module_manager_debug_start_hook_set(on_debug_start);
  thread_start(&g.server_thread, "LLDB_Server", 8192, server_loop);
  thread_start(&g.brkpt_thread, "LLDB Brkpt Handler", 2048, brkpt_loop);
}

extern "C" void lldb_server_reset_state(void) {
  // The hooks come out before the record is cleared, so the module manager no longer calls into
  // it.
  txm_module_manager_breakpoint_hook_set(nullptr);
  txm_module_manager_debug_start_hook_set(nullptr);
  g = server{};
}
