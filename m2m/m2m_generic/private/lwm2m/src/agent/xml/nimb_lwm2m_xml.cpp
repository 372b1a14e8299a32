// Object-definition files: reading a file's tree into an object record,
// writing a record as a file, and editing one resource of a file. All file
// access goes through the nimb file calls.
#include "nimb_lwm2m_xml.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define LWM2M_SRC "nimb_lwm2m_xml"
#include "efs.h"
#include "nimb_item.h"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"
#include "xml_doc.h"

namespace {

// The list owns its records and gets res_free as their release, so code that removes an item or
// destroys the list must not free the record itself. Sorting and uniqueness go by res_compare,
// that is, by resource ID.
constexpr uint32_t k_res_list_flags = NIMBLIST_OWNS_ITEMS | NIMBLIST_SORTED | NIMBLIST_UNIQUE;
constexpr uint16_t k_dir_mode = 0660;

// The handles now in use, which the entry points check against. Init creates the list on demand,
// and the deinit that leaves it empty destroys it.
nimbList_record *g_handles;

// A text's position is its code in nimb_lwm2m_xml_operation: "RW" at index 2 is
// NIMB_LWM2M_XML_OP_RW. The parser searches the table and the writer indexes it, so the order must
// follow the enum.
const char *const k_ops[] = {"R", "W", "RW", "E"};
// Ordered like nimb_lwm2m_xml_type for the same reason: "Opaque" at index 4 is
// NIMB_LWM2M_XML_T_OPAQUE.
const char *const k_types[] = {"String", "Integer", "Float", "Boolean", "Opaque",
                               "Time", "Objlnk", "Unsigned Integer", "Corelnk"};

// Null comes back both for a null source and for a failed allocation. Object_init and resource_add
// therefore refuse null texts before copying, and can then read a null copy as out of memory.
char *dup_text(const char *s) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s);
  char *t = static_cast<char *>(nimb_os_malloc((uint32_t)n + 1));
  if (t) memcpy(t, s, n + 1);
  return t;
}

// Used directly for a record that no list has taken, and through res_free for one that a list
// owns. After a failed copy in resource_add some of the texts may be null.
void resource_release(NIMB_LWM2M_XML_RESOURCE_T *r) {
  if (r == nullptr) return;
  nimb_os_free(r->Name);
  nimb_os_free(r->Range);
  nimb_os_free(r->Units);
  nimb_os_free(r->Description);
  nimb_os_free(r);
}

// Looks at the ID alone, so a key record with nothing else filled in is enough for a search. Both
// IDs are 16 bits wide, so the difference stays within -65535 to 65535 and cannot overflow.
int32_t res_compare(uintptr_t key, uintptr_t item) {
  auto *a = reinterpret_cast<const NIMB_LWM2M_XML_RESOURCE_T *>(key);
  auto *b = reinterpret_cast<const NIMB_LWM2M_XML_RESOURCE_T *>(item);
  return (int32_t)a->ID - (int32_t)b->ID;
}
void res_free(uintptr_t item) { resource_release(reinterpret_cast<NIMB_LWM2M_XML_RESOURCE_T *>(item)); }
nimbList_callbacks g_res_callbacks = {res_compare, res_free};

// Compares the contents of two handles, not their addresses. Two handles with the same callback
// and user still differ, because self holds each one's own address.
int32_t handle_compare(uintptr_t key, uintptr_t item) {
  return memcmp(reinterpret_cast<const void *>(key), reinterpret_cast<const void *>(item),
                sizeof(nimb_lwm2m_xml_handle_t));
}
// There is no release callback: the list only refers to the handles, and deinit frees them.
nimbList_callbacks g_handle_callbacks = {handle_compare, nullptr};

bool handle_known(nimb_lwm2m_xml_handle h) {
  return h != nullptr && g_handles != nullptr && nimbList_find(g_handles, reinterpret_cast<uintptr_t>(h)) >= 0;
}

// The length limit leaves out the terminator. "m2m/5.xml" passes; a bare "5.xml" has no slash and
// is refused.
bool path_ok(const char *path) {
  if (path == nullptr) return false;
  size_t n = strlen(path);
  return n > 0 && n <= NIMB_LWM2M_XML_MAX_PATH && strchr(path, '/') != nullptr;
}

