// Modules loaded from ARM images: the image loader, and the ARM emulator
// each module thread runs in, confined to the module's regions, with kernel
// calls as SVC traps and a preemption point at the end of every slice.
#include <elf.h>
#include <string.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include "hx_module.h"
#include "tx_internal.h"
#include "txm_image.h"
#include "txm_internal.h"

namespace {

constexpr ULONG kPage = 4096;
constexpr uint32_t kCpsrUser = 0x10;
constexpr uint32_t kCpsrThumb = 0x20;
constexpr uint32_t kInsnSvcReturn = 0xEF000000u | HX_SVC_RETURN;
// Unicorn's exception numbers of the ARM core.
constexpr uint32_t kExcUndefined = 1;
constexpr uint32_t kExcSwi = 2;
constexpr uint32_t kExcPrefetchAbort = 3;
constexpr uint32_t kExcDataAbort = 4;
constexpr ULONG kFaultQueueDepth = 8;

ULONG round_page(ULONG n) { return (n + kPage - 1) & ~(kPage - 1); }

// What stopped a slice early.
struct trap {
  bool svc;
  uint32_t svc_number;
  bool end;  // a stop waits for the thread, which ends out of the emulator
  ULONG fault_kind;
  ULONG fault_address;
};

// How many instructions a translated block holds, by its address and
// size: a block is entered far more often than it is translated, and its
// instruction set (which the count needs in Thumb code) is a register read.
struct block_count {
  uint32_t address;
  uint32_t size;
  ULONG count;
};
constexpr ULONG kBlockCounts = 64;

struct emu_thread {
  uc_engine *uc;
  uc_hook intr_hook;
  uc_hook mem_hook;
  uc_hook count_hook;
  trap t;
  // Instructions run since the slice began or the last kernel call
  // returned: a call starts the count afresh, as a new slice would.
  ULONG executed;
  block_count blocks[kBlockCounts];
  // A kernel call runs inside the emulator's trap. A thread ended while it
  // waits there leaves the engine in mid-run; the next thread to use the
  // record opens a fresh one.
  bool in_call;
};

struct emu_module {
  hx_module_preamble preamble;
  ULONG base;  // code base, as the module and the firmware see it
  ULONG code_size;
  ULONG data_start;
  ULONG data_size;  // data, bss and the two stacks
  ULONG start_stack_top;
  ULONG callback_stack_top;
  ULONG shared_start;
  ULONG shared_size;
  bool faulted;
  bool relocated;
  VOID *metadata;  // an ELF image's headers and hash segment, until released
  ULONG metadata_size;
  emu_thread start, callback, stop;
  const TXM_MODULE_INSTANCE *instance;  // the record it was loaded into
  emu_module *prev, *next;  // every record the host holds
};

// The records and their engines are host memory, which outlives a boot: a
// module still loaded when a kernel run ends (the image never unloads its
// modules) leaves them behind, and the next boot of the process (the tests
// boot thousands of times) gives them back.
emu_module *g_records;

emu_module *record_new() {
  auto *e = new emu_module{};
  e->next = g_records;
  if (g_records) g_records->prev = e;
  g_records = e;
  return e;
}

void engine_close(emu_thread &th);

void record_delete(emu_module *e) {
  if (!e) return;
  if (e->prev) e->prev->next = e->next;
  else g_records = e->next;
  if (e->next) e->next->prev = e->prev;
  delete e;
}

void records_of_earlier_boots_release() {
  while (emu_module *e = g_records) {
    engine_close(e->start);
    engine_close(e->callback);
    engine_close(e->stop);
    record_delete(e);
  }
}


constexpr ULONG kSpacer = 1024 * 1024;

struct fault_state {
  bool ready;
  // Host address space reserved without access, mapped into every engine
  // between a module's code and its data (see engine_open).
  VOID *spacer;
  // The kernel-call entry page every module sees at the same address, in
  // module memory: what a module function returns to.
  uint32_t *entry_page;
  TXM_MODULE_FAULT_HOOK hook;
  TXM_MODULE_BREAKPOINT_HOOK breakpoint_hook;
  TX_QUEUE queue;
  ULONG queue_storage[kFaultQueueDepth];
  TX_THREAD thread;
  ULONG stack[4096 / sizeof(ULONG)];
};
fault_state g;

// Only a record of this boot: an instance record an earlier boot set up may
// still name one that boot left behind.
bool record_live(const void *record) {
  for (emu_module *e = g_records; e; e = e->next)
    if (e == record) return true;
  return false;
}

emu_module *emu_of(const TXM_MODULE_INSTANCE *m) {
  if (!m || !record_live(m->txm_module_instance_emulator)) return nullptr;
  return static_cast<emu_module *>(m->txm_module_instance_emulator);
}

ULONG entry_page() { return reinterpret_cast<ULONG>(g.entry_page); }

const int kArgRegs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};

