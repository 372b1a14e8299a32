// GP persistent objects over the store's fake normal world: the life of an
// object across a restart of the storage, sharing, seeking, truncation,
// enumeration, refusal of changed and rolled-back files, power cuts in the
// middle of a write, the keys that never reach the normal world, the
// persistent time and the secure file system built on the objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gp_internal.h"
#include "gp_store.h"
#include "koru_sfs.h"
#include "store_fake_world.h"
#include "tee_internal_api.h"

namespace {

// Runs the persistent-object calls against a normal world whose files live in w.listener, so that
// a test can read, change, roll back or cut off what is stored. The Persist fixture starts one
// application and the storage; restart() drops the storage's memory but keeps those files, which
// is how the tests tell stored state from cached state. Tests write through handles, close them,
// restart and read the whole object back. The persistent time and the file calls of the Sfs
// fixture are then exercised over the same store.
constexpr uint32_t kRW = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_ACCESS_WRITE_META;

// Without the i >> 8 term the bytes would repeat every 256, since 7 * 256 is 0 modulo 256. With it
// byte 256 is seed + 1 while byte 0 is seed, so exchanged blocks or segments show up in a
// comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// Fixture that owns the fake kernel, the fake normal world and one application, with helpers that
// create, open and read objects by identifier. The members are declared in the order they depend
// on each other: w is built from fk, and both outlive a when the fixture is destroyed.
class Persist : public ::testing::Test {
protected:
  void SetUp() override {
    g_fake = &fk;
    // Set before the application starts, and above the 52 objects one test holds open, so that
    // test meets the limit on open objects and not the one on files.
    a.rec.props.TA_MAX_STORAGE_FILES = 60;
    ASSERT_EQ(a.start(), 0u);
    ASSERT_EQ(gpCommon_Init(), 0u);
  }
  // The fake kernel is detached last, because shutting down the storage and clearing the object
  // lists may still call into it.
  void TearDown() override {
    gp_storage_shutdown();
    ObjectList_clear(&tessera_record()->singletons);
    ObjectList_clear(&tessera_record()->services);
    g_fake = nullptr;
  }
  // What a restart of the secure world leaves: only the normal world's files.
  void restart() {
    // Only the storage is shut down and started again; the application keeps running, so its
    // memory and an allocated enumerator stay usable. Object handles are closed by the tests
    // beforehand.
    gp_storage_shutdown();
    ASSERT_EQ(gpCommon_Init(), 0u);
  }
  // Runs f, expects it to end the application, then looks for the panic code in the log. Only
  // lines added since the call are searched, so an earlier panic with the same code cannot satisfy
  // the check. The code is matched in lower-case hex, as in "PanicCode[0xffff0006]".
  bool panics(uint32_t code, const std::function<void()> &f) {
    size_t from = fk.log.size();
    if (!ends_application(f)) return false;
    char want[32];
    std::snprintf(want, sizeof want, "PanicCode[0x%x]", static_cast<unsigned>(code));
    for (size_t i = from; i < fk.log.size(); i++)
      if (fk.log[i].find(want) != std::string::npos) return true;
    return false;
  }
  // Empty data is passed as a null pointer with length 0. The copy is freed whatever the result,
  // so a caller has only the handle to close. The default flags lack TEE_DATA_FLAG_OVERWRITE, so
  // creating an identifier that already exists is refused.
  TEE_Result create(const std::string &id, const std::vector<uint8_t> &data, TEE_ObjectHandle *h,
                    uint32_t flags = kRW) {
    // Initial data must lie in the application's own memory.
    void *copy = data.empty() ? nullptr : TEE_Malloc(static_cast<uint32_t>(data.size()), 0);
    if (copy) std::memcpy(copy, data.data(), data.size());
    TEE_Result r = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, id.data(), static_cast<uint32_t>(id.size()), flags,
                                              nullptr, copy, static_cast<uint32_t>(data.size()), h);
    TEE_Free(copy);
    return r;
  }
  TEE_Result open(const std::string &id, uint32_t flags, TEE_ObjectHandle *h) {
    return TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, id.data(), static_cast<uint32_t>(id.size()), flags, h);
  }
  // The object's whole data, or the error of opening or reading it.
  TEE_Result read_all(const std::string &id, std::vector<uint8_t> *out) {
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    TEE_Result r = open(id, TEE_DATA_FLAG_ACCESS_READ, &h);
    if (r != TEE_SUCCESS) return r;
    TEE_ObjectInfo info{};
    EXPECT_EQ(TEE_GetObjectInfo1(h, &info), TEE_SUCCESS);
    // Sixteen bytes more than the reported size are asked for, so a read that runs past the end of
    // the data makes n, and with it the result, too long.
    out->assign(info.dataSize + 16, 0xEE);
    uint32_t n = 0;
    r = TEE_ReadObjectData(h, out->data(), static_cast<uint32_t>(out->size()), &n);
    if (r != TEE_SUCCESS) return r;
    out->resize(n);
    TEE_CloseObject(h);
    return TEE_SUCCESS;
  }
  std::vector<std::string> object_files() const {
    std::vector<std::string> v;
    for (auto &[name, bytes] : w.listener.files)
      if (name.find("vTable") == std::string::npos && name.size() > 4 && name.compare(name.size() - 4, 4, ".bak") != 0)
        v.push_back(name);
    return v;
  }
  // Derives the 20-character file name from the identifier and finds the path that ends in it. The
  // name has to come out the same on each call, also after a restart. A ".bak" copy ends
  // differently and is not matched; an empty string means the object has no file.
  std::string file_of(const std::string &id) {
    char name[21];
    EXPECT_EQ(gpCommon_Gen_Random_Filename(id.data(), static_cast<uint32_t>(id.size()), name, 21), 0u);
    for (auto &[path, bytes] : w.listener.files)
      if (path.size() > 20 && path.compare(path.size() - 20, 20, name) == 0) return path;
    return "";
  }

  fake_kernel fk;
  // Takes fk by reference, so it must stay declared after it.
  fake_world w{fk};
  tessera_app a{0x60000};
};

