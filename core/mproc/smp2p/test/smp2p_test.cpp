// SMP2P towards the modem, with the test playing the modem's item in the
// partition they share: the link opening once the modem's "$SMP" item is
// there, entries waiting for it, bits crossing both ways, and the modem's
// restart hand-shake.
#include <gtest/gtest.h>
#include <string.h>

#include "board_gic.h"
#include "dal.h"
#include "intctl.h"
#include "modem_link.h"
#include "mproc_test_env.h"
#include "smem.h"
#include "smp2p.h"
#include "smp2p_item.h"

namespace {

using smp2p_item::entry;
using smp2p_item::header;

// The modem's item towards this processor, as the modem writes it.
struct modem_item {
  volatile header *h = nullptr;
  void create(uint16_t total = 16) {
    modem_smem m = mpt::modem_view();
    // The item has bytes for 16 entries whatever total says, so a test can announce more than the
    // item holds.
    h = static_cast<volatile header *>(modem_smem_part_alloc(&m, 435, 20 + 20 * 16));
    ASSERT_NE(h, nullptr);
    h->magic = smp2p_item::kMagic;
    // Version 1 in the low byte and feature 0x1 above it, the same word as version_word(1, 1).
    h->version_features = 0x101;
    h->owner = 1;
    h->remote = 0;
    h->total = total;
    h->valid = 0;
    h->flags = 0;
  }
  // Entries start right behind the 20-byte header, which is where h + 1 points. Call create first,
  // as h is null until then.
  volatile entry &at(uint32_t i) { return reinterpret_cast<volatile entry *>(h + 1)[i]; }
  // Appends an entry without ringing: this processor hears of it at the next modem_rings or when
  // it looks for itself. The name must fit 16 bytes.
  void publish(const char *name, uint32_t value = 0) {
    volatile entry &e = at(h->valid);
    // find_entry compares the whole field, so the bytes behind the name have to be zero.
    for (int b = 0; b < 16; b++) e.name[b] = 0;
    for (size_t b = 0; b < strlen(name); b++) e.name[b] = name[b];
    e.value = value;
    // The count goes up last, so an entry is complete before it is counted as valid.
    h->valid = (uint16_t)(h->valid + 1);
  }
};

// This processor's item towards the modem.
volatile header *our_item() {
  smem_alloc_params p{SMEM_HOST_MODEM, 428, 0, nullptr, 0};
  if (smem_get_addr_ex(&p) != SMEM_STATUS_SUCCESS) return nullptr;
  return static_cast<volatile header *>(p.buffer);
}
// Needs the item to exist: our_item returns null when the lookup fails, and that is not checked
// here.
volatile entry &our_entry(uint32_t i) { return reinterpret_cast<volatile entry *>(our_item() + 1)[i]; }

void with_smp2p(const std::function<void()> &body) {
  mpt::with_mproc([&] {
    smp2p_init();
    body();
  });
}

// A running count, so the tests take it before a step and compare the difference.
uint32_t rings() { return board_ipc_bit_count(MODEM_IPC_SMP2P_BIT); }

TEST(Smp2p, TheLinkOpensOnceTheModemsItemIsThereAndTheWaitingEntryIsPublished) {
  with_smp2p([] {
    smp2p_context_type *ctx = nullptr;
    // Not open is no failure to create: the handle is handed out all the same, and the entry waits
    // for the link.
    EXPECT_EQ(smp2p_create(&ctx, SMP2P_REMOTE_MODEM, "master-kernel"), SMP2P_ENOTOPEN);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(our_item(), nullptr);
    EXPECT_EQ(our_item()->magic, smp2p_item::kMagic);
    EXPECT_EQ(our_item()->valid, 0u);
    // A waiting entry has no place in shared memory yet, so there is no value to change.
    EXPECT_EQ(smp2p_modify(ctx, 0, 1, 0), SMP2P_ENOTOPEN);
    modem_item modem;
    modem.create();
    uint32_t before = rings();
    // Creating the item alone changes nothing for the waiting entry; it is this interrupt that
    // makes SMP2P look at the item, negotiate and publish.
    mpt::modem_rings(MODEM_IRQ_SMP2P);
    EXPECT_EQ(our_item()->version_features, 0x101u);
    ASSERT_EQ(our_item()->valid, 1u);
    EXPECT_EQ(std::string(const_cast<const char *>(our_entry(0).name), 13), "master-kernel");
    EXPECT_GT(rings(), before);
    // Starts at a value that is no valid index here, so the 0 checked below must have been written
    // by the wait.
    uint32_t index = 9;
    EXPECT_EQ(smp2p_wait_multiple(&ctx, 1, &index), SMP2P_EOK);  // signalled when published
    EXPECT_EQ(index, 0u);
  });
}

TEST(Smp2p, BitsCrossBothWays) {
  with_smp2p([] {
    modem_item modem;
    // The modem's item is there before the first call, so create and register succeed at once and
    // no interrupt is needed to open the link.
    modem.create();
    modem.publish("slave-kernel", 0x1);
    smp2p_context_type *out = nullptr, *in = nullptr;
    ASSERT_EQ(smp2p_create(&out, SMP2P_REMOTE_MODEM, "master-kernel"), SMP2P_EOK);
    ASSERT_EQ(smp2p_register(&in, SMP2P_REMOTE_MODEM, "slave-kernel"), SMP2P_EOK);
    uint32_t v = 0;
    ASSERT_EQ(smp2p_read(in, &v), SMP2P_EOK);
    EXPECT_EQ(v, 0x1u);
    uint32_t index;
    EXPECT_EQ(smp2p_wait(in), SMP2P_EOK);  // signalled at registration

    uint32_t before = rings();
    ASSERT_EQ(smp2p_modify(out, 0, 0x5, 0), SMP2P_EOK);
    // The clear mask comes before the set mask: 0x5 without 0x1 is 0x4, and with 0x8 it is 0xC.
    // Each of the two changes rings once.
    ASSERT_EQ(smp2p_modify(out, 0x1, 0x8, 0), SMP2P_EOK);
    EXPECT_EQ(our_entry(0).value, 0xCu);
    EXPECT_EQ(rings(), before + 2);
    // The value still changes, from 0xC to 0x1C, but the ring count stays where it was.
    ASSERT_EQ(smp2p_modify(out, 0, 0x10, SMP2P_FLAGS_NO_INTR), SMP2P_EOK);
    EXPECT_EQ(our_entry(0).value, 0x1Cu);
    EXPECT_EQ(rings(), before + 2);

    modem.at(0).value = 0x3;
    mpt::modem_rings(MODEM_IRQ_SMP2P);
    smp2p_context_type *both[] = {out, in};
    ASSERT_EQ(smp2p_wait_multiple(both, 2, &index), SMP2P_EOK);
    // Index 1 is the inbound handle: the modem's change signalled it, while the outbound one has
    // no signal pending from its own writes.
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(smp2p_read(in, &v), SMP2P_EOK);
    EXPECT_EQ(v, 0x3u);
    EXPECT_EQ(smp2p_modify(in, 0, 1, 0), SMP2P_EINVAL);  // an inbound entry is the modem's to change
  });
}

// The error path tells the modem and reads its answer from an interrupt
// handler or with interrupts masked: the no-lock forms must work where no
// lock can be waited for.
struct isr_result {
  smp2p_context_type *out, *in;
  // 99 stays in place if the handler does not run, so a lost interrupt shows up in the checks.
  int32_t modified = 99, read = 99;
  uint32_t value = 0;
};
// Only records the results; the test body checks them after the interrupt has been handled.
void nolock_isr(void *context) {
  auto *r = static_cast<isr_result *>(context);
  r->modified = smp2p_modify(r->out, 0, 0x1, SMP2P_FLAGS_NO_LOCK);
  r->read = smp2p_read_nolock(r->in, &r->value);
}

TEST(Smp2p, TheNoLockWriteAndReadWorkInAnInterruptHandler) {
  with_smp2p([] {
    modem_item modem;
    modem.create();
    modem.publish("slave-kernel", 0x8);
    isr_result r{};
    ASSERT_EQ(smp2p_create(&r.out, SMP2P_REMOTE_MODEM, "master-kernel"), SMP2P_EOK);
    ASSERT_EQ(smp2p_register(&r.in, SMP2P_REMOTE_MODEM, "slave-kernel"), SMP2P_EOK);
    DalDeviceHandle *intc = nullptr;
    ASSERT_EQ(DalDev_AttachById(DALDEVICEID_INTERRUPTCONTROLLER, &intc), DAL_SUCCESS);
    constexpr uint32_t kSoftLine = 15;
    // The handler gets a pointer to r on this stack, so it is deregistered below before r goes
    // away.
    ASSERT_EQ(IntCtl_RegisterIsr(intc, kSoftLine, nolock_isr, &r, INTCTL_CONFIG(0, 4)), 0);
    uint32_t before = rings();
    ASSERT_EQ(IntCtl_Trigger(intc, kSoftLine), 0);
    mpt::settle();
    EXPECT_EQ(r.modified, SMP2P_EOK);
    EXPECT_EQ(our_entry(0).value, 0x1u);
    // Leaving out the lock does not leave out the interrupt: the modem is still rung once.
    EXPECT_EQ(rings(), before + 1);
    EXPECT_EQ(r.read, SMP2P_EOK);
    EXPECT_EQ(r.value, 0x8u);
    IntCtl_DeregisterIsr(intc, kSoftLine);
    DalDev_Detach(intc);
  });
}

TEST(Smp2p, ARegistrationWaitsForTheModemsEntry) {
  with_smp2p([] {
    modem_item modem;
    modem.create();
    smp2p_context_type *out = nullptr, *in = nullptr, *again = nullptr;
    ASSERT_EQ(smp2p_create(&out, SMP2P_REMOTE_MODEM, "master-kernel"), SMP2P_EOK);
    // As with a waiting create, the error comes with a usable handle, which is read and waited on
    // below.
    EXPECT_EQ(smp2p_register(&in, SMP2P_REMOTE_MODEM, "slave-kernel"), SMP2P_ENOENT);
    // A registration that still waits already holds its name, so a second one for it is refused.
    EXPECT_EQ(smp2p_register(&again, SMP2P_REMOTE_MODEM, "slave-kernel"), SMP2P_EEXIST);
    uint32_t v;
    EXPECT_EQ(smp2p_read(in, &v), SMP2P_ENOTOPEN);
    // Takes index 0, so the wanted entry is at index 1 and the search has to go past a name that
    // does not match.
    modem.publish("other");
    modem.publish("slave-kernel", 0x40);
    mpt::modem_rings(MODEM_IRQ_SMP2P);
    EXPECT_EQ(smp2p_wait(in), SMP2P_EOK);
    ASSERT_EQ(smp2p_read(in, &v), SMP2P_EOK);
    EXPECT_EQ(v, 0x40u);
  });
}

TEST(Smp2p, ArgumentsAreChecked) {
  with_smp2p([] {
    smp2p_context_type *ctx = nullptr;
    // The board data enables remote 1 alone. Remote 0 is disabled and 7 is past the seven enable
    // bytes, and both are reported as not open.
    EXPECT_EQ(smp2p_create(&ctx, 0, "x"), SMP2P_ENOTOPEN);
    EXPECT_EQ(smp2p_create(&ctx, 7, "x"), SMP2P_ENOTOPEN);
    EXPECT_EQ(smp2p_register(&ctx, 0, "x"), SMP2P_ENOTOPEN);
    EXPECT_EQ(smp2p_create(&ctx, 1, ""), SMP2P_EINVAL);
    EXPECT_EQ(smp2p_create(nullptr, 1, "x"), SMP2P_EINVAL);
    EXPECT_EQ(smp2p_modify(nullptr, 0, 1, 0), SMP2P_EINVAL);
    uint32_t index;
    EXPECT_EQ(smp2p_wait_multiple(nullptr, 1, &index), SMP2P_EINVAL);
  });
}

TEST(Smp2p, ASeventeenthWaitingEntryIsRefusedAndTheSixteenAllFitWhenTheLinkOpens) {
  with_smp2p([] {
    smp2p_context_type *ctx[17] = {};
    // No modem item exists yet, so all sixteen entries are held back on this side.
    for (int i = 0; i < 16; i++) {
      std::string name = "entry" + std::to_string(i);
      EXPECT_EQ(smp2p_create(&ctx[i], SMP2P_REMOTE_MODEM, name.c_str()), SMP2P_ENOTOPEN) << i;
    }
    EXPECT_EQ(smp2p_create(&ctx[16], SMP2P_REMOTE_MODEM, "entry16"), SMP2P_EFULL);
    // With all places taken, a name already in use is still reported as a duplicate and not as a
    // shortage.
    EXPECT_EQ(smp2p_create(&ctx[16], SMP2P_REMOTE_MODEM, "entry3"), SMP2P_EEXIST);
    modem_item modem;
    modem.create();
    mpt::modem_rings(MODEM_IRQ_SMP2P);
    EXPECT_EQ(our_item()->valid, 16u);
    // Open and full: one more is the same shortage, not a stop.
    EXPECT_EQ(smp2p_create(&ctx[16], SMP2P_REMOTE_MODEM, "entry16"), SMP2P_EFULL);
    // The last handle created writes the entry at index 15, so the waiting entries were published
    // in the order they were created.
    EXPECT_EQ(smp2p_modify(ctx[15], 0, 0x2, 0), SMP2P_EOK);
    EXPECT_EQ(our_entry(15).value, 0x2u);
  });
}

TEST(Smp2p, AModemThatComesBackIsAcknowledgedOnce) {
  with_smp2p([] {
    modem_item modem;
    modem.create();
    smp2p_context_type *out = nullptr;
    ASSERT_EQ(smp2p_create(&out, SMP2P_REMOTE_MODEM, "master-kernel"), SMP2P_EOK);
    // The modem restarted: it keeps its version and says its restart is done.
    modem.h->flags = smp2p_item::kFlagRestartDone;
    uint32_t before = rings();
    mpt::modem_rings(MODEM_IRQ_SMP2P);
    EXPECT_EQ(our_item()->flags & smp2p_item::kFlagRestartAck, smp2p_item::kFlagRestartAck);
    // The acknowledgement is a flag in this processor's item, and one ring tells the modem to look
    // at it.
    EXPECT_EQ(rings(), before + 1);
    mpt::modem_rings(MODEM_IRQ_SMP2P);  // nothing new: no second acknowledgement
    EXPECT_EQ(our_item()->flags & smp2p_item::kFlagRestartAck, smp2p_item::kFlagRestartAck);
    EXPECT_EQ(rings(), before + 1);
    // The entry created before the restart can still be written through its old handle.
    EXPECT_EQ(smp2p_modify(out, 0, 1, 0), SMP2P_EOK);
  });
}

TEST(Smp2pDeathTest, AModemItemAnnouncingTooManyEntriesStopsTheSystem) {
  EXPECT_EXIT(with_smp2p([] {
                modem_item modem;
                // A total of 1025 is over the accepted maximum, which read_remote reports as
                // bad_total, a fatal negotiation failure.
                modem.create(1025);
                smp2p_context_type *ctx = nullptr;
                // No interrupt is raised here: the create itself reads the modem's item and stops
                // the system.
                smp2p_create(&ctx, SMP2P_REMOTE_MODEM, "master-kernel");
              }),
              testing::ExitedWithCode(3), "");
}

}  // namespace