// A kernel call runs here, inside the trap, and the module goes on from
// the SVC without the emulator stopping and starting again: the call may
// wait and other threads run meanwhile, as it would outside. What must
// not happen inside is the thread ending itself for a stop: the trap then
// stops the emulator and the thread ends once out of it.
void kernel_call_in_trap(uc_engine *uc, emu_thread &th) {
  uint32_t r[4];
  void *vals[4] = {&r[0], &r[1], &r[2], &r[3]};
  uc_reg_read_batch(uc, const_cast<int *>(kArgRegs), vals, 4);
  bool end = false;
  th.in_call = true;
  uint32_t result = txm::kernel_dispatch(r[0], r[1], r[2], r[3], &end);
  th.in_call = false;
  if (end) {
    th.t.end = true;
    uc_emu_stop(uc);
    return;
  }
  uc_reg_write(uc, UC_ARM_REG_R0, &result);
  th.executed = 0;
}

void on_intr(uc_engine *uc, uint32_t intno, void *user) {
  emu_thread &th = *static_cast<emu_thread *>(user);
  trap &t = th.t;
  if (intno == kExcSwi) {
    uint32_t regs[2] = {0, 0};
    int ids[2] = {UC_ARM_REG_PC, UC_ARM_REG_CPSR};
    void *vals[2] = {&regs[0], &regs[1]};
    uc_reg_read_batch(uc, ids, vals, 2);
    const uint32_t pc = regs[0];
    // The SVC was fetched from the module's code or the entry page, both
    // mapped at the host addresses they lie at.
    uint32_t insn = 0;
    if (regs[1] & kCpsrThumb) {
      uint16_t h = 0;
      memcpy(&h, reinterpret_cast<const void *>(pc - 2), sizeof h);
      insn = h & 0xFFu;
    } else {
      memcpy(&insn, reinterpret_cast<const void *>(pc - 4), sizeof insn);
      insn &= 0xFFFFFFu;
    }
    if (insn == HX_SVC_KERNEL_CALL) {
      kernel_call_in_trap(uc, th);
      return;
    }
    t.svc = true;
    t.svc_number = insn;
  } else {
    uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    t.fault_kind = intno == kExcUndefined       ? TXM_FAULT_UNDEFINED
                   : intno == kExcPrefetchAbort ? TXM_FAULT_FETCH
                   : intno == kExcDataAbort     ? TXM_FAULT_UNALIGNED
                                                : TXM_FAULT_OTHER;
    if (!t.fault_address) t.fault_address = pc;
  }
  uc_emu_stop(uc);
}

// A Thumb instruction is 32 bits where its first halfword's top five bits
// are 0b11101, 0b11110 or 0b11111, 16 bits otherwise.
ULONG thumb_instructions(uint32_t address, uint32_t size) {
  const UCHAR *p = reinterpret_cast<const UCHAR *>(address);
  ULONG n = 0;
  for (uint32_t at = 0; at + 2 <= size; n++) {
    uint16_t h;
    memcpy(&h, p + at, sizeof h);
    at += (h >> 11) >= 0x1Du ? 4 : 2;
  }
  return n;
}

// Blocks are fetched from the module's code or the entry page, both mapped
// at the host addresses they lie at.
ULONG block_instructions(uc_engine *uc, emu_thread &th, uint32_t address, uint32_t size) {
  block_count &b = th.blocks[(address >> 2) % kBlockCounts];
  if (b.address == address && b.size == size && b.count) return b.count;
  uint32_t cpsr = 0;
  uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
  b.address = address;
  b.size = size;
  b.count = (cpsr & kCpsrThumb) ? thumb_instructions(address, size) : size / 4;
  return b.count;
}

// The slice's bound, counted a translated block at a time as each is
// entered: the block that would take the slice past its count stops the
// emulator before it runs, and begins the next slice. A slice is thus
// whole blocks, at most TXM_EMULATOR_SLICE instructions and short of it
// by less than a block, the same for the same code wherever it runs (a
// block that alone passes the count still runs, as a slice of its own).
void on_block(uc_engine *uc, uint64_t address, uint32_t size, void *user) {
  emu_thread &th = *static_cast<emu_thread *>(user);
  const ULONG n = block_instructions(uc, th, static_cast<uint32_t>(address), size);
  if (th.executed && th.executed + n > TXM_EMULATOR_SLICE) {
    uc_emu_stop(uc);
    return;
  }
  th.executed += n;
}

