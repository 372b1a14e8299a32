// The XML reader of the object-definition files. The text is walked once,
// markup by markup; open elements form a stack no deeper than
// XML_MAX_DEPTH, so neither building nor freeing the tree recurses
// without bound.
#include "xml_doc.h"

#include <string.h>

#define LWM2M_SRC "nimb_lwm2m_xml"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"

namespace {

constexpr uint32_t k_init_marker = 0x19770522u;
int32_t g_last_error;

const char *error_name(int32_t code) {
  switch (code) {
  case XML_ERR_MEMORY: return "MEMORY";
  case XML_ERR_UNEXPECTED_TAG_END: return "UNEXPECTED_TAG_END";
  case XML_ERR_SYNTAX: return "SYNTAX";
  case XML_ERR_UNEXPECTED_END_OF_FILE: return "UNEXPECTED_END_OF_FILE";
  case XML_ERR_TEXT_OUTSIDE_NODE: return "TEXT_OUTSIDE_NODE";
  case XML_ERR_UNEXPECTED_NODE_END: return "UNEXPECTED_NODE_END";
  default: return "UNKNOWN";
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char *copy_text(const char *s, uint32_t n) {
  char *t = static_cast<char *>(nimb_os_malloc(n + 1));
  if (t == nullptr) return nullptr;
  memcpy(t, s, n);
  t[n] = 0;
  return t;
}

struct entity {
  const char *name;
  char c;
};
constexpr entity k_entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};

// The five predefined entities; any other '&' stays as it is.
char *copy_unescaped(const char *s, uint32_t n) {
  char *t = static_cast<char *>(nimb_os_malloc(n + 1));
  if (t == nullptr) return nullptr;
  uint32_t o = 0;
  for (uint32_t i = 0; i < n;) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const entity &e : k_entities) {
        uint32_t l = (uint32_t)strlen(e.name);
        if (l <= n - i && memcmp(s + i, e.name, l) == 0) {
          t[o++] = e.c;
          i += l;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) t[o++] = s[i++];
  }
  t[o] = 0;
  return t;
}

void node_free(XMLNode *n) {
  // Children first, through an explicit walk: depth is bounded, but the
  // release does not rely on it. The walk ends where it started, whatever
  // father the node names.
  XMLNode *stop = n != nullptr ? n->father : nullptr;
  while (n != nullptr && n != stop) {
    if (n->n_children > 0) {
      XMLNode *c = n->children[--n->n_children];
      c->father = n;
      n = c;
      continue;
    }
    XMLNode *up = n->father;
    for (uint32_t i = 0; i < n->n_attributes; ++i) {
      nimb_os_free(n->attributes[i].name);
      nimb_os_free(n->attributes[i].value);
    }
    nimb_os_free(n->attributes);
    nimb_os_free(n->children);
    nimb_os_free(n->tag);
    nimb_os_free(n->text);
    n->init_value = 0;
    nimb_os_free(n);
    n = up;
  }
}

bool append(XMLNode ***list, uint32_t *count, XMLNode *n) {
  auto *grown = static_cast<XMLNode **>(nimb_os_realloc(*list, (*count + 1) * (uint32_t)sizeof(XMLNode *)));
  if (grown == nullptr) return false;
  *list = grown;
  grown[(*count)++] = n;
  return true;
}

XMLNode *node_new(uint8_t kind) {
  auto *n = static_cast<XMLNode *>(nimb_os_malloc(sizeof(XMLNode)));
  if (n == nullptr) return nullptr;
  memset(n, 0, sizeof *n);
  n->init_value = k_init_marker;
  n->tag_type = kind;
  return n;
}

struct parser {
  const char *s;
  uint32_t len;
  uint32_t pos = 0;
  uint32_t line = 1;
  XMLDoc *doc;
  XMLNode *open[XML_MAX_DEPTH];
  uint32_t depth = 0;
  bool any_node = false;

