// See number_reader.h.
#include "number_reader.h"

#include <glib.h>

#include <string>

namespace {

// The C locale's white space; g_ascii_isspace leaves out the vertical tab.
const char* skip_space(const char* p) {
  while (g_ascii_isspace(*p) || *p == '\v') ++p;
  return p;
}

}  // namespace

number_fault read_integer(const char* ip_Text, number_mode i_Mode, int64_t i_Min, int64_t i_Max,
                          int64_t* op_Value) {
  const char* p = skip_space(ip_Text);
  bool a_Negative = *p == '-';
  // Takes one sign only: "+-5" stops at the digit check below.
  if (*p == '-' || *p == '+') ++p;
  if (!g_ascii_isdigit(*p)) return number_fault::k_NotANumber;
  // Saturates at UINT64_MAX, so that no digit run overflows.
  uint64_t a_Magnitude = 0;
  for (; g_ascii_isdigit(*p); ++p) {
    uint64_t d = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying, so the product cannot wrap. Once saturated, the value exceeds the
    // limit for every further digit and stays at UINT64_MAX.
    a_Magnitude = a_Magnitude > (UINT64_MAX - d) / 10 ? UINT64_MAX : a_Magnitude * 10 + d;
  }
  // Trailing white space counts as text too, so k_Whole refuses "12 ".
  if (i_Mode == number_mode::k_Whole && *p != '\0') return number_fault::k_NotANumber;
  // Up to 2^62 both the cast and the negation below fit int64_t.
  if (a_Magnitude > uint64_t{1} << 62) return number_fault::k_OutOfRange;
  int64_t a_Value = static_cast<int64_t>(a_Magnitude);
  if (a_Negative) a_Value = -a_Value;
  if (a_Value < i_Min || a_Value > i_Max) return number_fault::k_OutOfRange;
  *op_Value = a_Value;
  return number_fault::k_None;
}

number_fault read_decimal(const char* ip_Text, number_mode i_Mode, double* op_Value) {
  const char* p = skip_space(ip_Text);
  const char* a_Begin = p;
  if (*p == '-' || *p == '+') ++p;
  // Counts digits on both sides of the point, so "5." and ".5" pass but "." does not.
  int a_Digits = 0;
  while (g_ascii_isdigit(*p)) ++p, ++a_Digits;
  if (*p == '.') {
    ++p;
    while (g_ascii_isdigit(*p)) ++p, ++a_Digits;
  }
  if (a_Digits == 0) return number_fault::k_NotANumber;
  if (*p == 'e' || *p == 'E') {
    const char* e = p + 1;
    if (*e == '-' || *e == '+') ++e;
    // Without exponent digits p stays before the 'e': "2e+" reads as 2 in k_Leading and fails in
    // k_Whole.
    if (g_ascii_isdigit(*e)) {
      while (g_ascii_isdigit(*e)) ++e;
      p = e;
    }
  }
  if (i_Mode == number_mode::k_Whole && *p != '\0') return number_fault::k_NotANumber;
  // Converts only the scanned span. Given the whole text, g_ascii_strtod would read "0x10" as
  // hexadecimal 16; here it sees "0".
  std::string a_Number(a_Begin, static_cast<size_t>(p - a_Begin));
  *op_Value = g_ascii_strtod(a_Number.c_str(), NULL);
  return number_fault::k_None;
}
