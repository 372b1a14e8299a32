// The client's object storage on the test file system: the stage in force,
// a server's write saved into "CUR/" (copied from "DEF/" first), the
// objects loaded back at a client's start, a file cut short or altered
// refused whole, and what a power cut in the middle of a save leaves.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lwm2m_agent_client.h"
#include "lwm2m_agent_env.h"
#include "lwm2m_storage.h"
#include "nimb_os_test_pool.h"
#include "ostra_lwm2m_appconfig.h"
#include "ostra_lwm2m_init.h"
#include "ostra_lwm2m_utils_files.h"
#include "test_fs.h"

namespace {

const char *kDir = "lwm2m/KRV/";

// A client of the calling task with a device object: 0 (R string), 13 (RW
// integer), 14 (RW string), 15 (RW float).
struct stored_client {
  lwm2m_client_config cfg{};
  Lwm2mAgentClient *a = nullptr;
  Lwm2mCore *core = nullptr;
  stored_client() {
    lwm2m_config_defaults(&cfg);
    a = lwm2m_agent_client_new("hx-agent", kDir, nullptr, 0, 3, &cfg);
    EXPECT_NE(a, nullptr);
    core = lwm2m_agent_client_core(a);
    Lwm2mStaticClient *sc = a->Static;
    EXPECT_EQ(StaticClient_DefineObject(sc, 3, "Device", 1, 1), 0);
    const struct {
      int32_t id;
      ResourceType type;
      ResourceOperations ops;
    } res[] = {{0, ResourceTypeEnum_TypeString, Operations_R},
               {13, ResourceTypeEnum_TypeInteger, Operations_RW},
               {14, ResourceTypeEnum_TypeString, Operations_RW},
               {15, ResourceTypeEnum_TypeFloat, Operations_RW}};
    for (auto &r : res) EXPECT_EQ(StaticClient_DefineResource(sc, 3, r.id, "r", r.type, 1, 1, r.ops, nullptr), 0);
    EXPECT_EQ(Lwm2mCore_SetWorkingPath(core, kDir), 0);
  }
  ~stored_client() { lwm2m_agent_client_free(a); }
  int load() { return Lwm2mCore_loadObjectsFromFiles(core, kDir, nullptr); }
  // A server's write of a resource in plain text.
  int write(const char *path, const std::string &text) {
    CoapRequest r;
    memset(&r, 0, sizeof r);
    r.kind = COAP_REQUEST_WRITE;
    r.core = core;
    snprintf(r.path, sizeof r.path, "%s", path);
    r.content_format = 0;
    r.payload = reinterpret_cast<const uint8_t *>(text.data());
    r.payload_len = static_cast<int>(text.size());
    uint8_t buf[64];
    CoapResponse out{};
    out.buffer = buf;
    out.length = sizeof buf;
    Lwm2mCore_CoapRequestCallback(&r, &out);
    return out.code;
  }
  std::string text(int32_t o, int32_t i, int32_t r) {
    const void *v = nullptr;
    uint16_t n = 0;
    if (Lwm2mCore_GetResourceInstanceValue(core, o, i, r, 0, &v, &n) < 0) return "<none>";
    return std::string(static_cast<const char *>(v), n);
  }
  int64_t integer(int32_t o, int32_t i, int32_t r) {
    std::string t = text(o, i, r);
    int64_t x = 0;
    if (t.size() == 4) {
      int32_t y;
      memcpy(&y, t.data(), 4);
      x = y;
    } else if (t.size() == 8) {
      memcpy(&x, t.data(), 8);
    }
    return x;
  }
};

void factory(const std::string &list, const std::string &device) {
  ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/object_list", list), 0);
  ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/3_0", device), 0);
}

void on_agent(const std::function<void()> &body) {
  lat::boot([&] {
    lat::on_task("KRV", [&] {
      setTaskIdentifier(0, 0);
      body();
    });
  });
}

TEST(Lwm2mStorage, TheMostAdvancedStageIsInForce) {
  on_agent([] {
    EXPECT_EQ(Lwm2mCore_GetStorageDirStatus(kDir), Lwm2mStorage_None) << "no directory";
    EXPECT_EQ(Lwm2mCore_GetStorageDirStatus("KRV/"), Lwm2mStorage_None) << "not under lwm2m/";
    ASSERT_EQ(lat::put("/lwm2m/KRV/x", ""), 0);
    EXPECT_EQ(Lwm2mCore_GetStorageDirStatus(kDir), Lwm2mStorage_None) << "no stage";
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/object_list", ""), 0);
    EXPECT_EQ(Lwm2mCore_GetStorageDirStatus(kDir), Lwm2mStorage_Def);
    ASSERT_EQ(lat::put("/lwm2m/KRV/CUR/object_list", ""), 0);
    EXPECT_EQ(Lwm2mCore_GetStorageDirStatus(kDir), Lwm2mStorage_Cur);
    ASSERT_EQ(lat::put("/lwm2m/KRV/BST/object_list", ""), 0);
    EXPECT_EQ(Lwm2mCore_GetStorageDirStatus(kDir), Lwm2mStorage_Cur);
    EXPECT_EQ(Lwm2mCore_CleanStorageDirs(kDir), 0);
    EXPECT_EQ(Lwm2mCore_GetStorageDirStatus(kDir), Lwm2mStorage_Def) << "CUR and then BST went";
  });
}

TEST(Lwm2mStorage, AServerWriteIsSavedIntoTheCurrentStageAndLoadsBack) {
  on_agent([] {
    factory("3_0\r\n", "0_0=HX\r\n13_0=1000\r\n");
    {
      stored_client c;
      ASSERT_EQ(c.load(), 1);
      EXPECT_EQ(c.text(3, 0, 0), "HX");
      EXPECT_EQ(c.integer(3, 0, 13), 1000);
      Lwm2mCore_WriteToFileEnable(c.core, 1);
      Lwm2mCore_SetBootstrapState(c.core, 5);
      ASSERT_EQ(c.write("/3/0/13", "-7"), 204);
      ASSERT_EQ(c.write("/3/0/14", "UTC+1\nsecond line"), 204);
      ASSERT_EQ(c.write("/3/0/15", "1.5"), 204);
      EXPECT_EQ(Lwm2mCore_GetCurrentWorkingDir(c.core), Lwm2mStorage_Cur);
      EXPECT_EQ(tfs::read_file("/lwm2m/KRV/CUR/3_0"),
                "0_0=HX\r\n13_0=-7\r\n14_0=UTC+1\nsecond line\r\n15_0=1.500000\r\n");
      EXPECT_EQ(tfs::read_file("/lwm2m/KRV/CUR/object_list"), "3_0\r\n") << "listed once";
      EXPECT_EQ(tfs::read_file("/lwm2m/KRV/DEF/3_0"), "0_0=HX\r\n13_0=1000\r\n") << "the factory stage stays";
    }
    // A restart: the current stage is what loads.
    stored_client c;
    ASSERT_EQ(c.load(), 1);
    EXPECT_EQ(c.integer(3, 0, 13), -7);
    EXPECT_EQ(c.text(3, 0, 14), "UTC+1\nsecond line");
  });
}

// Security and server instances come back into their own records, the key
// resource first wherever its line is, and give the client its server.
TEST(Lwm2mStorage, StoredServersDriveRegistration) {
  on_agent([] {
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/object_list", "0_1\r\n1_1\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/0_1", "0_0=coap://127.0.0.1:5683\r\n1_0=0\r\n2_0=3\r\n10_0=101\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/1_1", "1_0=120\r\n7_0=UQ\r\n0_0=101\r\n"), 0);
    stored_client c;
    ASSERT_EQ(c.load(), 1);
    SecurityInstance *sec = security_find_instance(&c.a->Objects.Security, 1);
    ASSERT_NE(sec, nullptr);
    EXPECT_STREQ(sec->ServerURI, "coap://127.0.0.1:5683");
    EXPECT_EQ(sec->ShortServerID, 101);
    ServerInstance *srv = server_find_instance(&c.a->Objects.Server, 1);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->ShortServerID, 101);
    EXPECT_EQ(srv->Lifetime, 120);
    EXPECT_STREQ(srv->Binding, "UQ");
    ASSERT_EQ(lwm2m_agent_client_sync_servers(c.a), 1);
    EXPECT_EQ(c.core->Servers[0].Lifetime, 120u);
    // Saved again, the key resource is the first line of the server's file.
    ASSERT_EQ(Lwm2mCore_storeObjResourceChange(kDir, c.core, 1, 1), 0);
    std::string f = tfs::read_file("/lwm2m/KRV/DEF/1_1");
    EXPECT_EQ(f.rfind("0_0=101\r\n1_0=120\r\n", 0), 0u) << f;
  });
}

