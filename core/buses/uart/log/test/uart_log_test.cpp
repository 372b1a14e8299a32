// The serial event log's records as a RAM dump reads them: layout, padding,
// sequence numbers within a timestamp, the wrap to the buffer's start, the
// refusal of a record larger than the buffer, and two writers at once.
#include <gtest/gtest.h>
#include <string.h>

#include "sysdrv_test_env.h"
#include "uart_log.h"
#include "board.h"
#include "vekt.h"

namespace {

const uint8_t *bytes_of(void *r) { return static_cast<const uint8_t *>(r); }
uint32_t word_at(void *r, uint32_t off) {
  uint32_t w;
  memcpy(&w, bytes_of(r) + off, 4);
  return w;
}
const uart_log_record *rec(void *r) { return static_cast<const uart_log_record *>(r); }

void fresh_log() {
  memset(&uart_log_state, 0, sizeof uart_log_state);
}

TEST(UartLog, ARecordCarriesItsFieldsValuesAndBytesPaddedWithFF) {
  sdt::with_dal([] {
    fresh_log();
    board_busy_wait(BOARD_COUNTS_PER_MS);
    void *r = uart_log_data2(UART_LOG_FILE_SIO_IOCTL, 321, "hello", 5, 0x11, 0x22);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bytes_of(r), uart_log_state.buffer);
    EXPECT_EQ(rec(r)->magic, UART_LOG_MAGIC_VALUES);
    EXPECT_EQ(rec(r)->file_id, UART_LOG_FILE_SIO_IOCTL);
    EXPECT_EQ(rec(r)->line, 321u);
    EXPECT_NE(rec(r)->timestamp, 0u) << "the timetick was read";
    EXPECT_EQ(rec(r)->value_count, 2u);
    EXPECT_EQ(rec(r)->byte_count, 5u);
    EXPECT_EQ(word_at(r, 20), 0x11u);
    EXPECT_EQ(word_at(r, 24), 0x22u);
    EXPECT_EQ(memcmp(bytes_of(r) + 28, "hello", 5), 0);
    for (uint32_t i = 33; i < 36; i++) EXPECT_EQ(bytes_of(r)[i], 0xFF) << i;
    EXPECT_EQ(uart_log_state.remaining, UART_LOG_BUFFER_SIZE - 36);
    EXPECT_EQ(uart_log_state.end_marker, UART_LOG_END_MARKER);
    // A three-letter string with no values: 20 + 3 + one 0xFF.
    void *s = uart_log_string0(UART_LOG_FILE_API, 7, "abc");
    EXPECT_EQ(bytes_of(s), uart_log_state.buffer + 36);
    EXPECT_EQ(rec(s)->magic, UART_LOG_MAGIC_STRING);
    EXPECT_EQ(rec(s)->byte_count, 3u);
    EXPECT_EQ(bytes_of(s)[23], 0xFF);
    EXPECT_EQ(uart_log_state.remaining, UART_LOG_BUFFER_SIZE - 36 - 24);
    void *three = uart_log_event3(UART_LOG_FILE_SIO, 9, 1, 2, 3);
    EXPECT_EQ(rec(three)->value_count, 3u);
    EXPECT_EQ(word_at(three, 28), 3u) << "values in argument order";
  });
}

TEST(UartLog, RecordsOfOneTimestampCountUpFromZero) {
  sdt::with_dal([] {
    fresh_log();
    // Two records with no register access between them share a timetick
    // on the virtual clock.
    void *a = uart_log_event0(1, 1);
    void *b = uart_log_event0(1, 2);
    ASSERT_EQ(rec(a)->timestamp, rec(b)->timestamp);
    EXPECT_EQ(rec(b)->sequence, rec(a)->sequence + 1);
    board_busy_wait(BOARD_COUNTS_PER_MS);
    void *c = uart_log_event0(1, 3);
    EXPECT_NE(rec(c)->timestamp, rec(a)->timestamp);
    EXPECT_EQ(rec(c)->sequence, 0u) << "a new timestamp starts the count again";
  });
}

TEST(UartLog, ARecordThatDoesNotFitStartsAtTheBufferAndOneLargerThanItIsRefused) {
  sdt::with_dal([] {
    fresh_log();
    static uint8_t big[4100];
    memset(big, 0x5A, sizeof big);
    // 20 + 4000 bytes, then 100 left: a 120-byte record wraps.
    ASSERT_NE(uart_log_data0(1, 1, big, 3980), nullptr);
    uint32_t left = uart_log_state.remaining;
    ASSERT_LT(left, 120u);
    void *w = uart_log_data0(1, 2, big, 100);
    EXPECT_EQ(bytes_of(w), uart_log_state.buffer) << "written over the oldest record";
    EXPECT_EQ(uart_log_state.remaining, UART_LOG_BUFFER_SIZE - 120);
    EXPECT_EQ(uart_log_data0(1, 3, big, 4100), nullptr);
    EXPECT_EQ(uart_log_state.write_ptr, uart_log_state.buffer) << "the refused record left the ring wrapped";
    EXPECT_EQ(uart_log_state.end_marker, UART_LOG_END_MARKER) << "nothing ran past the buffer";
  });
}

struct writer_args {
  int records;
  vekt_signal_t done;
};
void *writer(void *arg) {
  auto *a = static_cast<writer_args *>(arg);
  for (int i = 0; i < a->records; i++) uart_log_event(2, 2, (uint32_t)i);
  vekt_signal_set(&a->done, 1);
  return nullptr;
}

// Two threads writing at once never share a record: each of the records
// after the last wrap is whole.
TEST(UartLog, TwoWritersGetRecordsOfTheirOwn) {
  sdt::with_dal([] {
    fresh_log();
    writer_args args{150, {}};
    vekt_signal_init(&args.done);
    vekt_thread_t t = nullptr;
    vekt_thread_attr_t attr;
    vekt_thread_attr_init(&attr);
    vekt_thread_attr_set_name(&attr, "log2");
    vekt_thread_attr_set_priority(&attr, 100);
    vekt_thread_attr_set_stack_size(&attr, 4096);
    ASSERT_EQ(vekt_thread_create(&t, &attr, writer, &args), 0);
    for (int i = 0; i < 150; i++) uart_log_event(1, 1, (uint32_t)i);
    vekt_signal_wait(&args.done, 1, VEKT_SIGNAL_ANY);
    vekt_thread_reap();
    vekt_signal_destroy(&args.done);
    // 150 + 150 records of 24 bytes: 300 x 24 > 4096, so the ring wrapped;
    // every record from the start up to the write pointer is whole.
    for (uint8_t *p = uart_log_state.buffer; p < uart_log_state.write_ptr; p += 24) {
      const uart_log_record *r = reinterpret_cast<const uart_log_record *>(p);
      ASSERT_EQ(r->magic, UART_LOG_MAGIC_VALUES) << (p - uart_log_state.buffer);
      ASSERT_EQ(r->value_count, 1u);
      ASSERT_EQ(r->file_id, r->line);
    }
  });
}

}  // namespace
