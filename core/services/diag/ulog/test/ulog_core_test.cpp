// ULog core: creation by name, buffer sizes, overrun of the oldest messages,
// the reader's restarts, enabling, memory given by the client, reallocation,
// the log list and multi-logs.
#include <gtest/gtest.h>

#include <string>

#include "ulog_test_util.h"

namespace {

using namespace ulog_test;

// Drives the ring buffer of a log through its public calls: messages go in through the ULogFront_
// writers, come out through read(), and the tests compare return codes, status bits and the first
// arguments that survive. Expected values follow from sizes: a printf message takes 16 bytes plus
// 4 for each argument, and the ring is a power of two. The reader's place and the status bits
// carry over from one read() to the next, so the order of the reads within a test matters.
TEST(ULogCore, CreateAcceptsNamesOfOneTo23Characters) {
  struct name_case {
    std::string name;
    int rc;
  } cases[] = {{"", ULOG_ERR_NAME}, {"a", ULOG_SUCCESS}, {std::string(23, 'n'), ULOG_SUCCESS},
               {std::string(24, 'n'), ULOG_ERR_NAME}};
  run([&] {
    for (const name_case &c : cases) {
      ULogHandle h = nullptr;
      EXPECT_EQ(ULogCore_CreateLog(&h, c.name.c_str(), 64, kFlags, 0), c.rc) << c.name;
      // A refused name must leave no log behind, so the lookup has to agree with the return code.
      EXPECT_EQ(ULogCore_FindLog(c.name.c_str()) != nullptr, c.rc == ULOG_SUCCESS) << c.name;
    }
    ULogHandle h = nullptr;
    EXPECT_EQ(ULogCore_CreateLog(&h, nullptr, 64, kFlags, 0), ULOG_ERR_NAME);
  });
}

TEST(ULogCore, CreatingTwiceReturnsTheSameHandleWithCode4) {
  run([] {
    ULogHandle first = make_log("twice", 128);
    ULogHandle second = nullptr;
    // Size and lock kind differ from the first call on purpose: the name alone decides that the
    // log exists.
    EXPECT_EQ(ULogCore_CreateLog(&second, "twice", 4096, kFlags, ULOG_LOCK_OS), ULOG_ERR_ALREADY_CREATED);
    EXPECT_EQ(second, first);
  });
}

TEST(ULogCore, RefusesBadFlagsAndLockKinds) {
  struct refusal {
    uint32_t flags, lock_kind;
    int rc;
  } cases[] = {
      {kFlags | ULOG_FLAG_REFUSED, ULOG_LOCK_NONE, ULOG_ERR_REFUSED},
      {kFlags, 2, ULOG_ERR_REFUSED},
      {ULOG_FLAG_HEAP | ULOG_FLAG_READABLE, ULOG_LOCK_NONE, ULOG_ERR_PARAM},  // neither 0x4 nor 0x200
  };
  run([&] {
    for (const refusal &c : cases) {
      ULogHandle h = nullptr;
      EXPECT_EQ(ULogCore_CreateLog(&h, "refused", 64, c.flags, c.lock_kind), c.rc);
      // The cases share one name, so a log left over from one refusal would turn the next into
      // "already created".
      EXPECT_EQ(ULogCore_FindLog("refused"), nullptr);
    }
    EXPECT_EQ(ULogCore_CreateLog(nullptr, "refused", 64, kFlags, 0), ULOG_ERR_PARAM);
  });
}

TEST(ULogCore, BufferIsTheLargestPowerOfTwoNotAboveTheSizeAndAtLeast64) {
  struct size_case {
    // Sizes are rounded down, not up: 1000 gives 512 and 65537 gives 65536, while 10 is raised to
    // the minimum of 64.
    uint32_t asked, buffer;
  } cases[] = {{10, 64}, {100, 64}, {1000, 512}, {65537, 65536}};
  run([&] {
    int i = 0;
    for (const size_case &c : cases) {
      // Each case needs its own name, or creation would hand back the previous case's log with its
      // old buffer.
      std::string name = "size" + std::to_string(i++);
      ULogHandle h = make_log(name.c_str(), c.asked);
      // Messages without arguments take 16 bytes each.
      for (uint32_t n = 0; n < c.buffer / 16 + 3; n++) ASSERT_EQ(ULogFront_Printf(h, 0, "x"), 0);
      // Three messages more than fit were written, so the count shows the ring's real size: 1000
      // asked gives 512 / 16 = 32 of the 35. The 4 extra bytes leave room for the write-status
      // word.
      read_result r = read(h, c.buffer + 4);
      EXPECT_EQ(r.messages.size(), c.buffer / 16) << c.asked;
    }
  });
}

TEST(ULogCore, FullBufferDropsTheOldestMessagesInOrder) {
  run([] {
    ULogHandle h = make_log("wrap", 128);
    for (uint32_t i = 0; i < 10; i++) ASSERT_EQ(ULogFront_Printf(h, 1, "%d", i), 0);
    read_result r = read(h);
    // Six messages take 120 of the 128 bytes and a seventh would need 140, so of the ten written
    // the first four are gone.
    EXPECT_EQ(first_args(r), (std::vector<uint32_t>{4, 5, 6, 7, 8, 9}));  // 20-byte messages: six fit
    EXPECT_TRUE(r.status & ULOG_WRITE_READER_OVERRUN);
    EXPECT_EQ(read(h).messages.size(), 0u);
    EXPECT_EQ(read(h).status, 0u);  // the status bits are handed over once
  });
}

// A message drops as many of the oldest as it needs, one or several, and
// the overrun bit is set only when a dropped message was the reader's next.
TEST(ULogCore, AMessageDropsAsManyOfTheOldestAsItNeedsAndMarksOnlyAnOverrunReader) {
  // Six small messages fill 120 bytes and leave 8 free. One more of 20 bytes needs 12 more, so one
  // message is dropped. One of 56 bytes (ten arguments) needs 48 more, so three are dropped,
  // leaving 3, 4, 5 and the new one.
  struct step {
    bool read_first;    // the reader has taken the six small messages
    uint32_t args;      // of the message written after them
    std::vector<uint32_t> left;  // first arguments read afterwards
    bool overrun;
  } cases[] = {
      {false, 1, {1, 2, 3, 4, 5, 100}, true},
      {false, 10, {3, 4, 5, 100}, true},
      {true, 1, {100}, false},
      {true, 10, {100}, false},
  };
  run([&] {
    for (const step &c : cases) {
      ULogHandle h = make_log(c.args == 1 ? (c.read_first ? "one_read" : "one") : (c.read_first ? "ten_read" : "ten"),
                              128);
      for (uint32_t i = 0; i < 6; i++) ASSERT_EQ(ULogFront_Printf(h, 1, "%d", i), 0);
      if (c.read_first) {
        // With all six taken, the reader's next message is the one about to be written, so
        // dropping old ones costs it nothing.
        ASSERT_EQ(read(h).messages.size(), 6u);
      }
      ASSERT_EQ(c.args == 1 ? ULogFront_Printf(h, 1, "%d", 100)
                            : ULogFront_Printf(h, 10, "%d", 100, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                0);
      read_result r = read(h);
      EXPECT_EQ(first_args(r), c.left) << c.args << c.read_first;
      EXPECT_EQ((r.status & ULOG_WRITE_READER_OVERRUN) != 0, c.overrun) << c.args << c.read_first;
    }
  });
}

TEST(ULogCore, ReaderOvertakenInsideASessionRestartsAtTheOldestAndReportsIt) {
  run([] {
    ULogHandle h = make_log("overtaken", 128);
    for (uint32_t i = 0; i < 3; i++) ULogFront_Printf(h, 1, "%d", i);
    // The last argument stops the read after one message, leaving the session open with message 1
    // as the reader's next.
    EXPECT_EQ(first_args(read(h, 4096, 1)), (std::vector<uint32_t>{0}));
    for (uint32_t i = 3; i < 13; i++) ULogFront_Printf(h, 1, "%d", i);
    // Thirteen messages were written and the last six, 7 to 12, remain, so message 1 is gone. This
    // read only reports that; the one after it starts at the oldest survivor.
    EXPECT_EQ(read(h).rc, ULOG_ERR_READ_OVERRUN);
    read_result r = read(h);
    EXPECT_EQ(r.rc, ULOG_SUCCESS);
    EXPECT_EQ(first_args(r), (std::vector<uint32_t>{7, 8, 9, 10, 11, 12}));
    uint32_t overruns = 0;
    EXPECT_EQ(ULogCore_MemoryQuery(h, ULOG_MEM_OVERRUN_COUNT, &overruns), ULOG_SUCCESS);
    EXPECT_EQ(overruns, 1u);
    EXPECT_EQ(ULogCore_MemoryQuery(h, ULOG_MEM_OVERRUN_COUNT, &overruns), ULOG_SUCCESS);
    EXPECT_EQ(overruns, 0u);  // the query clears it
  });
}

TEST(ULogCore, NewSessionAfterAnOverrunRestartsSilently) {
  run([] {
    ULogHandle h = make_log("session", 128);
    ULogFront_Printf(h, 1, "%d", 0);
    read(h, 4096, 1);
    for (uint32_t i = 1; i < 10; i++) ULogFront_Printf(h, 1, "%d", i);
    // Closing the session is what makes the difference from the test above: the reader was
    // overtaken in the same way, but the next read begins a new session and succeeds straight
    // away.
    ULogCore_ReadSessionComplete(h);
    read_result r = read(h);
    EXPECT_EQ(r.rc, ULOG_SUCCESS);
    EXPECT_EQ(first_args(r), (std::vector<uint32_t>{4, 5, 6, 7, 8, 9}));
  });
}

TEST(ULogCore, MessagesTooLargeAreRefused) {
  run([] {
    ULogHandle h = make_log("large", 64);
    std::vector<uint8_t> data(1024, 0xAB);
    const uint32_t header = ULOG_TYPE_RAW;
    // The limit covers both pieces together: 4 + 1021 is one byte over 1024.
    EXPECT_EQ(ULogCore_Write(h, 4, &header, 1021, data.data()), ULOG_ERR_FAILED);  // 1025 in all
    // With its 12 bytes of head this message takes 112 bytes, well under 1024 but more than the
    // whole 64-byte ring.
    EXPECT_EQ(ULogFront_CharArray(h, 100, reinterpret_cast<const char *>(data.data())), ULOG_ERR_FAILED);
    read_result r = read(h);
    // Nothing was stored, yet the refused writes leave a status bit so that the reader learns of
    // them.
    EXPECT_TRUE(r.status & ULOG_WRITE_TOO_LARGE);
    EXPECT_EQ(r.messages.size(), 0u);

    ULogHandle big = make_log("large2", 4096);
    EXPECT_EQ(ULogCore_Write(big, 4, &header, 1020, data.data()), ULOG_SUCCESS);  // 1024 in all
    r = read(big);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].length, 1024u);
  });
}

