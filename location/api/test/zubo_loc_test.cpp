// The location application API: its checks and their order, client ids,
// user buffers and what reaches a loaded application's buffer.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>

#include "kernel_fixture.h"
#include "loc_api_fixture.h"
#include "zubo_loc_internal.h"

namespace {

using loca::all_callbacks;
using loca::client;

TEST(ZuboLoc, InitNeedsTheThreeMandatoryCallbacksAndReusesTheLastFreedId) {
  loca::boot([] {
    zubo_Location_Callbacks cbs = all_callbacks({"response"});
    // A value no init here would hand out, so the check below shows that a refused init leaves the
    // result untouched.
    uint32_t id = 77;
    EXPECT_EQ(zubo_Loc_Init(&id, &cbs), ZUBO_LOCATION_ERROR_CALLBACK_MISSING);
    EXPECT_EQ(id, 77u);
    uint32_t a = client(all_callbacks()), b = client(all_callbacks());
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(zubo_Loc_Deinit(a), ZUBO_LOCATION_ERROR_SUCCESS);
    EXPECT_EQ(zubo_Loc_Deinit(a), ZUBO_LOCATION_ERROR_ID_NOT_FOUND);
    // The freed 1 is given out again before a new number is used; the client after it continues
    // with 3.
    EXPECT_EQ(client(all_callbacks()), a);
    EXPECT_EQ(client(all_callbacks()), 3u);
  });
}

TEST(ZuboLoc, EachOperationRefusesInItsOwnOrder) {
  loca::boot([] {
    zubo_Location_Options o{12, 1000, 0};
    uint32_t s = 0;
    uint32_t bare = 0;
    zubo_Location_Callbacks mandatory = all_callbacks({"tracking", "batching", "breach", "singleshot", "gnss", "meta", "nmea"});
    ASSERT_EQ(zubo_Loc_Init(&bare, &mandatory), ZUBO_LOCATION_ERROR_SUCCESS);
    // The callback is checked before the buffer.
    EXPECT_EQ(zubo_Loc_Start_Tracking(bare, &o, &s), ZUBO_LOCATION_ERROR_CALLBACK_MISSING);
    // This client has all callbacks but no buffer, so the missing buffer is the only thing left to
    // refuse.
    uint32_t full = 0;
    zubo_Location_Callbacks every = all_callbacks();
    ASSERT_EQ(zubo_Loc_Init(&full, &every), 0u);
    EXPECT_EQ(zubo_Loc_Start_Tracking(full, &o, &s), ZUBO_LOCATION_ERROR_USER_BUFFER_MISSING);
    static uint8_t buf[256];
    // With a buffer in place, the rows below can no longer fail for want of one, and each shows
    // its parameter, callback or client check instead.
    ASSERT_EQ(zubo_Loc_Set_User_Buffer(bare, buf, sizeof buf), 0u);
    zubo_Geofence_Option go{16, 3, 0, 0, 0};
    zubo_Geofence_Info gi{32, 0, 1, 2, 100};
    uint32_t *ids = nullptr;
    zubo_Singleshot_Params p{8, 2, {}};
    // The calls run in order while the array is being built; the loop afterwards only compares, so
    // one wrong answer does not hide the others.
    struct row {
      const char *what;
      uint32_t got, want;
    } rows[] = {
        {"start tracking", zubo_Loc_Start_Tracking(bare, &o, &s), ZUBO_LOCATION_ERROR_CALLBACK_MISSING},
        {"start tracking, null options", zubo_Loc_Start_Tracking(bare, nullptr, &s), ZUBO_LOCATION_ERROR_INVALID_PARAMETER},
        {"batching", zubo_Loc_Start_Batching(bare, &o, &s), ZUBO_LOCATION_ERROR_CALLBACK_MISSING},
        {"geofences", zubo_Loc_Add_Geofences(bare, 1, &go, &gi, &ids), ZUBO_LOCATION_ERROR_CALLBACK_MISSING},
        {"geofences, null infos", zubo_Loc_Add_Geofences(bare, 1, &go, nullptr, &ids), ZUBO_LOCATION_ERROR_INVALID_PARAMETER},
        {"single shot power 2", zubo_Loc_Get_Single_Shot(bare, 2, &s), ZUBO_LOCATION_ERROR_INVALID_PARAMETER},
        {"single shot", zubo_Loc_Get_Single_Shot(bare, 0, &s), ZUBO_LOCATION_ERROR_CALLBACK_MISSING},
        {"single shot v2 power 2", zubo_Loc_Get_Single_Shot_V2(bare, &p, &s), ZUBO_LOCATION_ERROR_INVALID_PARAMETER},
        {"single shot v2 null", zubo_Loc_Get_Single_Shot_V2(bare, nullptr, &s), ZUBO_LOCATION_ERROR_INVALID_PARAMETER},
        {"gnss data", zubo_Loc_Start_Get_Gnss_Data(bare, &s), ZUBO_LOCATION_ERROR_CALLBACK_MISSING},
        {"metadata", zubo_Loc_Start_Get_Meta_Data(bare, &s), ZUBO_LOCATION_ERROR_CALLBACK_MISSING},
        {"best available", zubo_Loc_Get_Best_Available_Position(bare, &s), ZUBO_LOCATION_ERROR_CALLBACK_MISSING},
        {"unknown client", zubo_Loc_Stop_Tracking(99, 3), ZUBO_LOCATION_ERROR_ID_NOT_FOUND},
        {"remove null ids", zubo_Loc_Remove_Geofences(bare, 1, nullptr), ZUBO_LOCATION_ERROR_INVALID_PARAMETER},
        {"modify", zubo_Loc_Modify_Geofences(), ZUBO_LOCATION_ERROR_NOT_SUPPORTED},
        {"pause", zubo_Loc_Pause_Geofences(), ZUBO_LOCATION_ERROR_NOT_SUPPORTED},
        {"resume", zubo_Loc_Resume_Geofences(), ZUBO_LOCATION_ERROR_NOT_SUPPORTED},
        {"motion start", zubo_Loc_Start_Motion_Tracking(bare), ZUBO_LOCATION_ERROR_NOT_SUPPORTED},
        {"motion stop", zubo_Loc_Stop_Motion_Tracking(bare), ZUBO_LOCATION_ERROR_NOT_SUPPORTED},
        {"buffer null", zubo_Loc_Set_User_Buffer(bare, nullptr, 4), ZUBO_LOCATION_ERROR_INVALID_PARAMETER},
        {"buffer unknown client", zubo_Loc_Set_User_Buffer(42, buf, 4), ZUBO_LOCATION_ERROR_ID_NOT_FOUND},
    };
    for (const row &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    // The geofence add checks the buffer before the breach callback.
    uint32_t nobuf = 0;
    // This client lacks both the buffer and the breach callback, so the error returned tells which
    // of the two is checked first. For tracking the order is the reverse.
    ASSERT_EQ(zubo_Loc_Init(&nobuf, &mandatory), 0u);
    EXPECT_EQ(zubo_Loc_Add_Geofences(nobuf, 1, &go, &gi, &ids), ZUBO_LOCATION_ERROR_USER_BUFFER_MISSING);
  });
}

TEST(ZuboLoc, GeofencesWithoutAreaAndTooManyAreRefused) {
  loca::boot([] {
    uint32_t c = client(all_callbacks());
    zubo_Geofence_Option go[65] = {};
    zubo_Geofence_Info gi[65] = {};
    for (auto &i : gi) i = zubo_Geofence_Info{32, 0, 48.1, 11.5, 50};
    // One fence without a radius is enough to have the whole call refused, although the other is
    // valid.
    gi[1].radius = 0;
    uint32_t *ids = nullptr;
    EXPECT_EQ(zubo_Loc_Add_Geofences(c, 2, go, gi, &ids), ZUBO_LOCATION_ERROR_INVALID_PARAMETER);
    gi[1].radius = 50;
    // All 65 fences are valid by now, so it is their number that is refused, and with a different
    // error from that for a bad fence.
    EXPECT_EQ(zubo_Loc_Add_Geofences(c, 65, go, gi, &ids), ZUBO_LOCATION_ERROR_GENERAL_FAILURE);
    EXPECT_TRUE(loct::logged("Failed to add geofences."));
    // The engine's note carries the client id after the name, so the search compares only the
    // start of each entry.
    EXPECT_EQ(loca::engine()->calls.end(),
              std::find_if(loca::engine()->calls.begin(), loca::engine()->calls.end(),
                           [](const std::string &s) { return s.rfind("addGeofence", 0) == 0; }));
  });
}

TEST(ZuboLoc, AUserBufferIsAlignedToFourBytesAndShortenedByTheSkip) {
  loca::boot([] {
    loct::write_file("/location/location.conf", "DEBUG_LEVEL = 5\n");
    uint32_t c = 0;
    zubo_Location_Callbacks cbs = all_callbacks();
    ASSERT_EQ(zubo_Loc_Init(&c, &cbs), 0u);
    alignas(4) static uint8_t buf[64];
    // buf is aligned to 4, so buf + 2 leaves remainder 2 and the next aligned address is buf + 4,
    // which is the one the log line has to show.
    ASSERT_EQ(zubo_Loc_Set_User_Buffer(c, buf + 2, 40), 0u);
    char want[64];
    snprintf(want, sizeof want, "pUserSpaceBuffer %p", (void *)(buf + 4));
    EXPECT_TRUE(loct::logged(want));
  });
}

TEST(ZuboLoc, TrackingWithoutALocationEngineIsAnsweredAsAFailure) {
  loca::boot(
      [] {
        uint32_t c = client(all_callbacks());
        zubo_Location_Options o{12, 1000, 0};
        uint32_t s = 0;
        // The start itself succeeds and hands out a session id. The failure follows through the
        // response callback, with the error in a and that session id in b.
        ASSERT_EQ(zubo_Loc_Start_Tracking(c, &o, &s), 0u);
        loca::record r = loca::wait_for("response");
        EXPECT_EQ(r.b, s);
        EXPECT_EQ(r.a, ZUBO_LOCATION_ERROR_GENERAL_FAILURE);
      },
      false);
}

// A loaded application's callbacks get addresses in its user buffer.
struct app_seen {
  uint32_t calls = 0;
  uint32_t a1 = 0, a2 = 0;
  TX_SEMAPHORE sem{};
};
// Indexed by the callback's word number in the table, so slot 0 is never called.
app_seen g_app[11];
// A plain function pointer carries no context, so each table word gets its own instance and N
// tells which callback was called.
template <int N>
void app_cb(unsigned long a1, unsigned long a2, unsigned long, unsigned long, unsigned long, unsigned long,
            unsigned long, unsigned long) {
  g_app[N].calls++;
  g_app[N].a1 = (uint32_t)a1;
  g_app[N].a2 = (uint32_t)a2;
  tx_semaphore_put(&g_app[N].sem);
}
// Keeps the low 32 bits, so the word leads back to the function only if its address fits in them.
uint32_t w(zubo_callback_fn f) { return (uint32_t)reinterpret_cast<uintptr_t>(f); }

TEST(ZuboLoc, ALoadedApplicationsBufferOf100BytesTakesAFixButNoBatchOfTwoNorABreach) {
  loca::boot([] {
    for (auto &s : g_app) {
      // Clears the counts and the control block of an earlier test, which is why each test deletes
      // its semaphores at the end.
      s = app_seen{};
      tx_semaphore_create(&s.sem, kt::name("app"), 0);
    }
    // Word N holds app_cb<N>, in the order of the table in all_callbacks: 3 is the collective
    // response, 4 tracking, 5 batching, 6 breach and 10 NMEA.
    uint32_t words[12] = {44,          w(app_cb<1>), w(app_cb<2>), w(app_cb<3>), w(app_cb<4>), w(app_cb<5>),
                          w(app_cb<6>), w(app_cb<7>), w(app_cb<8>), w(app_cb<9>), w(app_cb<10>), 0};
    zubo_Location_Callbacks cbs;
    memcpy(&cbs, words, sizeof cbs);
    // Its value is never used; its address stands for the calling module and makes this client a
    // loaded application's.
    static int module_stand_in;
    uint32_t c = 0;
    ASSERT_EQ(zubo_loc_init_for(&c, &cbs, &module_stand_in), 0u);
    // One fix takes 72 bytes and fits. A batch of two needs 144 and a breach of one fence 108, so
    // neither does.
    alignas(8) static uint8_t buf[100];
    ASSERT_EQ(zubo_Loc_Set_User_Buffer(c, buf, sizeof buf), 0u);
    zubo_Location_Options o{12, 1000, 0};
    uint32_t track = 0, batch = 0;
    ASSERT_EQ(zubo_Loc_Start_Tracking(c, &o, &track), 0u);
    ASSERT_EQ(zubo_Loc_Start_Batching(c, &o, &batch), 0u);
    zubo_Geofence_Option go{16, 3, 0, 0, 0};
    zubo_Geofence_Info gi{32, 0, 48.1, 11.5, 50};
    uint32_t *ids = nullptr;
    ASSERT_EQ(zubo_Loc_Add_Geofences(c, 1, &go, &gi, &ids), 0u);
    // The result points 5 x count bytes into the buffer, which is 5 for one fence and would be 10
    // for two.
    EXPECT_EQ(ids, reinterpret_cast<uint32_t *>(buf + 5));
    tx_semaphore_get(&g_app[3].sem, TX_WAIT_FOREVER);  // the add's collective response
    EXPECT_EQ(g_app[3].a1, 1u);
    EXPECT_EQ(g_app[3].a2, (uint32_t)(uintptr_t)buf);
    // The second argument of the collective callback is the error array, so this byte is the first
    // fence's error, and 0 means it was added.
    EXPECT_EQ(buf[0], 0u);
    loca::StandInEngine *e = loca::engine();
    e->postPosition(loca::fix(48.1, 11.5));
    tx_semaphore_get(&g_app[4].sem, TX_WAIT_FOREVER);
    EXPECT_EQ(g_app[4].a1, (uint32_t)(uintptr_t)buf);
    zubo_Location got;
    // The fix has replaced the add's answer at the start of the buffer, so it is copied out before
    // anything else is posted.
    memcpy(&got, buf, sizeof got);
    EXPECT_EQ(got.size, 72u);
    EXPECT_DOUBLE_EQ(got.latitude, 48.1);
    e->postLocations({loca::fix(1, 2), loca::fix(3, 4)});
    e->postBreach(100, loca::fix(48.1, 11.5), 1);
    e->onTask([] {});
    EXPECT_EQ(g_app[5].calls, 0u);
    EXPECT_EQ(g_app[6].calls, 0u);
    EXPECT_TRUE(loct::logged("too small"));
    for (auto &s : g_app) tx_semaphore_delete(&s.sem);
  });
}

// The alignment skip comes out of the caller's size: a fix is delivered
// into a buffer that holds it after the skip, and one byte less delivers
// nothing, at every remainder; the bytes past the caller's buffer stay.
uint32_t g_fixes;
void app_tracking(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                  unsigned long, unsigned long) {
  g_fixes++;
  zubo_loc_callback_done(0);
}
// Fills the three mandatory words, without which the init would be refused, and counts nothing, so
// that g_fixes moves for fixes alone.
void app_answer(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                unsigned long, unsigned long) {
  zubo_loc_callback_done(0);
}

TEST(ZuboLoc, AnUnalignedUserBufferTakesAFixOnlyWhenItHoldsOneAfterTheSkip) {
  loca::boot([] {
    uint32_t words[12] = {44, w(app_answer), w(app_answer), w(app_answer), w(app_tracking), 0, 0, 0, 0, 0, 0, 0};
    zubo_Location_Callbacks cbs;
    memcpy(&cbs, words, sizeof cbs);
    static int module_stand_in;
    uint32_t c = 0;
    ASSERT_EQ(zubo_loc_init_for(&c, &cbs, &module_stand_in), 0u);
    constexpr uint32_t kFix = sizeof(zubo_Location);
    // For remainders 1 to 3 the skip ends at offset 4, so the largest buffer stops at 4 + kFix and
    // 16 guard bytes remain behind it.
    alignas(8) static uint8_t area[4 + kFix + 16];
    zubo_Location_Options o{12, 1000, 0};
    uint32_t track = 0;
    // Starting to track needs a buffer. The loop then replaces it again and again while this one
    // session keeps running.
    ASSERT_EQ(zubo_Loc_Set_User_Buffer(c, area, sizeof area), 0u);
    ASSERT_EQ(zubo_Loc_Start_Tracking(c, &o, &track), 0u);
    loca::StandInEngine *e = loca::engine();
    for (uint32_t rem : {0u, 1u, 2u, 3u}) {
      // Remainder 1 gives 3, 2 gives 2, 3 gives 1, and the mask turns the 4 of remainder 0 into 0.
      const uint32_t skip = (4 - rem) & 3;
      // With kFix at 72 and remainder 1, these are 74 bytes, one too few after the skip of 3, and
      // 75, which just suffice.
      for (uint32_t size : {skip + kFix - 1, skip + kFix}) {
        // The pattern makes a stray write visible and also wipes the fix of the previous round, so
        // an old one cannot pass for a new one.
        memset(area, 0xA5, sizeof area);
        uint8_t *start = area + rem;
        ASSERT_EQ(zubo_Loc_Set_User_Buffer(c, start, size), 0u);
        g_fixes = 0;
        e->postPosition(loca::fix(48.1, 11.5));
        e->onTask([] {});
        const bool fits = size == skip + kFix;
        EXPECT_EQ(g_fixes, fits ? 1u : 0u) << "remainder " << rem << " size " << size;
        for (uint8_t *p = start + size; p < area + sizeof area; p++)
          ASSERT_EQ(*p, 0xA5) << "remainder " << rem << " size " << size << " byte " << (p - (start + size));
        // The skipped bytes belong to the caller too, and they must stay as they were along with
        // those before the buffer.
        for (uint8_t *p = area; p < start + skip; p++) ASSERT_EQ(*p, 0xA5) << "remainder " << rem;
        if (fits) {
          zubo_Location got;
          memcpy(&got, start + skip, sizeof got);
          EXPECT_EQ(got.size, kFix);
          EXPECT_DOUBLE_EQ(got.latitude, 48.1);
        }
      }
    }
  });
}

// Each record a loaded application gets needs its whole size in the user
// buffer: one byte short delivers nothing, the exact size delivers it, and
// nothing past the buffer is written either way. The add's id copy is
// bounded by the buffer's end.
uint32_t g_delivered[11];
template <int N>
void app_count(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
               unsigned long, unsigned long) {
  g_delivered[N]++;
  zubo_loc_callback_done(0);
}

TEST(ZuboLoc, ALoadedApplicationsRecordsNeedTheirWholeSizeInTheUserBuffer) {
  loca::boot([] {
    memset(g_delivered, 0, sizeof g_delivered);
    uint32_t words[12] = {44,           w(app_count<1>), w(app_count<2>), w(app_count<3>), w(app_count<4>),
                          w(app_count<5>), w(app_count<6>), 0, 0, 0, 0, 0};
    zubo_Location_Callbacks cbs;
    memcpy(&cbs, words, sizeof cbs);
    static int module_stand_in;
    uint32_t c = 0;
    ASSERT_EQ(zubo_loc_init_for(&c, &cbs, &module_stand_in), 0u);
    alignas(8) static uint8_t area[256 + 16];
    // Refills the area and registers it anew, so each case starts from untouched bytes with
    // exactly the size under test.
    auto use = [&](uint32_t size) {
      memset(area, 0xA5, sizeof area);
      EXPECT_EQ(zubo_Loc_Set_User_Buffer(c, area, size), 0u);
    };
    // Looks at every byte from size to the end of the area. With 0 it asks whether anything was
    // written at all.
    auto past_end_kept = [&](uint32_t size) {
      for (uint32_t i = size; i < sizeof area; i++)
        if (area[i] != 0xA5) return false;
      return true;
    };
    // The add needs 5 x (count + 1) bytes before the ids are copied.
    zubo_Geofence_Option go[2] = {{16, 3, 0, 0, 0}, {16, 3, 0, 0, 0}};
    zubo_Geofence_Info gi[2] = {{32, 0, 48.1, 11.5, 50}, {32, 0, 48.2, 11.6, 50}};
    // A recognisable value that is no real result, so that a refused add can be seen to leave it
    // alone.
    uint32_t *ids = reinterpret_cast<uint32_t *>(uintptr_t(4));
    // One fence needs 5 x (1 + 1) = 10 bytes, so 9 is one short and 10 below is the exact fit.
    use(9);
    EXPECT_EQ(zubo_Loc_Add_Geofences(c, 1, go, gi, &ids), ZUBO_LOCATION_ERROR_GENERAL_FAILURE);
    EXPECT_EQ(ids, reinterpret_cast<uint32_t *>(uintptr_t(4))) << "the refused add wrote no result";
    EXPECT_TRUE(past_end_kept(0));
    use(10);
    ASSERT_EQ(zubo_Loc_Add_Geofences(c, 1, go, gi, &ids), 0u);
    EXPECT_EQ(ids, reinterpret_cast<uint32_t *>(area + 5));
    // Lets the add's answer be handled first, so the check covers whatever that writes as well.
    loca::engine()->onTask([] {});
    EXPECT_TRUE(past_end_kept(10));
    use(15);  // two ids of eight bytes behind ten: cut at the buffer's end
    // 5 x (2 + 1) = 15 lets this add through. The ids start at 5 x 2 = 10 and would end at 18, so
    // only 5 of their 8 bytes have room.
    ASSERT_EQ(zubo_Loc_Add_Geofences(c, 2, go, gi, &ids), 0u);
    EXPECT_EQ(ids, reinterpret_cast<uint32_t *>(area + 10));
    loca::engine()->onTask([] {});
    EXPECT_TRUE(past_end_kept(15));

    use(256);
    zubo_Location_Options o{12, 1000, 0};
    uint32_t track = 0, batch = 0;
    ASSERT_EQ(zubo_Loc_Start_Tracking(c, &o, &track), 0u);
    ASSERT_EQ(zubo_Loc_Start_Batching(c, &o, &batch), 0u);
    loca::StandInEngine *e = loca::engine();
    e->onTask([] {});
    struct kind {
      const char *what;
      // The callback's word number in the table, which is also its index in g_delivered.
      int cb;
      uint32_t need;
      std::function<void()> post;
    };
    const kind kinds[] = {
        {"tracking", 4, 72, [e] { e->postPosition(loca::fix(48.1, 11.5)); }},
        {"batch of two", 5, 144, [e] { e->postLocations({loca::fix(1, 2), loca::fix(3, 4)}); }},
        {"breach of one", 6, 108, [e] { e->postBreach(100, loca::fix(48.1, 11.5), 1); }},
    };
    for (const kind &k : kinds) {
      for (uint32_t size : {k.need - 1, k.need}) {
        use(size);
        // The counter runs on through all the cases, so each one is judged by the difference.
        const uint32_t before = g_delivered[k.cb];
        k.post();
        e->onTask([] {});
        EXPECT_EQ(g_delivered[k.cb] - before, size >= k.need ? 1u : 0u) << k.what << " into " << size;
        EXPECT_TRUE(past_end_kept(size)) << k.what << " into " << size;
      }
    }
  });
}

TEST(ZuboLoc, NmeaReachesALoadedApplicationOnlyWithA232ByteBuffer) {
  loca::boot([] {
    for (auto &s : g_app) {
      s = app_seen{};
      tx_semaphore_create(&s.sem, kt::name("app"), 0);
    }
    // Only the mandatory, single-shot and NMEA words are set; a zero word leaves that callback
    // out.
    uint32_t words[12] = {44, w(app_cb<1>), w(app_cb<2>), w(app_cb<3>), 0, 0, 0, w(app_cb<7>), 0, 0, w(app_cb<10>), 0};
    zubo_Location_Callbacks cbs;
    memcpy(&cbs, words, sizeof cbs);
    static int module_stand_in;
    alignas(8) static uint8_t buf[232];
    uint32_t c = 0;
    ASSERT_EQ(zubo_loc_init_for(&c, &cbs, &module_stand_in), 0u);
    static const char kSentence[] = "$GPGGA,1*00\r\n";
    // The sentence has 13 characters and would end at byte 45 behind the 32-byte record, yet 231
    // bytes are refused: the size needed does not depend on the sentence's length.
    for (uint32_t size : {231u, 232u}) {
      ASSERT_EQ(zubo_Loc_Set_User_Buffer(c, buf, size), 0u);
      loca::engine()->onTask([] { loca::engine()->reportNmea(kSentence, sizeof kSentence - 1); });
    }
    // Both passes reported the sentence, so a count of 1 means that one of them was dropped.
    EXPECT_EQ(g_app[10].calls, 1u);
    zubo_Gnss_Nmea_Notification n;
    memcpy(&n, buf, sizeof n);
    EXPECT_EQ(n.size, 32u);
    // The record's text address points into the application's own buffer, directly behind the
    // record, and not at the engine's string.
    EXPECT_EQ(n.nmea, (uint32_t)(uintptr_t)(buf + 32));
    EXPECT_EQ(n.length, sizeof kSentence - 1);
    EXPECT_EQ(n.source, 4u);
    EXPECT_EQ(memcmp(buf + 32, kSentence, n.length), 0);
    for (auto &s : g_app) tx_semaphore_delete(&s.sem);
  });
}

}  // namespace

namespace {

// A deinit that shuts the adapters down holds the API mutex while it waits
// for the message task; a second thread's init waits for it, and a fix
// queued for the departing client is dropped, not delivered to it.
TEST(ZuboLoc, AnInitWaitsForADeinitThatShutsTheAdaptersDownAndGetsItsId) {
  loca::boot([] {
    uint32_t c = client(all_callbacks());
    zubo_Location_Options o{12, 1000, 0};
    uint32_t s = 0;
    ASSERT_EQ(zubo_Loc_Start_Tracking(c, &o, &s), 0u);
    loca::wait_for("response");
    // Only queued here, so the fix is still waiting when the deinit begins.
    loca::engine()->postPosition(loca::fix(1, 2), 0);
    // The thread's function captures nothing, so what it shares with the test has to be static,
    // and it is set anew on each run.
    static uint32_t departing;
    static uint32_t deinit_result;
    static TX_SEMAPHORE done;
    departing = c;
    // Not a result the deinit is expected to give, so the 0 checked below must have come from the
    // call itself.
    deinit_result = 99;
    tx_semaphore_create(&done, kt::name("deinit"), 0);
    kt::thread t;
    // Above the body: it runs at once and blocks inside the deinit.
    t.create("deinit", 10, [] {
      deinit_result = zubo_Loc_Deinit(departing);
      tx_semaphore_put(&done);
    });
    uint32_t again = 0;
    zubo_Location_Callbacks cbs = all_callbacks();
    // Blocks until the deinit lets go of the API mutex. By then the id is free, so this client
    // gets the same one.
    EXPECT_EQ(zubo_Loc_Init(&again, &cbs), 0u);
    ASSERT_EQ(tx_semaphore_get(&done, TX_WAIT_FOREVER), TX_SUCCESS);
    EXPECT_EQ(deinit_result, 0u);
    EXPECT_EQ(again, c);
    EXPECT_EQ(loca::count("tracking"), 0u);
    // The new client's adapters are new ones, and they answer.
    static uint8_t buf[128];
    ASSERT_EQ(zubo_Loc_Set_User_Buffer(again, buf, sizeof buf), 0u);
    ASSERT_EQ(zubo_Loc_Start_Tracking(again, &o, &s), 0u);
    // The first response belongs to the departed client's start, so the new client's is the second
    // since the boot.
    EXPECT_EQ(loca::wait_for("response", 2).b, s);
    // ThreadX deletes only a thread that has completed or been terminated, and its control block
    // lies in t, which ends with this function.
    tx_thread_terminate(&t.tcb);
    tx_thread_delete(&t.tcb);
    tx_semaphore_delete(&done);
  });
}

}  // namespace

namespace {

// Passes up to three arguments and fills the remaining ones with 0.
int32_t call(uint32_t id, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
  return zubo_loc_dispatch(id, a1, a2, a3, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

// The module-call handler: ids past the last operation, pointers that are
// not the caller's, and the operations on offer to nobody.
TEST(ZuboLocDispatch, IdsPastTheLastAnswerOneAndForeignPointersThree) {
  loca::boot([] {
    // The last operation is 0x10017, so the range starts directly behind it.
    for (uint32_t id = 0x10018; id <= 0x10030; id++) EXPECT_EQ(call(id, 1, 2, 3), 1) << std::hex << id;
    for (uint32_t id : {0x1000bu, 0x1000cu, 0x1000du, 0x10016u, 0x10017u}) EXPECT_EQ(call(id, 5), 9) << std::hex << id;
    // Firmware memory is no application's: the init's words and table.
    static uint32_t result, table[12] = {44};
    EXPECT_EQ(call(ZUBO_LOC_INIT, (uint32_t)(uintptr_t)&result, (uint32_t)(uintptr_t)table), 3);
    // An in-firmware client's id is no module's client.
    uint32_t c = client(all_callbacks());
    // The id exists, but it was made by a direct init, so a call through the dispatcher is told
    // that there is no such client.
    EXPECT_EQ(call(ZUBO_LOC_STOP_TRACKING, c, 3), (int32_t)ZUBO_LOCATION_ERROR_ID_NOT_FOUND);
    EXPECT_EQ(call(ZUBO_LOC_DEINIT, c), (int32_t)ZUBO_LOCATION_ERROR_ID_NOT_FOUND);
    EXPECT_EQ(zubo_Loc_Deinit(c), 0u);  // still there for its owner
  });
}

}  // namespace