  void advance_to(uint32_t to) {
    for (; pos < to; ++pos)
      if (s[pos] == '\n') ++line;
  }
  // Position of the marker at or after from, or len when it never comes.
  uint32_t find(uint32_t from, const char *marker) const {
    uint32_t m = (uint32_t)strlen(marker);
    for (uint32_t i = from; i + m <= len; ++i)
      if (memcmp(s + i, marker, m) == 0) return i;
    return len;
  }
  bool starts(const char *marker) const {
    uint32_t m = (uint32_t)strlen(marker);
    return m <= len - pos && memcmp(s + pos, marker, m) == 0;
  }
  // A node goes under the innermost open element, or to the top level.
  int32_t attach(XMLNode *n) {
    any_node = true;
    if (depth > 0) {
      XMLNode *f = open[depth - 1];
      n->father = f;
      if (!append(&f->children, &f->n_children, n)) {
        node_free(n);
        return XML_ERR_MEMORY;
      }
      return 0;
    }
    if (!append(&doc->nodes, &doc->n_nodes, n)) {
      node_free(n);
      return XML_ERR_MEMORY;
    }
    if (doc->i_root < 0 && (n->tag_type == XML_TAG_FATHER || n->tag_type == XML_TAG_SELF))
      doc->i_root = (int32_t)doc->n_nodes - 1;
    return 0;
  }
  int32_t add_text_node(uint8_t kind, const char *from, uint32_t n, const char *tag) {
    XMLNode *node = node_new(kind);
    if (node == nullptr) return XML_ERR_MEMORY;
    node->text = kind == XML_TAG_TEXT ? copy_unescaped(from, n) : copy_text(from, n);
    node->tag = tag ? copy_text(tag, (uint32_t)strlen(tag)) : nullptr;
    if (node->text == nullptr || (tag && node->tag == nullptr)) {
      node_free(node);
      return XML_ERR_MEMORY;
    }
    return attach(node);
  }

  int32_t text_run() {
    uint32_t end = pos;
    while (end < len && s[end] != '<') ++end;
    if (depth == 0) {
      for (uint32_t i = pos; i < end; ++i)
        if (!is_space(s[i])) return XML_ERR_TEXT_OUTSIDE_NODE;
      advance_to(end);
      return 0;
    }
    int32_t r = add_text_node(XML_TAG_TEXT, s + pos, end - pos, nullptr);
    advance_to(end);
    return r;
  }

  int32_t delimited(const char *open_marker, const char *close_marker, uint8_t kind) {
    uint32_t body = pos + (uint32_t)strlen(open_marker);
    uint32_t end = find(body, close_marker);
    if (end >= len) {
      if (kind == XML_TAG_CDATA) LWM2M_ERR("Could not match CDATA delimiters");
      return kind == XML_TAG_CDATA ? XML_ERR_SYNTAX : XML_ERR_UNEXPECTED_TAG_END;
    }
    if (kind == XML_TAG_INSTR && any_node) {
      LWM2M_ERR("%s:%d: TAG_INSTR (e.g. xml declaration) is only allowed at the beginning of the document",
                doc->filename, line);
      return XML_ERR_SYNTAX;
    }
    if (kind == XML_TAG_CDATA && depth == 0) {
      LWM2M_ERR("CData can not stay outside the root node");
      return XML_ERR_SYNTAX;
    }
    int32_t r = add_text_node(kind, s + body, end - body, nullptr);
    advance_to(end + (uint32_t)strlen(close_marker));
    return r;
  }

  int32_t doctype() {
    uint32_t gt = find(pos, ">");
    uint32_t br = find(pos, "[");
    uint32_t end = gt;
    uint32_t close_len = 1;
    if (br < gt) {
      end = find(br, "]>");
      close_len = 2;
    }
    if (end >= len) return XML_ERR_UNEXPECTED_TAG_END;
    int32_t r = add_text_node(XML_TAG_DOCTYPE, s + pos + 9, end - pos - 9, nullptr);
    advance_to(end + close_len);
    return r;
  }

  uint32_t name_end(uint32_t from) const {
    uint32_t e = from;
    while (e < len && !is_space(s[e]) && s[e] != '/' && s[e] != '>' && s[e] != '=') ++e;
    return e;
  }