TEST(ULogCore, SingleMessageLargerThanTheReadBufferIsSkippedAndMarked) {
  run([] {
    ULogHandle h = make_log("skip", 4096);
    std::vector<char> data(200, 'z');
    ULogFront_CharArray(h, 200, data.data());
    ULogFront_Printf(h, 1, "%d", 7);
    // The first message takes 212 bytes and can never fit in 64. The read steps over it and goes
    // on to the 20-byte one, so an oversized message does not block the reader.
    read_result r = read(h, 64);
    EXPECT_TRUE(r.status & ULOG_WRITE_READER_SKIPPED);
    EXPECT_EQ(first_args(r), (std::vector<uint32_t>{7}));
  });
}

TEST(ULogCore, EnableDisableAndResetAnswerTheirCodes) {
  run([] {
    ULogHandle h = make_log("switch", 256);
    ULogFront_Printf(h, 1, "%d", 1);
    // make_log hands back a log that is already enabled, which the first code here relies on.
    EXPECT_EQ(ULogCore_EnableLog(h), ULOG_ERR_ALREADY_ENABLED);
    EXPECT_EQ(ULogCore_DisableLog(h), ULOG_SUCCESS);
    EXPECT_EQ(ULogFront_Printf(h, 1, "%d", 2), ULOG_ERR_FAILED);
    EXPECT_EQ(ULogCore_DisableLog(h), ULOG_ERR_FAILED);
    EXPECT_EQ(ULogCore_EnableLog(h), ULOG_SUCCESS);  // enabling starts the ring afresh
    EXPECT_EQ(ULogFront_Printf(h, 1, "%d", 3), ULOG_SUCCESS);
    // Message 2 was refused while the log was off, and message 1 was lost when enabling restarted
    // the ring.
    EXPECT_EQ(first_args(read(h)), (std::vector<uint32_t>{3}));

    ULogFront_Printf(h, 1, "%d", 4);
    EXPECT_EQ(ULogCore_ResetLog(h), ULOG_SUCCESS);
    read_result r = read(h);
    // A reset empties the log as well, but it tells the reader so through a status bit.
    EXPECT_TRUE(r.status & ULOG_WRITE_RESET);
    EXPECT_EQ(r.messages.size(), 0u);

    EXPECT_EQ(ULogCore_EnableLog(nullptr), ULOG_ERR_FAILED);
    ULogHandle multi = ULogCore_Connect(h, nullptr);
    // A multi-log handle gets the same code as a null one; members have to be enabled one by one.
    EXPECT_EQ(ULogCore_EnableLog(multi), ULOG_ERR_FAILED);
    EXPECT_EQ(ULogCore_ResetLog(multi), ULOG_ERR_FAILED);
  });
}

