// The identifier map between the host's object and resource ids and the
// ids the servers use: a text file the host writes line by line, loaded on
// AT+M2MINIT=1. Instance ids never cross it; standard objects are never in it.
#include <string.h>

#include "athdl.h"
#include "efs.h"

namespace {

// One node type serves both levels. The line "32769-26241:1-0" becomes an object node 32769 to
// 26241 in g_map, whose children list holds a resource node 1 to 0.
struct map_node {
  map_node *next;
  uint16_t host_id;
  uint16_t client_id;
  uint8_t kind;  // 1 object, 4 resource
  map_node *children;
};

map_node *g_map;
// Also true with a null g_map when there was no file to read, so it records that a load succeeded,
// not that there are mappings.
bool g_loaded;
// Stays open from one written line to the next; -1 means the next line opens the file and
// truncates it.
int g_write_fd = -1;

bool standard_object(int32_t id) { return (id >= 0 && id <= 7) || id == 9 || id == 10 || id == 11 || id == 15; }

void free_list(map_node *n) {
  while (n != nullptr) {
    map_node *next = n->next;
    free_list(n->children);
    lwm2m_free(n);
    n = next;
  }
}

// Tail append; a host id already in the list is kept as the first one.
void add(map_node **list, map_node *node) {
  // The list takes the node over either way: linked at the tail, or freed with its children as a
  // duplicate. The caller must not use it afterwards.
  map_node **at = list;
  for (; *at != nullptr; at = &(*at)->next) {
    if ((*at)->host_id == node->host_id) {
      athdl_log("Warn: list_add() - id match, no need add");
      free_list(node);
      return;
    }
  }
  *at = node;
}

// Host ids are unique in a list but client ids need not be, and the scan runs to the end. With
// "1-5,2-5", looking up client id 5 finds host id 2.
map_node *lwm2m_id_map_find(map_node *list, uint16_t id, int direction) {
  map_node *found = nullptr;
  for (map_node *n = list; n != nullptr; n = n->next)
    if ((direction == 1 ? n->host_id : n->client_id) == id) found = n;
  return found;
}

// Direction 1 goes from host to client, 0 back. With 32769-26241 and direction 1, 32769 becomes
// 26241, 26241 is refused with -40 and left as it was, and an id on neither side passes unchanged.
int translate(map_node *list, uint16_t *id, int direction) {
  map_node *n = lwm2m_id_map_find(list, *id, direction);
  if (n != nullptr) {
    athdl_log("mapping type %d in_id %d to direct %d", n->kind, *id, direction);
    *id = direction == 1 ? n->client_id : n->host_id;
    return 0;
  }
  // An id the map uses as a target cannot be addressed directly.
  if ((n = lwm2m_id_map_find(list, *id, direction == 1 ? 0 : 1)) != nullptr) {
    athdl_log("map type %d id %d to direct %d conflict", n->kind, *id, direction);
    return -40;
  }
  return 0;
}

// Cuts the text in place at its first dash. The range check is what lets parse_line narrow both
// numbers to 16 bits without loss.
bool pair(char *text, int32_t *a, int32_t *b) {
  char *dash = strchr(text, '-');
  if (dash == nullptr) return false;
  *dash = '\0';
  return athdl_parse_int(text, a) && athdl_parse_int(dash + 1, b) && *a >= 0 && *a <= 0xFFFF && *b >= 0 &&
         *b <= 0xFFFF;
}

int parse_line(char *line, map_node **out) {
  *out = nullptr;
  char *colon = strchr(line, ':');
  if (colon != nullptr) *colon = '\0';
  int32_t h = 0, c = 0;
  if (!pair(line, &h, &c) || standard_object(h) || standard_object(c)) return -55;
  auto *node = static_cast<map_node *>(lwm2m_calloc(1, sizeof(map_node)));
  if (node == nullptr) return -60;
  node->host_id = static_cast<uint16_t>(h);
  node->client_id = static_cast<uint16_t>(c);
  node->kind = 1;
  if (colon != nullptr) {
    char *save = nullptr;
    // strtok_r skips empty fields, so a trailing comma, as in "1-0,", is accepted. The object's
    // ids are already in the node, so h and c can be reused here.
    for (char *p = strtok_r(colon + 1, ",", &save); p != nullptr; p = strtok_r(nullptr, ",", &save)) {
      if (!pair(p, &h, &c)) {
        free_list(node);
        return -56;
      }
      auto *r = static_cast<map_node *>(lwm2m_calloc(1, sizeof(map_node)));
      if (r == nullptr) {
        free_list(node);
        return -60;
      }
      r->host_id = static_cast<uint16_t>(h);
      r->client_id = static_cast<uint16_t>(c);
      r->kind = 4;
      add(&node->children, r);
    }
  }
  *out = node;
  return 0;
}

// One line, CRs dropped, its LF kept; null at the end of the file or
// without memory (*err says which).
char *athdl_read_line(int fd, int *err) {
  size_t cap = 129, n = 0;
  char *b = static_cast<char *>(lwm2m_malloc(cap));
  *err = 0;
  if (b == nullptr) {
    *err = -60;
    return nullptr;
  }
  char c = 0;
  bool any = false;
  while (efs_read(fd, &c, 1) == 1) {
    any = true;
    if (c == '\r') continue;
    // Keeps one byte free for the NUL: with 129 bytes, 128 characters fit and the next one moves
    // the line to 257.
    if (n + 1 >= cap) {
      char *g = static_cast<char *>(lwm2m_malloc(cap + 128));
      if (g == nullptr) {
        lwm2m_free(b);
        *err = -60;
        return nullptr;
      }
      memcpy(g, b, n);
      lwm2m_free(b);
      b = g;
      cap += 128;
    }
    b[n++] = c;
    if (c == '\n') break;
  }
  // A lone CR still counts as a line and comes back empty, so null is left for the end of the file
  // or a shortage.
  if (!any) {
    lwm2m_free(b);
    return nullptr;
  }
  b[n] = '\0';
  return b;
}

void close_writer() {
  if (g_write_fd >= 0) efs_close(g_write_fd);
  g_write_fd = -1;
}

}  // namespace