TEST_F(Persist, AnObjectIsWrittenReadRenamedTruncatedAndDeletedAcrossARestart) {
  // 5000 bytes end 904 bytes into the second segment. The append brings the total to 14000, which
  // ends in the fourth, so one write both fills a partial segment and adds new ones.
  const std::vector<uint8_t> first = pattern(5000, 1), more = pattern(9000, 50);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(create("config", first, &h), TEE_SUCCESS);
  TEE_ObjectInfo info{};
  ASSERT_EQ(TEE_GetObjectInfo1(h, &info), TEE_SUCCESS);
  EXPECT_EQ(info.objectType, TEE_TYPE_DATA);
  EXPECT_EQ(info.dataSize, 5000u);
  // Creation leaves the position at 0 even with initial data, so without the seek to the end the
  // next write would overwrite the object.
  EXPECT_EQ(info.dataPosition, 0u);
  EXPECT_EQ(info.handleFlags, kRW | TEE_HANDLE_FLAG_PERSISTENT | TEE_HANDLE_FLAG_INITIALIZED);
  // Appended across segment boundaries (4096 bytes each).
  ASSERT_EQ(TEE_SeekObjectData(h, 0, TEE_DATA_SEEK_END), TEE_SUCCESS);
  ASSERT_EQ(TEE_WriteObjectData(h, more.data(), static_cast<uint32_t>(more.size())), TEE_SUCCESS);
  TEE_CloseObject(h);
  restart();

  std::vector<uint8_t> want = first, got;
  want.insert(want.end(), more.begin(), more.end());
  ASSERT_EQ(read_all("config", &got), TEE_SUCCESS);
  EXPECT_EQ(got, want);

  ASSERT_EQ(open("config", kRW, &h), TEE_SUCCESS);
  // The handle stays valid under the new name, and the truncation that follows goes through it.
  ASSERT_EQ(TEE_RenamePersistentObject(h, "config2", 7), TEE_SUCCESS);
  // 4100 leaves just four bytes in the second segment, so the cut falls inside a segment and not
  // on its edge.
  ASSERT_EQ(TEE_TruncateObjectData(h, 4100), TEE_SUCCESS);
  TEE_CloseObject(h);
  restart();
  EXPECT_EQ(read_all("config", &got), TEE_ERROR_ITEM_NOT_FOUND);
  ASSERT_EQ(read_all("config2", &got), TEE_SUCCESS);
  EXPECT_EQ(got, std::vector<uint8_t>(want.begin(), want.begin() + 4100));

  // Growing again brings zeros back, never the bytes cut off before.
  ASSERT_EQ(open("config2", kRW, &h), TEE_SUCCESS);
  // Growing to 9000 refills the rest of the second segment and reaches 808 bytes into a third, so
  // the zeros must cover both an old segment's tail and a new segment.
  ASSERT_EQ(TEE_TruncateObjectData(h, 9000), TEE_SUCCESS);
  TEE_CloseObject(h);
  ASSERT_EQ(read_all("config2", &got), TEE_SUCCESS);
  ASSERT_EQ(got.size(), 9000u);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4100, want.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 4100, got.end(), [](uint8_t b) { return b == 0; }));

  ASSERT_EQ(open("config2", kRW, &h), TEE_SUCCESS);
  // This call also ends the handle, so no close follows it.
  EXPECT_EQ(TEE_CloseAndDeletePersistentObject1(h), TEE_SUCCESS);
  EXPECT_EQ(read_all("config2", &got), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_EQ(file_of("config2"), "");
  // The table entry went with the handle: the identifier opens afresh.
  ASSERT_EQ(create("config2", {}, &h), TEE_SUCCESS);
  TEE_CloseObject(h);
}