bool on_mem_invalid(uc_engine *, uc_mem_type type, uint64_t address, int, int64_t, void *user) {
  trap &t = static_cast<emu_thread *>(user)->t;
  switch (type) {
  case UC_MEM_WRITE_UNMAPPED:
  case UC_MEM_WRITE_PROT:
    t.fault_kind = TXM_FAULT_WRITE;
    break;
  case UC_MEM_FETCH_UNMAPPED:
  case UC_MEM_FETCH_PROT:
    t.fault_kind = TXM_FAULT_FETCH;
    break;
  default:
    t.fault_kind = TXM_FAULT_READ;
    break;
  }
  t.fault_address = static_cast<ULONG>(address);
  return false;
}

bool engine_open(emu_module *e, emu_thread &th) {
  if (th.uc) return true;
  uc_engine *uc = nullptr;
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) return false;
  bool ok = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_A7) == UC_ERR_OK;
  // The module sees its code, its data, the memory shared with it and the
  // entry page, at the addresses the firmware knows them by; nothing else.
  ok = ok && uc_mem_map_ptr(uc, e->base, e->code_size, UC_PROT_READ | UC_PROT_EXEC,
                            reinterpret_cast<void *>(e->base)) == UC_ERR_OK;
  ok = ok && uc_mem_map_ptr(uc, entry_page(), kPage, UC_PROT_READ | UC_PROT_EXEC, g.entry_page) == UC_ERR_OK;
  // Every store of the module looks for translated code in the store's
  // page; the look-up is far cheaper where no code lies in the same
  // megabyte of the engine's own memory numbering, which follows the order
  // of the mappings. A span nobody can touch, placed between the code and
  // the data, keeps them apart.
  if (ok && g.spacer) ok = uc_mem_map_ptr(uc, reinterpret_cast<ULONG>(g.spacer), kSpacer, UC_PROT_NONE, g.spacer) == UC_ERR_OK;
  ok = ok && uc_mem_map_ptr(uc, e->data_start, e->data_size, UC_PROT_READ | UC_PROT_WRITE,
                            reinterpret_cast<void *>(e->data_start)) == UC_ERR_OK;
  if (ok && e->shared_size)
    ok = uc_mem_map_ptr(uc, e->shared_start, e->shared_size, UC_PROT_READ | UC_PROT_WRITE,
                        reinterpret_cast<void *>(e->shared_start)) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc, &th.intr_hook, UC_HOOK_INTR, reinterpret_cast<void *>(on_intr), &th, 1, 0) ==
                 UC_ERR_OK;
  ok = ok && uc_hook_add(uc, &th.mem_hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(on_mem_invalid), &th,
                         1, 0) == UC_ERR_OK;
  // The slice is counted here rather than by the engine's own count, which
  // starts afresh only with the engine; the kernel call that now runs inside
  // the trap starts it afresh too. A hook on every instruction cost more
  // than the instructions themselves.
  memset(th.blocks, 0, sizeof th.blocks);
  ok = ok && uc_hook_add(uc, &th.count_hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), &th, 1, 0) ==
                 UC_ERR_OK;
  if (!ok) {
    uc_close(uc);
    return false;
  }
  th.uc = uc;
  return true;
}

void engine_close(emu_thread &th) {
  if (th.uc) uc_close(th.uc);
  th.uc = nullptr;
  th.in_call = false;
}

ULONG fault_kind_of(uc_err err) {
  switch (err) {
  case UC_ERR_READ_UNMAPPED:
  case UC_ERR_READ_PROT:
    return TXM_FAULT_READ;
  case UC_ERR_WRITE_UNMAPPED:
  case UC_ERR_WRITE_PROT:
    return TXM_FAULT_WRITE;
  case UC_ERR_FETCH_UNMAPPED:
  case UC_ERR_FETCH_PROT:
    return TXM_FAULT_FETCH;
  case UC_ERR_INSN_INVALID:
    return TXM_FAULT_UNDEFINED;
  case UC_ERR_READ_UNALIGNED:
  case UC_ERR_WRITE_UNALIGNED:
  case UC_ERR_FETCH_UNALIGNED:
    return TXM_FAULT_UNALIGNED;
  default:
    return TXM_FAULT_OTHER;
  }
}