  int32_t end_tag() {
    uint32_t gt = find(pos, ">");
    if (gt >= len) return XML_ERR_UNEXPECTED_TAG_END;
    uint32_t b = pos + 2, e = gt;
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    if (depth == 0) return XML_ERR_UNEXPECTED_NODE_END;
    XMLNode *cur = open[depth - 1];
    if (strlen(cur->tag) != e - b || memcmp(cur->tag, s + b, e - b) != 0) return XML_ERR_UNEXPECTED_NODE_END;
    --depth;
    advance_to(gt + 1);
    return 0;
  }

  int32_t start_tag() {
    uint32_t b = pos + 1;
    uint32_t e = name_end(b);
    if (e == b) return e >= len ? XML_ERR_UNEXPECTED_TAG_END : XML_ERR_SYNTAX;
    XMLNode *n = node_new(XML_TAG_FATHER);
    if (n == nullptr) return XML_ERR_MEMORY;
    n->tag = copy_text(s + b, e - b);
    if (n->tag == nullptr) {
      node_free(n);
      return XML_ERR_MEMORY;
    }
    uint32_t i = e;
    int32_t r = 0;
    for (;;) {
      while (i < len && is_space(s[i])) ++i;
      if (i >= len) { r = XML_ERR_UNEXPECTED_TAG_END; break; }
      if (s[i] == '>') { ++i; break; }
      if (s[i] == '/') {
        if (i + 1 >= len) { r = XML_ERR_UNEXPECTED_TAG_END; break; }
        if (s[i + 1] != '>') { r = XML_ERR_SYNTAX; break; }
        n->tag_type = XML_TAG_SELF;
        i += 2;
        break;
      }
      uint32_t an = i, ae = name_end(i);
      if (ae == an || ae >= len || s[ae] != '=') { r = ae >= len ? XML_ERR_UNEXPECTED_TAG_END : XML_ERR_SYNTAX; break; }
      uint32_t vb = ae + 1, ve;
      if (vb < len && (s[vb] == '"' || s[vb] == '\'')) {
        char q = s[vb++];
        ve = vb;
        while (ve < len && s[ve] != q) ++ve;
        if (ve >= len) { r = XML_ERR_UNEXPECTED_TAG_END; break; }
        i = ve + 1;
      } else {
        ve = vb;
        while (ve < len && !is_space(s[ve]) && s[ve] != '/' && s[ve] != '>') ++ve;
        i = ve;
      }
      auto *grown = static_cast<XMLAttribute *>(
          nimb_os_realloc(n->attributes, (n->n_attributes + 1) * (uint32_t)sizeof(XMLAttribute)));
      if (grown == nullptr) { r = XML_ERR_MEMORY; break; }
      n->attributes = grown;
      XMLAttribute &a = grown[n->n_attributes++];
      a.name = copy_text(s + an, ae - an);
      a.value = copy_text(s + vb, ve - vb);
      a.active = 1;
      if (a.name == nullptr || a.value == nullptr) { r = XML_ERR_MEMORY; break; }
    }
    if (r != 0) {
      node_free(n);
      return r;
    }
    bool opens = n->tag_type == XML_TAG_FATHER;
    if (opens && depth >= XML_MAX_DEPTH) {
      node_free(n);
      return XML_ERR_SYNTAX;
    }
    r = attach(n);
    if (r != 0) return r;
    if (opens) open[depth++] = n;
    advance_to(i);
    return 0;
  }

  int32_t run() {
    while (pos < len) {
      int32_t r;
      if (s[pos] != '<') r = text_run();
      else if (starts("<?")) r = delimited("<?", "?>", XML_TAG_INSTR);
      else if (starts("<!--")) r = delimited("<!--", "-->", XML_TAG_COMMENT);
      else if (starts("<![CDATA[")) r = delimited("<![CDATA[", "]]>", XML_TAG_CDATA);
      else if (starts("<!DOCTYPE")) r = doctype();
      else if (starts("</")) r = end_tag();
      else r = start_tag();
      if (r != 0) return r;
    }
    return depth > 0 ? XML_ERR_UNEXPECTED_END_OF_FILE : 0;
  }
};

bool valid(const XMLNode *n) { return n != nullptr && n->init_value == k_init_marker; }

}  // namespace