TEST_F(Persist, TheEnumeratorListsEveryObjectOnce) {
  TEE_ObjectEnumHandle e = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocatePersistentObjectEnumerator(&e), TEE_SUCCESS);
  // An empty storage is reported when the enumeration starts, not at the first fetch.
  EXPECT_EQ(TEE_StartPersistentObjectEnumerator(e, TEE_STORAGE_PRIVATE), TEE_ERROR_ITEM_NOT_FOUND);
  // The last identifier has the full 64 bytes and fills the id buffer without a terminator, so
  // names are built from the returned length.
  std::vector<std::string> ids = {"a", "bb", "ccc", std::string(64, 'z')};
  for (const std::string &id : ids) {
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    // The data size is ten times the identifier's length, which lets the loop below check that
    // each info belongs to the identifier returned with it.
    ASSERT_EQ(create(id, pattern(id.size() * 10, 3), &h), TEE_SUCCESS);
    TEE_CloseObject(h);
  }
  restart();
  EXPECT_EQ(TEE_StartPersistentObjectEnumerator(e, 2), TEE_ERROR_ITEM_NOT_FOUND);
  ASSERT_EQ(TEE_StartPersistentObjectEnumerator(e, TEE_STORAGE_PRIVATE), TEE_SUCCESS);
  std::vector<std::string> seen;
  uint8_t id[64];
  uint32_t len = 0;
  TEE_ObjectInfo info{};
  while (TEE_GetNextPersistentObject(e, &info, id, &len) == TEE_SUCCESS) {
    seen.emplace_back(reinterpret_cast<char *>(id), len);
    EXPECT_EQ(info.dataSize, len * 10);
  }
  // Both lists are sorted because the test sets no order for the enumeration; a duplicate or a
  // missing entry still fails the comparison.
  std::sort(seen.begin(), seen.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(seen, ids);
  TEE_ResetPersistentObjectEnumerator(e);
  // After a reset there is nothing to fetch until the enumerator is started again.
  EXPECT_EQ(TEE_GetNextPersistentObject(e, nullptr, id, &len), TEE_ERROR_ITEM_NOT_FOUND);

  // An object whose meta block was changed is dropped, the others listed.
  std::vector<uint8_t> &f = w.listener.files[file_of("bb")];
  f[100] ^= 1;
  // The copy is removed too, so that no intact version of the object is left to take the changed
  // file's place.
  w.listener.files.erase(file_of("bb") + ".bak");
  ASSERT_EQ(TEE_StartPersistentObjectEnumerator(e, TEE_STORAGE_PRIVATE), TEE_SUCCESS);
  seen.clear();
  while (TEE_GetNextPersistentObject(e, nullptr, id, &len) == TEE_SUCCESS) seen.emplace_back(reinterpret_cast<char *>(id), len);
  // The changed object has to be passed over inside the fetch: an error returned for it would end
  // the loop early and hide the objects after it.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "bb"), 0);
  TEE_FreePersistentObjectEnumerator(e);
}