// The faulting thread hands its module to the fault thread, which stops it
// (a module's own thread cannot), and waits there to be ended.
[[noreturn]] void fault_raise(TXM_MODULE_INSTANCE *m, emu_module *e, ULONG kind, ULONG address, ULONG pc) {
  e->faulted = true;
  board_trace_module("txm: module %s fault: %s at 0x%08lx (pc 0x%08lx) (id %lu)", txm::console_name(m),
                     txm_module_manager_fault_name(kind), address, pc, txm::console_id(m));
  if (TXM_MODULE_FAULT_HOOK hook = g.hook) hook(m, kind, address, pc);
  ULONG msg = reinterpret_cast<ULONG>(m);
  if (g.ready) tx_queue_send(&g.queue, &msg, TX_WAIT_FOREVER);
  for (;;) tx_thread_suspend(tx_thread_identify());
}

VOID fault_thread(ULONG) {
  for (;;) {
    ULONG msg = 0;
    if (tx_queue_receive(&g.queue, &msg, TX_WAIT_FOREVER) != TX_SUCCESS) return;
    txm_module_manager_stop(reinterpret_cast<TXM_MODULE_INSTANCE *>(msg));
  }
}

constexpr int kBreakpointRegs[TXM_MODULE_REGISTER_COUNT] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4, UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

// r0 to r15 of the stopped thread, its pc the breakpoint's own address.
void breakpoint_registers(uc_engine *uc, ULONG *regs, uint32_t at) {
  uint32_t v[TXM_MODULE_REGISTER_COUNT];
  void *vals[TXM_MODULE_REGISTER_COUNT];
  for (ULONG i = 0; i < TXM_MODULE_REGISTER_COUNT; i++) vals[i] = &v[i];
  uc_reg_read_batch(uc, const_cast<int *>(kBreakpointRegs), vals, TXM_MODULE_REGISTER_COUNT);
  for (ULONG i = 0; i < TXM_MODULE_REGISTER_COUNT; i++) regs[i] = v[i];
  regs[15] = at;
}

// The pc is where the caller restarts the engine; the others go back.
void breakpoint_registers_set(uc_engine *uc, const ULONG *regs) {
  uint32_t v[TXM_MODULE_REGISTER_COUNT];
  void *vals[TXM_MODULE_REGISTER_COUNT];
  for (ULONG i = 0; i < TXM_MODULE_REGISTER_COUNT; i++) {
    v[i] = regs[i];
    vals[i] = &v[i];
  }
  uc_reg_write_batch(uc, const_cast<int *>(kBreakpointRegs), vals, TXM_MODULE_REGISTER_COUNT - 1);
}

// The engine translates code once and runs the translation after; a word the
// firmware wrote into the code (not a store of the module's, which the
// engine watches) is seen only once the translation is dropped.
void code_forget(uc_engine *uc, const emu_module *e) {
  // The engine takes the bounds as 64-bit words through its varargs.
  if (uc) uc_ctl_remove_cache(uc, static_cast<uint64_t>(e->base), static_cast<uint64_t>(e->base) + e->code_size);
}

// Runs the module function at pc with up to eight words on the thread's
// engine until it returns to the entry page; its r0 is the result.
ULONG call_module(TXM_MODULE_INSTANCE *m, emu_thread &th, ULONG pc, const ULONG *args, ULONG nargs,
                  ULONG stack_top) {
  emu_module *e = emu_of(m);
  if (th.in_call) engine_close(th);  // its last thread ended inside a call
  if (!engine_open(e, th)) fault_raise(m, e, TXM_FAULT_OTHER, pc, pc);
  uc_engine *uc = th.uc;
  ULONG sp = stack_top;
  if (nargs > 4) {
    sp -= 16;
    memcpy(reinterpret_cast<void *>(sp), &args[4], 4 * sizeof(ULONG));
  }
  // User mode first: the mode change banks sp and lr.
  uint32_t v = kCpsrUser | ((pc & 1) ? kCpsrThumb : 0);
  uc_reg_write(uc, UC_ARM_REG_CPSR, &v);
  for (ULONG i = 0; i < 4; i++) {
    uint32_t v = i < nargs ? args[i] : 0;
    uc_reg_write(uc, kArgRegs[i], &v);
  }
  v = sp;
  uc_reg_write(uc, UC_ARM_REG_SP, &v);
  v = entry_page();
  uc_reg_write(uc, UC_ARM_REG_LR, &v);
  uint32_t next = pc;
  for (;;) {
    th.t = trap{};
    th.executed = 0;
    uc_err err = uc_emu_start(uc, next, 0, 0, 0);
    if (th.t.end) txm::end_for_stop_self();
    uint32_t cur = 0, cpsr = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &cur);
    uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
    next = cur | ((cpsr & kCpsrThumb) ? 1 : 0);
    if (th.t.svc) {
      if (th.t.svc_number == HX_SVC_RETURN && cur == entry_page() + 4) {
        uint32_t result = 0;
        uc_reg_read(uc, UC_ARM_REG_R0, &result);
        return result;
      }
      const uint32_t at = cur - ((cpsr & kCpsrThumb) ? 2 : 4);
      TXM_MODULE_BREAKPOINT_HOOK bp = g.breakpoint_hook;
      // SVC #5 is a breakpoint: without a debug server nobody can resume
      // the module, so it is a fault.
      if (th.t.svc_number != HX_SVC_BREAKPOINT || !bp)
        fault_raise(m, e, th.t.svc_number == HX_SVC_BREAKPOINT ? TXM_FAULT_BREAKPOINT : TXM_FAULT_UNDEFINED, at, at);
      ULONG regs[TXM_MODULE_REGISTER_COUNT];
      breakpoint_registers(uc, regs, at);
      // The thread waits in the hook until the debugger lets it go; it may
      // have put the word back and changed the registers meanwhile.
      if (bp(m, regs) != TX_SUCCESS) fault_raise(m, e, TXM_FAULT_BREAKPOINT, at, at);
      breakpoint_registers_set(uc, regs);
      code_forget(uc, e);
      next = regs[15] | ((cpsr & kCpsrThumb) ? 1 : 0);
      continue;
    }
    if (th.t.fault_kind) fault_raise(m, e, th.t.fault_kind, th.t.fault_address, cur);
    if (err != UC_ERR_OK) fault_raise(m, e, fault_kind_of(err), cur, cur);
    // The end of a slice: interrupts are taken and a better thread runs.
    txk::enter();
    txk::leave();
  }
}

