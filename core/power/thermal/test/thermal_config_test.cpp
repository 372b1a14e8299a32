// The configuration grammar: the file format's cursor rules and edge cases,
// the completion step, and the built-in settings a file changes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "thermal.h"

namespace {

// Lines logged by the latest parse only. Ask one parsed object about its log before making the
// next.
std::vector<std::string> g_lines;
void tap(uint32_t, const char *text) { g_lines.push_back(text); }

void *zalloc(uint32_t n) { return calloc(1, n); }

// The parse context below gives the count as 4, so a name added here needs that number changed.
const char kSensors[][THERMAL_NAME_LEN] = {"tsens_tz_sensor0", "tsens_tz_sensor2", "tsens_tz_sensor4", "PA_THERM"};

// One run of the parser over a text, with its result, its settings and its devices. It owns the
// settings and frees them at the end.
struct parsed {
  thermal_setting_list list{-1, nullptr, 0};
  int rc = 0;
  std::vector<tmd_description> devs;
  // builtins puts the built-in settings in the list first, as the task does. complete set to false
  // leaves the list as the parser made it, without the sorting and the threshold count of the
  // completion step.
  explicit parsed(const std::string &text, bool builtins = false, bool complete = true) {
    for (const char *n : {"cpu", "none", "modem", "vdd_restriction", "mx_min_request"}) {
      tmd_description d{};
      strncpy(d.name, n, sizeof d.name - 1);
      devs.push_back(d);
    }
    if (builtins) thermal_add_builtin_settings(&list, zalloc);
    std::vector<char> buf(text.begin(), text.end());
    // The parser gets a zero after the text, but the size it is told does not include it.
    buf.push_back(0);
    thermal_parse_ctx ctx{kSensors, 4, devs.data(), (uint32_t)devs.size(), zalloc};
    g_lines.clear();
    // Set for the parse and the completion alone, so that lines from elsewhere stay out of
    // g_lines.
    thermal_log_set_tap(tap);
    rc = thermal_config_parse(&list, buf.data(), (uint32_t)text.size(), &ctx);
    if (rc == 0 && complete) thermal_config_complete(&list);
    thermal_log_set_tap(nullptr);
  }
  ~parsed() {
    while (list.first) {
      setting_info *n = list.first->next;
      free(list.first);
      list.first = n;
    }
  }
  setting_info *get(const char *name) { return thermal_find_setting(&list, name); }
  // Compares whole lines, so a changed message text in the engine fails the tests that quote it.
  bool logged(const std::string &line) const {
    for (const std::string &l : g_lines)
      if (l == line) return true;
    return false;
  }
};

// The body of a valid section without its header. It ends in a line feed, so another section can
// follow directly.
const char kMonitor[] = "algo_type monitor\nsensor tsens_tz_sensor4\nthresholds 80000 90000\n"
                        "thresholds_clr 75000 85000\nactions cpu cpu\naction_info 1000 900\n";

// The value ends at the bracket, and [B] is still seen as a header.
TEST(ThermalConfig, AlgoTypeLineWithoutLfBeforeTheNextSectionStillParsesIt) {
  parsed p("[A]\nalgo_type monitor[B]\n" + std::string(kMonitor));
  ASSERT_EQ(p.rc, 0);
  ASSERT_NE(p.get("A"), nullptr);
  ASSERT_NE(p.get("B"), nullptr);
  EXPECT_EQ(p.get("B")->algo_type, THERMAL_ALGO_MONITOR);
  EXPECT_FALSE(p.get("B")->disabled);
  EXPECT_EQ(p.get("B")->data.tm.num_thresholds, 2);
}

// The second [X] has no algo_type and is skipped, so X keeps the default of 5000 and not 1000. The
// built-in section takes its new sampling without one. Its name is found in either case and keeps
// the built-in spelling.
TEST(ThermalConfig, SectionsFromTheFileNeedAlgoTypeEveryTimeBuiltInsNever) {
  parsed p("[X]\n" + std::string(kMonitor) + "[X]\nsampling 1000\n[cpu-monitor0]\nsampling 300\n", true);
  ASSERT_EQ(p.rc, 0);
  setting_info *x = p.get("X");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->data.tm.sampling, 5000) << "the second X was skipped: no algo_type";
  EXPECT_TRUE(p.logged("parse_section: algo_type field not first field in section"));
  EXPECT_FALSE(x->disabled);
  setting_info *b = p.get("CPU-MONITOR0");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->data.tm.sampling, 300);
  EXPECT_STREQ(b->desc, "CPU-MONITOR0");
}

