// The XML reader's file side: the whole file read into memory through the
// nimb file calls, then parsed there.
#include <string.h>

#define LWM2M_SRC "nimb_lwm2m_xml"
#include "efs.h"
#include "nimb_item.h"
#include "nimb_os.h"
#include "ostra_lwm2m_utils_debug.h"
#include "xml_doc.h"

extern "C" int XMLDoc_parse_file_DOM_text_as_nodes(XMLDoc *doc, const char *filename) {
  LWM2M_DBG("XMLDoc_parse_file_DOM_text_as_nodes %s", filename);
  int fd = nimb_fs_open(filename, EFS_O_RDONLY);
  if (fd < 0) {
    LWM2M_ERR("open fail");
    return 0;
  }
  efs_stat_type st;
  if (nimb_fs_stat(filename, &st) != 0) {
    nimb_fs_close(fd);
    return 0;
  }
  char *text = static_cast<char *>(nimb_os_malloc(st.st_size ? st.st_size : 1));
  if (text == nullptr) {
    LWM2M_ERR("Could not allocate %d bytes to parse %s", (int)st.st_size, filename);
    nimb_fs_close(fd);
    return 0;
  }
  uint32_t got = 0;
  while (got < st.st_size) {
    int32_t n = nimb_fs_read(fd, text + got, st.st_size - got);
    if (n <= 0) break;
    got += (uint32_t)n;
  }
  if (nimb_fs_close(fd) != 0) LWM2M_ERR("close fail");
  int ok = XMLDoc_parse_buffer_DOM_text_as_nodes(text, got, filename, doc);
  nimb_os_free(text);
  return ok;
}