TEST_F(Persist, ChangedBytesOnTheNormalWorldAreRefusedAsCorruptAndNeverReturned) {
  struct {
    const char *what;
    uint32_t offset;  // in the object file: 200 the meta block, 5000 the data segment
  } cases[] = {{"meta block", 200}, {"data segment", 5000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> secret = pattern(3000, 9);
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    // The second round creates "obj" again without the overwrite flag, so it depends on the first
    // round having removed the object.
    ASSERT_EQ(create("obj", secret, &h), TEE_SUCCESS);
    // A second write leaves a ".bak" of the first version: it is older than
    // the index and must not stand in for the changed file either.
    ASSERT_EQ(TEE_WriteObjectData(h, "x", 1), TEE_SUCCESS);
    TEE_CloseObject(h);
    restart();
    std::string path = file_of("obj");
    ASSERT_NE(path, "");
    // Flipping a single bit is enough to make the object fail its check.
    w.listener.files[path][c.offset] ^= 0x40;
    std::vector<uint8_t> got;
    EXPECT_EQ(read_all("obj", &got), TEE_ERROR_CORRUPT_OBJECT);
    EXPECT_EQ(std::search(got.begin(), got.end(), secret.begin(), secret.begin() + 16), got.end());
    // The object is gone rather than failing forever.
    EXPECT_EQ(read_all("obj", &got), TEE_ERROR_ITEM_NOT_FOUND);
    EXPECT_EQ(file_of("obj"), "");
  }
}

TEST_F(Persist, AnObjectOrIndexRolledBackToAnOlderCopyIsRefused) {
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(create("rb", pattern(100, 1), &h), TEE_SUCCESS);
  TEE_CloseObject(h);
  // A full copy of the files, taken before the second write, serves as the older state for both
  // rollbacks.
  auto old_files = w.listener.files;
  ASSERT_EQ(open("rb", kRW, &h), TEE_SUCCESS);
  ASSERT_EQ(TEE_WriteObjectData(h, "new", 3), TEE_SUCCESS);
  TEE_CloseObject(h);
  auto new_files = w.listener.files;
  std::string path = file_of("rb");

  // The object file (and its copy) put back: the index holds a newer version.
  w.listener.files[path] = old_files[path];
  // With the copy replaced as well, no file of the current version remains to recover from.
  w.listener.files[path + ".bak"] = old_files[path];
  restart();
  std::vector<uint8_t> got;
  EXPECT_EQ(read_all("rb", &got), TEE_ERROR_CORRUPT_OBJECT);

  // Every file but the version table put back: the index is older than the
  // table says.
  w.listener.files = old_files;
  for (auto &[name, bytes] : new_files)
    if (name.find("vTable") != std::string::npos) w.listener.files[name] = bytes;
  restart();
  // Only failure is required here. With the index itself refused, the test leaves open which error
  // the reader sees.
  EXPECT_NE(read_all("rb", &got), TEE_SUCCESS);
  EXPECT_NE(got, pattern(100, 1));
}

// Repeats the same write with the power failing one request later each round, until a round
// completes uncut. After each restart the object must equal one whole version; the new data is
// longer and covers all of the old, so any mixture matches neither.
TEST_F(Persist, APowerCutDuringAWriteLeavesTheOldOrTheNewObject) {
  const std::vector<uint8_t> old_data = pattern(10000, 1), new_data = pattern(20000, 77);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(create("cut", old_data, &h), TEE_SUCCESS);
  TEE_CloseObject(h);
  const auto before = w.listener.files;
  int olds = 0, news = 0;
  for (size_t k = 1; k < 80; ++k) {
    SCOPED_TRACE(k);
    // Each round starts from the same files, so the rounds differ only in where the cut falls.
    w.listener.files = before;
    restart();
    ASSERT_EQ(open("cut", kRW, &h), TEE_SUCCESS);
    // The limit counts from the requests already made: with 40 behind it and k = 3 it is 43, and
    // the write is cut if it goes beyond that.
    w.listener.cut_after = w.listener.requests.size() + k;
    TEE_Result r = TEE_WriteObjectData(h, new_data.data(), static_cast<uint32_t>(new_data.size()));
    // Must be read before the limit is cleared and before the close and restart, which can add
    // requests of their own.
    bool cut = w.listener.requests.size() > w.listener.cut_after;
    // Zero switches the cut off, so the restart and the read afterwards run with power.
    w.listener.cut_after = 0;
    // An object reported as corrupt has already taken its handle with it, so closing it again
    // would use a dead handle.
    if (r != TEE_ERROR_CORRUPT_OBJECT) TEE_CloseObject(h);
    restart();
    std::vector<uint8_t> got;
    ASSERT_EQ(read_all("cut", &got), TEE_SUCCESS);
    if (got == new_data) ++news;
    else if (got == old_data) ++olds;
    else FAIL() << "mixed object of " << got.size() << " bytes";
    // The first uncut round ends the loop; it must report success and leave the new data.
    if (!cut) {
      EXPECT_EQ(r, TEE_SUCCESS);
      EXPECT_EQ(got, new_data);
      break;
    }
  }
  // Several early cuts must leave the old object, which shows that cuts really hit the write
  // before it took effect. The uncut round counts towards news.
  EXPECT_GT(olds, 3);
  EXPECT_GT(news, 0);
}

TEST_F(Persist, TheStorageKeysAndThePlaintextNeverReachTheNormalWorld) {
  const std::vector<uint8_t> secret = pattern(6000, 200);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(create("keys", secret, &h), TEE_SUCCESS);
  TEE_CloseObject(h);
  std::vector<uint8_t> got;
  // Reading back first puts the traffic of both the creation and the read into the bytes searched
  // below.
  ASSERT_EQ(read_all("keys", &got), TEE_SUCCESS);
  const gp_storage_context *s = gp_storage();
  // Without this check the searches could pass merely because the keys had not been derived yet.
  ASSERT_TRUE(s->keys_ready);
  const std::vector<uint8_t> all = w.everything_sent();
  for (const uint8_t *key : {s->cipher_key, s->hmac_key})
    EXPECT_EQ(std::search(all.begin(), all.end(), key, key + kGpKeySize), all.end());
  EXPECT_EQ(std::search(all.begin(), all.end(), secret.begin(), secret.begin() + 32), all.end());
  EXPECT_EQ(std::search(all.begin(), all.end(), w.device_secret.begin(), w.device_secret.end()), all.end());
}

TEST_F(Persist, AnObjectWithAttributesKeepsThemAcrossARestart) {
  TEE_ObjectHandle key = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &key), TEE_SUCCESS);
  const std::vector<uint8_t> k = pattern(32, 5);
  TEE_Attribute attr{};
  TEE_InitRefAttribute(&attr, TEE_ATTR_SECRET_VALUE, k.data(), 32);
  ASSERT_EQ(TEE_PopulateTransientObject(key, &attr, 1), TEE_SUCCESS);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  char *init = static_cast<char *>(TEE_Malloc(4, 0));
  std::memcpy(init, "data", 4);
  ASSERT_EQ(TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, "aes", 3, kRW, key, init, 4, &h), TEE_SUCCESS);
  TEE_Free(init);
  // The transient key is released before the restart, so the attribute read back later can come
  // only from the storage.
  TEE_FreeTransientObject(key);
  TEE_CloseObject(h);
  restart();
  ASSERT_EQ(open("aes", TEE_DATA_FLAG_ACCESS_READ, &h), TEE_SUCCESS);
  TEE_ObjectInfo info{};
  ASSERT_EQ(TEE_GetObjectInfo1(h, &info), TEE_SUCCESS);
  EXPECT_EQ(info.objectType, TEE_TYPE_AES);
  EXPECT_EQ(info.objectSize, 256u);
  // The data size counts the four data bytes alone; the key attribute is kept apart from the data
  // stream.
  EXPECT_EQ(info.dataSize, 4u);
  uint8_t back[32] = {};
  // Goes in as the buffer's capacity and comes back as the attribute's length.
  uint32_t n = sizeof back;
  ASSERT_EQ(TEE_GetObjectBufferAttribute(h, TEE_ATTR_SECRET_VALUE, back, &n), TEE_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(back, back + n), k);
  char data[8] = {};
  ASSERT_EQ(TEE_ReadObjectData(h, data, sizeof data, &n), TEE_SUCCESS);
  EXPECT_EQ(std::string(data, n), "data");
  TEE_CloseObject(h);
  const std::vector<uint8_t> all = w.everything_sent();
  EXPECT_EQ(std::search(all.begin(), all.end(), k.begin(), k.end()), all.end());
}

