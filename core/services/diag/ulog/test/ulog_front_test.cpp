// The front end: what each writer stores, the arguments it refuses, the
// per-log time source, multipart messages and the other transports.
#include <gtest/gtest.h>

#include <string>

#include "ulog_test_util.h"
#include "vekt_mem.h"

namespace {

using namespace ulog_test;

// Checks what the front end stores for each kind of message and where the message goes. A printf
// message read back is a word with type and length, two words of time stamp, the format pointer
// and then the arguments, so word(3) is the format and word(4) the first argument. Later tests
// swap in a time source, a second thread or another transport and compare lengths worked out from
// this layout. Callbacks without a context argument keep their state in globals, which each test
// using them resets first.
const char kBytes[] = "abcde";
const uint32_t kWords[] = {1, 2, 3};
const uint16_t kHalves[] = {7, 8, 9};

TEST(ULogFront, EachWriterStoresItsTypeAndLength) {
  // The lengths show the heads: printf is 16 bytes plus 4 for each argument, so two give 24.
  // Bytes, strings and words have 12 bytes in front, and a string is stored without its closing 0
  // (12 + 3). A vector has 20 (20 + 3 * 2 = 26). Raw data has only the 4-byte first word and no
  // time stamp.
  struct writer {
    const char *name;
    // Lambdas that capture nothing convert to plain function pointers, so the table needs no
    // wrapper type.
    int (*write)(ULogHandle);
    uint32_t type, length;
  } cases[] = {
      {"printf", [](ULogHandle h) { return ULogFront_Printf(h, 2, "%d %d", 1, 2); }, ULOG_TYPE_PRINTF, 24},
      {"printf10",
       [](ULogHandle h) { return ULogFront_Printf(h, 10, "%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10); },
       ULOG_TYPE_PRINTF, 56},
      {"bytes", [](ULogHandle h) { return ULogFront_CharArray(h, 5, kBytes); }, ULOG_TYPE_BYTES, 17},
      {"string", [](ULogHandle h) { return ULogFront_String(h, "abc"); }, ULOG_TYPE_STRING, 15},
      {"words", [](ULogHandle h) { return ULogFront_WordData(h, 3, kWords, ULOG_TYPE_WORDS); }, ULOG_TYPE_WORDS, 24},
      {"vector", [](ULogHandle h) { return ULogFront_VectorPrintf(h, "%d", 2, 3, kHalves); }, ULOG_TYPE_VECTOR, 26},
      {"raw", [](ULogHandle h) { return ULogFront_RawData(h, kBytes, 5); }, ULOG_TYPE_RAW, 9},
  };
  run([&] {
    for (const writer &w : cases) {
      ULogHandle h = make_log(w.name, 256);
      EXPECT_EQ(w.write(h), ULOG_SUCCESS) << w.name;
      read_result r = read(h);
      ASSERT_EQ(r.messages.size(), 1u) << w.name;
      EXPECT_EQ(r.messages[0].type, w.type) << w.name;
      EXPECT_EQ(r.messages[0].length, w.length) << w.name;
    }
  });
}

TEST(ULogFront, PrintfStoresTheFormatPointerAndTheWords) {
  run([] {
    ULogHandle h = make_log("words", 256);
    // The message keeps the address of the format and not its text, so the format must outlive the
    // message; hence static.
    static const char kFormat[] = "%x and %x";
    ULogFront_Printf(h, 2, kFormat, 0xCAFEu, 0xBEEFu);
    message m = read(h).messages.at(0);
    EXPECT_EQ(m.word(3), reinterpret_cast<uintptr_t>(kFormat));
    EXPECT_EQ(m.word(4), 0xCAFEu);
    EXPECT_EQ(m.word(5), 0xBEEFu);
  });
}

TEST(ULogFront, RefusesArgumentsOutsideTheirLimitsAndWritesNothing) {
  struct refusal {
    const char *what;
    int (*write)(ULogHandle);
  } cases[] = {
      {"11 printf arguments",
       [](ULogHandle h) { return ULogFront_Printf(h, 11, "%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11); }},
      {"empty byte array", [](ULogHandle h) { return ULogFront_CharArray(h, 0, kBytes); }},
      {"1013 bytes",
       [](ULogHandle h) {
         // With the 12-byte head this makes 1025 bytes, one over the largest message.
         static char big[1013];
         return ULogFront_CharArray(h, sizeof big, big);
       }},
      {"no words", [](ULogHandle h) { return ULogFront_WordData(h, 0, kWords, ULOG_TYPE_WORDS); }},
      {"201 words",
       [](ULogHandle h) {
         // The most a single call takes is 200 words; the vector case below has the same limit for
         // its elements, even when they are single bytes.
         static uint32_t many[201];
         return ULogFront_WordData(h, 201, many, ULOG_TYPE_WORDS);
       }},
      {"element size 3", [](ULogHandle h) { return ULogFront_VectorPrintf(h, "%d", 3, 1, kWords); }},
      {"empty vector", [](ULogHandle h) { return ULogFront_VectorPrintf(h, "%d", 4, 0, kWords); }},
      {"201 elements",
       [](ULogHandle h) {
         static uint8_t many[201];
         return ULogFront_VectorPrintf(h, "%d", 1, 201, many);
       }},
      {"empty raw data", [](ULogHandle h) { return ULogFront_RawData(h, kBytes, 0); }},
  };
  run([&] {
    // The log is large enough for each of these messages, so the ring size cannot be the reason
    // for a refusal.
    ULogHandle h = make_log("refusals", 4096);
    for (const refusal &c : cases) EXPECT_EQ(c.write(h), ULOG_ERR_FAILED) << c.what;
    // One log serves all the cases, so this single check shows that none of the refused calls left
    // a partial message.
    EXPECT_EQ(read(h).messages.size(), 0u);
    EXPECT_EQ(ULogFront_Printf(nullptr, 0, "x"), ULOG_ERR_FAILED);
  });
}

uint64_t fixed_time() { return 0x1122334455667788ull; }

TEST(ULogFront, TimeStampComesFromTheLogsFunctionOrTheSystemTimer) {
  run([] {
    ULogHandle own = make_log("own_time", 256);
    ULogHandle sys = make_log("sys_time", 256);
    EXPECT_EQ(ULogCore_SetTimestampFunction(own, fixed_time), ULOG_SUCCESS);
    ULogFront_String(own, "a");
    ULogFront_Printf(sys, 0, "x");
    // The sleep is the only step between the two prints that is meant to take time, and the
    // comparison below is exact, with no tolerance.
    tx_thread_sleep(10);
    ULogFront_Printf(sys, 0, "y");
    message m = read(own).messages.at(0);
    // The time stamp is stored low word first.
    EXPECT_EQ(m.word(1), 0x55667788u);
    EXPECT_EQ(m.word(2), 0x11223344u);
    read_result r = read(sys);
    ASSERT_EQ(r.messages.size(), 2u);
    // Low word first, so word 2 is shifted up by 32 bits to rebuild the count.
    uint64_t t0 = r.messages[0].word(1) | (uint64_t(r.messages[0].word(2)) << 32);
    uint64_t t1 = r.messages[1].word(1) | (uint64_t(r.messages[1].word(2)) << 32);
    EXPECT_EQ(t1 - t0, 10u * 192000u);  // ten 10 ms ticks of the 19.2 MHz count
  });
}

TEST(ULogFront, MultipartMessageHoldsTheMessagesWrittenUntilItsEnd) {
  run([] {
    ULogHandle h = make_log("multipart", 256, ULOG_LOCK_OS);
    EXPECT_EQ(ULogFront_MultipartBegin(h), ULOG_SUCCESS);
    // The refused second begin must not disturb the open multipart, which still collects the next
    // two messages.
    EXPECT_EQ(ULogFront_MultipartBegin(h), ULOG_ERR_FAILED);  // one at a time
    ULogFront_Printf(h, 1, "%d: %m", 3);
    ULogFront_VectorPrintf(h, "%d ", 2, 3, kHalves);
    EXPECT_EQ(ULogFront_MultipartEnd(h), ULOG_SUCCESS);
    ULogFront_Printf(h, 0, "after");
    read_result r = read(h);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].type, ULOG_TYPE_MULTIPART);
    // Inside a multipart each message is padded to a multiple of 4: the vector takes 20 + 3 * 2 =
    // 26 bytes and counts as 28. With the 12-byte head and the 20-byte print that makes 60.
    EXPECT_EQ(r.messages[0].length, 12u + 20u + 28u);
    EXPECT_EQ(r.messages[1].type, ULOG_TYPE_PRINTF);
  });
}

// A print from a second thread waits for the log's lock (held here from a
// multipart's begin to its end) and lands after the multipart, whole.
TEST(ULogFront, APrintFromAnotherThreadWaitsForTheLogsLockAndLandsWhole) {
  run([] {
    ULogHandle h = make_log("two_threads", 256, ULOG_LOCK_OS);
    ASSERT_EQ(ULogFront_MultipartBegin(h), ULOG_SUCCESS);
    ULogFront_Printf(h, 1, "%d", 1);
    // The thread and the main test share this flag; it turns true only after the other print has
    // returned.
    bool printed = false;
    kt::thread other;
    // The better priority runs it at once, up to the lock.
    other.create("other", kt::kMainPriority - 1, [&] {
      EXPECT_EQ(ULogFront_Printf(h, 2, "%d %d", 7, 8), ULOG_SUCCESS);
      printed = true;
    });
    // A smaller number is a better priority, so the new thread has already run up to the lock.
    // Were the flag set here, its print would have landed inside the open multipart.
    EXPECT_FALSE(printed);
    ULogFront_Printf(h, 1, "%d", 2);
    EXPECT_EQ(ULogFront_MultipartEnd(h), ULOG_SUCCESS);
    EXPECT_TRUE(printed);  // the end handed the lock over
    read_result r = read(h);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].type, ULOG_TYPE_MULTIPART);
    // 12 for the head and 20 for each of this thread's two prints. The other thread's 24 bytes
    // would show up here if they had been mixed in.
    EXPECT_EQ(r.messages[0].length, 12u + 20u + 20u);
    EXPECT_EQ(r.messages[1].type, ULOG_TYPE_PRINTF);
    EXPECT_EQ(r.messages[1].length, 24u);
    EXPECT_EQ(r.messages[1].word(4), 7u);
    EXPECT_EQ(r.messages[1].word(5), 8u);
  });
}

// The holder of the log's lock is preempted inside its print (its time
// source starts a better thread): that thread's print waits for the lock and
// lands whole after the holder's, which proves the lock let go.
struct preempted_print {
  // These are globals because a time source is called without arguments and cannot be told which
  // log or thread to use.
  ULogHandle log = nullptr;
  kt::thread *other = nullptr;
  bool other_printed = false;
  bool started = false;
} g_preempted;

uint64_t time_that_lets_another_in() {
  // The second thread's print calls this function as well, so the flag keeps it from creating the
  // thread again.
  if (!g_preempted.started) {
    g_preempted.started = true;
    g_preempted.other->create("other", kt::kMainPriority - 1, [] {
      EXPECT_EQ(ULogFront_Printf(g_preempted.log, 3, "%d %d %d", 7, 8, 9), ULOG_SUCCESS);
      g_preempted.other_printed = true;
    });
    // This line is reached only because the better thread is blocked; otherwise its print would
    // have finished before create returned.
    EXPECT_FALSE(g_preempted.other_printed);  // it waits for the lock this print holds
  }
  return 42;
}

TEST(ULogFront, APrintPreemptedWhileItHoldsTheLockKeepsABetterThreadsPrintWaiting) {
  run([] {
    kt::thread other;
    // The reset must come before the fields are filled in and before the first print, which calls
    // the time source.
    g_preempted = {};
    g_preempted.other = &other;
    g_preempted.log = make_log("preempted", 256, ULOG_LOCK_OS);
    ASSERT_EQ(ULogCore_SetTimestampFunction(g_preempted.log, time_that_lets_another_in), ULOG_SUCCESS);
    EXPECT_EQ(ULogFront_Printf(g_preempted.log, 4, "%d %d %d %d", 1, 2, 3, 4), ULOG_SUCCESS);
    EXPECT_TRUE(g_preempted.other_printed);  // the release handed the lock over at once
    read_result r = read(g_preempted.log);
    ASSERT_EQ(r.messages.size(), 2u);
    // 16 + 4 * 4 = 32 for the holder's print and 16 + 3 * 4 = 28 for the one that waited. Both
    // lengths and all arguments must be intact, which shows that neither print wrote into the
    // other.
    EXPECT_EQ(r.messages[0].length, 32u);
    EXPECT_EQ(r.messages[1].length, 28u);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(r.messages[0].word(4 + i), 1 + i);
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(r.messages[1].word(4 + i), 7 + i);
    EXPECT_EQ(r.messages[0].word(1), 42u);
    EXPECT_EQ(r.messages[1].word(1), 42u);
  });
}

struct client_record {
  std::vector<uint32_t> types;
  std::vector<uint32_t> lengths;
  int begins = 0, ends = 0;
} g_client;

// A message arrives in two pieces. The first starts with the message's first word, whose low 16
// bits are the type, and the full length is the sum of both pieces.
int client_write(ULogHandle, uint32_t len1, const void *data1, uint32_t len2, const void *) {
  uint32_t w;
  memcpy(&w, data1, 4);
  g_client.types.push_back(w & 0xFFFFu);
  g_client.lengths.push_back(len1 + len2);
  return 0;
}
// The comma counts the call and then returns 0, the success code.
int client_begin(ULogHandle) { return ++g_client.begins, 0; }
int client_end(ULogHandle) { return ++g_client.ends, 0; }
// ULogCore_SetTransportToClient keeps the pointer to this table, so the table has to outlive its
// use by the log.
const ULogTransportVtbl kClient = {client_write, client_begin, client_end};

TEST(ULogFront, ClientTransportGetsEveryMessageInsteadOfTheBuffer) {
  g_client = {};
  run([] {
    ULogHandle h = make_log("client_tx", 256);
    // A null table is refused and the log stays on its buffer.
    EXPECT_EQ(ULogCore_SetTransportToClient(h, nullptr), ULOG_ERR_PARAM);
    EXPECT_EQ(ULogCore_SetTransportToClient(h, &kClient), ULOG_SUCCESS);
    ULogFront_Printf(h, 2, "%d %d", 1, 2);
    ULogFront_MultipartBegin(h);
    ULogFront_String(h, "abc");
    ULogFront_MultipartEnd(h);
    // Nothing reaches the ring while the client transport is set, not even the multipart.
    EXPECT_EQ(read(h).messages.size(), 0u);
    EXPECT_EQ(ULogCore_SetTransportToRAM(h), ULOG_SUCCESS);
    ULogFront_Printf(h, 0, "x");
    EXPECT_EQ(read(h).messages.size(), 1u);
  });
  // The multipart is seen only as one begin and one end. The string inside it comes through
  // client_write as a message of its own, so two writes are recorded, not three.
  EXPECT_EQ(g_client.types, (std::vector<uint32_t>{ULOG_TYPE_PRINTF, ULOG_TYPE_STRING}));
  EXPECT_EQ(g_client.lengths, (std::vector<uint32_t>{24, 15}));
  EXPECT_EQ(g_client.begins, 1);
  EXPECT_EQ(g_client.ends, 1);
}

// The records themselves are read back from the trace in the tracer's tests.
TEST(ULogFront, HardwareTraceTakesTheMessagesInsteadOfTheBufferUntilRamIsSetAgain) {
  run([] {
    vekt_mem_init(nullptr);  // the tracer maps its hardware
    ULogHandle h = make_log("trace_tx", 256);
    // Protocol ids stop at 127, because 128 is what marks text mode in the stored value.
    EXPECT_EQ(ULogCore_SetTransportToTraceBinary(h, 128), ULOG_ERR_PARAM);
    EXPECT_EQ(ULogCore_SetTransportToTraceBinary(nullptr, 5), ULOG_ERR_MULTI);
    ASSERT_EQ(ULogCore_SetTransportToTraceText(h, 5), ULOG_SUCCESS);
    // A second switch to the same mode is refused and leaves the first in force, as the empty read
    // below confirms.
    EXPECT_EQ(ULogCore_SetTransportToTraceText(h, 5), ULOG_ERR_ALREADY_ENABLED);
    ULogFront_Printf(h, 0, "x");
    EXPECT_EQ(read(h).messages.size(), 0u);
    // Going back to RAM also unregisters the tracer client, and new messages reach the ring again.
    EXPECT_EQ(ULogCore_SetTransportToRAM(h), ULOG_SUCCESS);
    ULogFront_Printf(h, 0, "x");
    EXPECT_EQ(read(h).messages.size(), 1u);
  });
}

}  // namespace