extern "C" {

void lwm2m_id_map_free(void) {
  free_list(g_map);
  g_map = nullptr;
  g_loaded = false;
  close_writer();
}

int lwm2m_id_map_load(void) {
  if (g_loaded) {
    // A second load drops the map; the next one reads the file afresh.
    free_list(g_map);
    g_map = nullptr;
    g_loaded = false;
    return -31;
  }
  int fd = efs_open(ATHDL_MAP_FILE, EFS_O_RDONLY);
  if (fd < 0) {
    athdl_log("Warn: no map file");
    g_loaded = true;
    return 0;
  }
  int rc = 0, err = 0;
  while (char *line = athdl_read_line(fd, &err)) {
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (n != 0) {
      map_node *node = nullptr;
      rc = parse_line(line, &node);
      if (rc == 0) add(&g_map, node);
    }
    lwm2m_free(line);
    if (rc != 0) break;
  }
  // A null line ends the loop both at the end of the file and on a shortage; err tells them apart.
  if (rc == 0) rc = err;
  efs_close(fd);
  if (rc != 0) {
    // The map is kept whole or not at all. g_loaded stays false, so the next load reads the file
    // again instead of answering -31.
    free_list(g_map);
    g_map = nullptr;
    return rc;
  }
  g_loaded = true;
  return 0;
}

int lwm2m_id_map_write_line(const char *text, size_t length, bool close) {
  if (text == nullptr || length > ATHDL_MAP_LINE_MAX) return -51;
  if (g_write_fd < 0) {
    g_write_fd = efs_open(ATHDL_MAP_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (g_write_fd < 0) return -20;
  }
  char line[ATHDL_MAP_LINE_MAX + 1];
  memcpy(line, text, length);
  line[length] = '\n';
  // A short write counts as a failure. Closing the writer makes the next line start the file over.
  if (efs_write(g_write_fd, line, static_cast<uint32_t>(length + 1)) != static_cast<int32_t>(length + 1)) {
    close_writer();
    return -20;
  }
  if (close) close_writer();
  return 0;
}

int lwm2m_id_map_translate(void *list, uint16_t *id, int direction) {
  return translate(static_cast<map_node *>(list), id, direction);
}

int lwm2m_id_map_object(uint16_t *id, int direction) { return translate(g_map, id, direction); }

int lwm2m_id_map_path(lwm2m_obj_uri *path, int direction) {
  if ((path->id_set & LWM2M_URI_FLAG_OBJECT_ID) == 0) return -51;
  // Looked up before translate overwrites obj_id, since the new id belongs to the other side. The
  // node is needed for its children: 32769/0/1 becomes 26241/0/0.
  map_node *obj = lwm2m_id_map_find(g_map, path->obj_id, direction);
  int rc = translate(g_map, &path->obj_id, direction);
  if (rc == 0 && obj != nullptr && (path->id_set & LWM2M_URI_FLAG_RESOURCE_ID) != 0)
    rc = translate(obj->children, &path->res_id, direction);
  return rc;
}

// object_id must still be the id from before translation. Ids change in place, so a refusal midway
// leaves the earlier values translated.
int lwm2m_id_map_values(lwm2m_data_t *values, int count, uint16_t object_id, int direction) {
  map_node *obj = lwm2m_id_map_find(g_map, object_id, direction);
  if (obj == nullptr) return 0;
  for (int k = 0; k < count; k++) {
    if (values[k].type == LWM2M_TYPE_OBJECT || values[k].type == LWM2M_TYPE_OBJECT_INSTANCE) return -82;
    int rc = translate(obj->children, &values[k].id, direction);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // extern "C"