// 100 is raised to the floor of 250 and the setting stays in use; two values on the line are an
// error and disable the section.
TEST(ThermalConfig, SamplingFloorAndItsErrors) {
  parsed p("[S]\nalgo_type monitor\nsampling 100\nthresholds 1\nthresholds_clr 0\nactions cpu\naction_info 1\n"
           "[T]\nalgo_type monitor\nsampling 100 200\nthresholds 1\n");
  EXPECT_EQ(p.get("S")->data.tm.sampling, 250);
  EXPECT_TRUE(p.logged("Sampling time specified too low, using 250 ms"));
  EXPECT_TRUE(p.get("T")->disabled);
  EXPECT_TRUE(p.logged("Invalid sampling value"));
}

// A space starts the next threshold and a plus adds an action to the same one:
// "vdd_restriction+CPU modem" with "1+2 3" gives the first threshold two actions with values 1 and
// 2, and the second one action with 3.
TEST(ThermalConfig, ValueListsAndActionGroups) {
  parsed p("[M]\nalgo_type monitor\nsensor TSENS_TZ_SENSOR4\nthresholds -5000 0\nthresholds_clr 1 2\n"
           "actions vdd_restriction+CPU modem\naction_info 1+2 3\n");
  setting_info *m = p.get("M");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->data.tm.sensor, "tsens_tz_sensor4") << "the registered spelling";
  EXPECT_EQ(m->data.tm.num_thresholds, 2);
  EXPECT_EQ(m->data.tm.t[0].lvl_trig, -5000);
  EXPECT_EQ(m->data.tm.t[1].lvl_trig, 0);
  EXPECT_EQ(m->data.tm.t[0].num_actions, 2);
  EXPECT_STREQ(m->data.tm.t[0].actions[1].device, "cpu");
  EXPECT_EQ(m->data.tm.t[0].actions[1].info, 2);
  EXPECT_EQ(m->data.tm.t[1].num_actions, 1);
  EXPECT_STREQ(m->data.tm.t[1].actions[0].device, "modem");
}

// The lists' limits from the file: eight values, eight groups of eight
// items are taken; a ninth is ignored and spills into nothing beside it.
TEST(ThermalConfig, ListsTakeEightValuesGroupsAndItemsAndIgnoreTheNinth) {
  // Gives n values in steps of 1000: numbers(3, 80000) is "80000 81000 82000".
  auto numbers = [](int n, int base) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? " " : "") + std::to_string(base + 1000 * i);
    return s;
  };
  auto group = [](int items) {
    std::string s;
    for (int i = 0; i < items; i++) s += i ? "+modem" : "cpu";
    return s;
  };
  auto groups = [&](int n, int items) {
    std::string s;
    for (int i = 0; i < n; i++) s += (i ? " " : "") + group(items);
    return s;
  };
  // One below the limit, the limit itself, and one above it.
  for (int n : {7, 8, 9}) {
    SCOPED_TRACE(testing::Message() << n << " of each");
    // action_info takes numbers: group g's item i is 10 g + i.
    std::string info;
    for (int g = 0; g < n; g++) {
      info += g ? " " : "";
      for (int i = 0; i < n; i++) info += (i ? "+" : "") + std::to_string(10 * g + i);
    }
    const std::string config = "[L]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds " + numbers(n, 80000) +
                               "\nthresholds_clr " + numbers(n, 70000) + "\nactions " + groups(n, n) +
                               "\naction_info " + info + "\n";
    parsed p(config);
    ASSERT_EQ(p.rc, 0);
    setting_info *m = p.get("L");
    ASSERT_NE(m, nullptr);
    const int kept = n < 8 ? n : 8;
    EXPECT_EQ(m->data.tm.thresholds_count, kept);
    EXPECT_EQ(m->data.tm.thresholds_clr_count, kept);
    EXPECT_EQ(m->data.tm.actions_count, kept);
    EXPECT_EQ(m->data.tm.action_info_count, kept);
    EXPECT_EQ(m->data.tm.num_thresholds, kept);
    const thermal_threshold &last = m->data.tm.t[kept - 1];
    // For eight and nine values alike the last trigger is 87000; a ninth written over it would
    // show as 88000.
    EXPECT_EQ(last.lvl_trig, 80000 + 1000 * (kept - 1));
    EXPECT_EQ(last.lvl_clr, 70000 + 1000 * (kept - 1));
    EXPECT_EQ(last.num_actions, kept);
    EXPECT_STREQ(last.actions[kept - 1].device, "modem");
    // 77 when eight are kept. A ninth item would have brought 78 and a ninth group 80 or more.
    EXPECT_EQ(last.actions[kept - 1].info, 10 * (kept - 1) + kept - 1);
    // The first record shows that nothing wrapped round to the start.
    EXPECT_EQ(m->data.tm.t[0].actions[0].info, 0);
  }
}

