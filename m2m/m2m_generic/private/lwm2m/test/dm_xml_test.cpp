// Object-definition files on the test file system: a registry-style file
// read into its record, the version and type rules, entities and CDATA in
// values, writing a record and reading it back, and editing one resource.
#include <gtest/gtest.h>

#include <string>

#include "lwm2m_agent_env.h"
#include "nimb_lwm2m_xml.h"
#include "test_fs.h"
#include "xml_doc.h"

namespace {

// Does nothing; it is given to nimb_lwm2m_xml_init as the callback, so no test here depends on
// being called back.
void noop(void *) {}

// Builds one Item element. The arguments go in as raw markup, with no escaping, so a caller can
// pass entities, CDATA or a deliberately wrong word. Text in extra lands just before the closing
// tag, which is how a test gives one item a second Name.
std::string item(int id, const std::string &name, const std::string &ops, const std::string &type,
                 const std::string &extra = "") {
  return "<Item ID=\"" + std::to_string(id) + "\"><Name>" + name + "</Name><Operations>" + ops +
         "</Operations><MultipleInstances>Single</MultipleInstances><Mandatory>Mandatory</Mandatory><Type>" + type +
         "</Type><RangeEnumeration></RangeEnumeration><Units>C</Units><Description>d</Description>" + extra +
         "</Item>";
}

// Wraps items in a complete definition. An empty version leaves an empty LWM2MVersion element
// rather than dropping it. The id fills ObjectID alone; the URN ends in 3303 whatever the id is.
std::string object_file(const std::string &version, const std::string &items, const std::string &id = "3303") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- c -->\r\n<LWM2M>\r\n <Object ObjectType=\"MODefinition\">"
         "<Name>Temperature</Name><Description1>t</Description1><ObjectID>" + id +
         "</ObjectID><ObjectURN>urn:oma:lwm2m:ext:3303</ObjectURN><LWM2MVersion>" + version +
         "</LWM2MVersion><ObjectVersion>1.1</ObjectVersion><MultipleInstances>Multiple</MultipleInstances>"
         "<Mandatory>Optional</Mandatory><Resources>" + items + "</Resources><Description2></Description2>"
         "</Object></LWM2M>\r\n";
}

// Holds a parser handle for one test and checks that both init and deinit return 1. Tests declare
// it before their records and free those records through h, so the handle has to outlive them.
struct xml_handle {
  nimb_lwm2m_xml_handle h = nullptr;
  xml_handle() { EXPECT_EQ(nimb_lwm2m_xml_init(&h, noop, nullptr), 1); }
  ~xml_handle() { EXPECT_EQ(nimb_lwm2m_xml_deinit(h), 1); }
};

// Takes a position in the list, not a resource id; the list is in id order, so a position need not
// follow the order in the file. The pointer belongs to the record and must not be used after
// nimb_lwm2m_xml_object_free.
const NIMB_LWM2M_XML_RESOURCE_T *res_at(const NIMB_LWM2M_XML_OBJECT_T &o, int i) {
  return reinterpret_cast<const NIMB_LWM2M_XML_RESOURCE_T *>(nimbList_getAt(o.ListOfResourceDef, i));
}

// Stores the text at one fixed path, replacing what the previous call put there, and returns the
// parser's result: 1 for success, 0 for a refused file, -1 for a record that is not zero on entry.
// The file stays behind, so a test may parse it again directly.
int parse_text(nimb_lwm2m_xml_handle h, const std::string &text, NIMB_LWM2M_XML_OBJECT_T *o,
               uint16_t version = NIMB_LWM2M_XML_VERSION(1, 1)) {
  EXPECT_EQ(lat::put("/data/lwm2m/obj.xml", text), 0);
  return nimb_lwm2m_xml_parse(h, o, "/data/lwm2m/obj.xml", version);
}