// Opens the same object twice for each pair of flags. Each handle must permit what the other does:
// R | SR then W | SR fails because the first does not share writing, and R | SR then R fails
// because the second does not share reading. Access to the meta data excludes any other handle, in
// either order and whatever is shared.
TEST_F(Persist, HandlesShareAnObjectOnlyAsTheirFlagsAllow) {
  constexpr uint32_t R = TEE_DATA_FLAG_ACCESS_READ, W = TEE_DATA_FLAG_ACCESS_WRITE,
                     M = TEE_DATA_FLAG_ACCESS_WRITE_META, SR = TEE_DATA_FLAG_SHARE_READ,
                     SW = TEE_DATA_FLAG_SHARE_WRITE;
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(create("s", {}, &h, R | W), TEE_SUCCESS);
  TEE_CloseObject(h);
  struct {
    uint32_t first, second;
    TEE_Result want;
  } cases[] = {
      {R | SR, R | SR, TEE_SUCCESS},
      {R | SR, W | SR, TEE_ERROR_ACCESS_CONFLICT},
      {R | SR | SW, W | SR | SW, TEE_SUCCESS},
      {R | SR, R, TEE_ERROR_ACCESS_CONFLICT},
      {R, R | SR, TEE_ERROR_ACCESS_CONFLICT},
      {M, R | SR | SW, TEE_ERROR_ACCESS_CONFLICT},
      {R | SR | SW, M | SR | SW, TEE_ERROR_ACCESS_CONFLICT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.first << " then " << c.second);
    TEE_ObjectHandle h1 = TEE_HANDLE_NULL, h2 = TEE_HANDLE_NULL;
    ASSERT_EQ(open("s", c.first, &h1), TEE_SUCCESS);
    EXPECT_EQ(open("s", c.second, &h2), c.want);
    if (c.want != TEE_SUCCESS) {
      EXPECT_EQ(h2, nullptr);
    }
    // After a refusal h2 is null, which closing accepts.
    TEE_CloseObject(h2);
    TEE_CloseObject(h1);
  }
  // Two readers, then a writer that the readers did not allow.
  TEE_ObjectHandle r1, r2, w1 = TEE_HANDLE_NULL;
  ASSERT_EQ(open("s", R | SR, &r1), TEE_SUCCESS);
  ASSERT_EQ(open("s", R | SR, &r2), TEE_SUCCESS);
  EXPECT_EQ(open("s", W | SR, &w1), TEE_ERROR_ACCESS_CONFLICT);
  TEE_CloseObject(r1);
  TEE_CloseObject(r2);
  // Every handle closed: the entry is free again for an exclusive open.
  ASSERT_EQ(open("s", R | W | M, &w1), TEE_SUCCESS);
  TEE_CloseObject(w1);
}

TEST_F(Persist, AWriteThroughOneHandleIsSeenThroughAnother) {
  constexpr uint32_t F = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE | TEE_DATA_FLAG_SHARE_READ |
                         TEE_DATA_FLAG_SHARE_WRITE;
  TEE_ObjectHandle h1 = TEE_HANDLE_NULL, h2 = TEE_HANDLE_NULL;
  ASSERT_EQ(create("two", pattern(10, 0), &h1, F), TEE_SUCCESS);
  ASSERT_EQ(open("two", F, &h2), TEE_SUCCESS);
  ASSERT_EQ(TEE_SeekObjectData(h1, 10, TEE_DATA_SEEK_SET), TEE_SUCCESS);
  ASSERT_EQ(TEE_WriteObjectData(h1, "abc", 3), TEE_SUCCESS);
  // The second handle's view was older; its own write must not fail the
  // version check nor lose the first one's bytes.
  ASSERT_EQ(TEE_SeekObjectData(h2, 0, TEE_DATA_SEEK_END), TEE_SUCCESS);
  // The end must be found at 13, not at the 10 bytes this handle saw when it was opened; otherwise
  // "de" would land on top of "ab".
  ASSERT_EQ(TEE_WriteObjectData(h2, "de", 2), TEE_SUCCESS);
  TEE_CloseObject(h1);
  TEE_CloseObject(h2);
  restart();
  std::vector<uint8_t> got;
  ASSERT_EQ(read_all("two", &got), TEE_SUCCESS);
  std::vector<uint8_t> want = pattern(10, 0);
  for (char ch : std::string("abcde")) want.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(got, want);
}