// Only an element holding exactly one all-digit text is a number.
bool whole_decimal(const char *s, uint32_t max, uint32_t *out) {
  if (s == nullptr || *s == 0) return false;
  uint32_t v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10u + (uint32_t)(*s - '0');
    // Checking after each digit keeps v small. With a max of 65535 the next step reaches 655359 at
    // most, far from overflow; "65536" goes from 6553 to 65536 and stops here. Leading zeros are
    // accepted, so "007" is 7.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// A required element's text (heap), or none when it is missing.
char *required_value(const XMLNode *parent, const char *name) {
  XMLNode *first;
  uint32_t n = XMLNode_count_children(parent, name, &first);
  if (n == 0) {
    LWM2M_ERR("Couldn't find node \"%s\"", name);
    return nullptr;
  }
  // A repeated element is logged but not refused; the first one supplies the value.
  if (n != 1) LWM2M_TRACE(LWM2M_LVL_LOG, "There must be exactly one node \"%s\"", name);
  return XMLNode_get_value(first);
}

// The fallback is copied to the heap, so the caller frees the result the same way whether or not
// the element was there. Null then means that no text could be had, not that the element is
// missing.
char *optional_value(const XMLNode *parent, const char *name, const char *fallback) {
  XMLNode *first;
  uint32_t n = XMLNode_count_children(parent, name, &first);
  if (n > 1) LWM2M_TRACE(LWM2M_LVL_LOG, "There must be at most one node \"%s\"", name);
  return n == 0 ? dup_text(fallback) : XMLNode_get_value(first);
}

// "Single"/"Multiple" and "Mandatory"/"Optional": 1, 0, or -1 for neither.
int choice(const char *text, const char *yes, const char *no) {
  // A null text counts as invalid, which lets callers pass the result of required_value straight
  // in and test once for both a missing element and a wrong word.
  if (text == nullptr) return -1;
  if (strcmp(text, yes) == 0) return 1;
  if (strcmp(text, no) == 0) return 0;
  return -1;
}

// Gives the text's index in the table, which is its enum value. An empty element is legal and
// gives none; a missing or unknown text gives -1.
int code_of(const char *text, const char *const *table, int n, int none) {
  if (text == nullptr) return -1;
  if (*text == 0) return none;
  for (int i = 0; i < n; ++i)
    if (strcmp(text, table[i]) == 0) return i;
  return -1;
}

// Empty text reads as 1.0 for either version node. A missing ObjectVersion is another case: it
// arrives here as the fallback "0.0" and stays 0.0.
bool read_version(const char *text, NIMB_LWM2M_XML_VERSION_T *v, const char *node, NIMB_LWM2M_XML_VERSION_T dflt) {
  if (*text == 0) {
    v->major = 1, v->minor = 0;
    return true;
  }
  int major, minor;
  char dot;
  // All three conversions must succeed, so "1" alone fails, and so does "300.1", because each part
  // has to fit a byte. The caller's default is then stored, and object_from_doc goes on with it.
  if (sscanf(text, "%d%c%d", &major, &dot, &minor) != 3 || major < 0 || major > 255 || minor < 0 || minor > 255) {
    LWM2M_ERR("Couldn't parse correctly node \"%s\" text", node);
    *v = dflt;
    return false;
  }
  v->major = (uint8_t)major, v->minor = (uint8_t)minor;
  return true;
}

uint32_t version_rank(uint8_t major, uint8_t minor) { return (uint32_t)major << 8 | minor; }

// Holds the heap texts read during a parse and frees what is left when the function returns, early
// or not. A text that moves into a record must have its slot set to null, or it would be freed
// twice.
struct texts {
  char *v[8] = {};
  ~texts() {
    for (char *t : v) nimb_os_free(t);
  }
};

// Reads one Item into a new record that the caller then owns, or gives null after logging the
// reason. The object's LWM2MVersion must already be set, because it decides which types are
// allowed.
NIMB_LWM2M_XML_RESOURCE_T *parse_item(const XMLNode *item, const NIMB_LWM2M_XML_OBJECT_T *obj) {
  const char *id_text = XMLNode_get_attribute(item, "ID");
  if (id_text == nullptr) {
    LWM2M_ERR("Node \"Item\" does not contain the \"ID\" attribute");
    return nullptr;
  }
  uint32_t id;
  if (!whole_decimal(id_text, 65535, &id)) {
    LWM2M_ERR("Value of \"ID\" attribute is not correct");
    return nullptr;
  }
  texts t;
  // These names are references to slots of t. Assigning one hands the text to t for freeing, and
  // setting one to null takes it back.
  char *&name = t.v[0], *&ops = t.v[1], *&multi = t.v[2], *&mand = t.v[3], *&type = t.v[4];
  if ((name = required_value(item, "Name")) == nullptr) return nullptr;
  if ((ops = required_value(item, "Operations")) == nullptr) return nullptr;
  int op = code_of(ops, k_ops, 4, NIMB_LWM2M_XML_OP_NONE);
  if (op < 0) {
    LWM2M_ERR("Couldn't recognize node \"Operations\" text");
    return nullptr;
  }
  // The text is stored in its slot inside the call, so it is freed even when choice rejects it.
  int single = choice(multi = required_value(item, "MultipleInstances"), "Single", "Multiple");
  if (single < 0) {
    LWM2M_ERR("Node \"MultipleInstances\" for this resource has an invalid value (expected Single or Mutiple)");
    return nullptr;
  }
  int mandatory = choice(mand = required_value(item, "Mandatory"), "Mandatory", "Optional");
  if (mandatory < 0) {
    LWM2M_ERR("Node \"Mandatory\" for resource instance has an invalid value (expected Mandatory or Optional)");
    return nullptr;
  }
  if ((type = required_value(item, "Type")) == nullptr) return nullptr;
  int ty = code_of(type, k_types, 9, NIMB_LWM2M_XML_T_NONE);
  if (ty < 0) {
    LWM2M_ERR("Couldn't recognize node \"Type\" text");
    return nullptr;
  }
  // True for an object below 1.1: version 1.0 ranks 256 against 257. The two types checked next
  // came with 1.1 and are refused in an older object.
  bool v10 = version_rank(obj->LWM2MVersion.major, obj->LWM2MVersion.minor) < version_rank(1, 1);
  if (v10 && ty == NIMB_LWM2M_XML_T_UNSIGNED) {
    LWM2M_ERR("Item ID %d: Unsigned Integer is supported from LWM2M ver. 1.1, but this object has Lwm2m version 1.0, or has no version", (int)id);
    return nullptr;
  }
  if (v10 && ty == NIMB_LWM2M_XML_T_CORELNK) {
    LWM2M_ERR("Item ID %d: Corelnk is supported from LWM2M ver. 1.1, but this object has Lwm2m version 1.0, or has no version", (int)id);
    return nullptr;
  }
  char *&range = t.v[5], *&units = t.v[6], *&desc = t.v[7];
  if ((range = required_value(item, "RangeEnumeration")) == nullptr) return nullptr;
  if ((units = required_value(item, "Units")) == nullptr) return nullptr;
  if ((desc = required_value(item, "Description")) == nullptr) return nullptr;
  // The record is allocated after the last check. Nothing below can fail, so there is no path on
  // which a half-filled record would need releasing.
  auto *r = static_cast<NIMB_LWM2M_XML_RESOURCE_T *>(nimb_os_malloc(sizeof(NIMB_LWM2M_XML_RESOURCE_T)));
  if (r == nullptr) {
    LWM2M_ERR("Error allocating resource item");
    return nullptr;
  }
  r->ID = (uint16_t)id;
  r->Mandatory = (uint8_t)mandatory;
  r->SingleInstance = (uint8_t)single;
  r->Type = (uint8_t)ty;
  r->Operation = (uint8_t)op;
  // Ownership of the four texts passes to the record here. The texts still in t, such as those of
  // Operations and Type, were needed only for their codes and go with t.
  r->Name = name, name = nullptr;
  r->Range = range, range = nullptr;
  r->Units = units, units = nullptr;
  r->Description = desc, desc = nullptr;
  return r;
}

// The list is made on first need, so an object without resources has a null list. Code that reads
// the list has to allow for that.
bool ensure_list(NIMB_LWM2M_XML_OBJECT_T *obj) {
  if (obj->ListOfResourceDef == nullptr) obj->ListOfResourceDef = nimbList_create(k_res_list_flags, &g_res_callbacks);
  return obj->ListOfResourceDef != nullptr;
}

bool parse_resources(const XMLNode *object, NIMB_LWM2M_XML_OBJECT_T *obj) {
  XMLNode *resources;
  uint32_t n = XMLNode_count_children(object, "Resources", &resources);
  if (n == 0) {
    LWM2M_ERR("Couldn't find node \"Resources\"");
    return false;
  }
  if (n != 1) {
    LWM2M_ERR("There must be exactly one node \"Resources\" for this object");
    return false;
  }
  // Resources are only read into an empty object, so the count and the list start from the same
  // point.
  if (obj->NumOfResources != 0 || (obj->ListOfResourceDef && nimbList_count(obj->ListOfResourceDef) > 0)) {
    LWM2M_ERR("The object already contains resources");
    return false;
  }
  uint32_t items = XMLNode_count_children(resources, "Item", nullptr);
  if (items == 0) {
    LWM2M_ERR("There must be at least one node \"Item\"");
    return false;
  }
  // The count is a byte: a file of more items than it holds is refused whole.
  if (items > 255 || !ensure_list(obj)) return false;
  // A bad item ends the whole parse. The records added before it stay in the list, and
  // object_from_doc frees them with the object.
  for (uint32_t i = 0; i < items; ++i) {
    NIMB_LWM2M_XML_RESOURCE_T *r = parse_item(XMLNode_get_child(resources, "Item", i), obj);
    if (r == nullptr) {
      LWM2M_ERR("Couldn't process occurrence %d of node \"Item\"", (int)i);
      return false;
    }
    // A negative result means the list has not taken the record, so it still belongs to this
    // function and is released here.
    if (nimbList_add(obj->ListOfResourceDef, reinterpret_cast<uintptr_t>(r)) < 0) {
      resource_release(r);
      LWM2M_ERR("Error inserting currentResource into list");
      return false;
    }
    // The count is kept by hand beside the list and must move with every record added or removed;
    // resource_add checks it for the limit of 255.
    ++obj->NumOfResources;
  }
  return true;
}

// A short write counts as a failure, the same as an error; the rest is not tried again.
bool write_all(int fd, const char *text) {
  uint32_t n = (uint32_t)strlen(text);
  int32_t w = nimb_fs_write(fd, text, n);
  if (w != (int32_t)n) {
    LWM2M_ERR("nimb_fs_write returns %d", (int)w);
    return false;
  }
  return true;
}

template <typename... A>
bool write_fmt(int fd, const char *fmt, A... args) {
  // Texts are the record's own and unbounded: the line is sized first.
  int n = snprintf(nullptr, 0, fmt, args...);
  if (n < 0) return false;
  // The measured length leaves out the terminator, hence the extra byte here and in the second
  // call.
  char *line = static_cast<char *>(nimb_os_malloc((uint32_t)n + 1));
  if (line == nullptr) return false;
  snprintf(line, (size_t)n + 1, fmt, args...);
  bool ok = write_all(fd, line);
  nimb_os_free(line);
  return ok;
}

// Record texts may be null, for instance after an update that replaced them with null ones. Null
// must not reach a %s, so it is written as an empty element.
const char *orempty(const char *s) { return s ? s : ""; }

// Creates the directories leading to a file. For "a/b/5.xml" it tries "a/" and then "a/b/"; the
// last part has no slash after it and is left for the open call.
bool make_dirs(const char *path) {
  size_t n = strlen(path);
  char prefix[NIMB_LWM2M_XML_MAX_PATH + 1];
  // Starts at 1 so that a leading slash is not taken for a directory to create.
  for (size_t i = 1; i < n; ++i) {
    if (path[i] != '/') continue;
    memcpy(prefix, path, i + 1);
    prefix[i + 1] = 0;
    efs_stat_type st;
    // A prefix that can be stat'ed is already there, so only the missing levels are created.
    if (nimb_fs_stat(prefix, &st) == 0) continue;
    if (efs_mkdir(prefix, k_dir_mode) != 0) {
      LWM2M_ERR("Directory %s cannot be created. ", prefix);
      return false;
    }
    LWM2M_TRACE(LWM2M_LVL_LOG, "Directory %s created. ", prefix);
  }
  return true;
}

// Writes the record as one Object with the elements that object_from_doc requires, so a change to
// the element names or fixed words must be made on both sides. The first failed write ends it with
// false and leaves what was written so far in the file.
bool write_object(int fd, const NIMB_LWM2M_XML_OBJECT_T *obj) {
  static const char k_head[] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n"
      "<!-- LwM2M object definition written by the HX300 device-management agent.\r\n"
      "     The object's description is its owner's; this file only carries it. -->\r\n\r\n"
      "  <LWM2M xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:noNamespaceSchemaLocation=\"http://openmobilealliance.org/tech/profiles/LWM2M.xsd\">\r\n"
      "  \t<Object ObjectType=\"MODefinition\">\r\n";
  if (!write_all(fd, k_head)) return false;
  if (!write_fmt(fd, "\t\t<Name>%s</Name>\r\n", orempty(obj->Name)) ||
      !write_fmt(fd, "\t\t<Description1>%s</Description1>\r\n", orempty(obj->Description1)) ||
      !write_fmt(fd, "\t\t<ObjectID>%d</ObjectID>\r\n", (int)obj->ID) ||
      !write_fmt(fd, "\t\t<ObjectURN>%s</ObjectURN>\r\n", orempty(obj->URN)) ||
      !write_fmt(fd, "\t\t<LWM2MVersion>%d.%d</LWM2MVersion>\r\n", obj->LWM2MVersion.major, obj->LWM2MVersion.minor) ||
      !write_fmt(fd, "\t\t<ObjectVersion>%d.%d</ObjectVersion>\r\n", obj->ObjectVersion.major,
                 obj->ObjectVersion.minor) ||
      !write_all(fd, obj->isSingleInstance ? "\t\t<MultipleInstances>Single</MultipleInstances>\r\n"
                                           : "\t\t<MultipleInstances>Multiple</MultipleInstances>\r\n") ||
      !write_all(fd, obj->isMandatory ? "\t\t<Mandatory>Mandatory</Mandatory>\r\n"
                                      : "\t\t<Mandatory>Optional</Mandatory>\r\n") ||
      !write_all(fd, "\t\t<Resources>\r\n"))
    return false;
  // The loop runs on the list's own count; NumOfResources is not consulted, and a null list gives
  // no items.
  int32_t count = obj->ListOfResourceDef ? nimbList_count(obj->ListOfResourceDef) : 0;
  for (int32_t i = 0; i < count; ++i) {
    auto *r = reinterpret_cast<const NIMB_LWM2M_XML_RESOURCE_T *>(nimbList_getAt(obj->ListOfResourceDef, i));
    if (r == nullptr) continue;
    // An Operation of 4 or more, or a Type above 8, has no text and gives an empty element, which
    // code_of reads back as the NONE value.
    if (!write_fmt(fd, "\t\t\t<Item ID=\"%d\">\r\n", (int)r->ID) ||
        !write_fmt(fd, "\t\t\t\t<Name>%s</Name>\r\n", orempty(r->Name)) ||
        !write_fmt(fd, "\t\t\t\t<Operations>%s</Operations>\r\n", r->Operation < 4 ? k_ops[r->Operation] : "") ||
        !write_all(fd, r->SingleInstance ? "\t\t\t\t<MultipleInstances>Single</MultipleInstances>\r\n"
                                         : "\t\t\t\t<MultipleInstances>Multiple</MultipleInstances>\r\n") ||
        !write_all(fd, r->Mandatory ? "\t\t\t\t<Mandatory>Mandatory</Mandatory>\r\n"
                                    : "\t\t\t\t<Mandatory>Optional</Mandatory>\r\n") ||
        !write_fmt(fd, "\t\t\t\t<Type>%s</Type>\r\n", r->Type <= 8 ? k_types[r->Type] : "") ||
        !write_fmt(fd, "\t\t\t\t<RangeEnumeration>%s</RangeEnumeration>\r\n", orempty(r->Range)) ||
        !write_fmt(fd, "\t\t\t\t<Units>%s</Units>\r\n", orempty(r->Units)) ||
        !write_fmt(fd, "\t\t\t\t<Description>%s</Description>\r\n", orempty(r->Description)) ||
        !write_all(fd, "\t\t\t</Item>\r\n"))
      return false;
  }
  // Description2 is written empty because the parser insists on the element but does not keep its
  // text.
  return write_all(fd, "\t\t</Resources>\r\n  \t\t<Description2></Description2>\r\n  \t</Object>\n  </LWM2M>\r\n");
}

}  // namespace

