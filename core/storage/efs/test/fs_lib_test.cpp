// The library calls and the further slot calls over the test file system:
// whole-file puts and gets, trees, walks, digests, access rules, the
// synchronisation, lock and remount calls.
#include <gtest/gtest.h>

#include <set>

#include "fs_lib.h"
#include "fs_test_run.h"

namespace {

using fst::exists;
using fst::read_file;
using fst::run;
using fst::type_of;
using fst::write_file;

std::string names_in(const char *dir) {
  std::string out;
  EFSDIR *d = efs_opendir(dir);
  if (!d) return "<none>";
  while (efs_dirent *e = efs_readdir(d)) out += std::string(e->d_name) + ";";
  efs_closedir(d);
  return out;
}

// The cases sit on both sides of the limit: 128 bytes stay an item, 129 become a regular file.
// Each case puts over the node the previous one left, so the step from 128 to 129 also changes the
// kind of an existing name.
TEST(FsItem, PutKeepsUpTo128BytesAsAnItemAndMoreAsAFile) {
  run([] {
    struct put_case {
      uint32_t length;
      uint16_t type;
    };
    for (put_case c : {put_case{0, EFS_S_IFITM}, {1, EFS_S_IFITM}, {128, EFS_S_IFITM}, {129, EFS_S_IFREG}, {5000, EFS_S_IFREG}}) {
      std::string v(c.length, 'a');
      // A run of letters with period 26, rather than one repeated byte, so that bytes read back
      // from the wrong place show up in the comparison.
      for (uint32_t i = 0; i < c.length; i++) v[i] = (char)('a' + i % 26);
      ASSERT_EQ(efs_put("/nv", v.data(), c.length, EFS_O_CREAT, 0644), 0) << c.length;
      EXPECT_EQ(type_of("/nv"), c.type) << c.length;
      std::string back(c.length, 0);
      EXPECT_EQ(efs_get("/nv", back.data(), c.length), (int)c.length);
      EXPECT_EQ(back, v);
      // A get of another length reads nothing.
      char other[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
      // Must differ from the stored length and fit the 8 bytes of other. The current cases all use
      // 7; the 6 is there for a case of length 7.
      uint32_t wrong = c.length == 7 ? 6 : 7;
      EXPECT_EQ(efs_get("/nv", other, wrong), -1) << c.length;
      EXPECT_EQ(efs_errno, EFS_ESIZE);
      EXPECT_EQ(other[0], 'x');
      EXPECT_EQ(efs_get_exact("/nv", other, wrong), -1);
      EXPECT_EQ(efs_errno, EFS_ESIZE);
      EXPECT_EQ(names_in("/"), "nv;") << "a temporary name was left behind";
    }
    // An empty path and null data with a nonzero length are both EINVAL. The get of a missing name
    // has a null buffer of length 0 and still reports ENOENT, so the name decides there.
    EXPECT_EQ(efs_put("", "x", 1, EFS_O_CREAT, 0644), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_put("/x", nullptr, 1, EFS_O_CREAT, 0644), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_get("/missing", nullptr, 0), -1);
    EXPECT_EQ(efs_errno, EFS_ENOENT);
  });
}

// One name goes through 300, 3, 200 and 150 bytes, and its kind follows the latest length: file,
// item, file, file. Nothing of the earlier node may survive a put.
TEST(FsItem, PutReplacesAFileWholeAndRefusesAnExclusiveReplacement) {
  run([] {
    ASSERT_EQ(write_file("/cfg", std::string(300, 'o')), 0);
    ASSERT_EQ(efs_put("/cfg", "new", 3, EFS_O_CREAT, 0644), 0);
    EXPECT_EQ(type_of("/cfg"), EFS_S_IFITM);
    EXPECT_EQ(read_file("/cfg"), "new");
    std::string big(200, 'b');
    ASSERT_EQ(efs_put("/cfg", big.data(), 200, EFS_O_CREAT, 0644), 0);
    EXPECT_EQ(type_of("/cfg"), EFS_S_IFREG);
    EXPECT_EQ(read_file("/cfg"), big);
    // Shorter than the 200 bytes already there and still above the item limit: a put that wrote
    // over the old file in place would leave its last 50 bytes behind.
    ASSERT_EQ(efs_put("/cfg", big.data(), 150, EFS_O_CREAT, 0644), 0);
    EXPECT_EQ(read_file("/cfg"), big.substr(0, 150));
    EXPECT_EQ(names_in("/"), "cfg;");
    // Exclusive creation over an existing name changes nothing.
    EXPECT_EQ(efs_put("/cfg", "x", 1, EFS_O_CREAT | EFS_O_EXCL, 0644), -1);
    EXPECT_EQ(efs_errno, EFS_EEXIST);
    EXPECT_EQ(read_file("/cfg"), big.substr(0, 150));
    // The same item again reaches the file system as a put it can skip.
    ASSERT_EQ(efs_put("/item", "v", 1, EFS_O_CREAT, 0644), 0);
    // The counter is compared with its value just before the second put, so skips counted earlier
    // don't matter.
    uint32_t before = tfs::puts_skipped();
    ASSERT_EQ(efs_put("/item", "v", 1, EFS_O_CREAT, 0644), 0);
    EXPECT_EQ(tfs::puts_skipped(), before + 1);
    // A directory of that name is not replaced.
    ASSERT_EQ(efs_mkdir("/dir", 0755), 0);
    EXPECT_EQ(efs_put("/dir", "v", 1, EFS_O_CREAT, 0644), -1);
    EXPECT_EQ(type_of("/dir"), EFS_S_IFDIR);
    // The refused put must also take away its temporary name, here the path with "$" added.
    EXPECT_FALSE(exists("/dir$"));
  });
}

// Without EFS_O_AUTODIR the put fails with ENOENT and creates none of the parents, not even the
// first one, /nv. With the flag the same call makes /nv, /nv/item_files and /nv/item_files/a.
TEST(FsItem, PutMakesMissingParentsOnlyWhenAsked) {
  run([] {
    EXPECT_EQ(efs_put("/nv/item_files/a/b", "1", 1, EFS_O_CREAT, 0644), -1);
    EXPECT_EQ(efs_errno, EFS_ENOENT);
    EXPECT_FALSE(exists("/nv"));
    ASSERT_EQ(efs_put("/nv/item_files/a/b", "1", 1, EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
    EXPECT_EQ(read_file("/nv/item_files/a/b"), "1");
    EXPECT_EQ(type_of("/nv/item_files/a"), EFS_S_IFDIR);
    // auto_mkdir never makes the last component, and existing ones are fine.
    ASSERT_EQ(efs_auto_mkdir("/nv/x/y/z"), 0);
    EXPECT_EQ(type_of("/nv/x/y"), EFS_S_IFDIR);
    EXPECT_FALSE(exists("/nv/x/y/z"));
    ASSERT_EQ(efs_put("/f", "1", 1, EFS_O_CREAT, 0644), 0);
    EXPECT_EQ(efs_auto_mkdir("/f/g/h"), -1);  // a file in the way
    EXPECT_EQ(efs_auto_mkdir(""), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    // A path of 256 characters puts through its last character's "$" form.
    std::string longp = "/" + std::string(255, 'p');
    // The path is 1 + 255 = 256 characters, so there is no room to append a "$" to it. The 300
    // bytes are above the item limit, which makes this a put of a regular file. The temporary
    // string lives until the end of the full expression, so its data stays valid during the call.
    ASSERT_EQ(efs_put(longp.c_str(), std::string(300, 'q').data(), 300, EFS_O_CREAT, 0644), 0);
    EXPECT_EQ(read_file(longp.c_str()), std::string(300, 'q'));
    // 257 characters, one more than the longest path accepted.
    std::string toolong = longp + "p";
    EXPECT_EQ(efs_put(toolong.c_str(), "1", 1, EFS_O_CREAT, 0644), -1);
    EXPECT_EQ(efs_errno, EFS_ENAMETOOLONG);
  });
}

// The tree holds files at three depths, an empty directory and a link to /keep. Had the link been
// followed, /keep/k would be gone. The trailing slash of the argument is accepted.
TEST(FsLib, DeltreeRemovesTheTreeButNotWhatItsLinksPointAt) {
  run([] {
    ASSERT_EQ(efs_mkdir("/keep", 0755), 0);
    ASSERT_EQ(write_file("/keep/k", "keep"), 0);
    ASSERT_EQ(efs_mkdir("/t", 0755), 0);
    ASSERT_EQ(efs_mkdir("/t/a", 0755), 0);
    ASSERT_EQ(efs_mkdir("/t/a/b", 0755), 0);
    for (const char *f : {"/t/1", "/t/2", "/t/a/3", "/t/a/b/4", "/t/a/b/5"}) ASSERT_EQ(write_file(f, "x"), 0);
    ASSERT_EQ(efs_symlink("/keep", "/t/a/ln"), 0);
    ASSERT_EQ(efs_mkdir("/t/empty", 0755), 0);
    ASSERT_EQ(efs_deltree("/t/"), 0);
    EXPECT_FALSE(exists("/t"));
    EXPECT_EQ(read_file("/keep/k"), "keep");
    EXPECT_EQ(efs_deltree("/keep/k"), 0);  // a file is simply removed
    EXPECT_EQ(efs_deltree("/nosuch"), -1);
    EXPECT_EQ(efs_errno, EFS_ENOENT);
    // The count at rest is 1, for the root; a higher one would mean that a call kept a reference
    // to a node.
    EXPECT_EQ(efs_vnode_in_use(), 1u);
  });
}

TEST(FsLib, WalkVisitsEveryNodeOnceAndKeepsGoingPastAFailingCallback) {
  run([] {
    // A directory deeper than a link text can name still gets walked.
    std::string deep = "/w/" + std::string(60, 'd') + "/" + std::string(60, 'e');
    // efs_auto_mkdir leaves out the last component, so the extra "/x" is what gets the whole of
    // deep created.
    ASSERT_EQ(efs_auto_mkdir((deep + "/x").c_str()), 0);
    ASSERT_EQ(write_file((deep + "/leaf").c_str(), "1"), 0);
    ASSERT_EQ(efs_mkdir("/w/s", 0755), 0);
    for (const char *f : {"/w/1", "/w/s/2", "/w/s/3"}) ASSERT_EQ(write_file(f, "x"), 0);
    ASSERT_EQ(efs_symlink("/w", "/w/s/loop"), 0);  // not followed: no loop
    struct seen {
      // A multiset keeps duplicates, so a node visited twice makes the comparison fail, which a
      // plain set would hide.
      std::multiset<std::string> paths;
      bool fail_one;
    } files{{}, false}, all{{}, true};
    // It captures nothing, so it converts to a plain function pointer; its state travels through
    // the context argument instead. It records the path before it fails, so the failing node is in
    // the set too.
    auto cb = [](const char *p, const efs_stat_type *, void *c) {
      seen *s = static_cast<seen *>(c);
      s->paths.insert(p);
      return s->fail_one && !strcmp(p, "/w/s/2") ? -1 : 0;
    };
    // With 0 as the second argument the callback gets everything but directories, and the link
    // /w/s/loop counts as one such entry. With 1, as in the later call, it gets the directories as
    // well, the starting one included.
    ASSERT_EQ(efs_walk("/w", 0, cb, &files), 0);
    std::multiset<std::string> want_files = {"/w/1", "/w/s/2", "/w/s/3", "/w/s/loop", deep + "/leaf"};
    EXPECT_EQ(files.paths, want_files);
    EXPECT_EQ(efs_walk("/w", 1, cb, &all), -1);  // one callback failed
    std::multiset<std::string> want_all = want_files;
    for (std::string d : {std::string("/w"), std::string("/w/s"), std::string("/w/") + std::string(60, 'd'), deep})
      want_all.insert(d);
    // Five files and links plus four directories: the failure at /w/s/2 makes the result -1 but
    // takes no path out of the walk.
    EXPECT_EQ(all.paths, want_all);
    EXPECT_EQ(names_in("/.efs_private/iter"), "") << "the walk's stack is left empty";
    ASSERT_EQ(efs_chmod_recursive("/w/s", 0x1C0), 0);
    efs_stat_type st;
    ASSERT_EQ(efs_stat("/w/s/3", &st), 0);
    // 0x1C0 is octal 0700. The mask drops the file type, which st_mode carries in the bits above
    // the low twelve.
    EXPECT_EQ(st.st_mode & 0xFFF, 0x1C0);
    ASSERT_EQ(efs_chown_recursive("/w", 7, 8), 0);
    ASSERT_EQ(efs_stat((deep + "/leaf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 7);
    EXPECT_EQ(st.st_gid, 8);
    // A walk has to start at a directory; a file is refused.
    EXPECT_EQ(efs_walk("/w/1", 0, cb, &files), -1);
    EXPECT_EQ(efs_errno, EFS_ENOTDIR);
    EXPECT_EQ(efs_vnode_in_use(), 1u);
  });
}

TEST(FsLib, TheFlatIterationSkipsTheSecureStoreAndIsOneAtATime) {
  run([] {
    // Makes /safe and /safe/sfs but not the last component, which the next line then creates as a
    // file.
    ASSERT_EQ(efs_auto_mkdir("/safe/sfs/secret"), 0);
    ASSERT_EQ(write_file("/safe/sfs/secret", "s"), 0);
    ASSERT_EQ(efs_mkdir("/safe/other", 0755), 0);
    ASSERT_EQ(write_file("/safe/other/f", "f"), 0);
    efs_tree_iter *it = efs_iter_open("/safe/../safe");
    ASSERT_NE(it, nullptr);
    // The first iteration is still open, so a second one is refused even for another directory and
    // from the same thread.
    EXPECT_EQ(efs_iter_open("/"), nullptr);
    EXPECT_EQ(efs_errno, EFS_EMFILE);
    std::vector<std::string> got;
    char p[EFS_PATH_MAX + 1];
    while (efs_iter_next(it, p) == 0) got.push_back(p);
    // The paths come back in canonical form although the start was given as /safe/../safe, and
    // parents come before their children. Neither /safe/sfs nor the file in it appears.
    EXPECT_EQ(got, (std::vector<std::string>{"/safe", "/safe/other", "/safe/other/f"}));
    // An arbitrary marker: it must survive the next call, which lets a caller tell the end from a
    // failure by setting efs_errno beforehand.
    efs_errno = 55;
    EXPECT_EQ(efs_iter_next(it, p), -1);
    EXPECT_EQ(efs_errno, 55);  // the end is not an error
    EXPECT_EQ(efs_iter_close(it), 0);
    EXPECT_EQ(efs_iter_close(it), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    // Opening again shows that the close freed the single iteration, and that the refused second
    // close did not upset it.
    it = efs_iter_open("/safe/other");
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(efs_iter_close(it), 0);
  });
}

// The lengths 0, 3 and 1000 cover no data, less than one 64-byte MD5 block, and 15 whole blocks
// with 40 bytes left over.
TEST(FsLib, Md5sumDigestsTheFileContent) {
  run([] {
    struct md5_case {
      std::string text;
      const char *hex;
    };
    for (const md5_case &c : {md5_case{"", "d41d8cd98f00b204e9800998ecf8427e"},
                              {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                              {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"}}) {
      ASSERT_EQ(write_file("/m", c.text), 0);
      uint8_t d[16];
      ASSERT_EQ(efs_md5sum("/m", d), 0);
      char hex[33];
      // Each call writes two digits and a terminator that the next one overwrites; the last
      // terminator lands in hex[32].
      for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
      EXPECT_STREQ(hex, c.hex);
    }
    uint8_t d[16];
    EXPECT_EQ(efs_md5sum("/none", d), -1);
    EXPECT_EQ(efs_errno, EFS_ENOENT);
  });
}

// A rule's test returns 0 to refuse and nonzero to allow.
int refuse_all(const char *, uint32_t) { return 0; }
// Allows operation 0 and refuses any other.
int refuse_writes(const char *, uint32_t op) { return op == 0; }

TEST(FsLib, AccessRulesGuardTheirTreesByCanonicalPath) {
  run([] {
    ASSERT_EQ(efs_mkdir("/safe", 0755), 0);
    ASSERT_EQ(efs_mkdir("/safety", 0755), 0);
    ASSERT_EQ(efs_mkdir("/.efs_private", 0755), 0);
    ASSERT_EQ(efs_symlink("/safe", "/ln"), 0);
    // Both links point at a name that doesn't exist, one by an absolute and one by a relative
    // text, so a path through them can't be resolved by look-up alone.
    ASSERT_EQ(efs_symlink("/safe/gone", "/dl"), 0);
    ASSERT_EQ(efs_symlink("safe/gone", "/rel"), 0);
    EXPECT_EQ(efs_access_allowed("/safe/x", 1), 1);  // no rules: everything
    static const char *const kPaths[] = {"/.efs_private", "/safe"};
    efs_access_rule_add(kPaths, 2, refuse_all);
    struct access_case {
      const char *path;
      int allowed;
    };
    // /safety shares its first letters with /safe but isn't below it, so rules match whole
    // components. /missing/../safe/x is refused because ".." cancels the missing directory, and
    // /dl/x/y because it leads to /safe/gone/x/y.
    for (access_case c : {access_case{"/safe", 0}, {"/safe/a/b", 0}, {"//safe/../safe/x", 0}, {"/ln/new", 0},
                          {"/.efs_private", 0}, {"/safety", 1}, {"/safety/x", 1}, {"/", 1}, {"/other", 1},
                          // A directory on the way missing: judged where the path would lead.
                          {"/missing/x", 1}, {"/missing/../safety/x", 1}, {"/missing/../safe/x", 0},
                          {"/ln/missing/x", 0}, {"/dl/x/y", 0}, {"/rel/x", 0}})
      EXPECT_EQ(efs_access_allowed(c.path, 1), c.allowed) << c.path;
    // A null path and one of 257 characters are refused outright, though no rule covers them.
    EXPECT_EQ(efs_access_allowed(nullptr, 1), 0);
    EXPECT_EQ(efs_access_allowed(("/" + std::string(256, 'a')).c_str(), 1), 0);
    // The same test again replaces its paths; a rule without paths sees all.
    static const char *const kOther[] = {"/safety"};
    // refuse_all now guards /safety alone, so /safe/x becomes allowed again: rules are told apart
    // by their function, and adding one twice doesn't merge the paths.
    efs_access_rule_add(kOther, 1, refuse_all);
    EXPECT_EQ(efs_access_allowed("/safe/x", 1), 1);
    EXPECT_EQ(efs_access_allowed("/safety/x", 1), 0);
    efs_access_rule_add(nullptr, 0, refuse_writes);
    EXPECT_EQ(efs_access_allowed("/other", 0), 1);
    EXPECT_EQ(efs_access_allowed("/other", 1), 0);
    efs_access_rule_add(kOther, 1, nullptr);  // ignored
    EXPECT_EQ(efs_access_allowed("/other", 0), 1);
  });
}

TEST(FsLib, SyncRunsItsThreeStepsAndIsRefusedWhileShuttingDown) {
  run([] {
    ASSERT_EQ(efs_sync("/"), 0);
    ASSERT_EQ(efs_sync_with("/", 5, 1), 0);
    // Plain efs_sync passes 0 and 0 to the start step, while efs_sync_with hands its two numbers
    // through.
    EXPECT_EQ(tfs::calls(), (std::vector<std::string>{"sync_start 0 0", "sync_wait", "sync_finish", "sync_start 5 1",
                                                      "sync_wait", "sync_finish"}));
    efs_set_shutdown_flag(1);
    EXPECT_EQ(efs_sync("/"), -1);
    EXPECT_EQ(efs_errno, EFS_EPERM);
    // Cleared first, so that the next failure comes from the missing path and not from the
    // shutdown.
    efs_set_shutdown_flag(0);
    EXPECT_EQ(efs_sync("/nosuch"), -1);
    EXPECT_EQ(efs_errno, EFS_ENOENT);
    // Slots the file system offers get their arguments; the others answer
    // with their defaults.
    tfs::calls().clear();
    ASSERT_EQ(efs_set_quota("/", 3, 100), 0);
    EXPECT_EQ(tfs::calls(), (std::vector<std::string>{"quota 3 100"}));
    EXPECT_EQ(efs_scrub("/"), -1);
    EXPECT_EQ(efs_errno, EFS_EPERM);
    EXPECT_EQ(efs_set_reservation("/", 3, 100), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    efs_group_info gi;
    EXPECT_EQ(efs_get_group_info("/", 0, nullptr), -1);
    EXPECT_EQ(efs_get_group_info("/", 0, &gi), -1);
    // An item put does not replace a node of another kind.
    ASSERT_EQ(write_file("/reg", "r"), 0);
    // Unlike efs_put, which replaces a regular file whatever its kind, the raw call refuses one,
    // and the raw get likewise reads items only.
    EXPECT_EQ(efs_raw_put("/reg", "i", 1, EFS_O_CREAT, 0644), -1);
    EXPECT_EQ(efs_errno, EFS_EEXIST);
    char b[1];
    EXPECT_EQ(efs_raw_get("/reg", b, 1), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_vnode_in_use(), 1u);
  });
}

// Bit 2 says that the thread has started, bit 1 that its file system call succeeded.
vekt_signal_t g_done;

// Starts body on a thread above the test's own, so it runs at once up to
// the first lock it has to wait for.
vekt_thread_t start_eager(void *(*body)(void *)) {
  vekt_thread_t t;
  vekt_thread_attr_t attr;
  vekt_thread_attr_init(&attr);
  vekt_thread_attr_set_name(&attr, "other");
  vekt_thread_attr_set_priority(&attr, 2);
  vekt_thread_attr_set_stack_size(&attr, 0x2000);
  // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a function
  // that returns one.
  EXPECT_EQ(vekt_thread_create(&t, &attr, body, nullptr), 0);
  return t;
}

// Bit 2 is set before the call and bit 1 after it, so seeing 2 alone means the thread is still
// inside efs_stat or that the call failed.
void *stat_root(void *) {
  vekt_signal_set(&g_done, 2);
  efs_stat_type st;
  if (efs_stat("/", &st) == 0) vekt_signal_set(&g_done, 1);
  return nullptr;
}

void *put_item(void *) {
  vekt_signal_set(&g_done, 2);
  if (efs_put("/late", "v", 1, EFS_O_CREAT, 0644) == 0) vekt_signal_set(&g_done, 1);
  return nullptr;
}

// The holder of an iteration runs as a thread of its own: the test's own
// thread is the start-up's, for which mutexes are not taken.
vekt_signal_t g_iter_sig;
void *iterate(void *) {
  efs_tree_iter *it = efs_iter_open("/d");
  // The handshake with the test: 4 for opened or 0x40 for failed, then a wait for 8, and 16 once
  // the iteration is closed.
  vekt_signal_set(&g_iter_sig, it ? 4 : 0x40);
  vekt_signal_wait(&g_iter_sig, 8, VEKT_SIGNAL_ANY);
  if (it) efs_iter_close(it);
  vekt_signal_set(&g_iter_sig, 16);
  return nullptr;
}

// Uses the same bits as iterate. The lock is taken and released on this one thread, and released
// only if it was taken.
void *lock_fs(void *) {
  int r = efs_fs_lock("/");
  vekt_signal_set(&g_iter_sig, r == 0 ? 4 : 0x40);
  vekt_signal_wait(&g_iter_sig, 8, VEKT_SIGNAL_ANY);
  if (r == 0) efs_fs_unlock("/");
  vekt_signal_set(&g_iter_sig, 16);
  return nullptr;
}

TEST(FsLib, TheFileSystemLockHoldsOtherCallersOffUntilUnlocked) {
  run([] {
    EXPECT_EQ(efs_fs_lock("/x"), -1);
    EXPECT_EQ(efs_errno, EFS_EPERM);
    vekt_signal_init(&g_iter_sig);
    vekt_signal_init(&g_done);
    vekt_thread_t holder = start_eager(lock_fs);
    // The holder runs at a higher priority, so by the time start_eager returns it has taken the
    // lock and waits for bit 8.
    ASSERT_EQ(vekt_signal_get(&g_iter_sig), 4u);
    EXPECT_EQ(tfs::calls(), (std::vector<std::string>{"fs_lock"}));
    vekt_thread_t other = start_eager(stat_root);
    EXPECT_EQ(vekt_signal_get(&g_done), 2u);  // started, and waits for the lock
    vekt_signal_set(&g_iter_sig, 8);
    // The result may also carry bit 2 from the start, hence the mask.
    EXPECT_EQ(vekt_signal_wait(&g_done, 1, VEKT_SIGNAL_ANY) & 1u, 1u);
    vekt_signal_wait(&g_iter_sig, 16, VEKT_SIGNAL_ANY);
    // Both threads use the signals, so they are joined before the signals are destroyed.
    vekt_thread_join(other, nullptr);
    vekt_thread_join(holder, nullptr);
    vekt_signal_destroy(&g_done);
    vekt_signal_destroy(&g_iter_sig);
  });
}

TEST(FsLib, AnOpenIterationHoldsOtherPutsOffUntilItCloses) {
  run([] {
    ASSERT_EQ(efs_mkdir("/d", 0755), 0);
    vekt_signal_init(&g_iter_sig);
    vekt_signal_init(&g_done);
    vekt_thread_t holder = start_eager(iterate);
    ASSERT_EQ(vekt_signal_get(&g_iter_sig), 4u);
    vekt_thread_t putter = start_eager(put_item);
    EXPECT_EQ(vekt_signal_get(&g_done), 2u);  // waits for the iteration
    // The test's own thread can look while the iteration is open, because mutexes are not taken
    // for it.
    EXPECT_FALSE(exists("/late"));
    vekt_signal_set(&g_iter_sig, 8);
    EXPECT_EQ(vekt_signal_wait(&g_done, 1, VEKT_SIGNAL_ANY) & 1u, 1u);
    vekt_signal_wait(&g_iter_sig, 16, VEKT_SIGNAL_ANY);
    vekt_thread_join(putter, nullptr);
    vekt_thread_join(holder, nullptr);
    vekt_signal_destroy(&g_done);
    vekt_signal_destroy(&g_iter_sig);
    // Read after the join, so the put held off earlier has finished and its content is complete.
    EXPECT_EQ(read_file("/late"), "v");
  });
}

TEST(FsLib, RemountMovesAMountToAnotherDirectory) {
  run([] {
    ASSERT_EQ(efs_mkdir("/mnt", 0755), 0);
    ASSERT_EQ(efs_mkdir("/mnt2", 0755), 0);
    ASSERT_EQ(write_file("/file", "f"), 0);
    ASSERT_EQ(efs_mount("", "/mnt", "nodev", 0, nullptr), 0);
    // The target must be a directory, and the first argument must be a mount. Neither refusal
    // disturbs the mount, as the later remount of /mnt succeeds.
    EXPECT_EQ(efs_remount("/mnt", "/file"), -1);
    EXPECT_EQ(efs_errno, EFS_ENOTDIR);
    EXPECT_EQ(efs_remount("/file", "/mnt2"), -1);
    EXPECT_EQ(efs_errno, EFS_EINVAL);
    EXPECT_EQ(efs_remount("/", "/mnt2"), -1);  // the root stays where it is
    ASSERT_EQ(efs_remount("/mnt", "/mnt2"), 0);
    efs_stat_type st;
    EXPECT_EQ(efs_stat("/mnt", &st), 0);  // the covered directory again
    // Failing with ENODEV is the proof that the mount has moved: /mnt2 is a plain directory that
    // would otherwise answer, as /mnt does again now.
    EXPECT_EQ(efs_stat("/mnt2", &st), -1);
    EXPECT_EQ(efs_errno, EFS_ENODEV);
    EXPECT_EQ(efs_vnode_in_use(), 2u);  // the root and the mounted root
  });
}

TEST(FsLib, TheApiCountersAreSavedToTheProfileFiles) {
  run([] {
    ASSERT_EQ(write_file("/a", "a"), 0);
    ASSERT_EQ(fs_api_counters_save(), 0);
    uint8_t e[96];
    // efs_get fails on any other length, so this also fixes the file's size: eight records of 12
    // bytes.
    ASSERT_EQ(efs_get("/.efs_private/profile/fs_api_counters", e, sizeof e), 96);
    uint32_t opens, writes;
    memcpy(&opens, e + 4, 4);
    // Record 2 starts at byte 24, with its number in the first byte and its count four bytes in,
    // at 28. The count is copied out because the byte array needn't be aligned for a uint32_t.
    memcpy(&writes, e + 2 * 12 + 4, 4);
    EXPECT_EQ(e[2 * 12], 2);
    EXPECT_GE(opens, 1u);
    EXPECT_EQ(writes, 1u);
    uint8_t d[448];
    EXPECT_EQ(efs_get("/.efs_private/profile/fs_api_adv_counters", d, sizeof d), 448);
  });
}

}  // namespace