// The limit counts open handles, not stored objects: closing one makes room for o52 although its
// file stays.
TEST_F(Persist, The53rdOpenObjectIsRefused) {
  std::vector<TEE_ObjectHandle> hs;
  for (int i = 0; i < 52; ++i) {
    TEE_ObjectHandle h = TEE_HANDLE_NULL;
    ASSERT_EQ(create("o" + std::to_string(i), {}, &h), TEE_SUCCESS) << i;
    hs.push_back(h);
  }
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  EXPECT_EQ(create("o52", {}, &h), TEE_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(h, nullptr);
  // The refused creation left nothing behind.
  EXPECT_EQ(file_of("o52"), "");
  TEE_CloseObject(hs.back());
  hs.pop_back();
  ASSERT_EQ(create("o52", {}, &h), TEE_SUCCESS);
  hs.push_back(h);
  for (TEE_ObjectHandle x : hs) TEE_CloseObject(x);
}

// Positions are unsigned 32-bit while offsets are signed, so the upper half is reached in two
// steps: 0x7FFFFFFF twice gives 0xFFFFFFFE. Two more would be 0x100000000, which is refused and
// leaves the position alone.
TEST_F(Persist, SeekingFollowsTheBoundsAndAGapReadsAsZeros) {
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(create("seek", {}, &h), TEE_SUCCESS);
  TEE_ObjectInfo info{};
  EXPECT_EQ(TEE_SeekObjectData(h, 0, static_cast<TEE_Whence>(3)), TEE_ERROR_BAD_PARAMETERS);
  ASSERT_EQ(TEE_SeekObjectData(h, 0x7FFFFFFF, TEE_DATA_SEEK_SET), TEE_SUCCESS);
  ASSERT_EQ(TEE_SeekObjectData(h, 0x7FFFFFFF, TEE_DATA_SEEK_CUR), TEE_SUCCESS);
  TEE_GetObjectInfo1(h, &info);
  EXPECT_EQ(info.dataPosition, 0xFFFFFFFEu);
  EXPECT_EQ(TEE_SeekObjectData(h, 2, TEE_DATA_SEEK_CUR), TEE_ERROR_OVERFLOW);
  TEE_GetObjectInfo1(h, &info);
  EXPECT_EQ(info.dataPosition, 0xFFFFFFFEu);
  // Writing moves the position as well, so two bytes from 0xFFFFFFFE overflow just as the seek
  // did.
  EXPECT_EQ(TEE_WriteObjectData(h, "ab", 2), TEE_ERROR_OVERFLOW);
  ASSERT_EQ(TEE_SeekObjectData(h, 5, TEE_DATA_SEEK_SET), TEE_SUCCESS);
  // Going below the start is no error: 5 - 0x7FFFFFFF stops at 0, and so does setting -3 below.
  ASSERT_EQ(TEE_SeekObjectData(h, -0x7FFFFFFF, TEE_DATA_SEEK_CUR), TEE_SUCCESS);
  TEE_GetObjectInfo1(h, &info);
  EXPECT_EQ(info.dataPosition, 0u);
  ASSERT_EQ(TEE_SeekObjectData(h, -3, TEE_DATA_SEEK_SET), TEE_SUCCESS);
  TEE_GetObjectInfo1(h, &info);
  EXPECT_EQ(info.dataPosition, 0u);

  ASSERT_EQ(TEE_SeekObjectData(h, 10000, TEE_DATA_SEEK_SET), TEE_SUCCESS);
  // One byte at 10000 makes the object 10001 bytes long; the gap before it spans three segments
  // and must be stored as zeros.
  ASSERT_EQ(TEE_WriteObjectData(h, "!", 1), TEE_SUCCESS);
  TEE_CloseObject(h);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_all("seek", &got), TEE_SUCCESS);
  ASSERT_EQ(got.size(), 10001u);
  EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 10000, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(got[10000], '!');

  ASSERT_EQ(open("seek", kRW, &h), TEE_SUCCESS);
  ASSERT_EQ(TEE_TruncateObjectData(h, 0), TEE_SUCCESS);
  char buf[8];
  // Starts at 99 so that the 0 must come from the read itself, which at the end of the data
  // succeeds with no bytes.
  uint32_t n = 99;
  ASSERT_EQ(TEE_ReadObjectData(h, buf, sizeof buf, &n), TEE_SUCCESS);
  EXPECT_EQ(n, 0u);
  TEE_CloseObject(h);
}

TEST_F(Persist, RefusalsLeaveTheStoreAsItWas) {
  TEE_ObjectHandle h = TEE_HANDLE_NULL, h2 = TEE_HANDLE_NULL;
  EXPECT_EQ(open("none", TEE_DATA_FLAG_ACCESS_READ, &h), TEE_ERROR_ITEM_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(TEE_OpenPersistentObject(2, "x", 1, 0, &h), TEE_ERROR_ITEM_NOT_FOUND);
  ASSERT_EQ(create("one", pattern(10, 1), &h), TEE_SUCCESS);
  ASSERT_EQ(create("two", pattern(10, 2), &h2), TEE_SUCCESS);
  TEE_ObjectHandle h3 = TEE_HANDLE_NULL;
  // Overwriting is allowed only when the object is not open, and h still holds "one".
  EXPECT_EQ(create("one", {}, &h3, kRW | TEE_DATA_FLAG_OVERWRITE), TEE_ERROR_ACCESS_CONFLICT);
  EXPECT_EQ(h3, nullptr);
  EXPECT_EQ(TEE_RenamePersistentObject(h, "two", 3), TEE_ERROR_ACCESS_CONFLICT);
  // 300000 bytes need more than the 70 segments of 4096 bytes.
  std::vector<uint8_t> big(300000, 1);
  // 70 segments hold 286720 bytes. The refusal must come without part of the data being stored,
  // which the read of "one" below confirms.
  EXPECT_EQ(TEE_WriteObjectData(h, big.data(), static_cast<uint32_t>(big.size())), TEE_ERROR_OUT_OF_MEMORY);
  TEE_CloseObject(h);
  TEE_CloseObject(h2);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_all("one", &got), TEE_SUCCESS);
  EXPECT_EQ(got, pattern(10, 1));
  ASSERT_EQ(read_all("two", &got), TEE_SUCCESS);
  EXPECT_EQ(got, pattern(10, 2));
}

