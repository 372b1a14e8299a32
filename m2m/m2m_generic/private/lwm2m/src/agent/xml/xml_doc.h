/* The object-definition files' own small XML reader: a file's text into a
 * tree of nodes, texts and CDATA sections as children of their element. */
#ifndef XML_DOC_H
#define XML_DOC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum xml_node_kind {
  XML_TAG_FATHER = 2,   /* element with children */
  XML_TAG_SELF = 3,     /* self-closing element */
  XML_TAG_INSTR = 4,    /* processing instruction */
  XML_TAG_COMMENT = 5,
  XML_TAG_CDATA = 6,
  XML_TAG_DOCTYPE = 7,
  XML_TAG_END = 8,
  XML_TAG_TEXT = 9,
};

enum xml_error {
  XML_ERR_MEMORY = -1,
  XML_ERR_UNEXPECTED_TAG_END = -2,
  XML_ERR_SYNTAX = -3,
  XML_ERR_UNEXPECTED_END_OF_FILE = -4,
  XML_ERR_TEXT_OUTSIDE_NODE = -5,
  XML_ERR_UNEXPECTED_NODE_END = -6,
};

/* Elements nest at most this deep: a file deeper than any object definition
 * is refused before the tree (and its release) can grow without bound. */
#define XML_MAX_DEPTH 32u

typedef struct XMLAttribute {
  char *name;
  char *value;
  uint8_t active;
} XMLAttribute;

typedef struct XMLNode {
  uint32_t init_value;
  char *tag;
  char *text;
  XMLAttribute *attributes;
  uint32_t n_attributes;
  struct XMLNode *father;
  struct XMLNode **children;
  uint32_t n_children;
  uint8_t tag_type;
} XMLNode;

typedef struct XMLDoc {
  uint32_t init_value;
  char filename[256];
  XMLNode **nodes;
  uint32_t n_nodes;
  int32_t i_root;
} XMLDoc;

void XMLDoc_init(XMLDoc *doc);
void XMLDoc_free(XMLDoc *doc);
/* 1 parsed into doc; 0 on an error, traced with its line and code. */
int XMLDoc_parse_buffer_DOM_text_as_nodes(const char *text, uint32_t length, const char *filename, XMLDoc *doc);
/* Reads the whole file through the nimb file calls first. */
int XMLDoc_parse_file_DOM_text_as_nodes(XMLDoc *doc, const char *filename);
/* The last parse's error code (0 none). */
int32_t XMLDoc_last_error(void);
XMLNode *XMLDoc_root(const XMLDoc *doc);

/* The attribute's value, or none. */
const char *XMLNode_get_attribute(const XMLNode *node, const char *name);
/* The element's children of that tag name: count, and the first. */
uint32_t XMLNode_count_children(const XMLNode *node, const char *tag, XMLNode **first);
/* The i-th child element of that name (0-based), or none. */
XMLNode *XMLNode_get_child(const XMLNode *node, const char *tag, uint32_t index);
/* Its text and CDATA children joined, a heap text ("" when none); none when memory is short. */
char *XMLNode_get_value(const XMLNode *node);

#ifdef __cplusplus
}
#endif

#endif
