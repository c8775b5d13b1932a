#pragma once

#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace velmora {

// Domain to ASCII as URL hosts need it (not strict): `domain` is the percent-decoded host in
// UTF-8. An all-ASCII domain is only lower-cased; anything else goes through UTS #46 in ICU,
// which is loaded on first use. Either way the result is then checked for forbidden domain
// code points. Failures: "invalid international domain name", "invalid domain character".
[[nodiscard]] Result<std::string> domain_to_ascii(std::string_view domain);

// Whether `c` may not appear in a domain: the forbidden host code points, C0 controls, "%"
// and DEL.
bool is_forbidden_domain_code_point(unsigned char c);

// Whether `c` may not appear in any host: NUL, tab, LF, CR, space, # / : < > ? @ [ \ ] ^ |.
bool is_forbidden_host_code_point(unsigned char c);

}  // namespace velmora