// A section name keeps at most 31 characters.
TEST(ThermalConfig, ASectionNameKeepsThirtyOneCharacters) {
  for (size_t len : {30u, 31u, 32u}) {
    // Each length gets its own letter: 30, 31 and 32 give E, F and G.
    const std::string name(len, char('A' + len % 26));
    parsed p("[" + name + "]\nalgo_type monitor\nsensor tsens_tz_sensor4\nthresholds 80000\nthresholds_clr 70000\n"
             "actions cpu\naction_info 1\n");
    ASSERT_EQ(p.rc, 0) << len;
    // Only the 32-character name loses anything, its last letter.
    const std::string kept = name.substr(0, 31);
    setting_info *m = p.get(kept.c_str());
    ASSERT_NE(m, nullptr) << len;
    EXPECT_EQ(std::string(m->desc), kept) << len;
  }
}

// M has three triggers, clear levels and values but two actions, so two thresholds remain: 90/85
// with cpu and 70/65 with modem. The cut comes before the sort, so the third trigger, 80, is
// dropped although it lies between them.
TEST(ThermalConfig, ThresholdCountIsTheSmallestOfTheFourAndThresholdsAreSorted) {
  parsed p("[M]\nalgo_type monitor\nthresholds 90 70 80\nthresholds_clr 85 65 75\nactions cpu modem\n"
           "action_info 1 2 3\n[D]\nalgo_type monitor\ndescending\nthresholds 5 10\nthresholds_clr 6 11\n"
           "actions cpu cpu\naction_info 1 2\n");
  setting_info *m = p.get("M");
  EXPECT_EQ(m->data.tm.num_thresholds, 2);
  EXPECT_EQ(m->data.tm.t[0].lvl_trig, 70);
  EXPECT_EQ(m->data.tm.t[0].lvl_clr, 65);
  EXPECT_STREQ(m->data.tm.t[0].actions[0].device, "modem") << "records move whole";
  EXPECT_EQ(m->data.tm.t[1].lvl_trig, 90);
  setting_info *d = p.get("D");
  EXPECT_TRUE(d->data.tm.descending);
  // Descending settings sort the other way round, 10 before 5, so the first threshold is again the
  // first one reached.
  EXPECT_EQ(d->data.tm.t[0].lvl_trig, 10);
}

// Sampling ahead of the first header is the default for sections that give none; without it the
// completion step uses 5000.
TEST(ThermalConfig, DefaultSamplingFromTheGlobalPartOrFiveSeconds) {
  parsed a("sampling 2000\n[M]\nalgo_type monitor\nthresholds 1\nthresholds_clr 0\nactions cpu\naction_info 1\n");
  EXPECT_EQ(a.list.default_sampling, 2000);
  EXPECT_EQ(a.get("M")->data.tm.sampling, 2000);
  parsed b("[M]\nalgo_type monitor\nthresholds 1\nthresholds_clr 0\nactions cpu\naction_info 1\n");
  EXPECT_EQ(b.get("M")->data.tm.sampling, 5000);
}

// "disable 0" leaves the section enabled, so the value counts and not just the word. An unknown
// action doesn't disable the section at parse time; it leaves an empty device name, which the
// monitor refuses later.
TEST(ThermalConfig, DisableAndUnknownActions) {
  parsed p("[A]\nalgo_type monitor\ndisable 0\nthresholds 1\nthresholds_clr 0\nactions cpu\naction_info 1\n"
           "[B]\nalgo_type monitor\nthresholds 1\nthresholds_clr 0\nactions heater\naction_info 1\n");
  EXPECT_FALSE(p.get("A")->disabled);
  EXPECT_STREQ(p.get("B")->data.tm.t[0].actions[0].device, "");
  EXPECT_TRUE(p.logged("Unknown action 'heater'"));
}

TEST(ThermalConfig, DescendingAsTheLastField) {
  // LF line ends and the next header at once: the keyword has nothing after it.
  parsed a("[A]\nalgo_type monitor\nthresholds 1\ndescending\n[B]\nalgo_type monitor\n");
  EXPECT_TRUE(a.get("A")->disabled);
  EXPECT_TRUE(a.logged("Error in file"));
  // One blank line is enough to avoid the error, but the keyword takes effect only when another
  // field follows, as in the third text.
  parsed b("[A]\nalgo_type monitor\nthresholds 1\ndescending\n\n[B]\nalgo_type monitor\n");
  EXPECT_FALSE(b.get("A")->disabled);
  EXPECT_FALSE(b.get("A")->data.tm.descending) << "still pending at the end of the body";
  parsed c("[A]\nalgo_type monitor\ndescending\nthresholds 1\n");
  EXPECT_TRUE(c.get("A")->data.tm.descending);
}