TEST(ULogCore, ClientMemoryIsAssignedOnceEachThenTheLogEnables) {
  run([] {
    alignas(4) static uint8_t buffer[100];
    // The read state takes 8 bytes and the write state 12, the sizes that ULogCore_MemoryQuery
    // reports.
    alignas(4) static uint8_t states[8 + 12];
    ULogHandle h = nullptr;
    const uint32_t flags = ULOG_FLAG_CLIENT_MEMORY | ULOG_FLAG_MANAGED | ULOG_FLAG_READABLE;
    EXPECT_EQ(ULogCore_CreateLog(&h, "client", 0, flags, 0), ULOG_ERR_NO_MEMORY_ASSIGNED);
    // One byte past an aligned address is refused, and so is the next call's 32 bytes, which is
    // below the 64-byte minimum.
    EXPECT_EQ(ULogCore_MemoryAssign(h, ULOG_MEM_BUFFER, buffer + 1, 64), ULOG_ERR_PARAM);
    EXPECT_EQ(ULogCore_MemoryAssign(h, ULOG_MEM_BUFFER, buffer, 32), ULOG_ERR_PARAM);
    EXPECT_EQ(ULogCore_MemoryAssign(h, ULOG_MEM_BUFFER, buffer, sizeof buffer), ULOG_SUCCESS);
    EXPECT_EQ(ULogCore_MemoryAssign(h, ULOG_MEM_BUFFER, buffer, sizeof buffer), ULOG_ERR_ASSIGN);
    // The buffer alone is not enough: both state pieces must be assigned before the log can be
    // enabled.
    EXPECT_EQ(ULogCore_EnableLog(h), ULOG_ERR_NO_MEMORY_ASSIGNED);
    EXPECT_EQ(ULogCore_MemoryAssign(h, ULOG_MEM_READ_STATE, states, 8), ULOG_SUCCESS);
    EXPECT_EQ(ULogCore_MemoryAssign(h, ULOG_MEM_WRITE_STATE, states + 8, 12), ULOG_SUCCESS);
    EXPECT_EQ(ULogCore_EnableLog(h), ULOG_SUCCESS);
    EXPECT_EQ(ULogCore_AllocateBuffer(h, 4096), ULOG_ERR_FAILED);  // the client's memory stays
    for (uint32_t i = 0; i < 5; i++) ULogFront_Printf(h, 1, "%d", i);
    // The 100 bytes are rounded down to 64, which hold three 20-byte messages, so the last three
    // of the five remain.
    EXPECT_EQ(first_args(read(h)), (std::vector<uint32_t>{2, 3, 4}));  // 64 of the 100 bytes are used

    // Without 0x200 ULog may not enable a log the client gave memory to.
    ULogHandle fixed = nullptr;
    EXPECT_EQ(ULogCore_CreateLog(&fixed, "fixed", 0, ULOG_FLAG_CLIENT_MEMORY, 0), ULOG_ERR_NO_MEMORY_ASSIGNED);
    alignas(4) static uint8_t more[64 + 20];
    ULogCore_MemoryAssign(fixed, ULOG_MEM_BUFFER, more, 64);
    ULogCore_MemoryAssign(fixed, ULOG_MEM_READ_STATE, more + 64, 8);
    ULogCore_MemoryAssign(fixed, ULOG_MEM_WRITE_STATE, more + 72, 12);
    EXPECT_EQ(ULogCore_EnableLog(fixed), ULOG_ERR_NOT_ALLOWED);
  });
}

