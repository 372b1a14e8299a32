// The XML reader's fuzz entry: file bytes in. A document that parses is
// walked whole: every element's value and attributes read, the tree freed.
#include <stdlib.h>
#include <string.h>

#include "dm_coap_fuzz.h"
#include "nimb_os.h"
#include "xml_doc.h"

namespace {

void walk(const XMLNode *n, uint32_t depth) {
  if (depth > XML_MAX_DEPTH + 1) abort();
  if (n->tag_type == XML_TAG_FATHER || n->tag_type == XML_TAG_SELF) {
    char *v = XMLNode_get_value(n);
    if (v == nullptr) abort();
    nimb_os_free(v);
    for (uint32_t i = 0; i < n->n_attributes; ++i) XMLNode_get_attribute(n, n->attributes[i].name);
  }
  for (uint32_t i = 0; i < n->n_children; ++i) {
    if (n->children[i]->father != n) abort();
    walk(n->children[i], depth + 1);
  }
}

}  // namespace

void dm_xml_fuzz_input(const uint8_t *data, size_t size) {
  XMLDoc doc;
  XMLDoc_init(&doc);
  if (XMLDoc_parse_buffer_DOM_text_as_nodes(reinterpret_cast<const char *>(data), (uint32_t)size, "fuzz.xml", &doc)) {
    for (uint32_t i = 0; i < doc.n_nodes; ++i) walk(doc.nodes[i], 1);
    XMLNode *root = XMLDoc_root(&doc);
    if (root != nullptr && root->tag_type != XML_TAG_FATHER && root->tag_type != XML_TAG_SELF) abort();
  } else if (doc.n_nodes != 0) {
    abort();
  }
  XMLDoc_free(&doc);
}
