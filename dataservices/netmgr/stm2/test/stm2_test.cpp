// stm2: a parent machine whose UP state owns a child machine, driven as the
// network manager drives its call machines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ds_log.h"
#include "kernel_fixture.h"
#include "stm2.h"

namespace {

enum : int32_t { IDLE, UP, DOWN, PARENT_STATES };
enum : int32_t { CA, CB, CHILD_STATES };
enum : stm2_input_t { GO = 10, STOP = 11, SAME = 12, BAD = 13, REENTER = 14, OFF = 15, FLIP = 20, PASS = 21 };

std::vector<std::string> g_trace;
std::vector<int32_t> g_errors;
int g_reenter_rc = 0;

std::string who(stm2_instance *sm) { return std::string(stm2_get_name(sm)); }
void add(stm2_instance *sm, const std::string &what) { g_trace.push_back(who(sm) + ":" + what); }

void entry(stm2_instance *sm, void *, stm2_state_t prev) {
  add(sm, std::string("enter ") + stm2_get_state_name(sm, -1) + " from " + std::to_string(prev));
}
void exit_fn(stm2_instance *sm, void *, stm2_state_t next) {
  add(sm, std::string("exit ") + stm2_get_state_name(sm, -1) + " to " + std::to_string(next));
}
void powerup(stm2_instance *sm, void *) { add(sm, "powerup"); }
void shutdown(stm2_instance *sm, void *) { add(sm, "shutdown"); }
void error(int32_t e, const char *, uint32_t, stm2_instance *) { g_errors.push_back(e); }

stm2_state_t to_up(stm2_instance *sm, void *) { return add(sm, "GO"), UP; }
stm2_state_t to_down(stm2_instance *sm, void *) { return add(sm, "STOP"), DOWN; }
stm2_state_t to_same(stm2_instance *sm, void *) { return stm2_get_state(sm); }
stm2_state_t to_bad(stm2_instance *, void *) { return PARENT_STATES; }
stm2_state_t to_off(stm2_instance *, void *) { return STM2_STATE_DEACTIVATED; }
stm2_state_t parent_pass(stm2_instance *sm, void *) { return add(sm, "PASS"), STM2_STATE_NOCHANGE; }
stm2_state_t reenter(stm2_instance *sm, void *) {
  g_reenter_rc = stm2_process_input(0, sm, stm2_get_instance_num(sm), GO, nullptr);
  return STM2_STATE_NOCHANGE;
}
stm2_state_t child_flip(stm2_instance *sm, void *) { return add(sm, "FLIP"), stm2_get_state(sm) == CA ? CB : CA; }
stm2_state_t child_pass(stm2_instance *sm, void *) {
  add(sm, "PASS");
  stm2_propagate_input(sm, 7);
  return STM2_STATE_NOCHANGE;
}

// The child: one instance (number 0) for parent instance 0 only.
const stm2_state_map kChildStates[] = {{"CA", entry, exit_fn, nullptr}, {"CB", entry, exit_fn, nullptr}};
const stm2_input_map kChildInputs[] = {{"FLIP", FLIP}, {"PASS", PASS}};
const stm2_transition_fn kChildTable[] = {child_flip, child_pass, child_flip, child_pass};
const stm2_const_data kChild = {1, CHILD_STATES, kChildStates, 2, kChildInputs, kChildTable,
                                powerup, shutdown, error, nullptr, CA};
const stm2_pi_const_data kChildPi[] = {{&kChild, "child", 0xC0, 0}};
stm2_instance g_child[1];

const stm2_state_map kParentStates[] = {
    {"IDLE", entry, exit_fn, nullptr}, {"UP", entry, exit_fn, g_child}, {"DOWN", entry, exit_fn, nullptr}};
const stm2_input_map kParentInputs[] = {{"GO", GO},           {"STOP", STOP}, {"SAME", SAME},
                                        {"BAD", BAD},         {"REENTER", REENTER}, {"OFF", OFF},
                                        {"PASS", PASS}};
// Rows IDLE, UP, DOWN; columns in the order of the inputs.
const stm2_transition_fn kParentTable[] = {
    to_up,   nullptr, to_same, to_bad,  reenter, to_off, nullptr,      // IDLE
    nullptr, to_down, to_same, nullptr, nullptr, to_off, parent_pass,  // UP
    to_up,   nullptr, nullptr, nullptr, nullptr, to_off, nullptr,      // DOWN
};
stm2_const_data g_parent_cd = {2, PARENT_STATES, kParentStates, 7, kParentInputs, kParentTable,
                               powerup, shutdown, error, nullptr, IDLE};
const stm2_pi_const_data kParentPi[] = {{&g_parent_cd, "p0", 0xA0, 0}, {&g_parent_cd, "p1", 0xA1, 1}};
stm2_instance g_parent[2];

std::vector<std::string> g_lines;
void tap(const char *line) { g_lines.emplace_back(line); }

class Stm2 : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) g_parent[i] = {&kParentPi[i], STM2_STATE_DEACTIVATED, -1, 0, 0, 0, {}};
    g_child[0] = {&kChildPi[0], STM2_STATE_DEACTIVATED, -1, 0, 0, 0, {}};
    g_parent_cd.error_f = error;
    g_trace.clear();
    g_errors.clear();
    g_lines.clear();
    ds_log_tap_set(tap);
  }
  void TearDown() override { ds_log_tap_set(nullptr); }
  // Activates p0 and brings it to UP, with its child in CA.
  void up() {
    ASSERT_EQ(stm2_activate(g_parent, 0, nullptr), 0);
    ASSERT_EQ(stm2_process_input(1, g_parent, 0, GO, nullptr), 0);
    ASSERT_EQ(stm2_get_state(&g_child[0]), CA);
    g_trace.clear();
  }
};