TEST(ULogCore, MemoryQueryGivesThePieceSizes) {
  struct query {
    uint32_t kind;
    int rc;
    uint32_t size;
  } cases[] = {{ULOG_MEM_BUFFER, ULOG_ERR_PARAM, 0}, {ULOG_MEM_HEADER, 0, 124}, {ULOG_MEM_READ_STATE, 0, 8},
               {ULOG_MEM_WRITE_STATE, 0, 12},        {ULOG_MEM_NONE, 0, 0}};
  // The handle is null because these sizes belong to no particular log. The buffer has no fixed
  // size, so asking for it this way is a parameter error.
  for (const query &q : cases) {
    uint32_t size = 0;
    EXPECT_EQ(ULogCore_MemoryQuery(nullptr, q.kind, &size), q.rc) << q.kind;
    EXPECT_EQ(size, q.size) << q.kind;
  }
}

TEST(ULogCore, AllocateBufferGivesALockedOrEmptyLogANewBuffer) {
  run([] {
    ULogHandle h = nullptr;
    // The code reports the missing buffer, but the handle is set and the log exists, so a buffer
    // can be given later.
    EXPECT_EQ(ULogCore_CreateLog(&h, "later", 0, kFlags, ULOG_LOCK_OS), ULOG_ERR_NO_MEMORY_ASSIGNED);
    EXPECT_EQ(ULogFront_Printf(h, 0, "x"), ULOG_ERR_FAILED);
    EXPECT_EQ(ULogCore_AllocateBuffer(h, 1000), ULOG_SUCCESS);
    // Both 1000 and 600 round down to 512, and a request that would not change the size is
    // refused.
    EXPECT_EQ(ULogCore_AllocateBuffer(h, 600), ULOG_ERR_FAILED);  // still 512
    EXPECT_EQ(ULogCore_EnableLog(h), ULOG_SUCCESS);
    for (int i = 0; i < 40; i++) ULogFront_Printf(h, 0, "x");
    // 512 / 16 = 32 of the 40 messages remain.
    EXPECT_EQ(read(h).messages.size(), 32u);

    ULogFront_Printf(h, 0, "x");
    EXPECT_EQ(ULogCore_AllocateBuffer(h, 128), ULOG_SUCCESS);  // enabled before, enabled after, empty
    EXPECT_EQ(read(h).messages.size(), 0u);
    for (int i = 0; i < 40; i++) ULogFront_Printf(h, 0, "x");
    // Forty messages into 128 bytes overtake the reader. Closing the session first makes the next
    // read restart quietly instead of returning the overrun code.
    ULogCore_ReadSessionComplete(h);
    EXPECT_EQ(read(h).messages.size(), 8u);

    ULogHandle unlocked = make_log("unlocked", 128);
    EXPECT_EQ(ULogCore_AllocateBuffer(unlocked, 1024), ULOG_ERR_FAILED);  // a writer may be inside
    EXPECT_EQ(ULogCore_AllocateBuffer(ULogCore_Connect(h, unlocked), 1024), ULOG_ERR_MULTI);
  });
}

