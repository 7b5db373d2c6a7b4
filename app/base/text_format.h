// printf-style formatting into a std::string, through GLib's formatter so
// that the text is the same as the HTTP answers written with it.
#pragma once

#include <glib.h>

#include <string>

std::string format_text(const char* ip_Format, ...) G_GNUC_PRINTF(1, 2);
