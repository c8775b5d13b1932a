#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace velmora {

// Domain to ASCII as URL hosts need it (not strict): `domain` is the percent-decoded host in
// UTF-8. An all-ASCII domain is only lower-cased; anything else goes through UTS #46 in ICU,
// which is loaded on first use. Either way the result is then checked for forbidden domain
// code points. Failures: "invalid international domain name", "invalid domain character".
[[nodiscard]] Result<std::string> domain_to_ascii(std::string_view domain);

// The ICU that domain_to_ascii uses: the soname it was opened by and ICU's own version.
struct IcuLibrary {
  std::string soname;
  int major = 0;
  int minor = 0;
};

// Loads ICU when no call has yet (the newest libicuuc.so.N from 60 to 120 that opens and has
// the IDNA entry points) and says which it is. The failure is the text domain_to_ascii puts in
// parentheses after "invalid international domain name".
[[nodiscard]] Result<IcuLibrary> icu_library();

// Whether `c` may not appear in a domain: the forbidden host code points, C0 controls, "%"
// and DEL.
bool is_forbidden_domain_code_point(unsigned char c);

// Whether `c` may not appear in any host: NUL, tab, LF, CR, space, # / : < > ? @ [ \ ] ^ |.
bool is_forbidden_host_code_point(unsigned char c);

}  // namespace velmora