TEST(DmXml, RegistryFileReadsIntoItsRecord) {
  lat::boot([] {
    xml_handle x;
    NIMB_LWM2M_XML_OBJECT_T o = {};
    // The ids are given out of order on purpose: 5700, 5601, 5605 must come back as 5601, 5605,
    // 5700. Position 1 is therefore Reset with its empty Type, and position 2 the Float.
    std::string items = item(5700, "Sensor Value", "R", "Float") + item(5601, "Min", "RW", "Integer") +
                        item(5605, "Reset", "E", "");
    ASSERT_EQ(parse_text(x.h, object_file("1.1", items), &o), 1);
    EXPECT_EQ(o.ID, 3303);
    EXPECT_STREQ(o.Name, "Temperature");
    EXPECT_STREQ(o.URN, "urn:oma:lwm2m:ext:3303");
    EXPECT_EQ(o.LWM2MVersion.minor, 1);
    // The file says Multiple and Optional, so both flags are 0.
    EXPECT_EQ(o.isSingleInstance, 0);
    EXPECT_EQ(o.isMandatory, 0);
    ASSERT_EQ(o.NumOfResources, 3);
    EXPECT_EQ(res_at(o, 0)->ID, 5601) << "resources sorted by id";
    EXPECT_EQ(res_at(o, 0)->Operation, NIMB_LWM2M_XML_OP_RW);
    EXPECT_EQ(res_at(o, 1)->Type, NIMB_LWM2M_XML_T_NONE) << "an empty Type";
    EXPECT_EQ(res_at(o, 2)->Type, NIMB_LWM2M_XML_T_FLOAT);
    EXPECT_STREQ(res_at(o, 2)->Units, "C");
    EXPECT_EQ(nimb_lwm2m_xml_object_free(x.h, &o), 1);
  });
}

// Returns depth elements inside one another: 2 gives <a><a></a></a>. The comma keeps both
// assignments in the loop body.
std::string nested(uint32_t depth) {
  std::string open, close;
  for (uint32_t i = 0; i < depth; ++i) open += "<a>", close = "</a>" + close;
  return open + close;
}

// One file the parser must refuse: name labels a failure, and trace is text that the refusal has
// to log.
struct refusal {
  const char *name;
  std::string file;
  const char *trace;
};

