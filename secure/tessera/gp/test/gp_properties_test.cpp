// GP properties as an application reads them: each row's value in the type
// asked, the size a short buffer needs, enumerators walked to their end and
// past it, and handles that are not what they claim.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gp_internal.h"
#include "tessera_fake_kernel.h"

namespace {

// The bytes lie as a TEE_UUID does in little-endian memory: the first three fields are reversed
// and the last eight bytes are in reading order. 78 56 34 12, BC 9A, F0 DE therefore prints as
// 12345678-9ABC-DEF0, followed by 0102-030405060708. The tests compare this array both with
// printed text and, through memcmp, with raw results, so a changed byte must be changed in the
// expected strings too.
const uint8_t kAppUuid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                              0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
// By the same layout this prints as DEADBEEF-0001-0002-A0B0-C0D0E0F00A0B, the text the first test
// expects for gpd.tee.deviceID.
const uint8_t kDeviceUuid[16] = {0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0x00, 0x02, 0x00,
                                 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0x0A, 0x0B};

// Custom values are text, converted when a caller asks for another type. com.hx.count reads back
// as the string 0x10 but converts to 16, and com.hx.peer splits at its colon into the login
// 0xF0000000 and a UUID equal to kAppUuid, here written in lower case.
const ta_custom_property kCustom[] = {
    {"com.hx.count", "0x10"},
    {"com.hx.peer", "0xF0000000:12345678-9abc-def0-0102-030405060708"},
};

// The kernel's device information: op 2 the device UUID, op 3 the component
// versions (the trusted OS answers, the firmware's query fails).
struct device_info {
  static int32_t invoke(uint32_t, uint32_t op, ObjectArg *args, ObjectCounts) {
    // Ops from 0xfffe upwards succeed before args is touched, so they may come without any
    // buffers.
    if (op >= 0xfffe) return 0;
    if (op == 2) {
      std::memcpy(args[0].b.ptr, kDeviceUuid, sizeof kDeviceUuid);
      args[0].b.size = sizeof kDeviceUuid;
      return 0;
    }
    // The first buffer carries a four-byte selector and the second receives the answer. Selector 3
    // gets the version string and any other gets 1, which the firmware version rows below expect
    // to see as TEE_ERROR_ITEM_NOT_FOUND.
    uint32_t which;
    std::memcpy(&which, args[0].b.ptr, 4);
    if (op != 3 || which != 3) return 1;
    static const char os[] = "tos-2.4";
    std::memcpy(args[1].b.ptr, os, sizeof os);
    // The size counts the terminator, 8 bytes for tos-2.4. The binary form of the property is
    // expected without it: 7 bytes, which make the 12 base64 characters dG9zLTIuNA==.
    args[1].b.size = sizeof os;
    return 0;
  }
};

// One handle type stands for both a fixed set and an allocated enumerator, and the getters accept
// either. With a set the name selects the row; with an enumerator the current row is used and the
// name is ignored.
const TEE_PropSetHandle kApp = TEE_PROPSET_CURRENT_TA;
const TEE_PropSetHandle kClient = TEE_PROPSET_CURRENT_CLIENT;
const TEE_PropSetHandle kTee = TEE_PROPSET_TEE_IMPLEMENTATION;

class GpProperties : public TesseraStarted {
protected:
  void SetUp() override {
    // The record is filled before the base SetUp runs, and the device service is registered before
    // GPAppLib_init, so each start step finds what the tests rely on already in place.
    a.rec.props.ta_uuid = kAppUuid;
    a.rec.props.ta_stackSize = 0x2000;
    a.rec.props.ta_multiSession = 1;
    a.rec.props.ta_version = "3.1.4";
    a.rec.props.ta_description = "lock box";
    a.rec.props.ta_customProperties = kCustom;
    // This has to match the number of entries in kCustom, as the array is passed as a bare
    // pointer. The enumerator test also depends on it: 8 built-in rows and 2 custom ones make its
    // 10.
    a.rec.props.TA_CUSTOM_PROPERTIES_NUM = 2;
    TesseraStarted::SetUp();
    fk.services[KORU_SVC_DEVICE_INFO] = Object{device_info::invoke, 0};
    ASSERT_EQ(GPAppLib_init(), 0u);
  }
  void TearDown() override {
    GPAppLib_appShutdown();
    TesseraStarted::TearDown();
  }
  // The value as text, or the result code in brackets.
  static std::string text(TEE_PropSetHandle set, const char *name) {
    // A value that does not fit 128 bytes comes back as a bracketed code, like any other failure.
    // On success the reported length must count the terminator, which is checked here for every
    // row read through this helper.
    char buf[128];
    uint32_t len = sizeof buf;
    TEE_Result r = TEE_GetPropertyAsString(set, name, buf, &len);
    if (r != TEE_SUCCESS) return "[" + std::to_string(r) + "]";
    EXPECT_EQ(len, std::strlen(buf) + 1) << name;
    return buf;
  }
  // Expects an enumerator already started on a set with at least one row, because the name is read
  // before the first step forward. It leaves the enumerator past its last row, so a caller must
  // start it again before reading anything.
  static std::vector<std::string> names(TEE_PropSetHandle e) {
    std::vector<std::string> out;
    TEE_Result r = TEE_SUCCESS;
    while (r == TEE_SUCCESS) {
      char buf[80];
      uint32_t len = sizeof buf;
      EXPECT_EQ(TEE_GetPropertyName(e, buf, &len), TEE_SUCCESS);
      out.emplace_back(buf);
      r = TEE_GetNextProperty(e);
    }
    EXPECT_EQ(r, TEE_ERROR_ITEM_NOT_FOUND);
    return out;
  }
};

// Formats a code exactly as text() does, so that a row of the table can expect a failure in the
// same column as a value.
std::string err(TEE_Result r) { return "[" + std::to_string(r) + "]"; }

// The expected strings follow from the fixture: a stack size of 0x2000 reads as 8192 and a
// multiSession of 1 as true. gpd.ta.versio, one letter short of a real name, shows that a prefix
// does not match.
TEST_F(GpProperties, EachPropertyReadsAsItsTextValue) {
  struct row {
    TEE_PropSetHandle set;
    const char *name;
    std::string expect;
  } rows[] = {
      {kClient, "gpd.client.identity", "0 : 00000000-0000-0000-0000-000000000000"},
      {kApp, "gpd.ta.appID", "12345678-9ABC-DEF0-0102-030405060708"},
      {kApp, "gpd.ta.singleInstance", "true"},
      {kApp, "gpd.ta.multiSession", "true"},
      {kApp, "gpd.ta.instanceKeepAlive", "false"},
      {kApp, "gpd.ta.dataSize", "32768"},
      {kApp, "gpd.ta.stackSize", "8192"},
      {kApp, "gpd.ta.version", "3.1.4"},
      {kApp, "gpd.ta.description", "lock box"},
      {kApp, "com.hx.count", "0x10"},
      {kTee, "gpd.tee.apiversion", "1.1"},
      {kTee, "gpd.tee.deviceID", "DEADBEEF-0001-0002-A0B0-C0D0E0F00A0B"},
      {kTee, "gpd.tee.systemTime.protectionLevel", "100"},
      {kTee, "gpd.tee.TAPersistentTime.protectionLevel", "100"},
      {kTee, "gpd.tee.arith.maxBigIntSize", "130944"},
      {kTee, "gpd.tee.cryptography.ecc", "true"},
      {kTee, "gpd.tee.trustedStorage.antiRollback.protectionLevel", "1000"},
      {kTee, "gpd.tee.trustedos.implementation.version", "tos-2.4"},
      {kTee, "gpd.tee.trustedos.implementation.binaryversion", "dG9zLTIuNA=="},
      {kTee, "gpd.tee.trustedos.manufacturer", "VCX"},
      {kTee, "gpd.tee.firmware.implementation.version", err(TEE_ERROR_ITEM_NOT_FOUND)},
      {kTee, "gpd.tee.firmware.implementation.binaryversion", err(TEE_ERROR_ITEM_NOT_FOUND)},
      {kTee, "gpd.tee.firmware.manufacturer", "VCX"},
      {kTee, "gpd.tee.seapi.service.discovery", "false"},
      {kTee, "gpd.tee.seapi.service.securechannel", "true"},
      {kTee, "gpd.tee.seapi.version", "16843008"},
      // Each set holds only its own rows.
      {kTee, "gpd.ta.version", err(TEE_ERROR_ITEM_NOT_FOUND)},
      {kClient, "com.hx.count", err(TEE_ERROR_ITEM_NOT_FOUND)},
      {kApp, "gpd.ta.versio", err(TEE_ERROR_ITEM_NOT_FOUND)},
  };
  for (const row &r : rows) EXPECT_EQ(text(r.set, r.name), r.expect) << r.name;
  EXPECT_FALSE(text(kTee, "gpd.tee.description").empty());
}

TEST_F(GpProperties, TheClientIdentityIsTheRunningSessions) {
  gp_session s{};
  // The login value is 0xF0000000, which the text form prints in decimal as 4026531840. Without a
  // current session the same property reads as login 0 with an all-zero UUID, as the table above
  // expects.
  s.login = TEE_LOGIN_TRUSTED_APP;
  std::memcpy(s.identity, kAppUuid, sizeof kAppUuid);
  gp_state()->current = &s;
  TEE_Identity id{};
  TEE_Result r = TEE_GetPropertyAsIdentity(kClient, "gpd.client.identity", &id);
  std::string t = text(kClient, "gpd.client.identity");
  // The session lives on this stack frame, so the global pointer is cleared before the first
  // ASSERT, which could return early and leave it dangling for TearDown.
  gp_state()->current = nullptr;
  ASSERT_EQ(r, TEE_SUCCESS);
  EXPECT_EQ(id.login, TEE_LOGIN_TRUSTED_APP);
  EXPECT_EQ(std::memcmp(&id.uuid, kAppUuid, 16), 0);
  EXPECT_EQ(t, "4026531840 : 12345678-9ABC-DEF0-0102-030405060708");
}

TEST_F(GpProperties, ValuesConvertToTheTypeAskedOrSayBadFormat) {
  uint32_t u = 0;
  EXPECT_EQ(TEE_GetPropertyAsU32(kTee, "gpd.tee.apiversion", &u), TEE_ERROR_BAD_FORMAT) << "1.1 is not used up";
  // A conversion has to use up the whole text: 0x10 is accepted as hexadecimal, while 1.1 stops at
  // the dot and is refused. Booleans convert as well, true giving 1.
  EXPECT_EQ(TEE_GetPropertyAsU32(kApp, "com.hx.count", &u), TEE_SUCCESS);
  EXPECT_EQ(u, 16u);
  EXPECT_EQ(TEE_GetPropertyAsU32(kTee, "gpd.tee.cryptography.ecc", &u), TEE_SUCCESS);
  EXPECT_EQ(u, 1u);
  EXPECT_EQ(TEE_GetPropertyAsU32(kTee, "gpd.tee.arith.maxBigIntSize", &u), TEE_SUCCESS);
  EXPECT_EQ(u, 130944u);
  EXPECT_EQ(TEE_GetPropertyAsU32(kApp, "gpd.ta.appID", &u), TEE_ERROR_BAD_FORMAT);

  bool b = false;
  EXPECT_EQ(TEE_GetPropertyAsBool(kApp, "gpd.ta.multiSession", &b), TEE_SUCCESS);
  EXPECT_TRUE(b);
  // A number converts to a boolean by being non-zero, here 16843008.
  EXPECT_EQ(TEE_GetPropertyAsBool(kTee, "gpd.tee.seapi.version", &b), TEE_SUCCESS);
  EXPECT_TRUE(b);
  EXPECT_EQ(TEE_GetPropertyAsBool(kTee, "gpd.tee.apiversion", &b), TEE_ERROR_BAD_FORMAT);

  uint8_t block[32];
  uint32_t len = sizeof block;
  ASSERT_EQ(TEE_GetPropertyAsBinaryBlock(kTee, "gpd.tee.seapi.version", block, &len), TEE_SUCCESS);
  // 16843008 is 0x01010100, so the block holds its four bytes with the lowest first.
  EXPECT_EQ(std::vector<uint8_t>(block, block + len), (std::vector<uint8_t>{0x00, 0x01, 0x01, 0x01}));
  // The length is both capacity and result, so it is set back to the full size before each call;
  // left at 4 it would make the next value too long.
  len = sizeof block;
  ASSERT_EQ(TEE_GetPropertyAsBinaryBlock(kTee, "gpd.tee.trustedos.implementation.binaryversion", block, &len),
            TEE_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(block), len), "tos-2.4") << "without the terminator";
  len = sizeof block;
  ASSERT_EQ(TEE_GetPropertyAsBinaryBlock(kApp, "gpd.ta.appID", block, &len), TEE_SUCCESS);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(std::memcmp(block, kAppUuid, 16), 0);