VOID emu_start_entry(ULONG instance) {
  auto *m = reinterpret_cast<TXM_MODULE_INSTANCE *>(instance);
  emu_module *e = emu_of(m);
  e->faulted = false;
  if (!e->relocated) {
    // The image is linked at 0: each relative word in the data moves by the
    // base. Entries that name the code are the preamble's own offsets,
    // which stay offsets.
    UCHAR *dst = reinterpret_cast<UCHAR *>(e->base);
    for (ULONG i = 0; i < e->preamble.rel_count; i++) {
      uint32_t entry[2], w;
      memcpy(entry, dst + e->preamble.rel_offset + i * 8, sizeof entry);
      if (entry[0] < e->code_size) continue;
      memcpy(&w, dst + entry[0], sizeof w);
      w += e->base;
      memcpy(dst + entry[0], &w, sizeof w);
    }
    e->relocated = true;
  }
  const ULONG arg = 0;
  call_module(m, e->start, e->base + e->preamble.start_offset, &arg, 1, e->start_stack_top);
  // The thread ends here: its emulator is not needed again.
  engine_close(e->start);
}

VOID emu_stop_entry(ULONG instance) {
  auto *m = reinterpret_cast<TXM_MODULE_INSTANCE *>(instance);
  emu_module *e = emu_of(m);
  if (e->faulted) return;  // what it would run is what faulted
  const ULONG arg = 0;
  call_module(m, e->stop, e->base + e->preamble.stop_offset, &arg, 1, e->start_stack_top);
}

// The loadable content of an image: the raw image itself, or the image an
// ELF file's loadable segments hold (linked at 0: code, then data).
struct segment {
  ULONG vaddr, filesz, memsz;
  const UCHAR *bytes;
};

bool elf_segments(const UCHAR *p, ULONG size, segment *out, ULONG &count) {
  if (size < sizeof(Elf32_Ehdr)) return false;
  Elf32_Ehdr eh;
  memcpy(&eh, p, sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_ARM || eh.e_phentsize != sizeof(Elf32_Phdr))
    return false;
  if (eh.e_phoff > size || eh.e_phnum > (size - eh.e_phoff) / sizeof(Elf32_Phdr)) return false;
  count = 0;
  for (ULONG i = 0; i < eh.e_phnum; i++) {
    Elf32_Phdr ph;
    memcpy(&ph, p + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    if (count == 4 || ph.p_offset > size || ph.p_filesz > size - ph.p_offset || ph.p_filesz > ph.p_memsz)
      return false;
    out[count++] = {ph.p_vaddr, ph.p_filesz, ph.p_memsz, p + ph.p_offset};
  }
  return count > 0;
}

// The headers and the hash segment, which the packer places first; 0 when
// the image has no hash segment there.
ULONG elf_metadata_size(const UCHAR *p, ULONG size) {
  Elf32_Ehdr eh;
  memcpy(&eh, p, sizeof eh);
  if (!eh.e_phnum) return 0;
  Elf32_Phdr ph;
  memcpy(&ph, p + eh.e_phoff, sizeof ph);
  const ULONG end = eh.e_phoff + eh.e_phnum * sizeof(Elf32_Phdr);
  if (ph.p_type != PT_NULL || ph.p_flags != TXM_IMAGE_HASH_FLAGS || ph.p_offset != end || ph.p_filesz > size - end)
    return 0;
  return end + ph.p_filesz;
}

}  // namespace