// Misuse ends the application with a code, while an ordinary failure is returned to the caller.
// The object is opened for reading only, so writing, renaming and deleting each meet a missing
// right.
TEST_F(Persist, MisuseEndsTheApplicationWithThePanicCode) {
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  ASSERT_EQ(create("p", pattern(4, 1), &h, TEE_DATA_FLAG_ACCESS_READ), TEE_SUCCESS);
  char buf[4];
  uint32_t n = 0;
  TEE_ObjectHandle other = TEE_HANDLE_NULL;
  // 65 is one more than the longest identifier, and the length must be refused before that many
  // bytes are read from the short literal.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_OpenPersistentObject(1, "p", 65, 1, &other); }));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_OpenPersistentObject(1, "p", 1, 0x400, &other); }));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] {
    TEE_ObjectHandle o;
    TEE_CreatePersistentObject(1, "q", 1, 0x800, nullptr, nullptr, 0, &o);
  }));
  EXPECT_TRUE(panics(TEE_ERROR_ACCESS_DENIED, [&] { TEE_WriteObjectData(h, "a", 1); }));
  EXPECT_TRUE(panics(TEE_ERROR_ACCESS_DENIED, [&] { TEE_RenamePersistentObject(h, "r", 1); }));
  EXPECT_TRUE(panics(TEE_ERROR_ACCESS_DENIED, [&] { TEE_CloseAndDeletePersistentObject1(h); }));
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_ReadObjectData(h, nullptr, 4, &n); }));
  // The handle points at an ordinary buffer, so it has to be recognised as no handle before
  // anything in it is used.
  EXPECT_TRUE(panics(TEE_ERROR_BAD_PARAMETERS, [&] { TEE_ReadObjectData(reinterpret_cast<TEE_ObjectHandle>(buf), buf, 4, &n); }));
  // The size is judged before the rights: h may not write, yet the result is an error returned and
  // not a panic.
  EXPECT_EQ(TEE_TruncateObjectData(h, 0x80000000u), TEE_ERROR_BAD_PARAMETERS);
  TEE_ObjectHandle t = TEE_HANDLE_NULL;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 128, &t), TEE_SUCCESS);
  EXPECT_TRUE(panics(TEE_ERROR_ACCESS_DENIED, [&] { TEE_SeekObjectData(t, 0, TEE_DATA_SEEK_SET); }));
  TEE_FreeTransientObject(t);
  TEE_CloseObject(h);
}

}  // namespace

namespace {

// The time set is tied to the system time at that moment: 10.5 s set at 1000 reads as 12.5 s at
// 1002 and, after a restart, as 13.5 s at 1003. The storage must be running again before
// gp_time_start(), which reads the stored object.
TEST_F(Persist, ThePersistentTimeIsKeptInAnObjectAndAdvancesWithTheSystemTime) {
  ASSERT_EQ(gp_time_start(), 0u);
  TEE_Time t{};
  EXPECT_EQ(TEE_GetTAPersistentTime(&t), TEE_ERROR_TIME_NOT_SET);
  w.listener.utc_seconds = 1000;
  const TEE_Time set{10, 500};
  ASSERT_EQ(TEE_SetTAPersistentTime(&set), TEE_SUCCESS);
  w.listener.utc_seconds = 1002;
  ASSERT_EQ(TEE_GetTAPersistentTime(&t), TEE_SUCCESS);
  EXPECT_EQ(t.seconds, 12u);
  EXPECT_EQ(t.millis, 500u);
  // A new start of the application reads it back from its storage.
  gp_time_stop();
  restart();
  ASSERT_EQ(gp_time_start(), 0u);
  w.listener.utc_seconds = 1003;
  ASSERT_EQ(TEE_GetTAPersistentTime(&t), TEE_SUCCESS);
  EXPECT_EQ(t.seconds, 13u);
  EXPECT_EQ(t.millis, 500u);
  gp_time_stop();
}

}  // namespace

// ---- the secure file system over the objects ----

