// plain_decimal takes its digits from {fmt}; it used to take them from std::to_chars, whose
// double overload needs libm. The texts must stay the same byte for byte, so the earlier
// writer is kept here as the reference and both are compared over many doubles.
#include "lib/json/record.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace velmora {
namespace {

// The writer as it was: std::to_chars's shortest scientific form, the exponent written out.
std::string reference_plain_decimal(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "to_chars failed";
  const std::string_view sci(buffer, static_cast<size_t>(end - buffer));
  const size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // inf or nan
  std::string_view mantissa = sci.substr(0, e);
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string sign;
  if (mantissa.starts_with('-')) {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const long point = 1L + exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

// Counts the doubles on which the two writers differ; the first few are reported.
class Comparison {
 public:
  void check(double value) {
    ++m_checked;
    const std::string got = plain_decimal(value);
    const std::string want = reference_plain_decimal(value);
    if (got == want) return;
    if (++m_differing <= 10) {
      ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<uint64_t>(value) << ": got " << got << ", want " << want;
    }
  }
  void check_both_signs(double value) {
    check(value);
    check(-value);
  }
  uint64_t checked() const { return m_checked; }
  uint64_t differing() const { return m_differing; }

 private:
  uint64_t m_checked = 0;
  uint64_t m_differing = 0;
};

TEST(PlainDecimal, KnownTexts) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case k_cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {-5.0, "-5"},
      {-0.5, "-0.5"},
      {-1e-7, "-0.0000001"},
      {-12345.6, "-12345.6"},
      {-1e30, "-1000000000000000000000000000000"},
      {-9223372036854775808.0, "-9223372036854776000"},
      {-18446744073709551616.0, "-18446744073709552000"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {123456789012345680.0, "123456789012345680"},
      {1e23, "100000000000000000000000"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1.5e-7, "0.00000015"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(plain_decimal(c.in), c.want);
  }
  const std::string tiny = plain_decimal(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  const std::string huge = plain_decimal(std::numeric_limits<double>::max());
  EXPECT_EQ(huge, "17976931348623157" + std::string(292, '0'));
}

// Zeros, the ends of the range, every power of ten and of two, their neighbours, and the
// layouts where {fmt} switches between fixed and exponent form.
TEST(PlainDecimal, EdgeValuesMatchTheEarlierWriter) {
  using limits = std::numeric_limits<double>;
  Comparison comparison;
  for (double v : {0.0, limits::denorm_min(), limits::min(), limits::max(), limits::epsilon(), limits::infinity(),
                   limits::quiet_NaN(), 1.0, 0.1, 0.2, 0.3, 1.0 / 3.0, 2.0 / 3.0, 9007199254740991.0,
                   9007199254740993.0, 4503599627370496.5})
    comparison.check_both_signs(v);
  for (int exponent = -324; exponent <= 308; ++exponent) {
    const std::string text = "1e" + std::to_string(exponent);
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    for (double near :
         {v, std::nextafter(v, 0.0), std::nextafter(v, limits::infinity()), 9 * v, 5 * v, 1.5 * v, 123456789 * v})
      comparison.check_both_signs(near);
  }
  for (int exponent = -1074; exponent <= 1023; ++exponent) {
    const double v = std::ldexp(1.0, exponent);
    comparison.check_both_signs(v);
    comparison.check_both_signs(std::nextafter(v, 0.0));
  }
  EXPECT_EQ(comparison.differing(), 0u) << "of " << comparison.checked();
}

// Seeded sweeps: raw bit patterns over the whole range, patterns near 1 (where the digits go
// on either side of the point), and the doubles nearest to short decimals (few digits).
TEST(PlainDecimal, SeededSweepsMatchTheEarlierWriter) {
  // Fewer under the sanitizers, where each call costs many times more.
#if defined(__SANITIZE_ADDRESS__)
  constexpr uint64_t k_count = 300'000;
#else
  constexpr uint64_t k_count = 2'000'000;
#endif
  std::mt19937_64 random(20261221);
  Comparison comparison;
  for (uint64_t i = 0; i < k_count; ++i) comparison.check(std::bit_cast<double>(random()));
  for (uint64_t i = 0; i < k_count; ++i) {
    // Biased exponents 1023 +- 80: about 1e-24 to 1e24.
    const uint64_t bits = random();
    const uint64_t exponent = 1023 - 80 + (bits >> 52) % 161;
    comparison.check(std::bit_cast<double>((bits & 0x800f'ffff'ffff'ffffULL) | (exponent << 52)));
  }
  std::uniform_int_distribution<int> digit_count(1, 17);
  std::uniform_int_distribution<int> power(-30, 30);
  for (uint64_t i = 0; i < k_count; ++i) {
    std::string text = std::to_string(random() % 100'000'000'000'000'000ULL);
    text.resize(static_cast<size_t>(std::min<int>(digit_count(random), static_cast<int>(text.size()))));
    text += 'e';
    text += std::to_string(power(random));
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    comparison.check_both_signs(v);
  }
  EXPECT_EQ(comparison.checked(), 4 * k_count);
  EXPECT_EQ(comparison.differing(), 0u) << "of " << comparison.checked();
}

}  // namespace
}  // namespace velmora
