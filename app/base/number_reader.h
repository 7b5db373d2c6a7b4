// The one reader of numbers in text. Strict by default: the whole text is the
// number. The lenient read that the web page's requests and the stored
// settings have always had (the first character that cannot continue the
// number ends it, so "12.7" reads as the integer 12) is a named mode, not a
// reader of its own.
#pragma once

#include <cstdint>

enum class number_mode {
  // White space (the C locale's), the number, and nothing after it.
  k_Whole,
  // White space, then the longest number at the start; the rest is ignored.
  k_Leading,
};

enum class number_fault {
  k_None,
  k_NotANumber,  // no digit where the number starts (or text after it, k_Whole)
  k_OutOfRange,  // outside the range asked for
};

// A base-10 integer: an optional sign and digits, from i_Min to i_Max
// (both within +-2^62). *op_Value is set only when the result is k_None.
number_fault read_integer(const char* ip_Text, number_mode i_Mode, int64_t i_Min, int64_t i_Max,
                          int64_t* op_Value);

// A decimal number: an optional sign, digits with an optional point (at least
// one digit), then an exponent when one with digits follows; no "inf", "nan"
// or hexadecimal. Converted with '.' as the decimal point whatever the
// locale; a value beyond the double range is infinite, which the caller
// checks against its own range. *op_Value is set only for k_None.
number_fault read_decimal(const char* ip_Text, number_mode i_Mode, double* op_Value);