namespace txm {

UINT emu_init() {
  records_of_earlier_boots_release();
  if (!g.spacer) {
    void *p = mmap(nullptr, kSpacer, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) g.spacer = p;
  }
  memset(&g.queue, 0, sizeof g.queue);
  memset(&g.thread, 0, sizeof g.thread);
  g.ready = false;
  VOID *block = module_memory_take(2 * kPage);
  if (!block) return TX_NO_MEMORY;
  g.entry_page = reinterpret_cast<uint32_t *>(round_page(reinterpret_cast<ULONG>(block)));
  memset(g.entry_page, 0, kPage);
  g.entry_page[0] = kInsnSvcReturn;
  UINT status = tx_queue_create(&g.queue, const_cast<CHAR *>("txm_faults"), 1, g.queue_storage,
                                sizeof g.queue_storage);
  if (status != TX_SUCCESS) return status;
  status = tx_thread_create(&g.thread, const_cast<CHAR *>("txm_fault"), fault_thread, 0, g.stack, sizeof g.stack,
                            TXM_CALLBACK_RESPONSE_PRIORITY, TXM_CALLBACK_RESPONSE_PRIORITY, TX_NO_TIME_SLICE,
                            TX_AUTO_START);
  if (status != TX_SUCCESS) {
    tx_queue_delete(&g.queue);
    return status;
  }
  g.ready = true;
  return TX_SUCCESS;
}

bool emulated(const TXM_MODULE_INSTANCE *m) { return emu_of(m) != nullptr; }

ULONG emu_callback(TXM_MODULE_INSTANCE *m, ULONG function, const ULONG (&args)[8]) {
  emu_module *e = emu_of(m);
  return call_module(m, e->callback, function, args, 8, e->callback_stack_top);
}

void emu_threads_release(TXM_MODULE_INSTANCE *m) {
  if (emu_module *e = emu_of(m)) {
    engine_close(e->start);
    engine_close(e->callback);
    engine_close(e->stop);
  }
}

void emu_release(TXM_MODULE_INSTANCE *m) {
  // What an earlier boot loaded went with that boot's memory.
  bool earlier = m->txm_module_instance_emulator && !emu_of(m);
  if (!earlier) {
    emu_threads_release(m);
    txm_module_manager_metadata_release(m);
    record_delete(emu_of(m));
    if (m->txm_module_instance_image_memory) module_memory_give(m->txm_module_instance_image_memory);
  }
  m->txm_module_instance_emulator = nullptr;
  m->txm_module_instance_image_memory = nullptr;
}

}  // namespace txm

extern "C" UINT txm_module_manager_entry_page(ULONG *address) {
  if (!address) return TX_PTR_ERROR;
  if (!g.entry_page) return TX_NOT_DONE;
  *address = entry_page();
  return TX_SUCCESS;
}

extern "C" VOID txm_module_manager_fault_hook_set(TXM_MODULE_FAULT_HOOK hook) { g.hook = hook; }

extern "C" VOID txm_module_manager_breakpoint_hook_set(TXM_MODULE_BREAKPOINT_HOOK hook) { g.breakpoint_hook = hook; }

extern "C" UINT txm_module_manager_instance_known(const VOID *address) {
  // Compared before it is read: the address may name anything.
  for (emu_module *e = g_records; e; e = e->next)
    if (e->instance == address && e->instance->txm_module_instance_emulator == e) return TX_SUCCESS;
  return TX_NOT_AVAILABLE;
}

extern "C" UINT txm_module_manager_code_changed(TXM_MODULE_INSTANCE *module_instance) {
  if (!module_instance) return TX_PTR_ERROR;
  emu_module *e = emu_of(module_instance);
  if (!e) return TX_NOT_AVAILABLE;
  code_forget(e->start.uc, e);
  code_forget(e->callback.uc, e);
  code_forget(e->stop.uc, e);
  return TX_SUCCESS;
}

extern "C" const CHAR *txm_module_manager_fault_name(ULONG kind) {
  switch (kind) {
  case TXM_FAULT_READ:
    return "read outside its regions";
  case TXM_FAULT_WRITE:
    return "write outside its regions";
  case TXM_FAULT_FETCH:
    return "execution outside its code";
  case TXM_FAULT_UNDEFINED:
    return "undefined instruction";
  case TXM_FAULT_UNALIGNED:
    return "unaligned access";
  case TXM_FAULT_BREAKPOINT:
    return "breakpoint";
  default:
    return "processor exception";
  }
}

