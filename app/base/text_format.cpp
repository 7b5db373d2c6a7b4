// See text_format.h.
#include "text_format.h"

#include <cstdarg>

std::string format_text(const char* ip_Format, ...) {
  va_list ap;
  va_start(ap, ip_Format);
  // GLib allocates as much as the text needs; the copy below lets it be freed.
  gchar* a_Text = g_strdup_vprintf(ip_Format, ap);
  va_end(ap);
  std::string a_Result(a_Text);
  g_free(a_Text);
  return a_Result;
}
