#include "lib/text/qr_code.hpp"

#include <algorithm>
#include <string>

#include "lib/os/dynlib.hpp"

namespace velmora {

namespace {

// libqrencode's own declarations, for the part used here: its development header need not be
// installed, and the library is opened only when a code is to be shown.
struct QrCode {
  int version;
  int width;
  unsigned char* data;
};
enum QrLevel { k_level_l = 0, k_level_m, k_level_q, k_level_h };
using EncodeString8bit = QrCode* (*)(const char* string, int version, int level);
using Free = void (*)(QrCode* code);

struct QrApi {
  EncodeString8bit encode = nullptr;
  Free free = nullptr;
};

std::optional<QrApi> load_qr_api() {
  auto lib = DynLib::open({"libqrencode.so.4"});
  if (!lib) return std::nullopt;
  QrApi api;
  if (!lib->get("QRcode_encodeString8bit", api.encode) || !lib->get("QRcode_free", api.free)) return std::nullopt;
  return api;
}

constexpr int k_full_quiet_zone = 4;

}  // namespace

std::optional<int> quiet_zone_for(int width, unsigned columns) {
  if (columns == 0) return k_full_quiet_zone;
  const long room = (static_cast<long>(columns) - width) / 2;
  if (room < k_min_quiet_zone) return std::nullopt;
  return static_cast<int>(std::min<long>(room, k_full_quiet_zone));
}

std::string draw_qr_modules(std::span<const unsigned char> modules, int width, int quiet_zone) {
  const int size = width + 2 * quiet_zone;
  auto dark = [&](int row, int column) {
    row -= quiet_zone;
    column -= quiet_zone;
    if (row < 0 || column < 0 || row >= width || column >= width) return false;
    const size_t at = static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column);
    return (modules[at] & 1) != 0;
  };
  std::string out;
  for (int row = 0; row < size; row += 2) {
    // Black foreground on bright white: the code reads the same on light and dark themes.
    out += "\x1b[30;107m";
    for (int column = 0; column < size; ++column) {
      bool top = dark(row, column);
      bool bottom = row + 1 < size && dark(row + 1, column);
      if (top && bottom)
        out += "\u2588";
      else if (top)
        out += "\u2580";
      else if (bottom)
        out += "\u2584";
      else
        out += ' ';
    }
    out += "\x1b[0m\n";
  }
  return out;
}

std::optional<QrText> qr_code_text(std::string_view text, unsigned columns) {
  static const std::optional<QrApi> api = load_qr_api();
  if (!api) return std::nullopt;
  std::string input(text);
  // Version 0: the smallest that holds the text; level L keeps a long link small.
  QrCode* code = api->encode(input.c_str(), 0, k_level_l);
  if (!code) return std::nullopt;
  std::optional<QrText> out;
  if (code->width > 0 && code->data) {
    const size_t width = static_cast<size_t>(code->width);
    out = QrText{{}, static_cast<unsigned>(code->width + 2 * k_min_quiet_zone)};
    if (auto quiet = quiet_zone_for(code->width, columns))
      out->drawn = draw_qr_modules(std::span<const unsigned char>(code->data, width * width), code->width, *quiet);
  }
  api->free(code);
  return out;
}

}  // namespace velmora