extern "C" const VOID *txm_module_manager_preamble(const TXM_MODULE_INSTANCE *module_instance) {
  emu_module *e = emu_of(module_instance);
  return e ? &e->preamble : nullptr;
}

extern "C" UINT txm_module_manager_metadata(const TXM_MODULE_INSTANCE *module_instance, const VOID **metadata,
                                           ULONG *size) {
  emu_module *e = emu_of(module_instance);
  if (!e || !metadata || !size) return TX_PTR_ERROR;
  *metadata = e->metadata;
  *size = e->metadata_size;
  return e->metadata ? TX_SUCCESS : TX_NOT_AVAILABLE;
}

extern "C" VOID txm_module_manager_metadata_release(TXM_MODULE_INSTANCE *module_instance) {
  emu_module *e = emu_of(module_instance);
  if (!e || !e->metadata) return;
  txm::module_memory_give(e->metadata);
  e->metadata = nullptr;
  e->metadata_size = 0;
}

extern "C" UINT txm_module_manager_image_span(const TXM_MODULE_INSTANCE *module_instance, ULONG *start,
                                              ULONG *size) {
  emu_module *e = emu_of(module_instance);
  if (!e || !start || !size) return TX_PTR_ERROR;
  *start = e->base;
  *size = e->code_size + e->preamble.data_size;
  return TX_SUCCESS;
}

extern "C" UINT txm_module_manager_shared_set(TXM_MODULE_INSTANCE *module_instance, VOID *start, ULONG size) {
  emu_module *e = emu_of(module_instance);
  if (!e || !start) return TX_PTR_ERROR;
  ULONG a = reinterpret_cast<ULONG>(start);
  if ((a | size) & (kPage - 1) || !size) return TX_SIZE_ERROR;
  if (module_instance->txm_module_instance_state != TXM_MODULE_LOADED &&
      module_instance->txm_module_instance_state != TXM_MODULE_STOPPED)
    return TX_START_ERROR;
  e->shared_start = a;
  e->shared_size = size;
  module_instance->txm_module_instance_areas.shared_start = a;
  module_instance->txm_module_instance_areas.shared_end = a + size;
  module_instance->txm_module_instance_descriptor.areas = module_instance->txm_module_instance_areas;
  return TX_SUCCESS;
}

extern "C" UINT txm_module_manager_memory_load(TXM_MODULE_INSTANCE *module_instance, CHAR *name,
                                               const VOID *image, ULONG image_size) {
  return txm_module_manager_memory_load_named(module_instance, name, nullptr, image, image_size);
}

