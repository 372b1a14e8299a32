// Every message text the start-up framework writes, in one place, and the
// hook they go through: each call site is an F3 message of subsystem 100
// with its own format and arguments, and a line of the board's console.
#ifndef RCINIT_MSG_H
#define RCINIT_MSG_H

#include <stdint.h>

// Defines the framework's message texts and the macro that sends each one two ways: as an F3
// message with a record of its own call site, and through rcinit_msg_line to the console and an
// optional sink. Both ways get the same format and arguments. The texts are string literals
// because the macro builds static data from them and the compiler checks the arguments against
// them, so a changed conversion needs its call sites changed too.
#define RCINIT_MSG_SSID 100u
#define RCINIT_MSG_INFO 0x4u
#define RCINIT_MSG_ERROR 0x8u

#include "f3_msg.h"

// The console and sink side of a message (the F3 side is the call site's).
void rcinit_msg_line(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The format must be a literal, since it initialises a static array. Level and arguments each
// appear twice in the expansion, so keep side effects out of them. The ## drops the comma for
// texts without arguments, such as RCINIT_MSG_STARTUP_DONE, and do/while lets the macro stand
// unbraced between if and else, as the stack checks use it.
#define rcinit_msg(level, format, ...)                                                                             \
  do {                                                                                                            \
    static const char rcinit_fmt_[] __attribute__((aligned(4))) = format;                                        \
    static const f3_msg_const_full rcinit_site_ = {                                                              \
        {__LINE__, RCINIT_MSG_SSID, (uint32_t)(level), {rcinit_fmt_}}, __FILE_NAME__};                          \
    f3_msg_sprintf(&rcinit_site_, ##__VA_ARGS__);                                                                 \
    rcinit_msg_line(level, format, ##__VA_ARGS__);                                                                \
  } while (0)

// Where formatted lines go besides the console (tests read them here).
typedef void (*rcinit_msg_sink)(uint32_t level, const char *line);
// Null turns the sink off. The sink runs on the sending thread, and its line lives in a 160-byte
// local buffer, so it must copy what it keeps; longer text arrives cut to 159 characters.
void rcinit_msg_sink_set(rcinit_msg_sink sink);

// Start-up.
#define RCINIT_MSG_GROUP_BEGINS "initialization begins group %x"
// rcinit_msg_line recognises this text and the exit text by comparing the format string: enter
// only notes the clock, and exit prints the time taken. The two must stay different from each
// other and from the other texts.
#define RCINIT_MSG_FUNC_ENTER "function enter group %x func_hash %x func_name %s"
#define RCINIT_MSG_FUNC_EXIT "function exit group %x func_hash %x func_name %s"
#define RCINIT_MSG_STACK_PAD_POSIX "stack pad check in group %x with posix %s"
// Sent for REX and other task kinds alike when the next stack would pass the end of the group's
// block.
#define RCINIT_MSG_STACK_PAD_VEKT "stack pad check in group %x with vekt %s"
#define RCINIT_MSG_STACK_CHECK_POSIX "stack checks in group %x with posix %s"
// The entry has no stack, so it is not counted and the group does not wait for its handshake.
#define RCINIT_MSG_STACK_CHECK_REX "stack checks in group %x with rex %s"
#define RCINIT_MSG_TASK_BEGINS "task begins group %x task_hash %x task_name %s"
// The two exception texts are for a task ended by an exception, which no
// task of this build raises.
#define RCINIT_MSG_TASK_RESTART "task exception restart group %x task_hash %x task_name %s"
#define RCINIT_MSG_TASK_END "task exception end group %x task_hash %x task_name %s"
#define RCINIT_MSG_TASK_EXIT "task exit group %x task_hash %x task_name %s"
// Carries no hash or name because the entry pointer itself may be null here.
#define RCINIT_MSG_TASK_EXIT_NO_CONTEXT "task exit group %x no context"
// The caller has no table entry, so the hash is computed from its thread name: a thread "ab" gives
// 0x61 * 16 + 0x62, printed as 672.
#define RCINIT_MSG_NOT_IN_FRAMEWORK "TASK NOT IN RCINIT FRAMEWORK MAY NOT HANDSHAKE group %x task_hash %x task_name %s"
#define RCINIT_MSG_HANDSHAKE "handshake group %x task_hash %x task_name %s"
#define RCINIT_MSG_STARTUP_DONE "initialization ends, waiting for shutdown"
#define RCINIT_MSG_SHUTDOWN "shutdown requested, termination follows"

// Termination.
#define RCINIT_MSG_TERM_BEGINS "termination begins %x"
#define RCINIT_MSG_TERM_ENDS "termination ends %x"
#define RCINIT_MSG_BAILOUT_SET "bailout timer set %d"
// The time comes before the group here, unlike in the start-up texts; both are integers, so the
// format check does not catch a swap.
#define RCINIT_MSG_GROUP_TIMER_SET "group timer set %d group %x"
#define RCINIT_MSG_TERM_BEGIN_REGISTRANTS "terminate begin registrants %d group %x"
#define RCINIT_MSG_BAILOUT_TERMFN "bailout timer termfn processing group %x"
#define RCINIT_MSG_BAILOUT_EXPIRE "bailout timer expire group %x"
#define RCINIT_MSG_GROUP_TIMER_EXPIRE "group timer expire missing handshake group %x task_hash %x task_name %s"
#define RCINIT_MSG_HANDSHAKE_COUNT "handshake count %d/%d group %x"
#define RCINIT_MSG_TERMFN_PROCESSING "termfn processing registrants %d group %x remaining group timeout %d"
#define RCINIT_MSG_TERM_END_GROUP "terminate end group %x"
#define RCINIT_MSG_LATENCY_BEG "ARTIFICIAL LATENCY BEG -- REMOVE FROM PRODUCTION USE, IMAGE OWNER SUPPLIES DALCFG"
#define RCINIT_MSG_LATENCY_ACTIVE "ARTIFICIAL LATENCY ACTIVE -- REMOVE FROM PRODUCTION USE, IMAGE OWNER SUPPLIES DALCFG"
#define RCINIT_MSG_LATENCY_END "ARTIFICIAL LATENCY END -- REMOVE FROM PRODUCTION USE, IMAGE OWNER SUPPLIES DALCFG"
#define RCINIT_MSG_REGISTER_FOREIGN "register by task not started from rcinit framework group %x task_hash %x task_name %s"
#define RCINIT_MSG_UNREGISTER_FOREIGN "unregister by task not started from rcinit framework group %x task_hash %x task_name %s"
#define RCINIT_MSG_REGISTER_TERMFN_FOREIGN "register termfn not started from rcinit framework group %x task_hash %x task_name %s"
#define RCINIT_MSG_UNREGISTER_TERMFN_FOREIGN                                                                          \
  "unregister termfn not started from rcinit framework group %x task_hash %x task_name %s"
#define RCINIT_MSG_REGISTER_IGNORED "register ignored group %x task_hash %x task_name %s"
#define RCINIT_MSG_REGISTER "register group %x task_hash %x task_name %s"
#define RCINIT_MSG_UNREGISTER "unregister group %x task_hash %x task_name %s"
#define RCINIT_MSG_REGISTER_TERMFN "register termfn group %x task_hash %x task_name %s"
#define RCINIT_MSG_UNREGISTER_TERMFN "unregister termfn group %x task_hash %x task_name %s"
#define RCINIT_MSG_HANDSHAKE_IGNORED "handshake ignored group %x task_hash %x task_name %s"
#define RCINIT_MSG_HANDSHAKE_DISCARDED "handshake discarded group %x task_hash %x task_name %s"
#define RCINIT_MSG_HANDSHAKE_FOREIGN                                                                                  \
  "handshake by task not started from rcinit framework group %x task_hash %x task_name %s"

#endif