extern "C" {

// Returns 1 on success, -1 for a null out or callback, and 0 when memory or the list fails. The
// out pointer is set on success only.
int32_t nimb_lwm2m_xml_init(nimb_lwm2m_xml_handle *out, nimb_lwm2m_xml_cb callback, void *user) {
  LWM2M_DBG("%s:%d", __func__, __LINE__);
  if (out == nullptr || callback == nullptr) return -1;
  if (g_handles == nullptr && (g_handles = nimbList_create(0, &g_handle_callbacks)) == nullptr) return 0;
  auto *h = static_cast<nimb_lwm2m_xml_handle>(nimb_os_malloc(sizeof(nimb_lwm2m_xml_handle_t)));
  if (h == nullptr) return 0;
  memset(h, 0, sizeof *h);
  h->callback = callback;
  h->user = user;
  // Makes the contents of this handle unlike any other's, which handle_compare needs to tell apart
  // two handles with the same callback and user.
  h->self = h;
  if (nimbList_add(g_handles, reinterpret_cast<uintptr_t>(h)) < 0) {
    nimb_os_free(h);
    return 0;
  }
  *out = h;
  return 1;
}

// Returns 1 when the handle was registered and is now freed, 0 when it is not in the list, and -1
// for null.
int32_t nimb_lwm2m_xml_deinit(nimb_lwm2m_xml_handle handle) {
  if (handle == nullptr) return -1;
  int32_t at = g_handles ? nimbList_find(g_handles, reinterpret_cast<uintptr_t>(handle)) : -1;
  if (at < 0) return 0;
  // The handle leaves the list before it is freed, because later searches compare the contents of
  // the listed handles.
  nimbList_removeAt(g_handles, at);
  nimb_os_free(handle);
  if (nimbList_count(g_handles) == 0) nimbList_destroy(&g_handles);
  return 1;
}

// Fills obj from the document and returns 1, or 0 on failure. The record must come in zeroed: its
// pointers are overwritten without being freed, and parse_resources refuses one that already holds
// resources.
int32_t nimb_lwm2m_xml_object_from_doc(const XMLDoc *doc, NIMB_LWM2M_XML_OBJECT_T *obj, uint16_t max_version) {
  XMLNode *root = XMLDoc_root(doc);
  if (root == nullptr) return 0;
  if (strcmp(root->tag, "LWM2M") != 0) LWM2M_ERR("Root node must be \"LWM2M\"");
  if (root->n_children == 0) {
    LWM2M_ERR("Root node does not contain children");
    return 0;
  }
  XMLNode *object;
  uint32_t n = XMLNode_count_children(root, "Object", &object);
  if (n == 0) {
    LWM2M_ERR("Couldn't find %d occurrence(s) of node \"Object\"", 1);
    return 0;
  }
  if (n > 1) {
    LWM2M_ERR("More than one object for each xml file is not supported");
    return 0;
  }
  const char *otype = XMLNode_get_attribute(object, "ObjectType");
  if (otype == nullptr) {
    LWM2M_ERR("Node \"Object\" does not contain the \"ObjectType\" attribute");
    return 0;
  }
  if (strcmp(otype, "MODefinition") != 0) {
    LWM2M_ERR("Attribute \"ObjectType\" of Node \"Object\"  is not recognized (Expected \"MODefinition\")");
    return 0;
  }
  bool ok = false;
  texts t;
  // A loop that runs once: each break leads to the shared cleanup below, where whatever has been
  // stored in obj so far is freed.
  do {
    if ((obj->Name = required_value(object, "Name")) == nullptr) break;
    if ((obj->Description1 = required_value(object, "Description1")) == nullptr) break;
    char *&idt = t.v[0];
    uint32_t id;
    if ((idt = required_value(object, "ObjectID")) == nullptr) break;
    if (!whole_decimal(idt, 65535, &id)) {
      LWM2M_ERR("Value of \"ObjectID\" node is not correct");
      break;
    }
    obj->ID = (uint16_t)id;
    char *&ver = t.v[1];
    if ((ver = optional_value(object, "LWM2MVersion", "1.0")) == nullptr) break;
    read_version(ver, &obj->LWM2MVersion, "LWM2MVersion", NIMB_LWM2M_XML_VERSION_T{1, 0});
    uint32_t have = version_rank(obj->LWM2MVersion.major, obj->LWM2MVersion.minor);
    // The parser's own ceiling is 1.1, rank 257, so 1.2 with rank 258 is refused whatever the
    // caller allows.
    if (have > version_rank(1, 1)) {
      LWM2M_ERR("LwM2M version %d.%d is not supported by the parser", obj->LWM2MVersion.major,
                obj->LWM2MVersion.minor);
      break;
    }
    // The caller's limit has major in the low byte. NIMB_LWM2M_XML_VERSION(1, 0) is 0x0001 and
    // ranks 256, so a 1.1 file with rank 257 is refused.
    if (have > version_rank((uint8_t)(max_version & 0xFF), (uint8_t)(max_version >> 8))) {
      LWM2M_ERR("LwM2M version %d.%d is not supported by the caller", obj->LWM2MVersion.major,
                obj->LWM2MVersion.minor);
      break;
    }
    char *&over = t.v[2];
    if ((over = optional_value(object, "ObjectVersion", "0.0")) == nullptr) break;
    read_version(over, &obj->ObjectVersion, "ObjectVersion", NIMB_LWM2M_XML_VERSION_T{0, 0});
    if ((obj->URN = required_value(object, "ObjectURN")) == nullptr) break;
    int single = choice(t.v[3] = required_value(object, "MultipleInstances"), "Single", "Multiple");
    if (single < 0) {
      LWM2M_ERR("Node \"MultipleInstances\" for object instance has an invalid value (expected Single or Mutiple)");
      break;
    }
    obj->isSingleInstance = (uint8_t)single;
    int mandatory = choice(t.v[4] = required_value(object, "Mandatory"), "Mandatory", "Optional");
    if (mandatory < 0) {
      LWM2M_ERR("Node \"Mandatory\" for object instance has an invalid value (expected Mandatory or Optional)");
      break;
    }
    obj->isMandatory = (uint8_t)mandatory;
    // This has to follow the version step, since parse_item checks resource types against
    // obj->LWM2MVersion.
    if (!parse_resources(object, obj)) {
      LWM2M_ERR("Couldn't process node \"Resources\"");
      break;
    }
    // Only the element's presence matters; its text is dropped with t.
    if ((t.v[5] = required_value(object, "Description2")) == nullptr) break;
    ok = true;
  } while (false);
  if (!ok) {
    // Frees the texts and resources read before the failure. The memset then clears the ID,
    // versions and flags too, so the record passes all_zero and can be given to parse again.
    nimb_lwm2m_xml_object_free(nullptr, obj);
    memset(obj, 0, sizeof *obj);
  }
  return ok ? 1 : 0;
}

// A raw byte comparison, so any leftover pointer, count or version makes the record count as in
// use.
static bool all_zero(const NIMB_LWM2M_XML_OBJECT_T *obj) {
  static const NIMB_LWM2M_XML_OBJECT_T zero = {};
  return memcmp(obj, &zero, sizeof zero) == 0;
}

// Returns 1 on success, -1 for an unknown handle or a record that is null or not zeroed, and 0
// when the path or the file's content is refused. After a 1 the caller frees the record with
// nimb_lwm2m_xml_object_free.
int32_t nimb_lwm2m_xml_parse(nimb_lwm2m_xml_handle handle, NIMB_LWM2M_XML_OBJECT_T *obj, const char *path,
                             uint16_t max_version) {
  if (!handle_known(handle) || obj == nullptr || !all_zero(obj)) return -1;
  if (!path_ok(path)) {
    LWM2M_ERR("Parsing of xml file on EFS root folder is denied. ");
    return 0;
  }
  XMLDoc doc;
  XMLDoc_init(&doc);
  if (!XMLDoc_parse_file_DOM_text_as_nodes(&doc, path)) {
    LWM2M_ERR("Error while loading %s", path);
    return 0;
  }
  LWM2M_DBG("%s successfully converted to DOM", path);
  int32_t r = nimb_lwm2m_xml_object_from_doc(&doc, obj, max_version);
  // The texts in the record are heap strings of their own, so the tree can go while the record
  // stays.
  XMLDoc_free(&doc);
  return r;
}

int32_t nimb_lwm2m_xml_object_init(nimb_lwm2m_xml_handle handle, NIMB_LWM2M_XML_OBJECT_T *obj, uint16_t id,
                                   const char *name, const char *description, const char *urn,
                                   NIMB_LWM2M_XML_VERSION_T lwm2m_version, NIMB_LWM2M_XML_VERSION_T object_version,
                                   uint8_t mandatory, uint8_t single_instance) {
  if (!handle_known(handle)) return -1;
  if (obj == nullptr || name == nullptr || description == nullptr || urn == nullptr) return 0;
  // Overwrites the record without freeing anything, so one that still holds texts or resources
  // must go through object_free first.
  memset(obj, 0, sizeof *obj);
  obj->ID = id;
  obj->Name = dup_text(name);
  obj->Description1 = dup_text(description);
  obj->URN = dup_text(urn);
  obj->LWM2MVersion = lwm2m_version;
  obj->ObjectVersion = object_version;
  obj->isMandatory = mandatory;
  obj->isSingleInstance = single_instance;
  // The copies are tested together once all three have been tried; object_free releases those that
  // succeeded.
  if (obj->Name == nullptr || obj->Description1 == nullptr || obj->URN == nullptr) {
    nimb_lwm2m_xml_object_free(handle, obj);
    return 0;
  }
  return 1;
}

// Copies the texts into a new record and adds it to the object's list. It returns 1 on success, -1
// for an unknown handle and 0 otherwise; on 0 the object's resources and count are as before.
int32_t nimb_lwm2m_xml_resource_add(nimb_lwm2m_xml_handle handle, NIMB_LWM2M_XML_OBJECT_T *obj, uint16_t id,
                                    const char *name, uint8_t mandatory, uint8_t single_instance, uint8_t type,
                                    uint8_t operations, const char *range, const char *units,
                                    const char *description) {
  if (!handle_known(handle)) return -1;
  if (obj == nullptr || name == nullptr || range == nullptr || units == nullptr || description == nullptr) return 0;
  // NumOfResources is a byte, and one more after 255 would wrap it to 0.
  if (obj->NumOfResources == 255 || !ensure_list(obj)) return 0;
  auto *r = static_cast<NIMB_LWM2M_XML_RESOURCE_T *>(nimb_os_malloc(sizeof(NIMB_LWM2M_XML_RESOURCE_T)));
  if (r == nullptr) return 0;
  *r = NIMB_LWM2M_XML_RESOURCE_T{id, dup_text(name), mandatory, single_instance, type, operations,
                                 dup_text(range), dup_text(units), dup_text(description)};
  // The add is tried only when all four copies exist. On either failure the list does not hold the
  // record, so it is released here with whatever texts it has.
  if (r->Name == nullptr || r->Range == nullptr || r->Units == nullptr || r->Description == nullptr ||
      nimbList_add(obj->ListOfResourceDef, reinterpret_cast<uintptr_t>(r)) < 0) {
    resource_release(r);
    return 0;
  }
  ++obj->NumOfResources;
  return 1;
}

// The handle is not looked at, which is why object_from_doc can pass null. Destroying the list
// releases its records through res_free, and with the pointers reset a second call finds nothing
// left to free. The ID, versions and flags stay as they were.
int32_t nimb_lwm2m_xml_object_free(nimb_lwm2m_xml_handle, NIMB_LWM2M_XML_OBJECT_T *obj) {
  if (obj == nullptr) return 0;
  nimb_os_free(obj->Name);
  nimb_os_free(obj->Description1);
  nimb_os_free(obj->URN);
  obj->Name = obj->Description1 = obj->URN = nullptr;
  if (obj->ListOfResourceDef != nullptr) nimbList_destroy(&obj->ListOfResourceDef);
  obj->ListOfResourceDef = nullptr;
  obj->NumOfResources = 0;
  return 1;
}

// The path may name a file or a directory. "m2m/5.xml" is used as it stands, while "m2m/obj" with
// object ID 5 becomes "m2m/obj/5.xml". Missing directories are created on the way, and an existing
// file is replaced.
int32_t nimb_lwm2m_xml_add(nimb_lwm2m_xml_handle handle, const NIMB_LWM2M_XML_OBJECT_T *obj, const char *path) {
  if (!handle_known(handle)) return -1;
  if (obj == nullptr || !path_ok(path)) return 0;
  // The 16 extra bytes cover the longest suffix, "/65535.xml", which takes 10 characters plus the
  // terminator.
  char file[NIMB_LWM2M_XML_MAX_PATH + 16];
  const char *slash = strrchr(path, '/');
  // Searching from the last slash keeps a dot in a directory name out of it: "m2m.xml/obj" has no
  // extension and counts as a directory.
  const char *dot = strrchr(slash, '.');
  // At least one character must stand before the dot, so a last part of just ".xml" is treated as
  // a directory name.
  if (dot != nullptr && dot > slash + 1 && strcmp(dot + 1, "xml") == 0)
    snprintf(file, sizeof file, "%s", path);
  else
    snprintf(file, sizeof file, "%s/%d.xml", path, (int)obj->ID);
  if (!make_dirs(file)) return 0;
  int fd = nimb_fs_open(file, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC);
  if (fd < 0) {
    LWM2M_ERR("open fail");
    return 0;
  }
  LWM2M_DBG("open ok");
  bool ok = write_object(fd, obj);
  // The file is closed whether or not the writing succeeded; the return value reflects the
  // writing.
  int c = nimb_fs_close(fd);
  LWM2M_DBG("nimb_fs_close returns: %d", c);
  return ok ? 1 : 0;
}

// Edits one resource by reading the whole file into a record, changing the record, and writing the
// file anew from it. Returns 1 when the new file was written, -1 for an unknown handle and 0
// otherwise. What the record does not hold, such as the Description2 text, is not carried over.
int32_t nimb_lwm2m_xml_update(nimb_lwm2m_xml_handle handle, uint8_t mode, const NIMB_LWM2M_XML_RESOURCE_T *resource,
                              const char *path, uint16_t max_version) {
  if (!handle_known(handle)) return -1;
  if (resource == nullptr) return 0;
  if (!path_ok(path)) {
    LWM2M_ERR("Update of xml file on EFS root folder is denied. ");
    return 0;
  }
  NIMB_LWM2M_XML_OBJECT_T obj = {};
  if (nimb_lwm2m_xml_parse(handle, &obj, path, max_version) != 1) return 0;
  LWM2M_DBG("nimb_lwm2m_xml_parse SUCCESS");
  LWM2M_DBG("Obj ID %d", obj.ID);
  LWM2M_DBG("Obj Name -%s-", obj.Name);
  LWM2M_DBG("Obj Description1 -%s-", obj.Description1);
  LWM2M_DBG("Obj URN -%s-", obj.URN);
  LWM2M_DBG("Obj LWM2MVersion %d.%d", obj.LWM2MVersion.major, obj.LWM2MVersion.minor);
  LWM2M_DBG("Obj ObjectVersion %d.%d", obj.ObjectVersion.major, obj.ObjectVersion.minor);
  LWM2M_DBG("Obj isMandatory %d", obj.isMandatory);
  LWM2M_DBG("Obj isSingleInstance %d", obj.isSingleInstance);
  LWM2M_DBG("Obj NumOfResources %d", obj.NumOfResources);
  for (int32_t i = 0; i < nimbList_count(obj.ListOfResourceDef); ++i) {
    auto *r = reinterpret_cast<const NIMB_LWM2M_XML_RESOURCE_T *>(nimbList_getAt(obj.ListOfResourceDef, i));
    LWM2M_DBG("Obj ListOfResourceDef[%d] Item ID %d", (int)i, r->ID);
    LWM2M_DBG("Obj ListOfResourceDef[%d] Name -%s-", (int)i, r->Name);
  }
  bool keep = true;
  // A search key with only the ID set, which is the one field res_compare reads. A negative at
  // means the file has no such resource.
  NIMB_LWM2M_XML_RESOURCE_T key = {};
  key.ID = resource->ID;
  int32_t at = nimbList_find(obj.ListOfResourceDef, reinterpret_cast<uintptr_t>(&key));
  // The edit is made on the record before the old file goes: a refused edit
  // leaves the file as it was.
  switch (mode) {
  case NIMB_LWM2M_XML_ADD_RES:
    // The caller may leave texts null; they become empty strings here because resource_add refuses
    // null.
    keep = nimb_lwm2m_xml_resource_add(handle, &obj, resource->ID, orempty(resource->Name), resource->Mandatory,
                                       resource->SingleInstance, resource->Type, resource->Operation,
                                       orempty(resource->Range), orempty(resource->Units),
                                       orempty(resource->Description)) == 1;
    break;
  case NIMB_LWM2M_XML_DEL_RES:
    // Deleting an ID that is not there is no error: the record stays unchanged and the file is
    // written again with the same resources.
    if (at >= 0) {
      // The list owns the record and releases it on removal, so only the count is left to adjust
      // here.
      keep = nimbList_removeAt(obj.ListOfResourceDef, at) >= 0;
      if (keep) --obj.NumOfResources;
    }
    break;
  case NIMB_LWM2M_XML_REPLACE_RES:
    // As with deletion, an absent ID changes nothing and is not added.
    if (at >= 0) {
      auto *r = reinterpret_cast<NIMB_LWM2M_XML_RESOURCE_T *>(nimbList_getAt(obj.ListOfResourceDef, at));
      char *texts[4] = {dup_text(resource->Name), dup_text(resource->Range), dup_text(resource->Units),
                        dup_text(resource->Description)};
      // The old texts belong to the listed record and are freed before their places are taken. The
      // ID is left alone: it already matches, and it is the key the list is sorted by.
      nimb_os_free(r->Name), nimb_os_free(r->Range), nimb_os_free(r->Units), nimb_os_free(r->Description);
      r->Name = texts[0], r->Range = texts[1], r->Units = texts[2], r->Description = texts[3];
      r->Mandatory = resource->Mandatory;
      r->SingleInstance = resource->SingleInstance;
      r->Type = resource->Type;
      r->Operation = resource->Operation;
    }
    break;
  // An unknown mode is refused before the file is touched.
  default: keep = false; break;
  }
  if (!keep) {
    nimb_lwm2m_xml_object_free(handle, &obj);
    return 0;
  }
  int u = nimb_fs_unlink(path);
  LWM2M_DBG("nimb_fs_unlink(%s) returns: %d", path, u);
  if (u != 0) {
    LWM2M_ERR("unlink fail");
    // From the successful parse onward obj owns heap texts and a list, so every way out of this
    // function has to free it.
    nimb_lwm2m_xml_object_free(handle, &obj);
    return 0;
  }
  int32_t r = nimb_lwm2m_xml_add(handle, &obj, path);
  nimb_lwm2m_xml_object_free(handle, &obj);
  return r;
}

}  // extern "C"
