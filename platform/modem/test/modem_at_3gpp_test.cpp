// The modem's 27.007 network commands: what a host reads after the
// scenario or its own sets changed, the forms each command refuses, and the
// registration result codes a port asked for.
#include "modem_at_3gpp.h"

#include <gtest/gtest.h>

#include <string>

#include "modem_scenario.h"

namespace {

// "A|B|OK" as the port frames it: each line between CR LF pairs.
std::string framed(const std::string &lines) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t bar = lines.find('|', at);
    out += "\r\n" + lines.substr(at, bar == std::string::npos ? std::string::npos : bar - at) + "\r\n";
    if (bar == std::string::npos) return out;
    at = bar + 1;
  }
}

std::string at(modem_at_3gpp_state &s, const std::string &body, bool taken_back = false) {
  std::string out;
  switch (modem_at_3gpp_command(&s, body, taken_back, &out)) {
  case modem_at_3gpp_verdict::not_mine: return "not mine";
  case modem_at_3gpp_verdict::forward: return "forward" + out;
  case modem_at_3gpp_verdict::answered: break;
  }
  return out;
}

struct ModemAt3gpp : ::testing::Test {
  modem_at_3gpp_state s;
  void SetUp() override { modem_scenario_reset(); }
  void TearDown() override { modem_scenario_reset(); }
};

// One step: a scenario setting first when `key` is given, then the command
// (when there is one) and its whole answer.
struct step {
  const char *key, *value, *command, *answer;
};

void run(modem_at_3gpp_state &s, std::initializer_list<step> steps) {
  for (const step &st : steps) {
    if (st.key) modem_scenario_set(st.key, st.value);
    if (!st.command) continue;
    SCOPED_TRACE(std::string(st.key ? st.key : "") + " " + (st.value ? st.value : "") + " AT" + st.command);
    EXPECT_EQ(at(s, st.command), framed(st.answer));
  }
}

TEST_F(ModemAt3gpp, TheFirstCommandsAnswerTheScenarioAndWhatASetChanged) {
  run(s, {
             {nullptr, nullptr, "+CSQ", "+CSQ: 14,99|OK"},
             {nullptr, nullptr, "+CREG?", "+CREG: 0,1|OK"},
             {nullptr, nullptr, "+CEREG?", "+CEREG: 0,1|OK"},
             {nullptr, nullptr, "+COPS?", "+COPS: 0,2,\"00101\",7|OK"},
             {nullptr, nullptr, "+CFUN?", "+CFUN: 1|OK"},
             {nullptr, nullptr, "+CGDCONT?", "+CGDCONT: 1,\"IPV4V6\",\"\",\"\",0,0|OK"},
             {nullptr, nullptr, "+CGATT?", "+CGATT: 1|OK"},
             // The location comes with <n> 2 only, each part unknown left empty.
             {nullptr, nullptr, "+CREG=2", "OK"},
             {nullptr, nullptr, "+creg?", "+CREG: 2,1,\"0010\",\"001A2B3C\",7|OK"},
             {nullptr, nullptr, "+CEREG=1", "OK"},
             {nullptr, nullptr, "+CEREG?", "+CEREG: 1,1|OK"},
             {nullptr, nullptr, "+CEREG=2", "OK"},
             {"nas.cell_id", "-", "+CEREG?", "+CEREG: 2,1,\"0010\",,7|OK"},
             {"nas.lte_mode", "3", "+CEREG?", "+CEREG: 2,1,\"0010\",,9|OK"},
             {"nas.roaming", "1", "+CREG?", "+CREG: 2,5,\"0010\",,9|OK"},
             {"nas.mcc", "234", nullptr, nullptr},
             {"nas.mnc", "15", "+COPS?", "+COPS: 0,2,\"23415\",9|OK"},
             {"operator", "Test Net", "+COPS=?", "+COPS: (2,\"Test Net\",\"\",\"23415\",9),,(0,3),(2)|OK"},
             // Out of service: searching, no operator, detached, no attach.
             {"nas.service", "0", "+CREG?", "+CREG: 2,2|OK"},
             {nullptr, nullptr, "+CEREG?", "+CEREG: 2,2|OK"},
             {nullptr, nullptr, "+COPS?", "+COPS: 0|OK"},
             {nullptr, nullptr, "+CGATT?", "+CGATT: 0|OK"},
             {nullptr, nullptr, "+CGATT=1", "ERROR"},
             {"nas.service", "1", "+CGATT=0", "OK"},
             {nullptr, nullptr, "+CGATT?", "+CGATT: 0|OK"},
             {nullptr, nullptr, "+CEREG?", "+CEREG: 2,0|OK"},
             {nullptr, nullptr, "+CREG?", "+CREG: 2,5,\"0010\",,9|OK"},
             {nullptr, nullptr, "+CGATT=1", "OK"},
             {nullptr, nullptr, "+CGATT?", "+CGATT: 1|OK"},
             // The radio off: nothing heard, nothing registered.
             {nullptr, nullptr, "+CFUN=4", "OK"},
             {nullptr, nullptr, "+CFUN?", "+CFUN: 4|OK"},
             {nullptr, nullptr, "+CSQ", "+CSQ: 99,99|OK"},
             {nullptr, nullptr, "+CREG?", "+CREG: 2,0|OK"},
             {nullptr, nullptr, "+CGATT?", "+CGATT: 0|OK"},
             {"cfun", "1", "+CREG?", "+CREG: 2,5,\"0010\",,9|OK"},
         });
  EXPECT_EQ(modem_scenario_get("cgatt"), "1");
}