TEST(ULogCore, LogListCopiesNamesAfterTheSkippedOnes) {
  // walked counts skipped and copied names together. With skip 1 and size 3, "B" takes 2 bytes and
  // "A" would need 4 in all, so the walk stops at 2 with one name and the overflow code. With size
  // 1 not even the first name fits, which counts as success.
  struct list_case {
    uint32_t skip, size;
    int rc;
    uint32_t walked, names;
    const char *text;
  } cases[] = {
      {1, 64, ULOG_SUCCESS, 3, 2, "B\0A"},  // newest first: C, B, A
      {1, 3, ULOG_ERR_NAMES_OVERFLOW, 2, 1, "B"},
      {0, 1, ULOG_SUCCESS, 0, 0, ""},
      {5, 64, ULOG_SUCCESS, 3, 0, ""},
  };
  run([&] {
    make_log("A", 64);
    make_log("B", 64);
    make_log("C", 64);
    for (const list_case &c : cases) {
      char buf[64];
      // A non-zero fill makes sure that the terminators found below were written by the call.
      memset(buf, 0x55, sizeof buf);
      uint32_t walked = 99, names = 99;
      EXPECT_EQ(ULogCore_LogList(c.skip, &walked, c.size, &names, buf), c.rc);
      EXPECT_EQ(walked, c.walked);
      EXPECT_EQ(names, c.names);
      uint32_t n = 0;
      for (uint32_t i = 0; i < c.names; i++) n += static_cast<uint32_t>(strlen(buf + n)) + 1;
      // The expected text has a 0 inside it, so both strings are built by length: "B" and "A" give
      // n = 4 and compare 3 characters.
      EXPECT_EQ(std::string(buf, n ? n - 1 : 0), std::string(c.text, n ? n - 1 : 0));
    }
  });
}