// A file cut short or altered on the flash sets nothing; the instance keeps
// its defaults, and the other files still load.
TEST(Lwm2mStorage, ACutOrAlteredFileIsRefusedWhole) {
  const struct {
    const char *what, *file;
  } cases[] = {
      {"cut inside a line", "0_0=HX\r\n13_0=12"},  // still a whole value: taken
      {"cut inside a prefix", "0_0=HX\r\n13_0=55\r\n1"},
      {"a value that is no integer", "0_0=HX\r\n13_0=12x\r\n"},
      {"an integer past 64 bits", "13_0=99999999999999999999\r\n"},
      {"an unknown resource", "0_0=HX\r\n77_0=1\r\n"},
      {"garbage first", "\x01\x02\r\n13_0=5\r\n"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    on_agent([&] {
      factory("3_0\r\n", k.file);
      stored_client c;
      ASSERT_EQ(Lwm2mCore_CreateObjectInstance(c.core, 3, 0), 0);
      int64_t d = 42;
      ASSERT_EQ(Lwm2mCore_SetResourceInstanceValue(c.core, 3, 0, 13, 0, &d, 8), 0);
      c.load();
      if (std::string(k.what) == "cut inside a line")
        EXPECT_EQ(c.integer(3, 0, 13), 12);
      else
        EXPECT_EQ(c.integer(3, 0, 13), 42) << "the default stays";
    });
  }
}

// A save cut by a power cut leaves its temporary file (or stage) behind:
// the old file (or stage) is what loads, and the next save goes through.
TEST(Lwm2mStorage, APowerCutDuringASaveLeavesTheOldSet) {
  on_agent([] {
    factory("3_0\r\n", "0_0=HX\r\n13_0=1000\r\n");
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/3_0.tmp", "0_0=HX\r\n13_"), 0);  // an instance file half written
    ASSERT_EQ(lat::put("/lwm2m/KRV/CUR.tmp/object_list", "3_0\r\n"), 0);  // a stage copy never finished
    {
      stored_client c;
      ASSERT_EQ(c.load(), 1);
      EXPECT_EQ(Lwm2mCore_GetCurrentWorkingDir(c.core), Lwm2mStorage_Def);
      EXPECT_EQ(c.integer(3, 0, 13), 1000);
      Lwm2mCore_WriteToFileEnable(c.core, 1);
      Lwm2mCore_SetBootstrapState(c.core, 5);
      ASSERT_EQ(c.write("/3/0/13", "5"), 204);
    }
    stored_client c;
    ASSERT_EQ(c.load(), 1);
    EXPECT_EQ(Lwm2mCore_GetCurrentWorkingDir(c.core), Lwm2mStorage_Cur);
    EXPECT_EQ(c.integer(3, 0, 13), 5);
    EXPECT_EQ(tfs::read_file("/lwm2m/KRV/CUR/object_list"), "3_0\r\n");
  });
}

// While a bootstrap runs, writes are kept in memory (ten instances at most)
// and saved into "BST/" when it ends; security and server files are not
// copied from the factory stage.
TEST(Lwm2mStorage, ABootstrapsWritesAreSavedWhenItEnds) {
  on_agent([] {
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/object_list", "0_1\r\n3_0\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/0_1", "0_0=coap://127.0.0.1:5683\r\n1_0=1\r\n10_0=100\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/3_0", "0_0=HX\r\n"), 0);
    stored_client c;
    ASSERT_EQ(c.load(), 1);
    Lwm2mCore_SetBootstrapState(c.core, 2);
    ASSERT_EQ(c.write("/3/0/13", "77"), 204);
    EXPECT_EQ(Lwm2mCore_GetCurrentWorkingDir(c.core), Lwm2mStorage_Bst);
    EXPECT_EQ(tfs::read_file("/lwm2m/KRV/BST/0_1"), "<missing>") << "not copied";
    EXPECT_EQ(tfs::read_file("/lwm2m/KRV/BST/3_0"), "0_0=HX\r\n") << "the write is not saved yet";
    uint8_t flag = 0;
    ASSERT_EQ(Lwm2mCore_hasObjectBootstrappedFromServer(c.core, 3, &flag), 0);
    EXPECT_EQ(flag, 1);
    for (int32_t i = 1; i <= 9; i++) EXPECT_EQ(Lwm2mCore_addBootstrappedEntry(c.core, 3, i), 0);
    EXPECT_EQ(Lwm2mCore_addBootstrappedEntry(c.core, 3, 10), -1) << "the eleventh";
    EXPECT_EQ(Lwm2mCore_addBootstrappedEntry(c.core, 3, 0), 0) << "already there";
    for (int32_t i = 1; i <= 9; i++) c.core->BootstrapEntries[i][0] = 3, c.core->BootstrapEntries[i][1] = 0;
    c.core->FirstBootstrap = 1;
    c.core->PostBootstrapStep = 2;
    ASSERT_EQ(Lwm2mCore_bootstrapFilesStep(c.core), 0);
    EXPECT_EQ(tfs::read_file("/lwm2m/KRV/BST/3_0"), "0_0=HX\r\n13_0=77\r\n");
    EXPECT_EQ(c.core->PostBootstrapStep, 3);
    ASSERT_EQ(Lwm2mCore_bootstrapFilesStep(c.core), 0);
    EXPECT_EQ(c.core->PostBootstrapStep, 0);
    EXPECT_EQ(c.integer(3, 0, 13), 77);
  });
}

// No key of a server is written in the clear: without the storage-encryption
// service the secret is left out of the file, with one it is sealed.
TEST(Lwm2mStorage, SecretsAreSealedOrNotStored) {
  on_agent([] {
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/object_list", ""), 0);
    stored_client c;
    Lwm2mSecurityObject *s = &c.a->Objects.Security;
    ASSERT_EQ(Lwm2mSecurity_ObjectCreateHandler(s, 0, 1), 1);
    bool ch;
    const char *u = "coaps://127.0.0.1:5684";
    Lwm2mSecurity_WriteHandler(s, 0, 1, 0, 0, reinterpret_cast<const uint8_t *>(u), static_cast<uint16_t>(strlen(u)), &ch);
    const uint8_t key[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    Lwm2mSecurity_WriteHandler(s, 0, 1, 5, 0, key, sizeof key, &ch);
    ASSERT_EQ(Lwm2mCore_storeObjResourceChange(kDir, c.core, 0, 1), 0);
    std::string f = tfs::read_file("/lwm2m/KRV/DEF/0_1");
    EXPECT_EQ(f.find("5_0="), std::string::npos) << f;
    EXPECT_EQ(f.find("DEADBEEF"), std::string::npos) << f;
    static const lwm2m_storage_crypt_ops kXor = {
        [](const uint8_t *in, uint32_t n, uint8_t *out, uint32_t, uint32_t *m) {
          for (uint32_t k = 0; k < n; k++) out[k] = in[k] ^ 0x5A;
          *m = n;
          return 0;
        },
        [](const uint8_t *in, uint32_t n, uint8_t *out, uint32_t, uint32_t *m) {
          for (uint32_t k = 0; k < n; k++) out[k] = in[k] ^ 0x5A;
          *m = n;
          return 0;
        }};
    lwm2m_storage_crypt_set(&kXor);
    ASSERT_EQ(Lwm2mCore_storeObjResourceChange(kDir, c.core, 0, 1), 0);
    f = tfs::read_file("/lwm2m/KRV/DEF/0_1");
    EXPECT_NE(f.find("5_0=84F7E4B5\r\n"), std::string::npos) << f;
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/object_list", "0_1\r\n"), 0);
    stored_client back;
    ASSERT_EQ(back.load(), 1);
    SecurityInstance *i = security_find_instance(&back.a->Objects.Security, 1);
    ASSERT_NE(i, nullptr);
    ASSERT_EQ(i->SecretKeyLength, 4u);
    EXPECT_EQ(memcmp(i->SecretKey, key, 4), 0);
    lwm2m_storage_crypt_set(nullptr);
  });
}

// An object-definition file in the agent's folder is an object of the
// client, and its stored instance loads into it.
TEST(Lwm2mStorage, AnXmlDefinitionInTheAgentsFolderIsAnObjectWithItsStoredInstance) {
  on_agent([] {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<LWM2M><Object ObjectType=\"MODefinition\">"
        "<Name>Temperature</Name><Description1>t</Description1><ObjectID>3303</ObjectID>"
        "<ObjectURN>urn:oma:lwm2m:ext:3303</ObjectURN><LWM2MVersion>1.0</LWM2MVersion>"
        "<ObjectVersion>1.0</ObjectVersion><MultipleInstances>Multiple</MultipleInstances>"
        "<Mandatory>Optional</Mandatory><Resources>"
        "<Item ID=\"5700\"><Name>Sensor Value</Name><Operations>R</Operations><MultipleInstances>Single"
        "</MultipleInstances><Mandatory>Mandatory</Mandatory><Type>Float</Type><RangeEnumeration></RangeEnumeration>"
        "<Units>Cel</Units><Description>d</Description></Item>"
        "<Item ID=\"5750\"><Name>Application Type</Name><Operations>RW</Operations><MultipleInstances>Single"
        "</MultipleInstances><Mandatory>Optional</Mandatory><Type>String</Type><RangeEnumeration></RangeEnumeration>"
        "<Units></Units><Description>d</Description></Item>"
        "</Resources><Description2></Description2></Object></LWM2M>\r\n";
    ASSERT_EQ(lat::put("/lwm2m/KRV/3303.xml", xml), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/object_list", "3303_0\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/3303_0", "5700_0=21.500000\r\n5750_0=boiler\r\n"), 0);
    stored_client c;
    ASSERT_EQ(lwm2m_agent_client_define_xml(c.a, "lwm2m/KRV/3303.xml"), 0);
    EXPECT_EQ(lwm2m_agent_client_define_xml(c.a, "lwm2m/KRV/3303.xml"), -1) << "defined once";
    EXPECT_EQ(lwm2m_agent_client_define_xml(c.a, "lwm2m/KRV/none.xml"), -1);
    ASSERT_EQ(c.load(), 1);
    EXPECT_EQ(c.text(3303, 0, 5750), "boiler");
    std::string f = c.text(3303, 0, 5700);
    ASSERT_EQ(f.size(), 4u);
    float v;
    memcpy(&v, f.data(), 4);
    EXPECT_FLOAT_EQ(v, 21.5f);
    EXPECT_EQ(Lwm2mCore_IsResourceWritable(c.core, 3303, 5700), 0);
    EXPECT_EQ(Lwm2mCore_IsResourceWritable(c.core, 3303, 5750), 1);
  });
}


// The bootstrap server's stored status decides the bootstrap after a
// restart while only the factory stage exists; a malformed status is never
// stored, and a stored file cut short or altered is refused: the factory
// bootstrap server stays in force.
TEST(Lwm2mStorage, TheStoredBootstrapStatusDecidesAfterARestart) {
  on_agent([] {
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/object_list", "0_0\r\n0_1\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/0_0", "0_0=coap://127.0.0.1:5690\r\n1_0=1\r\n10_0=100\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/0_1", "0_0=coap://127.0.0.1:5683\r\n1_0=0\r\n10_0=101\r\n"), 0);
    const std::string sts = "/lwm2m/KRV/0_0_STS";
    const std::string stored = "0_0=coap://127.0.0.1:5700\r\n1_0=1\r\n";
    {
      stored_client c;
      const std::string good = "coap://127.0.0.1:5700,1";
      ASSERT_EQ(Lwm2mCore_storeBootstrapServerStatus(c.core, good.c_str(), static_cast<int>(good.size())), 0);
      EXPECT_EQ(tfs::read_file(sts.c_str()), stored);
      for (const char *bad : {"coap://127.0.0.1:5700", "coap://a,b,1", ",1", "coap://127.0.0.1:5700,yes",
                              "coap://127.0.0.1:5700\r\n1_0=0\r\n5_0=x,1"}) {
        EXPECT_EQ(Lwm2mCore_storeBootstrapServerStatus(c.core, bad, static_cast<int>(strlen(bad))), -1) << bad;
        EXPECT_EQ(tfs::read_file(sts.c_str()), stored) << bad;
      }
    }
    char uri[LWM2M_STORAGE_URI];
    {
      stored_client restarted;
      EXPECT_EQ(StaticClient_DetectBootstrap(restarted.a->Static, uri), 1);
      EXPECT_STREQ(uri, "coap://127.0.0.1:5700");
      EXPECT_EQ(restarted.core->BootstrapFromSts, 1);
      EXPECT_EQ(Lwm2mCore_isBootstrapRequired(restarted.core), 1);
    }
    const struct {
      const char *what, *file;
    } refused[] = {
        {"flag 0", "0_0=coap://127.0.0.1:5700\r\n1_0=0\r\n"},
        {"cut inside the flag line", "0_0=coap://127.0.0.1:5700\r\n1_0=1"},
        {"cut after the URI", "0_0=coap://127.0.0.1:5700\r\n"},
        {"a flag that is no number", "0_0=coap://127.0.0.1:5700\r\n1_0=1x\r\n"},
        {"an empty URI", "0_0=\r\n1_0=1\r\n"},
        {"lines swapped", "1_0=1\r\n0_0=coap://127.0.0.1:5700\r\n"},
    };
    for (const auto &k : refused) {
      SCOPED_TRACE(k.what);
      ASSERT_EQ(lat::put(sts, k.file), 0);
      stored_client restarted;
      EXPECT_EQ(StaticClient_DetectBootstrap(restarted.a->Static, uri), 1);
      EXPECT_STREQ(uri, "coap://127.0.0.1:5690") << "the factory bootstrap server";
      EXPECT_EQ(restarted.core->BootstrapFromSts, 0);
    }
    // Once a bootstrap has been saved, none is to be done.
    ASSERT_EQ(lat::put("/lwm2m/KRV/BST/object_list", "0_1\r\n"), 0);
    {
      stored_client restarted;
      EXPECT_EQ(StaticClient_DetectBootstrap(restarted.a->Static, uri), 0);
      EXPECT_EQ(Lwm2mCore_isBootstrapRequired(restarted.core), 0);
    }
    ASSERT_EQ(lat::put("/lwm2m/KRV/BST/object_list", ""), 0);
    ASSERT_EQ(ostra_lwm2m_utils_files_removeDirFromEfs("lwm2m/KRV/BST/"), 0);
    // Two factory bootstrap servers: none is chosen.
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/0_1", "0_0=coap://127.0.0.1:5691\r\n1_0=1\r\n10_0=102\r\n"), 0);
    uint8_t found = 1;
    EXPECT_EQ(Lwm2mCore_FindDefaultBootstrapServer(uri, &found, kDir), -3);
    EXPECT_EQ(found, 0);
  });
}

// The stored bootstrap key comes out only opened by the storage-encryption
// service, as hexadecimal text; without it there is none.
TEST(Lwm2mStorage, TheStoredBootstrapKeyIsOpenedOrNotAtAll) {
  on_agent([] {
    char key[LWM2M_STORAGE_URI];
    EXPECT_EQ(Lwm2mCore_ReadStoredBootstrapKey(key, kDir), -1) << "no file";
    ASSERT_EQ(lat::put("/lwm2m/KRV/BST/0_1", "0_0=coaps://127.0.0.1:5684\r\n5_0=84F7E4B5\r\n10_0=101\r\n"), 0);
    EXPECT_EQ(Lwm2mCore_ReadStoredBootstrapKey(key, kDir), -1) << "no encryption service";
    static const lwm2m_storage_crypt_ops kXor = {
        nullptr, [](const uint8_t *in, uint32_t n, uint8_t *out, uint32_t, uint32_t *m) {
          for (uint32_t k = 0; k < n; k++) out[k] = in[k] ^ 0x5A;
          *m = n;
          return 0;
        }};
    lwm2m_storage_crypt_set(&kXor);
    ASSERT_EQ(Lwm2mCore_ReadStoredBootstrapKey(key, kDir), 0);
    EXPECT_STREQ(key, "DEADBEEF");
    ASSERT_EQ(lat::put("/lwm2m/KRV/BST/0_1", "5_0=84F7E4B\r\n"), 0);
    EXPECT_EQ(Lwm2mCore_ReadStoredBootstrapKey(key, kDir), -1) << "an altered key";
    lwm2m_storage_crypt_set(nullptr);
  });
}

// The files that did not load are on the caller's list; the others load.
TEST(Lwm2mStorage, TheFilesThatFailToLoadAreListed) {
  on_agent([] {
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/object_list", "3_0\r\n3_1\r\n3_2\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/3_0", "13_0=12x\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/3_1", "13_0=5\r\n"), 0);
    stored_client c;
    ASSERT_EQ(StaticClient_DefineObject(c.a->Static, 3, "Device", 0, 3), 3) << "one object 3 only";
    Lwm2mList failures = {&failures, &failures};
    ASSERT_EQ(Lwm2mCore_loadObjectsFromFiles(c.core, kDir, &failures), 1);
    std::vector<std::string> names;
    LWM2M_LIST_FOR(Lwm2mLoadFailure, f, &failures) names.push_back(f->Name);
    Lwm2mCore_FreeLoadFailures(&failures);
    EXPECT_EQ(names, (std::vector<std::string>{"lwm2m/KRV/DEF/3_0", "lwm2m/KRV/DEF/3_2"}));
    EXPECT_TRUE(lwm2m_list_empty(&failures));
  });
}

// The texts of a save and a load come from the nimb pool: with a little
// of it left, a short value is saved and loaded, and a server's long one
// is refused whole, the old file and value kept and the pool as it was.
TEST(Lwm2mStorage, AValueThePoolCannotHoldIsNeitherSavedNorLoadedAndKeepsNothing) {
  const struct {
    const char *what;
    size_t length;
    bool fits;
  } cases[] = {{"a short value", 3, true}, {"a server's long value", 500, false}};
  constexpr uint32_t kLeft = 1024;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    on_agent([&] {
      const std::string value(k.length, 'v'), file = "0_0=HX\r\n14_0=" + value + "\r\n";
      factory("3_0\r\n", "0_0=HX\r\n");
      {
        stored_client c;
        ASSERT_EQ(c.load(), 1);
        ASSERT_EQ(Lwm2mCore_SetResourceInstanceValue(c.core, 3, 0, 14, 0, value.data(), uint16_t(k.length)), 0);
        void *left = nimb_os_malloc(kLeft);
        nimb_os_test::pool_drain drained;
        nimb_os_free(left);
        const uint32_t before = nimb_os_test::pool_free();
        EXPECT_EQ(Lwm2mCore_storeObjResourceChange(kDir, c.core, 3, 0), k.fits ? 0 : -1);
        EXPECT_EQ(nimb_os_test::pool_free(), before);
        EXPECT_EQ(tfs::read_file("/lwm2m/KRV/DEF/3_0"), k.fits ? file : "0_0=HX\r\n");
      }
      ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/3_0", file), 0);
      stored_client c;
      ASSERT_EQ(Lwm2mCore_CreateObjectInstance(c.core, 3, 0), 0);
      ASSERT_EQ(Lwm2mCore_SetResourceInstanceValue(c.core, 3, 0, 14, 0, "old", 3), 0);
      void *left = nimb_os_malloc(kLeft);
      nimb_os_test::pool_drain drained;
      nimb_os_free(left);
      const uint32_t before = nimb_os_test::pool_free();
      EXPECT_EQ(Lwm2mCore_loadObjInstanceFromFile(c.core, "lwm2m/KRV/DEF/3_0", nullptr), k.fits ? 1 : 0);
      EXPECT_EQ(c.text(3, 0, 14), k.fits ? value : "old");
      if (!k.fits) {
        EXPECT_EQ(nimb_os_test::pool_free(), before);
      }
    });
  }
}

// A bootstrap that wrote no access control keeps the bootstrap stage's.
TEST(Lwm2mStorage, ABootstrapWithoutAccessControlTakesTheStagesOwn) {
  on_agent([] {
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/object_list", "3_0\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/3_0", "0_0=HX\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/BST/object_list", "3_0\r\n2_4\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/BST/3_0", "0_0=HX\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/BST/2_4", "0_0=3\r\n1_0=0\r\n3_0=101\r\n"), 0);
    stored_client c;
    ASSERT_EQ(Lwm2mCore_addBootstrappedEntry(c.core, 3, 0), 0);
    c.core->FirstBootstrap = 1;
    c.core->PostBootstrapStep = 2;
    ASSERT_EQ(Lwm2mCore_bootstrapFilesStep(c.core), 0);
    EXPECT_TRUE(lat::traced("##### ACL adding #####"));
    EXPECT_NE(acl_find_by_object_instance(&c.a->Objects.Acl, 3, 0), nullptr);
  });
}


// Customisation 0: the diagnostic server's key and identity (security
// instance 2) come from the operator key store, not from its file.
TEST(Lwm2mStorage, TheDiagnosticServersKeysComeFromTheOperatorKeyStore) {
  on_agent([] {
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/object_list", "0_2\r\n"), 0);
    ASSERT_EQ(lat::put("/lwm2m/KRV/DEF/0_2",
                       "0_0=coaps://127.0.0.1:5684\r\n3_0=file-id\r\n5_0=not-a-sealed-key\r\n10_0=103\r\n"),
              0);
    savePskForDiagSrvVzw("00112233445566778899aabbccddeeff", "diag-id");
    lwm2m_client_config cfg{};
    lwm2m_config_defaults(&cfg);
    Lwm2mAgentClient *a = lwm2m_agent_client_new("hx-agent", kDir, nullptr, 0, 0, &cfg);
    ASSERT_NE(a, nullptr);
    Lwm2mCore *core = lwm2m_agent_client_core(a);
    EXPECT_EQ(Lwm2mCore_loadObjectsFromFiles(core, kDir, nullptr), 1);
    SecurityInstance *s = security_find_instance(&a->Objects.Security, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s->SecretKey), s->SecretKeyLength),
              "00112233445566778899aabbccddeeff");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(s->PublicKeyOrIdentity), s->PublicKeyOrIdentityLength), "diag-id");
    EXPECT_EQ(s->ShortServerID, 103);
    lwm2m_agent_client_free(a);
    savePskForDiagSrvVzw("", "");
  });
}

}  // namespace