TEST_F(ModemAt3gpp, ContextsComeFromTheScenarioAndASetIsKeptThere) {
  run(s, {
             {"wds.apns", "internet ims", "+CGDCONT?", "+CGDCONT: 1,\"IPV4V6\",\"internet\",\"\",0,0|OK"},
             {"pdp.3", "IPV6 ims", "+CGDCONT?",
              "+CGDCONT: 1,\"IPV4V6\",\"internet\",\"\",0,0|+CGDCONT: 3,\"IPV6\",\"ims\",\"\",0,0|OK"},
             {nullptr, nullptr, "+CGDCONT=16,\"ip\",\"Fast.Net\",,0,0", "OK"},
             {nullptr, nullptr, "+CGDCONT=1", "OK"},
             {nullptr, nullptr, "+CGDCONT?",
              "+CGDCONT: 3,\"IPV6\",\"ims\",\"\",0,0|+CGDCONT: 16,\"IP\",\"Fast.Net\",\"\",0,0|OK"},
             {nullptr, nullptr, "+CGDCONT=?",
              "+CGDCONT: (1-16),\"IP\",,,(0),(0)|+CGDCONT: (1-16),\"IPV6\",,,(0),(0)|+CGDCONT: "
              "(1-16),\"IPV4V6\",,,(0),(0)|OK"},
         });
  EXPECT_EQ(modem_scenario_get("pdp.16"), "IP Fast.Net");
  EXPECT_EQ(modem_scenario_get("pdp.1", "unset"), "");
}

// The radio access selection and the LTE technologies: the scenario's,
// each value of the test form taken by a set and read back, at the ends.
TEST_F(ModemAt3gpp, TheRadioAccessSelectionAnswersTheScenarioAndItsSets) {
  run(s, {
             {nullptr, nullptr, "+WS46?", "+WS46: 28|OK"},
             {nullptr, nullptr, "+WS46=?", "+WS46: (12,22,25,28,29,30,31)|OK"},
             {nullptr, nullptr, "#WS46?", "#WS46: 2|OK"},
             {nullptr, nullptr, "#ws46=?", "#WS46: (0-2)|OK"},
             {"nas.ws46", "24", "+WS46?", "+WS46: 24|OK"},
             {nullptr, nullptr, "#WS46=0", "OK"},
             {nullptr, nullptr, "#WS46?", "#WS46: 0|OK"},
             {nullptr, nullptr, "#WS46=2", "OK"},
             {nullptr, nullptr, "#WS46?", "#WS46: 2|OK"},
         });
  for (const char *v : {"12", "22", "25", "28", "29", "30", "31"})
    run(s, {{nullptr, nullptr, (std::string("+WS46=") + v).c_str(), "OK"},
            {nullptr, nullptr, "+WS46?", (std::string("+WS46: ") + v + "|OK").c_str()}});
  EXPECT_EQ(modem_scenario_get("nas.ws46"), "31");
}

// <rssi> at its ends and one step inside them.
TEST_F(ModemAt3gpp, SignalStrengthMapsToRssiAtItsLimits) {
  const struct {
    const char *dbm, *answer;
  } rows[] = {{"-114", "+CSQ: 0,99|OK"}, {"-113", "+CSQ: 0,99|OK"}, {"-111", "+CSQ: 1,99|OK"},
              {"-109", "+CSQ: 2,99|OK"}, {"-53", "+CSQ: 30,99|OK"}, {"-52", "+CSQ: 30,99|OK"},
              {"-51", "+CSQ: 31,99|OK"}, {"-40", "+CSQ: 31,99|OK"}, {"-", "+CSQ: 99,99|OK"}};
  for (const auto &r : rows) run(s, {{"nas.signal", r.dbm, "+CSQ", r.answer}});
}