TEST(ULogCore, MultiLogWritesToEveryEnabledMember) {
  run([] {
    ULogHandle a = make_log("member_a", 256);
    ULogHandle b = make_log("member_b", 256);
    ULogHandle c = make_log("member_c", 256);
    ULogHandle ab = ULogCore_Connect(a, b);
    EXPECT_EQ(ULogCore_Connect(ab, a), ab);  // already a member: nothing changes
    EXPECT_TRUE(ULogCore_IsLogPresent(ab, "member_b"));
    EXPECT_FALSE(ULogCore_IsLogPresent(ab, "member_c"));
    // Connecting a log to a multi-log takes in the members of that multi-log, so member_a is found
    // through the new handle.
    ULogHandle all = ULogCore_Connect(c, ab);
    EXPECT_TRUE(ULogCore_IsLogPresent(all, "member_a"));

    ULogCore_DisableLog(c);
    // One disabled member does not make the write fail: a and b take message 1, and c stays empty.
    EXPECT_EQ(ULogFront_Printf(all, 1, "%d", 1), ULOG_SUCCESS);
    EXPECT_EQ(ULogCore_Disconnect(ab, b), ab);
    EXPECT_FALSE(ULogCore_IsLogPresent(ab, "member_b"));
    EXPECT_EQ(ULogFront_Printf(ab, 1, "%d", 2), ULOG_SUCCESS);

    EXPECT_EQ(first_args(read(a)), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(first_args(read(b)), (std::vector<uint32_t>{1}));
    EXPECT_EQ(read(c).messages.size(), 0u);
  });
}

TEST(ULogCore, SetLockSwitchesKindAndSaysSoInTheLog) {
  run([] {
    ULogHandle h = make_log("relock", 256);
    ULogCore_SetLock(h, ULOG_LOCK_INT);
    // The handler's print is the point of the test: it must get through with the interrupt kind of
    // lock in place.
    kt::set_test_isr([h] { ULogFront_Printf(h, 1, "%d", 42); });
    kt::raise_test_irq();
    kt::preemption_point();
    kt::set_test_isr(nullptr);
    read_result r = read(h);
    ASSERT_EQ(r.messages.size(), 2u);
    // Word 3 of a printf message is the format pointer and word 4 its first argument. The notice
    // is written by ULogCore_SetLock through the log itself.
    EXPECT_STREQ(reinterpret_cast<const char *>(r.messages[0].word(3)), "**** Switched lock to %d ****");
    EXPECT_EQ(r.messages[0].word(4), ULOG_LOCK_INT);
    EXPECT_EQ(r.messages[1].word(4), 42u);  // written by an interrupt handler
  });
}

TEST(ULogCoreDeathTest, UnknownLockKindIsFatal) {
  // This style runs the test program again for the child instead of going on from a plain fork,
  // which suits a process that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ULogCore_SetLock returns nothing, so a bad kind ends the program, whereas creation answers the
  // same kind 2 with a code.
  EXPECT_EXIT(run([] { ULogCore_SetLock(make_log("badlock", 64), 2); }), ::testing::ExitedWithCode(3), "");
}

}  // namespace
