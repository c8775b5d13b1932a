/*
 * Writes text to standard output or standard error byte for byte, adding no newline.
 */
#include "lib/output.hpp"

#include <cstdio>

namespace velmora {

void print_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace velmora
