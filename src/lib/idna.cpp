/*
 * Turns a URL's domain into its ASCII form, by plain lower-casing or by UTS #46 processing in an
 * ICU library opened at run time. A non-ASCII domain goes from domain_to_ascii to icu(), which
 * loads one shared Icu object, and then to that object's to_ascii. Both routes end in the same
 * checks for an empty result and forbidden characters. to_ascii uses the looked-up function
 * pointers unchecked, so load() must have succeeded first.
 */
#include "lib/idna.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "lib/dynlib.hpp"

namespace velmora {

namespace {

// Two levels are needed because # does not expand its operand: the outer macro expands the version
// macro first, so ICU 74 headers give "libicuuc.so.74" and not the macro's name.
#define VELMORA_ICU_STR2(x) #x
#define VELMORA_ICU_STR(x) VELMORA_ICU_STR2(x)

// ICU renames every entry point with its major version, so the library and the symbols must
// be the ones of the headers this file was built against.
constexpr const char* k_icu_library = "libicuuc.so." VELMORA_ICU_STR(U_ICU_VERSION_MAJOR_NUM);
constexpr const char* k_open_symbol = "uidna_openUTS46" VELMORA_ICU_STR(U_ICU_VERSION_SUFFIX);
constexpr const char* k_close_symbol = "uidna_close" VELMORA_ICU_STR(U_ICU_VERSION_SUFFIX);
constexpr const char* k_to_ascii_symbol =
    "uidna_nameToASCII_UTF8" VELMORA_ICU_STR(U_ICU_VERSION_SUFFIX);

#undef VELMORA_ICU_STR
#undef VELMORA_ICU_STR2

constexpr const char* k_idna_error = "invalid international domain name";
constexpr const char* k_domain_char_error = "invalid domain character";

// CheckHyphens and VerifyDnsLength are off for URL hosts, so these reports do not count.
constexpr uint32_t k_ignored_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                      UIDNA_ERROR_HYPHEN_3_4;

class Icu {
 public:
  Icu() = default;
  Icu(const Icu&) = delete;
  Icu& operator=(const Icu&) = delete;
  ~Icu() {
    if (m_idna && m_close) m_close(m_idna);
  }

  [[nodiscard]] Result<void> load() {
    auto lib = DynLib::open({k_icu_library});
    if (!lib) return std::unexpected(lib.error());
    decltype(&uidna_openUTS46) open = nullptr;
    if (auto r = lib->get(k_open_symbol, open); !r) return r;
    // Fetched before anything is opened, so a non-null m_idna implies a usable m_close for the
    // destructor.
    if (auto r = lib->get(k_close_symbol, m_close); !r) return r;
    if (auto r = lib->get(k_to_ascii_symbol, m_to_ascii); !r) return r;
    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional processing keeps characters such as "ß": "faß.de" becomes "xn--fa-hia.de",
    // not "fass.de".
    m_idna = open(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                  &status);
    if (U_FAILURE(status) || !m_idna) {
      m_idna = nullptr;
      return failure(fmt::format("{}: uidna_openUTS46 failed (ICU error {})", k_icu_library,
                                 static_cast<int>(status)));
    }
    return {};
  }

  // UTS #46 ToASCII; nullopt when ICU reports an error that counts.
  std::optional<std::string> to_ascii(std::string_view domain) const {
    // Keeps length * 2 + 16 below within int32_t.
    if (domain.size() > INT32_MAX / 4) return std::nullopt;
    const auto length = static_cast<int32_t>(domain.size());
    std::string out(static_cast<size_t>(std::max(length * 2 + 16, 64)), '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      UErrorCode status = U_ZERO_ERROR;
      int32_t n = m_to_ascii(m_idna, domain.data(), length, out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
      // On overflow n is the full length needed, so the second attempt gets a buffer of exactly
      // that size.
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && n > 0) {
        out.assign(static_cast<size_t>(n), '\0');
        continue;
      }
      if (U_FAILURE(status) || n < 0) return std::nullopt;
      // Faults in the domain itself arrive in info.errors while status still reports success, so
      // both need checking.
      if ((info.errors & ~k_ignored_errors) != 0) return std::nullopt;
      out.resize(static_cast<size_t>(n));
      return out;
    }
    return std::nullopt;
  }

 private:
  UIDNA* m_idna = nullptr;
  decltype(&uidna_close) m_close = nullptr;
  decltype(&uidna_nameToASCII_UTF8) m_to_ascii = nullptr;
};

// Loaded once, on the first non-ASCII domain; a run with ASCII hosts never maps ICU.
Result<const Icu*> icu() {
  // The outcome of load() is kept too: after a failure, later calls return the same error without
  // another attempt.
  static Icu instance;
  static Result<void> loaded = instance.load();
  if (!loaded) return std::unexpected(loaded.error());
  return &instance;
}

bool is_ascii(std::string_view s) {
  // Where char is signed, byte 0xC3 is -61 and would pass as ASCII without the cast.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain)) {
    result.assign(domain);
    for (char& c : result)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    auto lib = icu();
    if (!lib) return failure(fmt::format("{} ({})", k_idna_error, lib.error().message));
    auto ascii = (*lib)->to_ascii(domain);
    if (!ascii) return failure(k_idna_error);
    result = std::move(*ascii);
  }
  // Catches an empty input, which counts as ASCII, and one that ICU maps to nothing, whose
  // empty-label report is ignored.
  if (result.empty()) return failure(k_idna_error);
  // Runs on the result because mapping can produce forbidden characters: fullwidth "％" (U+FF05)
  // turns into "%".
  for (char c : result)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return failure(k_domain_char_error);
  return result;
}

}  // namespace velmora