  TEE_UUID uuid{};
  ASSERT_EQ(TEE_GetPropertyAsUUID(kTee, "gpd.tee.deviceID", &uuid), TEE_SUCCESS);
  EXPECT_EQ(std::memcmp(&uuid, kDeviceUuid, 16), 0);
  EXPECT_EQ(TEE_GetPropertyAsUUID(kTee, "gpd.tee.apiversion", &uuid), TEE_ERROR_BAD_FORMAT);

  TEE_Identity id{};
  ASSERT_EQ(TEE_GetPropertyAsIdentity(kApp, "com.hx.peer", &id), TEE_SUCCESS) << "parsed from its text";
  EXPECT_EQ(id.login, 0xF0000000u);
  EXPECT_EQ(std::memcmp(&id.uuid, kAppUuid, 16), 0);
  // The text 0x10 could pass for a login, but it has no colon and no UUID after it.
  EXPECT_EQ(TEE_GetPropertyAsIdentity(kApp, "com.hx.count", &id), TEE_ERROR_BAD_FORMAT);
  EXPECT_EQ(TEE_GetPropertyAsUUID(kApp, "com.hx.peer", &uuid), TEE_ERROR_BAD_FORMAT) << "not a bare UUID";
}

TEST_F(GpProperties, AShortBufferIsAnsweredWithTheSizeNeeded) {
  struct row {
    TEE_PropSetHandle set;
    const char *name;
    // Sizes include the terminator: true needs 4 + 1, 16843008 needs 8 + 1, the base64 text 12 + 1
    // and a UUID 36 + 1.
    uint32_t needed;
  } rows[] = {
      {kApp, "gpd.ta.singleInstance", 5},
      {kTee, "gpd.tee.seapi.version", 9},
      {kTee, "gpd.tee.trustedos.implementation.binaryversion", 13},
      {kApp, "gpd.ta.appID", 37},
      {kApp, "com.hx.count", 5},
  };
  for (const row &r : rows) {
    char buf[64];
    // Each row is tried one byte short, then as a pure size query with a null buffer and length 0,
    // then with exactly the size reported. The last call catches a needed size that is one too
    // small.
    uint32_t len = r.needed - 1;
    EXPECT_EQ(TEE_GetPropertyAsString(r.set, r.name, buf, &len), TEE_ERROR_SHORT_BUFFER) << r.name;
    EXPECT_EQ(len, r.needed) << r.name;
    len = 0;
    EXPECT_EQ(TEE_GetPropertyAsString(r.set, r.name, nullptr, &len), TEE_ERROR_SHORT_BUFFER) << r.name;
    EXPECT_EQ(len, r.needed) << r.name;
    len = r.needed;
    EXPECT_EQ(TEE_GetPropertyAsString(r.set, r.name, buf, &len), TEE_SUCCESS) << r.name;
  }
  uint8_t block[16];
  // A binary block has no terminator, so the 32-bit value needs 4 bytes here against 9 as text.
  uint32_t len = 3;
  EXPECT_EQ(TEE_GetPropertyAsBinaryBlock(kTee, "gpd.tee.seapi.version", block, &len), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(len, 4u);
  len = 4;
  EXPECT_EQ(TEE_GetPropertyAsBinaryBlock(kTee, "gpd.tee.seapi.version", block, &len), TEE_SUCCESS);

  TEE_PropSetHandle e = nullptr;
  ASSERT_EQ(TEE_AllocatePropertyEnumerator(&e), TEE_SUCCESS);
  TEE_StartPropertyEnumerator(e, kClient);
  char name[32];
  // Room for the 19 characters but not for the terminator. The failed call raises len to 20, and
  // the next call reuses that value unchanged.
  len = 19;
  EXPECT_EQ(TEE_GetPropertyName(e, name, &len), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(len, 20u) << "gpd.client.identity and its terminator";
  EXPECT_EQ(TEE_GetPropertyName(e, name, &len), TEE_SUCCESS);
  EXPECT_STREQ(name, "gpd.client.identity");
  TEE_FreePropertyEnumerator(e);
}

TEST_F(GpProperties, EnumeratorsWalkEachSetToItsEndAndStayEnded) {
  TEE_PropSetHandle e = nullptr;
  ASSERT_EQ(TEE_AllocatePropertyEnumerator(&e), TEE_SUCCESS);
  EXPECT_EQ(TEE_GetNextProperty(e), TEE_ERROR_ITEM_NOT_FOUND) << "not started";

  TEE_StartPropertyEnumerator(e, kClient);
  EXPECT_EQ(names(e), std::vector<std::string>{"gpd.client.identity"});
  EXPECT_EQ(TEE_GetNextProperty(e), TEE_ERROR_ITEM_NOT_FOUND) << "past the end";
  char buf[80];
  uint32_t len = sizeof buf;
  EXPECT_EQ(TEE_GetPropertyName(e, buf, &len), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_EQ(TEE_GetPropertyAsString(e, nullptr, buf, &len), TEE_ERROR_ITEM_NOT_FOUND);

  TEE_StartPropertyEnumerator(e, kApp);
  std::vector<std::string> app = names(e);
  // The custom rows follow the eight built-in ones, so com.hx.count is at index 8.
  ASSERT_EQ(app.size(), 10u);
  EXPECT_EQ(app[0], "gpd.ta.appID");
  EXPECT_EQ(app[8], "com.hx.count");
  EXPECT_EQ(app[9], "com.hx.peer");

  TEE_StartPropertyEnumerator(e, kTee);
  std::vector<std::string> tee = names(e);
  // Sixteen gpd.tee rows of the first test plus gpd.tee.description give the same number. The walk
  // reads names alone, so a row whose value cannot be had does not cut it short.
  ASSERT_EQ(tee.size(), 17u);
  EXPECT_EQ(tee.front(), "gpd.tee.apiversion");
  EXPECT_EQ(tee.back(), "gpd.tee.seapi.version");

  // The enumerator reads the value of its current row, a custom one included.
  TEE_StartPropertyEnumerator(e, kApp);
  // Starting places the enumerator on row 0, so eight steps reach row 8, com.hx.count.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(TEE_GetNextProperty(e), TEE_SUCCESS);
  uint32_t u = 0;
  EXPECT_EQ(TEE_GetPropertyAsU32(e, "ignored", &u), TEE_SUCCESS);
  EXPECT_EQ(u, 16u);

  TEE_ResetPropertyEnumerator(e);
  EXPECT_EQ(TEE_GetNextProperty(e), TEE_ERROR_ITEM_NOT_FOUND) << "a reset enumerator is not started";
  EXPECT_EQ(TEE_GetPropertyAsU32(e, nullptr, &u), TEE_ERROR_ITEM_NOT_FOUND);
  TEE_FreePropertyEnumerator(e);
}

TEST_F(GpProperties, BadHandlesAndNullOutputsAreRefusedOrPanic) {
  EXPECT_EQ(TEE_AllocatePropertyEnumerator(nullptr), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(TEE_GetNextProperty(nullptr), TEE_ERROR_BAD_PARAMETERS);
  char buf[64];
  uint32_t len = sizeof buf;
  EXPECT_EQ(TEE_GetPropertyName(nullptr, buf, &len), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(TEE_GetPropertyAsString(kApp, nullptr, buf, &len), TEE_ERROR_ITEM_NOT_FOUND) << "a set needs a name";
  // Freeing a null handle does nothing, in contrast to the bad handles below, which end the
  // application.
  TEE_FreePropertyEnumerator(nullptr);

  // A heap block without the tag, and one outside the application's memory.
  auto *untagged = static_cast<uint8_t *>(TEE_Malloc(20, 0));
  ASSERT_NE(untagged, nullptr);
  std::memcpy(untagged, "KOBJ", 4);
  auto fake = reinterpret_cast<TEE_PropSetHandle>(untagged);
  // This array begins with KENM but lies in static storage, not in the heap block of an
  // enumerator. It must be refused all the same, so the leading bytes alone do not make a handle
  // valid.
  static uint8_t outside[20] = {'K', 'E', 'N', 'M'};
  auto stray = reinterpret_cast<TEE_PropSetHandle>(outside);
  for (TEE_PropSetHandle h : {fake, stray}) {
    EXPECT_EQ(TEE_GetNextProperty(h), TEE_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(TEE_GetPropertyName(h, buf, &len), TEE_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(TEE_GetPropertyAsString(h, nullptr, buf, &len), TEE_ERROR_ITEM_NOT_FOUND);
    // Start and free return no result code, so a bad handle ends the application there, while the
    // calls above answer the same handle with an error.
    EXPECT_TRUE(ends_application([&] { TEE_StartPropertyEnumerator(h, kApp); }));
    EXPECT_TRUE(ends_application([&] { TEE_FreePropertyEnumerator(h); }));
  }
  // The refused free left the block allocated, so it is still this test's to release.
  TEE_Free(untagged);

  TEE_PropSetHandle e = nullptr;
  ASSERT_EQ(TEE_AllocatePropertyEnumerator(&e), TEE_SUCCESS);
  EXPECT_TRUE(ends_application([&] { TEE_StartPropertyEnumerator(e, reinterpret_cast<TEE_PropSetHandle>(uintptr_t{0xFFFFFFFCu})); })) << "no such set";
  EXPECT_EQ(g_fake->exit_code, -1);
  EXPECT_TRUE(ends_application([&] { TEE_GetPropertyAsU32(kTee, "gpd.tee.seapi.version", nullptr); }));
  EXPECT_TRUE(ends_application([&] { TEE_GetPropertyAsBool(kTee, "gpd.tee.cryptography.ecc", nullptr); }));
  EXPECT_TRUE(ends_application([&] { TEE_GetPropertyAsString(kTee, "gpd.tee.apiversion", buf, nullptr); }));
  TEE_FreePropertyEnumerator(e);
  EXPECT_EQ(TEE_GetNextProperty(e), TEE_ERROR_ITEM_NOT_FOUND) << "a freed enumerator lost its tag";
}

}  // namespace
