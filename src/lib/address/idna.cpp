#include "lib/address/idna.hpp"

#include <unicode/uidna.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/base/ascii.hpp"
#include "lib/os/dynlib.hpp"

namespace velmora {

namespace {

// ICU renames every entry point with its major version (uidna_openUTS46_72) and ships one
// soname per major version, and each release of a distribution carries another: neither is
// fixed at build time. The newest libicuuc.so.N the dynamic loader can open is used, and the
// suffix of its entry points is looked up in the library itself. Only the types come from the
// headers; the functions used here have kept their signatures since ICU 4.6.
constexpr int k_oldest_icu = 60;
constexpr int k_newest_icu = 120;

constexpr const char* k_idna_error = "invalid international domain name";
constexpr const char* k_domain_char_error = "invalid domain character";

// CheckHyphens and VerifyDnsLength are off for URL hosts, so these reports do not count.
constexpr uint32_t k_ignored_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The ICU functions used here, written once as (member, symbol): the list makes both the members
// of IcuApi and their lookups, each symbol with the suffix the library gave its entry points.
#define VELMORA_ICU_SYMBOLS(X)             \
  X(open, uidna_openUTS46)                 \
  X(close, uidna_close)                    \
  X(name_to_ascii, uidna_nameToASCII_UTF8) \
  X(get_version, u_getVersion)

struct IcuApi {
#define VELMORA_ICU_MEMBER(member, symbol) decltype(&symbol) member = nullptr;
  VELMORA_ICU_SYMBOLS(VELMORA_ICU_MEMBER)
#undef VELMORA_ICU_MEMBER
};

class Icu {
 public:
  Icu() = default;
  Icu(const Icu&) = delete;
  Icu& operator=(const Icu&) = delete;
  ~Icu() {
    if (m_idna && m_api.close) m_api.close(m_idna);
  }

  [[nodiscard]] Result<void> load() {
    Error last{ErrorKind::failure, fmt::format("ICU not found: none of libicuuc.so.{} to libicuuc.so.{} can be opened",
                                               k_oldest_icu, k_newest_icu)};
    for (int major = k_newest_icu; major >= k_oldest_icu; --major) {
      const std::string soname = fmt::format("libicuuc.so.{}", major);
      auto lib = DynLib::open({soname.c_str()});
      if (!lib) continue;
      if (auto r = load_from(*lib, major); !r) {
        last = r.error();
        continue;
      }
      m_library.soname = soname;
      return {};
    }
    return std::unexpected(last);
  }

  const IcuLibrary& library() const { return m_library; }

  // UTS #46 ToASCII; nullopt when ICU reports an error that counts.
  std::optional<std::string> to_ascii(std::string_view domain) const {
    if (domain.size() > INT32_MAX / 4) return std::nullopt;
    const auto length = static_cast<int32_t>(domain.size());
    std::string out(static_cast<size_t>(std::max(length * 2 + 16, 64)), '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      UErrorCode status = U_ZERO_ERROR;
      int32_t n = m_api.name_to_ascii(m_idna, domain.data(), length, out.data(), static_cast<int32_t>(out.size()),
                                      &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && n > 0) {
        out.assign(static_cast<size_t>(n), '\0');
        continue;
      }
      if (U_FAILURE(status) || n < 0) return std::nullopt;
      if ((info.errors & ~k_ignored_errors) != 0) return std::nullopt;
      out.resize(static_cast<size_t>(n));
      return out;
    }
    return std::nullopt;
  }

 private:
  // The suffix ICU gave its entry points: normally "_<major of the soname>", none when built
  // without renaming, and any other major when the soname was renamed.
  static std::optional<std::string> symbol_suffix(const DynLib& lib, int soname_major) {
    decltype(&uidna_openUTS46) probe = nullptr;
    auto has = [&](const std::string& suffix) {
      return lib.get(("uidna_openUTS46" + suffix).c_str(), probe).has_value();
    };
    if (std::string s = fmt::format("_{}", soname_major); has(s)) return s;
    if (has("")) return "";
    for (int major = k_newest_icu; major >= k_oldest_icu; --major)
      if (std::string s = fmt::format("_{}", major); major != soname_major && has(s)) return s;
    return std::nullopt;
  }

  [[nodiscard]] Result<void> load_from(const DynLib& lib, int soname_major) {
    auto suffix = symbol_suffix(lib, soname_major);
    if (!suffix) return failure(fmt::format("{}: symbol uidna_openUTS46 not found", lib.name()));
    IcuApi api;
#define VELMORA_ICU_LOOKUP(member, symbol) lib.get((#symbol + *suffix).c_str(), api.member),
    for (auto r : {VELMORA_ICU_SYMBOLS(VELMORA_ICU_LOOKUP)}) {
      if (!r) return r;
    }
#undef VELMORA_ICU_LOOKUP
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = api.open(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    if (U_FAILURE(status) || !idna)
      return failure(fmt::format("{}: uidna_openUTS46 failed (ICU error {})", lib.name(), static_cast<int>(status)));
    UVersionInfo version{};
    api.get_version(version);
    m_idna = idna;
    m_api = api;
    m_library.major = version[0];
    m_library.minor = version[1];
    return {};
  }

  UIDNA* m_idna = nullptr;
  IcuApi m_api;
  IcuLibrary m_library;
};

// Loaded once, on the first non-ASCII domain; a run with ASCII hosts never maps ICU.
Result<const Icu*> icu() {
  static Icu instance;
  static Result<void> loaded = instance.load();
  if (!loaded) return std::unexpected(loaded.error());
  return &instance;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Result<IcuLibrary> icu_library() {
  auto lib = VELMORA_TRY(icu());
  return lib->library();
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain)) {
    result.assign(domain);
    for (char& c : result) c = ascii_lower(c);
  } else {
    auto lib = icu();
    if (!lib) return failure(fmt::format("{} ({})", k_idna_error, lib.error().message));
    auto ascii = (*lib)->to_ascii(domain);
    if (!ascii) return failure(k_idna_error);
    result = std::move(*ascii);
  }
  if (result.empty()) return failure(k_idna_error);
  for (char c : result)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return failure(k_domain_char_error);
  return result;
}

}  // namespace velmora