using trace = std::vector<std::string>;

TEST_F(Stm2, ActivationRunsPowerUpThenInitialEntryAndASecondActivationRunsNothing) {
  ASSERT_EQ(stm2_activate(g_parent, 0, nullptr), 0);
  EXPECT_EQ(g_trace, (trace{"p0:powerup", "p0:enter IDLE from -2"}));
  EXPECT_EQ(stm2_get_last_input(&g_parent[0]), -1);
  EXPECT_STREQ(stm2_get_last_input_name(&g_parent[0]), "No Input Received");
  g_trace.clear();
  EXPECT_EQ(stm2_activate(g_parent, 0, nullptr), 0);
  EXPECT_TRUE(g_trace.empty());
  EXPECT_EQ(stm2_get_state(&g_parent[1]), STM2_STATE_DEACTIVATED) << "instances are independent";
}

TEST_F(Stm2, EnteringAStateWithAChildActivatesTheChildAfterTheParentsEntry) {
  ASSERT_EQ(stm2_activate(g_parent, 0, nullptr), 0);
  g_trace.clear();
  ASSERT_EQ(stm2_process_input(0x55, g_parent, 0, GO, nullptr), 0);
  EXPECT_EQ(g_trace, (trace{"p0:GO", "p0:exit IDLE to 1", "p0:enter UP from 0", "child:powerup",
                            "child:enter CA from -2"}));
  EXPECT_EQ(stm2_get_last_input(&g_parent[0]), (int32_t)GO);
  EXPECT_STREQ(stm2_get_last_input_name(&g_parent[0]), "GO");
  EXPECT_EQ(stm2_get_last_originator(&g_parent[0]), 0x55u);
}

TEST_F(Stm2, AChildHandlingAnInputHidesItFromTheParentUnlessItPassesItUp) {
  up();
  ASSERT_EQ(stm2_process_input(2, g_parent, 0, FLIP, nullptr), 0);
  EXPECT_EQ(g_trace, (trace{"child:FLIP", "child:exit CA to 1", "child:enter CB from 0"}));
  EXPECT_EQ(stm2_get_last_input(&g_parent[0]), (int32_t)GO) << "the parent never saw FLIP";
  EXPECT_EQ(stm2_get_state(&g_parent[0]), UP);
  g_trace.clear();
  ASSERT_EQ(stm2_process_input(3, g_parent, 0, PASS, nullptr), 0);
  EXPECT_EQ(g_trace, (trace{"child:PASS", "p0:PASS"}));
  EXPECT_EQ(stm2_get_last_originator(&g_parent[0]), 3u);
}

