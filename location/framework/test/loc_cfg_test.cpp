// The configuration reader: the line syntax, the stop rule, malformed
// values refused with the setting kept, and the buffer variant.
#include <gtest/gtest.h>
#include <string.h>

#include "loc_cfg.h"
#include "loc_log.h"
#include "loc_test_env.h"

namespace {

struct settings {
  int32_t batch_size = 40, mode = 0, enabled = 1, ss_timeout = 60000;
  uint8_t batch_set = 0, mode_set = 0;
};

void read(const std::string &text, settings &s) {
  const loc_param_s_type table[] = {
      {"BATCH_SIZE", &s.batch_size, &s.batch_set, 'n'},
      {"MODE", &s.mode, &s.mode_set, 'n'},
      {"LOCATION_ENABLED", &s.enabled, nullptr, 'n'},
      {"SINGLESHOT_TIMEOUT", &s.ss_timeout, nullptr, 'n'},
  };
  loct::write_file("/location/location.conf", text);
  loc_read_conf(LOC_PATH_CONF, table, 4);
}

TEST(LocCfg, LinesSetTheirKeysWithOrWithoutSpacesAndCommentsAreSkipped) {
  loct::boot([] {
    struct row {
      const char *text;
      int32_t batch, mode, enabled, timeout;
    } rows[] = {
        {"BATCH_SIZE=10\n  MODE  =  1  \n", 10, 1, 1, 60000},
        {"#LOCATION_ENABLED = 0\n", 40, 0, 1, 60000},
        {" LOCATION_ENABLED = 0\n", 40, 0, 0, 60000},
        {"SINGLESHOT_TIMEOUT = 30000ms\n", 40, 0, 1, 30000},
        {"BATCH_SIZE 10\nMODE==1\n", 40, 1, 1, 60000},  // no "=": ignored; "==" is one separator
        {"BATCH_SIZE=7", 7, 0, 1, 60000},                // last line without a line feed
        {"\r\nUNKNOWN=3\nMODE=2\r\n", 40, 2, 1, 60000},
    };
    for (const row &r : rows) {
      settings s;
      read(r.text, s);
      EXPECT_EQ(s.batch_size, r.batch) << r.text;
      EXPECT_EQ(s.mode, r.mode) << r.text;
      EXPECT_EQ(s.enabled, r.enabled) << r.text;
      EXPECT_EQ(s.ss_timeout, r.timeout) << r.text;
    }
    settings s;
    read("BATCH_SIZE=10\n", s);
    EXPECT_EQ(s.batch_set, 1);
    EXPECT_EQ(s.mode_set, 0);
  });
}

TEST(LocCfg, MalformedValuesAreRefusedAndKeepTheirDefaults) {
  loct::boot([] {
    settings s;
    read("LOCATION_ENABLED = yes\nBATCH_SIZE=\nMODE=-1\nSINGLESHOT_TIMEOUT=99999999999\n", s);
    EXPECT_EQ(s.enabled, 1);
    EXPECT_EQ(s.batch_size, 40);
    EXPECT_EQ(s.mode, 0);
    EXPECT_EQ(s.ss_timeout, 60000);
    EXPECT_EQ(s.mode_set, 0);
    EXPECT_TRUE(loct::logged("PARAM LOCATION_ENABLED value [yes] is not a number, kept 1"));
  });
}

TEST(LocCfg, ReadingStopsOnceEveryAssignmentIsUsedSoARepeatedKeyUsesOne) {
  loct::boot([] {
    int32_t a = 1, b = 2;
    const loc_param_s_type table[] = {{"A", &a, nullptr, 'n'}, {"B", &b, nullptr, 'n'}};
    loct::write_file("/location/two.conf", "A=5\nA=6\nB=9\n");
    loc_read_conf("/location/two.conf", table, 2);
    EXPECT_EQ(a, 6);  // the later occurrence wins
    EXPECT_EQ(b, 2);  // never reached
    // The buffer variant reads the same way and counts its lines.
    a = 1;
    b = 2;
    EXPECT_EQ(loc_update_conf("A=5\nA=6\nB=9\n", 12, table, 2), 2);
    EXPECT_EQ(a, 6);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(loc_update_conf(nullptr, 3, table, 2), -1);
  });
}

TEST(LocCfg, NumbersAndStringsAreAssignedAndDebugLevelComesFromEveryFile) {
  loct::boot([] {
    int32_t v = 4;
    char text[LOC_MAX_PARAM_STRING + 8];
    memset(text, 'z', sizeof text);
    uint8_t text_set = 0;
    const loc_param_s_type table[] = {{"X", &v, nullptr, 'x'},
                                      {"S", reinterpret_cast<int32_t *>(text), &text_set, 's'}};
    const std::string long_value(LOC_MAX_PARAM_STRING + 20, 'h');
    loct::write_file("/location/t.conf", "X=1\nS = " + long_value + "\nDEBUG_LEVEL=2\n");
    loc_read_conf("/location/t.conf", table, 2);
    EXPECT_EQ(v, 4);
    EXPECT_TRUE(loct::logged("PARAM X parameter type must be n or s"));
    EXPECT_EQ(text_set, 1);
    EXPECT_EQ(std::string(text), long_value.substr(0, LOC_MAX_PARAM_STRING - 1)) << "cut to the string size";
    EXPECT_EQ(text[LOC_MAX_PARAM_STRING], 'z') << "nothing written past it";
    EXPECT_EQ(loc_log_level(), 2u);
    loct::write_file("/location/t.conf", "DEBUG_LEVEL=5\n");
    loc_read_conf("/location/t.conf", nullptr, 0);
    EXPECT_EQ(loc_log_level(), 5u);
    // A missing file keeps the settings.
    loc_read_conf("/location/none.conf", nullptr, 0);
    EXPECT_EQ(loc_log_level(), 5u);
  });
}

TEST(LocCfg, StringUtilities) {
  loct::boot([] {
    char t[] = " \t key \r\n";
    loc_util_trim_space(t);
    EXPECT_STREQ(t, "key");
    char w[] = "   ";
    loc_util_trim_space(w);
    EXPECT_STREQ(w, "   ");
    char list[] = "a,b,,c";
    char *out[3];
    EXPECT_EQ(loc_util_split_string(list, out, 3, ','), 3);
    EXPECT_STREQ(out[1], "b");
    EXPECT_DOUBLE_EQ(loc_util_string_to_double("-12.5"), -12.5);
    EXPECT_DOUBLE_EQ(loc_util_string_to_double("-"), 0);
    EXPECT_DOUBLE_EQ(loc_util_string_to_double("1.2.3"), 0);
    EXPECT_EQ(loc_util_string_to_uint64("18446744073709551"), 18446744073709551ull);
    EXPECT_EQ(loc_util_string_to_uint64("12a"), 0u);
    EXPECT_EQ(loc_util_string_to_uint64("12345678901234567890"), 0u);
    char d[24];
    EXPECT_TRUE(loc_util_uint64_to_string(0, d, sizeof d));
    EXPECT_STREQ(d, "0");
    EXPECT_TRUE(loc_util_uint64_to_string(9999999999999999999ull, d, sizeof d));
    EXPECT_STREQ(d, "9999999999999999999");
    EXPECT_FALSE(loc_util_uint64_to_string(10000000000000000000ull, d, sizeof d));
  });
}

}  // namespace