namespace {

// Adds helpers for the file calls to the Persist fixture, so files and objects share one store.
class Sfs : public Persist {
protected:
  // Data handed to the file calls lies in the application's own memory.
  int32_t write(void *f, const std::string &s) {
    char *p = static_cast<char *>(TEE_Malloc(static_cast<uint32_t>(s.size()), 0));
    std::memcpy(p, s.data(), s.size());
    int32_t n = koru_sfs_write(f, p, static_cast<int32_t>(s.size()));
    TEE_Free(p);
    return n;
  }
  // Opens the file itself, so the caller must have closed it first. The size starts at 0xFFFFFFFF
  // so that a value never filled in is not mistaken for an empty file.
  uint32_t size_of(const char *path) {
    void *f = koru_sfs_open(path, 0, 0);
    uint32_t size = 0xFFFFFFFF;
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(koru_sfs_getSize(f, &size), 0);
    koru_sfs_close(f);
    return size;
  }
};

// Follows one file through its life and checks how each call reports failure: open with null,
// read, write and seek with -1, close and rm with 1. koru_sfs_error() then tells a missing file,
// 4, from other refusals, 1.
TEST_F(Sfs, FilesAreCreatedTruncatedAppendedReadAndRemoved) {
  EXPECT_EQ(koru_sfs_open("/a/missing", KORU_SFS_O_RDWR, 0), nullptr);
  EXPECT_EQ(koru_sfs_error(), 4);
  void *f = koru_sfs_open("/a/file", KORU_SFS_O_RDWR | KORU_SFS_O_CREAT, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(write(f, std::string(100, 'x')), 100);
  // Each open asks for the object's meta data: a file is open once at a time.
  EXPECT_EQ(koru_sfs_open("/a/file", 0, 0), nullptr);
  EXPECT_EQ(koru_sfs_error(), 1);
  EXPECT_EQ(koru_sfs_close(f), 0);
  EXPECT_EQ(size_of("/a/file"), 100u);

  // Truncation drops the 100 bytes written before; the ten written here and the five appended
  // later give the size of 15.
  f = koru_sfs_open("/a/file", KORU_SFS_O_RDWR | KORU_SFS_O_CREAT | KORU_SFS_O_TRUNC, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(write(f, "0123456789"), 10);
  koru_sfs_close(f);
  // Append mode places the write at the end without a seek, although the file has just been
  // opened.
  f = koru_sfs_open("/a/file", KORU_SFS_O_WRONLY | KORU_SFS_O_APPEND, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(write(f, "abcde"), 5);
  char *buf = static_cast<char *>(TEE_Malloc(32, 0));
  EXPECT_EQ(koru_sfs_read(f, buf, 32), -1);
  EXPECT_EQ(koru_sfs_error(), 1);
  koru_sfs_close(f);
  EXPECT_EQ(size_of("/a/file"), 15u);

  f = koru_sfs_open("/a/file", 0, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(koru_sfs_seek(f, 3, 3), -1);
  // Four back from the end of 15 bytes is position 11, so the read that asks for 32 returns just
  // the last four.
  EXPECT_EQ(koru_sfs_seek(f, -4, 2), 11);
  EXPECT_EQ(koru_sfs_read(f, buf, 32), 4);
  EXPECT_EQ(std::string(buf, 4), "bcde");
  EXPECT_EQ(koru_sfs_write(f, buf, 1), -1);
  koru_sfs_close(f);
  TEE_Free(buf);
  EXPECT_EQ(koru_sfs_close(nullptr), 1);

  EXPECT_EQ(koru_sfs_rm("/a/file"), 0);
  EXPECT_EQ(koru_sfs_rm("/a/file"), 1);
  EXPECT_EQ(koru_sfs_error(), 4);
  // One byte over the 64 an object identifier may have, so neither opening nor removing accepts
  // the path.
  const std::string long_path(65, 'p');
  EXPECT_EQ(koru_sfs_open(long_path.c_str(), KORU_SFS_O_CREAT, 0), nullptr);
  EXPECT_EQ(koru_sfs_rm(long_path.c_str()), 1);
}

TEST_F(Sfs, TheFileListNamesEveryFileWithItsSize) {
  // The pointer and the count start with junk values, so an empty store must overwrite both.
  sfs_file_entry *list = reinterpret_cast<sfs_file_entry *>(1);
  uint32_t count = 9;
  ASSERT_EQ(koru_sfs_get_file_list(&list, &count), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
  for (const char *p : {"one", "two", "three"}) {
    void *f = koru_sfs_open(p, KORU_SFS_O_RDWR | KORU_SFS_O_CREAT, 0);
    ASSERT_NE(f, nullptr);
    // Each file contains its own name, so its size can be checked against the name's length.
    EXPECT_EQ(write(f, p), static_cast<int32_t>(std::strlen(p)));
    koru_sfs_close(f);
  }
  ASSERT_EQ(koru_sfs_get_file_list(&list, &count), 0);
  ASSERT_EQ(count, 3u);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    names.emplace_back(list[i].file_name);
    EXPECT_EQ(list[i].file_size, names.back().size());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "three", "two"}));
  // The list belongs to the caller and is handed back with this call.
  koru_sfs_clean_file_list(list);
  uint8_t on = 9;
  EXPECT_EQ(koru_sfs_is_anti_rollback_enabled(&on), 0);
  EXPECT_EQ(on, 0);  // the fake world's secure state keeps the table in a file
  EXPECT_EQ(koru_sfs_is_anti_rollback_enabled(nullptr), 1);
}

}  // namespace
