// The number reader's two modes on the texts where they differ, and the
// edges of the ranges.
#include "number_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace {

// Runs the integer and decimal readers over tables of texts, once per mode, and checks both the
// returned fault and the output value. Each row holds one expected fault per mode and a single
// value, which counts only where that fault is kOk.
const number_fault kOk = number_fault::k_None;
const number_fault kNaN = number_fault::k_NotANumber;
const number_fault kRange = number_fault::k_OutOfRange;

}  // namespace

TEST(NumberReader, IntegersInBothModes) {
  struct Case {
    const char* p_Text;
    number_fault m_Whole;
    number_fault m_Leading;
    int64_t l_Value;  // when read
  };
  // For "12.7" whole mode refuses the text, while leading mode stops at the dot and gives 12.
  // "0x10" gives 0 because reading ends at the x.
  const Case k_Cases[] = {
      {"12", kOk, kOk, 12},
      {" \t\v-7", kOk, kOk, -7},
      {"+5", kOk, kOk, 5},
      {"12.7", kNaN, kOk, 12},
      {"0x10", kNaN, kOk, 0},
      {"3 ", kNaN, kOk, 3},
      {"", kNaN, kNaN, 0},
      {"-", kNaN, kNaN, 0},
      {"+-1", kNaN, kNaN, 0},
      {"abc", kNaN, kNaN, 0},
      {"2147483647", kOk, kOk, 2147483647},
      {"2147483648", kRange, kRange, 0},
      {"-2147483648", kOk, kOk, INT32_MIN},
      {"-2147483649", kRange, kRange, 0},
      {"99999999999999999999999999", kRange, kRange, 0},
      // Ten times 2^64: a run of digits that would wrap 64 bits.
      {"184467440737095516160", kRange, kRange, 0},
      {"-184467440737095516160", kRange, kRange, 0},
  };
  for (const Case& c : k_Cases) {
    for (number_mode m : {number_mode::k_Whole, number_mode::k_Leading}) {
      // No row expects -99, so a reader that writes its output on failure is caught.
      int64_t a_Value = -99;
      number_fault a_Want = m == number_mode::k_Whole ? c.m_Whole : c.m_Leading;
      // The bounds are 32-bit but the output is 64-bit, so 2147483648 must be refused by the range
      // passed in, not by the type.
      EXPECT_EQ(read_integer(c.p_Text, m, INT32_MIN, INT32_MAX, &a_Value), a_Want) << c.p_Text;
      EXPECT_EQ(a_Value, a_Want == kOk ? c.l_Value : -99) << c.p_Text;
    }
  }
}

TEST(NumberReader, DecimalsInBothModes) {
  struct Case {
    const char* p_Text;
    number_fault m_Whole;
    number_fault m_Leading;
    double f_Value;
  };
  // Digits on one side of the point are enough, but "." has none. An exponent without digits is
  // left unread, so "1e+" leads with 1.
  const Case k_Cases[] = {
      {"0.5", kOk, kOk, 0.5},   {" -.25", kOk, kOk, -0.25}, {"1e3", kOk, kOk, 1000},
      {"2.", kOk, kOk, 2},      {"1e", kNaN, kOk, 1},       {"1e+", kNaN, kOk, 1},
      {"0.5m", kNaN, kOk, 0.5}, {"0x10", kNaN, kOk, 0},     {".", kNaN, kNaN, 0},
      {"e5", kNaN, kNaN, 0},    {"inf", kNaN, kNaN, 0},     {"nan", kNaN, kNaN, 0},
      {"", kNaN, kNaN, 0},
  };
  for (const Case& c : k_Cases) {
    for (number_mode m : {number_mode::k_Whole, number_mode::k_Leading}) {
      double a_Value = -99;
      number_fault a_Want = m == number_mode::k_Whole ? c.m_Whole : c.m_Leading;
      EXPECT_EQ(read_decimal(c.p_Text, m, &a_Value), a_Want) << c.p_Text;
      // Exact comparison works because every expected value is exactly representable in binary.
      EXPECT_EQ(a_Value, a_Want == kOk ? c.f_Value : -99) << c.p_Text;
    }
  }
  double a_Huge = 0;
  // Unlike an integer out of range, a decimal too large for a double succeeds and yields infinity,
  // so callers needing a finite value must check for it.
  EXPECT_EQ(read_decimal("1e999", number_mode::k_Whole, &a_Huge), kOk);
  EXPECT_TRUE(std::isinf(a_Huge));
}