extern "C" UINT txm_module_manager_memory_load_named(TXM_MODULE_INSTANCE *module_instance, CHAR *name,
                                                     const CHAR *console_name, const VOID *image,
                                                     ULONG image_size) {
  if (!module_instance || !image) return TX_PTR_ERROR;
  if (!txm::manager_ready()) return TX_NOT_DONE;
  const UCHAR *p = static_cast<const UCHAR *>(image);
  segment segs[4];
  ULONG nsegs = 0;
  const bool elf = image_size >= 4 && memcmp(p, ELFMAG, SELFMAG) == 0;
  if (elf) {
    if (!elf_segments(p, image_size, segs, nsegs)) return TXM_MODULE_INVALID;
  } else {
    segs[0] = {0, image_size, image_size, p};
    nsegs = 1;
  }
  if (segs[0].vaddr != 0 || segs[0].filesz < sizeof(hx_module_preamble)) return TXM_MODULE_INVALID;
  hx_module_preamble pre;
  memcpy(&pre, segs[0].bytes, sizeof pre);
  // A raw image is its code and its data's bytes; what follows them is the
  // storage's (a NAND partition's page padding), not the module's.
  if (!elf && pre.code_size <= image_size && pre.data_image_size <= image_size - pre.code_size) {
    segs[0].filesz = segs[0].memsz = pre.code_size + pre.data_image_size;
  }
  if (pre.id != HX_MODULE_ID || pre.preamble_size != sizeof pre || (pre.code_size & (kPage - 1)) ||
      !pre.code_size || pre.code_size > 0x1000000u || pre.data_size > 0x1000000u ||
      pre.data_image_size > pre.data_size || pre.start_offset >= pre.code_size ||
      pre.start_offset < sizeof pre || (pre.stop_offset && pre.stop_offset >= pre.code_size) ||
      pre.start_priority >= TX_MAX_PRIORITIES || pre.callback_priority >= TX_MAX_PRIORITIES ||
      pre.start_stack_size > 0x100000u || pre.callback_stack_size > 0x100000u ||
      pre.rel_count > (pre.code_size / 8) || pre.rel_offset > pre.code_size - pre.rel_count * 8)
    return TXM_MODULE_INVALID;
  const ULONG total_memsz = pre.code_size + pre.data_size;
  for (ULONG i = 0; i < nsegs; i++)
    if (segs[i].vaddr > total_memsz || segs[i].memsz > total_memsz - segs[i].vaddr) return TXM_MODULE_INVALID;

  const ULONG start_stack = round_page(pre.start_stack_size ? pre.start_stack_size : kPage);
  const ULONG callback_stack = round_page(pre.callback_stack_size ? pre.callback_stack_size : kPage);
  const ULONG data_size = round_page(pre.data_size) + start_stack + callback_stack;
  const ULONG total = pre.code_size + data_size;
  VOID *block = txm::module_memory_take(total + kPage);
  if (!block) return TX_NO_MEMORY;
  const ULONG base = round_page(reinterpret_cast<ULONG>(block));
  UCHAR *dst = reinterpret_cast<UCHAR *>(base);
  memset(dst, 0, total);
  for (ULONG i = 0; i < nsegs; i++) memcpy(dst + segs[i].vaddr, segs[i].bytes, segs[i].filesz);

  // Relocations are checked now and applied at the first start, so that
  // authentication sees the segments as they were packed.
  for (ULONG i = 0; i < pre.rel_count; i++) {
    uint32_t entry[2];
    memcpy(entry, dst + pre.rel_offset + i * 8, sizeof entry);
    if ((entry[1] & 0xFF) != R_ARM_RELATIVE ||
        (entry[0] >= pre.code_size && (entry[0] > pre.code_size + pre.data_size - 4 || (entry[0] & 3)))) {
      txm::module_memory_give(block);
      return TXM_MODULE_INVALID;
    }
  }
  // An ELF image keeps its headers and hash segment for authentication.
  VOID *metadata = nullptr;
  ULONG metadata_size = 0;
  if (elf) {
    metadata_size = elf_metadata_size(p, image_size);
    if (metadata_size) {
      metadata = txm::module_memory_take(metadata_size);
      if (!metadata) {
        txm::module_memory_give(block);
        return TX_NO_MEMORY;
      }
      memcpy(metadata, p, metadata_size);
    }
  }

  emu_module *e = record_new();
  e->instance = module_instance;
  e->preamble = pre;
  e->base = base;
  e->code_size = pre.code_size;
  e->data_start = base + pre.code_size;
  e->data_size = data_size;
  e->start_stack_top = e->data_start + data_size - callback_stack;
  e->callback_stack_top = e->data_start + data_size;

  TXM_MODULE_DESCRIPTOR d{};
  d.areas.code_start = base;
  d.areas.code_end = base + pre.code_size;
  d.areas.data_start = e->data_start;
  d.areas.data_end = e->data_start + data_size;
  d.start_entry = emu_start_entry;
  d.start_param = 0;
  d.stop_entry = pre.stop_offset ? emu_stop_entry : nullptr;
  // The preamble's priorities are the module builder's wish; the firmware's
  // service threads stay above every module thread whatever it asks.
  d.start_priority = pre.start_priority < TXM_MODULE_PRIORITY_HIGHEST ? TXM_MODULE_PRIORITY_HIGHEST : pre.start_priority;
  d.callback_priority =
      pre.callback_priority < TXM_MODULE_PRIORITY_HIGHEST ? TXM_MODULE_PRIORITY_HIGHEST : pre.callback_priority;
  // The host stacks of the module's threads; the module's own stacks lie in
  // its data area above.
  d.start_stack_size = 2048;
  d.callback_stack_size = 2048;
  UINT status = txm_module_manager_instance_setup(module_instance, name, &d);
  if (status != TX_SUCCESS) {
    record_delete(e);
    txm::module_memory_give(block);
    if (metadata) txm::module_memory_give(metadata);
    return status;
  }
  e->metadata = metadata;
  e->metadata_size = metadata_size;
  module_instance->txm_module_instance_descriptor.start_param = reinterpret_cast<ULONG>(module_instance);
  module_instance->txm_module_instance_descriptor.stop_param = reinterpret_cast<ULONG>(module_instance);
  module_instance->txm_module_instance_emulator = e;
  module_instance->txm_module_instance_image_memory = block;
  module_instance->txm_module_instance_console_name = console_name;
  board_trace_module("txm: module %s loaded at 0x%08lx, %lu bytes (id %lu)", txm::console_name(module_instance),
                     base, total, static_cast<ULONG>(pre.app_id));
  return TX_SUCCESS;
}