TEST(DmXml, BadDefinitionsAreRefusedWithTheirReason) {
  lat::boot([] {
    xml_handle x;
    // The first seven rows are well-formed XML with one wrong definition value each; the last five
    // break the XML itself. 70000 does not fit a 16-bit object id, and 12a starts with valid
    // digits, so it checks that the whole text is read as the number.
    const refusal cases[] = {
        {"version above the parser", object_file("1.2", item(1, "a", "R", "String")),
         "LwM2M version 1.2 is not supported by the parser"},
        {"Corelnk in 1.0", object_file("1.0", item(1, "a", "R", "Corelnk")),
         "Item ID 1: Corelnk is supported from LWM2M ver. 1.1"},
        {"operations X", object_file("1.1", item(1, "a", "X", "String")), "Couldn't recognize node \"Operations\" text"},
        {"object id 70000", object_file("1.1", item(1, "a", "R", "String"), "70000"),
         "Value of \"ObjectID\" node is not correct"},
        {"object id 12a", object_file("1.1", item(1, "a", "R", "String"), "12a"),
         "Value of \"ObjectID\" node is not correct"},
        {"same resource twice", object_file("1.1", item(1, "a", "R", "String") + item(1, "b", "R", "String")),
         "Error inserting currentResource into list"},
        {"no items", object_file("1.1", ""), "There must be at least one node \"Item\""},
        {"unclosed tag", "<LWM2M><Object ObjectType=\"MODefinition\"><Name>a</Name>", "UNEXPECTED_END_OF_FILE(-4)"},
        {"mismatched end", "<LWM2M><Object></Obj></LWM2M>", "UNEXPECTED_NODE_END(-6)"},
        {"text outside", "x<LWM2M/>", "TEXT_OUTSIDE_NODE(-5)"},
        {"late declaration", "<LWM2M><?xml version=\"1.0\"?></LWM2M>", "TAG_INSTR (e.g. xml declaration) is only allowed"},
        {"too deep", nested(XML_MAX_DEPTH + 1), "SYNTAX(-3)"},
    };
    for (const auto &tc : cases) {
      // Several rows expect the same line, as both bad object ids do, so lines from an earlier row
      // would let a later one pass.
      lat::clear_lines();
      NIMB_LWM2M_XML_OBJECT_T o = {};
      EXPECT_EQ(parse_text(x.h, tc.file, &o), 0) << tc.name;
      EXPECT_TRUE(lat::traced(tc.trace)) << tc.name;
      // After a refusal the record has to be zero again, which also makes it fit for another
      // parse, since a filled one is turned away with -1.
      NIMB_LWM2M_XML_OBJECT_T zero = {};
      EXPECT_EQ(memcmp(&o, &zero, sizeof o), 0) << tc.name << ": nothing left behind";
    }
    // The Corelnk type refused above under 1.0 is accepted under 1.1, so the version decides and
    // not the type.
    NIMB_LWM2M_XML_OBJECT_T o = {};
    EXPECT_EQ(parse_text(x.h, object_file("1.1", item(1, "a", "R", "Corelnk")), &o), 1);
    EXPECT_EQ(res_at(o, 0)->Type, NIMB_LWM2M_XML_T_CORELNK);
    // The file on disk is the one just parsed with success; what differs is that o is still
    // filled, hence -1 and not 0.
    EXPECT_EQ(nimb_lwm2m_xml_parse(x.h, &o, "/data/lwm2m/obj.xml", NIMB_LWM2M_XML_VERSION(1, 1)), -1)
        << "a record that is not zero";
    nimb_lwm2m_xml_object_free(x.h, &o);
    NIMB_LWM2M_XML_OBJECT_T z = {};
    EXPECT_EQ(parse_text(x.h, object_file("1.1", item(1, "a", "R", "String")), &z, NIMB_LWM2M_XML_VERSION(1, 0)), 0);
    EXPECT_TRUE(lat::traced("LwM2M version 1.1 is not supported by the caller"));
    EXPECT_EQ(nimb_lwm2m_xml_parse(x.h, &z, "obj.xml", NIMB_LWM2M_XML_VERSION(1, 1)), 0);
    EXPECT_TRUE(lat::traced("Parsing of xml file on EFS root folder is denied. "));
  });
}

TEST(DmXml, ValuesJoinTextAndCdataWithEntitiesReplaced) {
  lat::boot([] {
    xml_handle x;
    NIMB_LWM2M_XML_OBJECT_T o = {};
    // The name joins two pieces: a&amp;b becomes a&b, and the CDATA adds x, giving a&bx. The
    // second Name is logged, yet the parse still succeeds and the first one is kept.
    std::string f = object_file("", item(1, "a&amp;b<![CDATA[x]]>", "R", "String", "<Name>second</Name>"));
    ASSERT_EQ(parse_text(x.h, f, &o), 1);
    EXPECT_STREQ(res_at(o, 0)->Name, "a&bx");
    EXPECT_TRUE(lat::traced("There must be exactly one node \"Name\""));
    EXPECT_EQ(o.LWM2MVersion.major, 1);
    EXPECT_EQ(o.LWM2MVersion.minor, 0) << "an empty version is 1.0";
    nimb_lwm2m_xml_object_free(x.h, &o);
  });
}