// A form a command does not have is V.250's ERROR; a value out of range is
// ERROR until +CMEE asks for +CME ERROR, as a number or as text.
TEST_F(ModemAt3gpp, BadFormsAndValuesAreRefusedAsCmeeAsks) {
  const struct {
    const char *command, *plain, *numeric, *verbose;
  } rows[] = {
      {"+CSQ?", "ERROR", "ERROR", "ERROR"},
      {"+CREG", "ERROR", "ERROR", "ERROR"},
      {"+CGDCONT=1,\"IP", "ERROR", "ERROR", "ERROR"},
      {"+CREG=3", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+CEREG=1,1", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+CFUN=2", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+CFUN=1,2", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+CFUN=", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+CGATT=2", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+CGDCONT=0", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+CGDCONT=17,\"IP\"", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+CGDCONT=1,\"PPP\"", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+CGDCONT=1,\"IP\",\"a b\"", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+CGDCONT=1,\"IP\",\"apn\",,1", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+CMEE=3", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+COPS=1,2,\"00101\"", "ERROR", "+CME ERROR: 4", "+CME ERROR: operation not supported"},
      {"+COPS=0,0", "ERROR", "+CME ERROR: 4", "+CME ERROR: operation not supported"},
      {"+WS46", "ERROR", "ERROR", "ERROR"},
      {"+WS46=24", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+WS46=", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"+WS46=28,1", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"#WS46=3", "ERROR", "+CME ERROR: 50", "+CME ERROR: Incorrect parameters"},
      {"#WS46", "ERROR", "ERROR", "ERROR"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.command);
    s.cmee = 0;
    EXPECT_EQ(at(s, r.command), framed(r.plain));
    s.cmee = 1;
    EXPECT_EQ(at(s, r.command), framed(r.numeric));
    s.cmee = 2;
    EXPECT_EQ(at(s, r.command), framed(r.verbose));
  }
  s.cmee = 0;
  run(s, {
             {nullptr, nullptr, "+CMEE=2", "OK"},
             {nullptr, nullptr, "+CMEE?", "+CMEE: 2|OK"},
             {"nas.service", "0", "+CGATT=1", "+CME ERROR: no network service"},
             {nullptr, nullptr, "+CMEE=", "OK"},
             {nullptr, nullptr, "+CMEE?", "+CMEE: 0|OK"},
         });
  // Nothing a refusal touched changed.
  EXPECT_EQ(modem_scenario_get("cfun", "unset"), "unset");
  EXPECT_EQ(modem_scenario_get("pdp.1", "unset"), "unset");
  EXPECT_EQ(modem_scenario_get("nas.ws46", "unset"), "unset");
  EXPECT_EQ(modem_scenario_get("nas.iot_sel", "unset"), "unset");
  EXPECT_EQ(at(s, "+CXYZ?"), "not mine");
}

// The application processor answers a +CFUN set it registered (it resets
// when asked to); only its OK makes the functionality the modem's.
TEST_F(ModemAt3gpp, AForwardedFunctionalitySetTakesEffectOnlyOnItsOk) {
  EXPECT_EQ(at(s, "+CFUN=4", true), "forward");
  modem_at_3gpp_forwarded(&s, false);
  EXPECT_EQ(at(s, "+CFUN?", true), framed("+CFUN: 1|OK"));
  EXPECT_EQ(at(s, "+CFUN=4,1", true), "forward");
  modem_at_3gpp_forwarded(&s, true);
  EXPECT_EQ(at(s, "+CFUN?", true), framed("+CFUN: 4|OK"));
  // A late second answer finds nothing due.
  modem_scenario_set("cfun", "1");
  modem_at_3gpp_forwarded(&s, true);
  EXPECT_EQ(modem_scenario_get("cfun"), "1");
  EXPECT_EQ(at(s, "+CFUN=9", true), framed("ERROR"));
  EXPECT_EQ(at(s, "+CFUN=?", true), framed("+CFUN: (0,1,4),(0-1)|OK"));
}

// A port with <n> 1 or 2 is told each change of its registration once, and
// a port with <n> 0 nothing.
TEST_F(ModemAt3gpp, RegistrationResultCodesComeOnceForEachChange) {
  unsigned changes = 0;
  modem_at_3gpp_watch([&] { ++changes; });
  modem_at_3gpp_state quiet;
  EXPECT_EQ(at(s, "+CREG=1"), framed("OK"));
  EXPECT_EQ(modem_at_3gpp_urcs(&s), "");
  modem_scenario_set("nas.service", "0");
  EXPECT_EQ(modem_at_3gpp_urcs(&s), framed("+CREG: 2"));
  EXPECT_EQ(modem_at_3gpp_urcs(&s), "");
  EXPECT_EQ(at(s, "+CEREG=2"), framed("OK"));
  modem_scenario_set("nas.service", "1");
  EXPECT_EQ(modem_at_3gpp_urcs(&s), framed("+CREG: 1|+CEREG: 1,\"0010\",\"001A2B3C\",7"));
  // A new cell is news to <n> 2 only.
  modem_scenario_set("nas.cell_id", "0x99");
  EXPECT_EQ(modem_at_3gpp_urcs(&s), framed("+CEREG: 1,\"0010\",\"00000099\",7"));
  EXPECT_EQ(at(s, "+CGATT=0"), framed("OK"));
  EXPECT_EQ(modem_at_3gpp_urcs(&s), framed("+CEREG: 0"));
  EXPECT_EQ(modem_at_3gpp_urcs(&quiet), "");
  modem_at_3gpp_reset(&s);
  modem_scenario_set("cgatt", "1");
  EXPECT_EQ(modem_at_3gpp_urcs(&s), "");
  EXPECT_EQ(changes, 5u);
}

}  // namespace