extern "C" {

void XMLDoc_init(XMLDoc *doc) {
  memset(doc, 0, sizeof *doc);
  doc->init_value = k_init_marker;
  doc->i_root = -1;
}

void XMLDoc_free(XMLDoc *doc) {
  if (doc == nullptr || doc->init_value != k_init_marker) return;
  for (uint32_t i = 0; i < doc->n_nodes; ++i) node_free(doc->nodes[i]);
  nimb_os_free(doc->nodes);
  XMLDoc_init(doc);
}

int32_t XMLDoc_last_error(void) { return g_last_error; }

int XMLDoc_parse_buffer_DOM_text_as_nodes(const char *text, uint32_t length, const char *filename, XMLDoc *doc) {
  g_last_error = 0;
  if (doc == nullptr || doc->init_value != k_init_marker || (text == nullptr && length > 0)) return 0;
  if (filename != nullptr) {
    strncpy(doc->filename, filename, sizeof doc->filename - 1);
    doc->filename[sizeof doc->filename - 1] = 0;
  }
  parser p{text, length, 0, 1, doc, {}, 0, false};
  int32_t r = p.run();
  if (r == 0) return 1;
  g_last_error = r;
  if (doc->filename[0] != 0)
    LWM2M_ERR("%s:%d: An error was found (%s(%d)), loading aborted...", doc->filename, p.line, error_name(r), r);
  else
    LWM2M_ERR("line %d: An error was found (%s(%d)), loading aborted...", p.line, error_name(r), r);
  XMLDoc_free(doc);
  return 0;
}

XMLNode *XMLDoc_root(const XMLDoc *doc) {
  if (doc == nullptr || doc->init_value != k_init_marker || doc->i_root < 0) return nullptr;
  return doc->nodes[doc->i_root];
}

const char *XMLNode_get_attribute(const XMLNode *node, const char *name) {
  if (!valid(node)) return nullptr;
  for (uint32_t i = 0; i < node->n_attributes; ++i)
    if (node->attributes[i].active && strcmp(node->attributes[i].name, name) == 0) return node->attributes[i].value;
  return nullptr;
}

static bool is_element(const XMLNode *n) { return n->tag_type == XML_TAG_FATHER || n->tag_type == XML_TAG_SELF; }

uint32_t XMLNode_count_children(const XMLNode *node, const char *tag, XMLNode **first) {
  if (first) *first = nullptr;
  if (!valid(node)) return 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < node->n_children; ++i) {
    XMLNode *c = node->children[i];
    if (!is_element(c) || strcmp(c->tag, tag) != 0) continue;
    if (count++ == 0 && first) *first = c;
  }
  return count;
}

XMLNode *XMLNode_get_child(const XMLNode *node, const char *tag, uint32_t index) {
  if (!valid(node)) return nullptr;
  for (uint32_t i = 0; i < node->n_children; ++i) {
    XMLNode *c = node->children[i];
    if (is_element(c) && strcmp(c->tag, tag) == 0 && index-- == 0) return c;
  }
  return nullptr;
}

char *XMLNode_get_value(const XMLNode *node) {
  if (!valid(node)) return nullptr;
  uint32_t total = 0;
  for (uint32_t i = 0; i < node->n_children; ++i) {
    const XMLNode *c = node->children[i];
    if (c->tag_type == XML_TAG_TEXT || c->tag_type == XML_TAG_CDATA) total += (uint32_t)strlen(c->text);
  }
  char *v = static_cast<char *>(nimb_os_malloc(total + 1));
  if (v == nullptr) return nullptr;
  uint32_t o = 0;
  for (uint32_t i = 0; i < node->n_children; ++i) {
    const XMLNode *c = node->children[i];
    if (c->tag_type != XML_TAG_TEXT && c->tag_type != XML_TAG_CDATA) continue;
    uint32_t l = (uint32_t)strlen(c->text);
    memcpy(v + o, c->text, l);
    o += l;
  }
  v[o] = 0;
  return v;
}

}  // extern "C"
