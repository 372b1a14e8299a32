// The modem's scenario: what a user's file and control lines set, and the
// watchers a change reaches.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modem_scenario.h"

namespace {

// Drives the modem scenario's key and value store from a file in a fresh temporary directory and
// from control lines, then reads the outcome back through get and number. No test owns the store,
// so the fixture resets it before and after each one. Control lines are handed on both whole and
// split into words, because the split loses runs of spaces that a value may hold.
std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

std::string command(const std::string &line) { return modem_scenario_command(line, words(line)); }

struct Scenario : ::testing::Test {
  std::string dir;
  void SetUp() override {
    modem_scenario_reset();
    const char *tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/hx-scenario-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    ASSERT_NE(mkdtemp(b.data()), nullptr);
    dir = b.data();
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file goes first; where a test wrote none, this
    // unlink just fails.
    unlink((dir + "/scenario").c_str());
    rmdir(dir.c_str());
    modem_scenario_reset();
  }
  std::string write(const std::string &text) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned.
    std::ofstream(dir + "/scenario") << text;
    return dir + "/scenario";
  }
};

TEST_F(Scenario, AFileSetsWordsAndValuesWithSpacesAndAMissingFileIsNoError) {
  std::string why;
  EXPECT_EQ(modem_scenario_load(dir + "/none", &why), 0) << why;
  const std::string path = write("# a test network\n\nimsi 234150000000001\noperator  Test Net 2 # the name\r\n"
                                 "psm.answer entered\nempty\n");
  ASSERT_EQ(modem_scenario_load(path, &why), 0) << why;
  EXPECT_EQ(modem_scenario_get("imsi"), "234150000000001");
  EXPECT_EQ(modem_scenario_get("operator"), "Test Net 2");
  EXPECT_EQ(modem_scenario_get("psm.answer"), "entered");
  // A key written without a value is set to the empty string, so the fallback x is not used; iccid
  // was never set and does fall back.
  EXPECT_EQ(modem_scenario_get("empty", "x"), "");
  EXPECT_EQ(modem_scenario_get("iccid", "8944"), "8944");
}

TEST_F(Scenario, ABadLineIsReportedByItsNumberAndTheLinesBeforeItStand) {
  std::string why;
  const std::string path = write("imsi 1\nnot/a/key 2\nimei 3\n");
  EXPECT_EQ(modem_scenario_load(path, &why), -1);
  EXPECT_NE(why.find(":2:"), std::string::npos) << why;
  EXPECT_EQ(modem_scenario_get("imsi"), "1");
}

TEST_F(Scenario, AWatcherThatSetsAnotherKeyReachesThatKeysWatchersAndEveryWatcherRunsInOrder) {
  std::vector<std::string> seen;
  modem_scenario_watch("reg", [&](const std::string &v) {
    seen.push_back("reg1 " + v);
    // This nested set runs the rat watcher before it returns, so "rat lte" lands between "reg1
    // home" and "reg2 home".
    modem_scenario_set("rat", v == "home" ? "lte" : "none");
  });
  modem_scenario_watch("reg", [&](const std::string &v) { seen.push_back("reg2 " + v); });
  modem_scenario_watch("rat", [&](const std::string &v) { seen.push_back("rat " + v); });
  EXPECT_EQ(command("scenario set reg home"), "OK");
  EXPECT_EQ(seen, (std::vector<std::string>{"reg1 home", "rat lte", "reg2 home"}));
  EXPECT_EQ(modem_scenario_get("rat"), "lte");
}

TEST_F(Scenario, ControlLinesSetGetAndUnsetAndNumbersFallBackWhenTheyAreNone) {
  EXPECT_EQ(command("scenario set operator   Test  Net  "), "OK");
  EXPECT_EQ(command("scenario get operator"), "OK Test  Net");
  EXPECT_EQ(command("scenario set a;b 1").rfind("ERROR", 0), 0u);
  EXPECT_EQ(command("scenario set t3412 0x61"), "OK");
  EXPECT_EQ(modem_scenario_number("t3412", 7), 0x61u);
  EXPECT_EQ(command("scenario set t3412 -5"), "OK");
  // A minus sign, or letters after the digits, makes the text no number and the caller's 7 comes
  // back.
  EXPECT_EQ(modem_scenario_number("t3412", 7), 7u);
  EXPECT_EQ(command("scenario set t3412 12abc"), "OK");
  EXPECT_EQ(modem_scenario_number("t3412", 7), 7u);
  EXPECT_EQ(command("scenario"), "OK 2 operator t3412");
  EXPECT_EQ(command("scenario unset operator"), "OK");
  EXPECT_EQ(command("scenario get operator").rfind("ERROR", 0), 0u);
  EXPECT_EQ(command("scenario unset operator").rfind("ERROR", 0), 0u);
}

}  // namespace