// The blank line and the header after "debug" leave it without effect; a field on the very next
// line lets it count.
TEST(ThermalConfig, GlobalDebugTakesEffectOnlyBeforeMoreText) {
  parsed a("debug\n\n[A]\nalgo_type monitor\n");
  EXPECT_FALSE(a.list.debug);
  parsed b("debug\nsampling 1000\n");
  EXPECT_TRUE(b.list.debug);
  EXPECT_EQ(b.list.default_sampling, 1000);
}

// These parses skip the completion step, so the counts are those of the lists as read.
TEST(ThermalConfig, FieldNameAloneTakesTheNextNonBlankLine) {
  parsed a("[A]\nalgo_type monitor\nthresholds\n\n80000 90000\n", false, false);
  EXPECT_EQ(a.get("A")->data.tm.thresholds_count, 2);
  EXPECT_EQ(a.get("A")->data.tm.t[1].lvl_trig, 90000);
  // The next line is taken as values even though it looks like a field: "thresholds_clr" reads as
  // 0 and 85000 as the second trigger, and the clear list stays empty.
  parsed b("[A]\nalgo_type monitor\nthresholds\nthresholds_clr 85000\n", false, false);
  EXPECT_EQ(b.get("A")->data.tm.thresholds_count, 2);
  EXPECT_EQ(b.get("A")->data.tm.t[0].lvl_trig, 0);
  EXPECT_EQ(b.get("A")->data.tm.t[1].lvl_trig, 85000);
  EXPECT_EQ(b.get("A")->data.tm.thresholds_clr_count, 0);
  parsed c("[A]\nalgo_type\nmonitor\nthresholds 5\n", false, false);
  EXPECT_EQ(c.get("A")->algo_type, THERMAL_ALGO_MONITOR);
}

// The skipped section still leaves a setting behind, with no algorithm.
TEST(ThermalConfig, SkippedSectionsCommentsAndGlobalUnknownWords) {
  parsed a("[A]\nsensor x\n[B]\n" + std::string(kMonitor));
  EXPECT_EQ(a.get("A")->algo_type, THERMAL_ALGO_NONE) << "never run";
  EXPECT_EQ(a.get("B")->algo_type, THERMAL_ALGO_MONITOR);
  parsed b("[B]\nalgo_type monitor\n# a comment\nthresholds 7\n#\nthresholds 8\nthresholds_clr 1\n", false, false);
  EXPECT_TRUE(b.logged("Ignoring unknown field '#'"));
  EXPECT_EQ(b.get("B")->data.tm.t[0].lvl_trig, 7) << "a lone # skips the next line too";
  // An unknown word before any section also takes the next line with it. Here that is the header,
  // so "sampling 700" is read as the global default.
  parsed c("word\n[A]\nsampling 700\n");
  EXPECT_EQ(c.get("A"), nullptr) << "the header line was skipped";
  EXPECT_EQ(c.list.default_sampling, 700);
}

// An unclosed header and a global field without its value end the parse with -1, whereas bad
// values inside a section are replaced or disable that section alone.
TEST(ThermalConfig, SyntaxErrorsOfTheGlobalPartStopTheParse) {
  EXPECT_EQ(parsed("[A\nalgo_type monitor").rc, -1);
  EXPECT_EQ(parsed("sampling").rc, -1);
  parsed p("[A]\nalgo_type pid\np_const 1.5\ni_samples 0\ndevice cpu\nsensor PA_THERM\n[C]\nalgo_type ss\n"
           "time_constant -4\n[D]\nalgo_type fuzzy\n");
  EXPECT_FLOAT_EQ(p.get("A")->data.pid.p_const, 1.5f);
  // The 0 in the file is not accepted; the setting ends up with 11 samples.
  EXPECT_EQ(p.get("A")->data.pid.i_samples, 11);
  EXPECT_STREQ(p.get("A")->data.pid.device, "cpu");
  // A negative time constant is not stored.
  EXPECT_EQ(p.get("C")->data.ss.time_constant, 0);
  // An unknown algorithm still makes a setting, marked unknown and disabled.
  EXPECT_EQ(p.get("D")->algo_type, THERMAL_ALGO_UNKNOWN);
  EXPECT_TRUE(p.get("D")->disabled);
}

}  // namespace