TEST(DmXml, WrittenRecordReadsBackAndUpdatesEditOneResource) {
  lat::boot([] {
    xml_handle x;
    NIMB_LWM2M_XML_OBJECT_T o = {};
    ASSERT_EQ(nimb_lwm2m_xml_object_init(x.h, &o, 3303, "Temp", "d1", "urn:x", {1, 1}, {1, 0}, 0, 0), 1);
    ASSERT_EQ(nimb_lwm2m_xml_resource_add(x.h, &o, 5700, "Value", 1, 1, NIMB_LWM2M_XML_T_FLOAT, NIMB_LWM2M_XML_OP_R,
                                          "", "Cel", "v"), 1);
    // The path is a directory; the file in it is named after the object id, here 3303.xml.
    ASSERT_EQ(nimb_lwm2m_xml_add(x.h, &o, "/data/lwm2m"), 1);
    EXPECT_TRUE(lat::traced("Directory /data/ created. "));
    std::string text = tfs::read_file("/data/lwm2m/3303.xml");
    // Indentation and line ends are compared byte for byte: the Units line ends in CR LF, the line
    // of </Object> in a bare LF.
    EXPECT_NE(text.find("\t\t\t\t<Units>Cel</Units>\r\n"), std::string::npos);
    EXPECT_NE(text.find("  \t</Object>\n  </LWM2M>\r\n"), std::string::npos);
    nimb_lwm2m_xml_object_free(x.h, &o);

    // The texts are string literals cast to char *, so nothing may write through these pointers or
    // free them.
    NIMB_LWM2M_XML_RESOURCE_T add = {5701, (char *)"Units", 0, 1, NIMB_LWM2M_XML_T_STRING, NIMB_LWM2M_XML_OP_R,
                                     (char *)"", (char *)"", (char *)"u"};
    ASSERT_EQ(nimb_lwm2m_xml_update(x.h, NIMB_LWM2M_XML_ADD_RES, &add, "/data/lwm2m/3303.xml",
                                    NIMB_LWM2M_XML_VERSION(1, 1)), 1);
    // The id selects the resource to replace. Two texts are null here, and Range must read back as
    // an empty string, not as a null pointer.
    NIMB_LWM2M_XML_RESOURCE_T repl = {5700, (char *)"Reading", 0, 0, NIMB_LWM2M_XML_T_INTEGER, NIMB_LWM2M_XML_OP_RW,
                                      nullptr, (char *)"K", nullptr};
    ASSERT_EQ(nimb_lwm2m_xml_update(x.h, NIMB_LWM2M_XML_REPLACE_RES, &repl, "/data/lwm2m/3303.xml",
                                    NIMB_LWM2M_XML_VERSION(1, 1)), 1);
    // Reading the file afresh shows both edits at once: 5700 replaced at position 0 and 5701 added
    // at position 1.
    NIMB_LWM2M_XML_OBJECT_T back = {};
    ASSERT_EQ(nimb_lwm2m_xml_parse(x.h, &back, "/data/lwm2m/3303.xml", NIMB_LWM2M_XML_VERSION(1, 1)), 1);
    ASSERT_EQ(back.NumOfResources, 2);
    EXPECT_STREQ(res_at(back, 0)->Name, "Reading");
    EXPECT_EQ(res_at(back, 0)->Type, NIMB_LWM2M_XML_T_INTEGER);
    EXPECT_STREQ(res_at(back, 0)->Units, "K");
    EXPECT_STREQ(res_at(back, 0)->Range, "") << "an absent text clears the field";
    EXPECT_STREQ(res_at(back, 1)->Description, "u");
    nimb_lwm2m_xml_object_free(x.h, &back);

    // A duplicate id is refused by the list: the file stays as it was.
    std::string before = tfs::read_file("/data/lwm2m/3303.xml");
    EXPECT_EQ(nimb_lwm2m_xml_update(x.h, NIMB_LWM2M_XML_ADD_RES, &add, "/data/lwm2m/3303.xml",
                                    NIMB_LWM2M_XML_VERSION(1, 1)), 0);
    EXPECT_EQ(tfs::read_file("/data/lwm2m/3303.xml"), before);
    // Only the id is filled in, which is enough for a delete.
    NIMB_LWM2M_XML_RESOURCE_T del = {};
    del.ID = 5701;
    ASSERT_EQ(nimb_lwm2m_xml_update(x.h, NIMB_LWM2M_XML_DEL_RES, &del, "/data/lwm2m/3303.xml",
                                    NIMB_LWM2M_XML_VERSION(1, 1)), 1);
    EXPECT_LT(tfs::read_file("/data/lwm2m/3303.xml").size(), before.size()) << "no old tail behind the new file";
    EXPECT_EQ(nimb_lwm2m_xml_add(x.h, &back, "nodir"), 0);
  });
}

}  // namespace