TEST_F(Stm2, LeavingAStateDeactivatesItsChildBeforeTheParentsExit) {
  up();
  ASSERT_EQ(stm2_process_input(0, g_parent, 0, STOP, nullptr), 0);
  EXPECT_EQ(g_trace, (trace{"p0:STOP", "child:exit CA to -2", "child:shutdown", "p0:exit UP to 2",
                            "p0:enter DOWN from 1"}));
  EXPECT_EQ(stm2_get_state(&g_child[0]), STM2_STATE_DEACTIVATED);
  EXPECT_EQ(stm2_process_input(0, g_child, 0, FLIP, nullptr), STM2_NOT_ACTIVE);
}

TEST_F(Stm2, DeactivatingTheParentTakesTheChildDownFirst) {
  up();
  ASSERT_EQ(stm2_deactivate(g_parent, 0, nullptr), 0);
  EXPECT_EQ(g_trace, (trace{"child:exit CA to -2", "child:shutdown", "p0:exit UP to -2", "p0:shutdown"}));
  EXPECT_EQ(stm2_deactivate(g_parent, 0, nullptr), 0) << "already deactivated";
}

TEST_F(Stm2, InputsThatChangeNothing) {
  ASSERT_EQ(stm2_activate(g_parent, 0, nullptr), 0);
  g_trace.clear();
  // No transition function in IDLE, and an input the machine does not know.
  for (stm2_input_t in : {(stm2_input_t)STOP, (stm2_input_t)99}) {
    EXPECT_EQ(stm2_process_input(9, g_parent, 0, in, nullptr), STM2_UNHANDLED_INPUT) << in;
    EXPECT_EQ(stm2_get_state(&g_parent[0]), IDLE);
    EXPECT_EQ(stm2_get_last_input(&g_parent[0]), -1) << "the last input is left";
    EXPECT_EQ(stm2_get_last_originator(&g_parent[0]), 0u);
  }
  EXPECT_EQ(stm2_process_input(0, g_parent, 0, SAME, nullptr), 0);
  EXPECT_TRUE(g_trace.empty()) << "a transition to the current state runs no exit or entry";
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(Stm2, TransitionToDeactivatedRunsExitAndShutdownAndLaterInputsAreRefused) {
  ASSERT_EQ(stm2_activate(g_parent, 0, nullptr), 0);
  g_trace.clear();
  ASSERT_EQ(stm2_process_input(0, g_parent, 0, OFF, nullptr), 0);
  EXPECT_EQ(g_trace, (trace{"p0:exit IDLE to -2", "p0:shutdown"}));
  EXPECT_EQ(stm2_process_input(0, g_parent, 0, GO, nullptr), STM2_NOT_ACTIVE);
  EXPECT_EQ(g_errors, (std::vector<int32_t>{STM2_NOT_ACTIVE}));
  EXPECT_EQ(stm2_activate(g_parent, 0, nullptr), 0) << "the busy flag was cleared on the way out";
}

TEST_F(Stm2, ErrorPaths) {
  ASSERT_EQ(stm2_activate(g_parent, 0, nullptr), 0);
  // Re-entry from a transition function of the same instance.
  EXPECT_EQ(stm2_process_input(0, g_parent, 0, REENTER, nullptr), 0);
  EXPECT_EQ(g_reenter_rc, STM2_BUSY);
  EXPECT_EQ(stm2_get_state(&g_parent[0]), IDLE);
  // A next state past the table.
  EXPECT_EQ(stm2_process_input(0, g_parent, 0, BAD, nullptr), STM2_BAD_STATE);
  EXPECT_EQ(stm2_get_state(&g_parent[0]), IDLE);
  // Instance numbers outside the array.
  EXPECT_EQ(stm2_activate(g_parent, 2, nullptr), STM2_BAD_INSTANCE);
  EXPECT_EQ(stm2_process_input(0, g_parent, 7, GO, nullptr), STM2_BAD_INSTANCE);
  EXPECT_EQ(stm2_deactivate(g_parent, 0xFFFFFFFFu, nullptr), STM2_BAD_INSTANCE);
  EXPECT_EQ(g_errors, (std::vector<int32_t>{STM2_BUSY, STM2_BAD_STATE, STM2_BAD_INSTANCE, STM2_BAD_INSTANCE,
                                            STM2_BAD_INSTANCE}));
  EXPECT_EQ(stm2_process_input(0, g_parent, 0, GO, nullptr), 0) << "busy cleared after every error";
  // Without an error hook the engine logs instead.
  g_parent_cd.error_f = nullptr;
  EXPECT_EQ(stm2_activate(g_parent, 5, nullptr), STM2_BAD_INSTANCE);
  EXPECT_EQ(g_lines, (std::vector<std::string>{"NULL error function pointer"}));
}

TEST_F(Stm2, AChildThatCannotStartLeavesTheParentDeactivated) {
  // Parent instance 1 has no child instance: its activation of the child fails.
  ASSERT_EQ(stm2_activate(g_parent, 1, nullptr), 0);
  g_trace.clear();
  EXPECT_EQ(stm2_process_input(0, g_parent, 1, GO, nullptr), STM2_BAD_INSTANCE);
  EXPECT_EQ(g_trace, (trace{"p1:GO", "p1:exit IDLE to 1", "p1:enter UP from 0"}));
  EXPECT_EQ(stm2_get_state(&g_parent[1]), UP);
  EXPECT_EQ(stm2_deactivate(g_parent, 1, nullptr), 0) << "a state without a live child leaves cleanly";
  g_trace.clear();
  g_errors.clear();
  // Starting straight into UP: the machine is taken down again.
  g_parent_cd.initial_state = UP;
  EXPECT_EQ(stm2_activate(g_parent, 1, nullptr), STM2_BAD_INSTANCE);
  g_parent_cd.initial_state = IDLE;
  EXPECT_EQ(g_trace, (trace{"p1:powerup", "p1:enter UP from -2", "p1:exit UP to -2", "p1:shutdown"}));
  EXPECT_EQ(stm2_get_state(&g_parent[1]), STM2_STATE_DEACTIVATED);
  EXPECT_EQ(g_errors, (std::vector<int32_t>{STM2_BAD_INSTANCE, STM2_BAD_INSTANCE}))
      << "the child's own report, then the parent's";
}

TEST_F(Stm2, Accessors) {
  stm2_instance *p1 = stm2_get_instance(g_parent, 1);
  ASSERT_EQ(p1, &g_parent[1]);
  EXPECT_EQ(stm2_get_instance(g_parent, 2), nullptr);
  EXPECT_EQ(stm2_get_id(p1), 0xA1u);
  EXPECT_EQ(stm2_get_instance_num(p1), 1u);
  EXPECT_EQ(stm2_get_num_instances(p1), 2u);
  EXPECT_EQ(stm2_get_num_states(p1), 3u);
  struct {
    stm2_state_t state;
    const char *name;
  } names[] = {{-3, "Invalid State"}, {-2, "DEACTIVATED"}, {-1, "DEACTIVATED"}, {0, "IDLE"}, {2, "DOWN"},
               {3, "Invalid State"}};
  for (const auto &n : names) EXPECT_STREQ(stm2_get_state_name(p1, n.state), n.name) << n.state;
  EXPECT_EQ(stm2_get_child(p1, UP), g_child);
  EXPECT_EQ(stm2_get_child(p1, IDLE), nullptr);
  EXPECT_EQ(stm2_get_child(p1, 3), nullptr);
  int word = 0;
  stm2_set_user_data(p1, 1, &word);
  EXPECT_EQ(stm2_get_user_data(p1, 1), &word);
  EXPECT_EQ(stm2_get_user_data(p1, 0), nullptr);
}

TEST(Stm2Fatal, AnInstanceWithoutItsDescriptionIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const stm2_pi_const_data orphan_pi = {nullptr, "orphan", 0, 0};
  static stm2_instance orphan[1] = {{&orphan_pi, STM2_STATE_DEACTIVATED, -1, 0, 0, 0, {}}};
  EXPECT_DEATH(kt::run([] { stm2_activate(orphan, 0, nullptr); }), "err_fatal_raise stm2.cpp:[0-9]+");
  static stm2_instance no_pi[1] = {{nullptr, STM2_STATE_DEACTIVATED, -1, 0, 0, 0, {}}};
  EXPECT_DEATH(kt::run([] { stm2_process_input(0, no_pi, 0, GO, nullptr); }), "err_fatal_raise stm2.cpp:[0-9]+");
}

}  // namespace
