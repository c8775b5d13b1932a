// Writes each "input" of the URL test data (tests/data/url/urltestdata.json) as one file of a
// seed corpus: url_seeds DATA_FILE OUT_DIR.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// Exits with 2 for wrong arguments and 1 for unusable data or a failed write. On success the
// number of files goes to stdout.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: url_seeds DATA_FILE OUT_DIR\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With exceptions off, malformed text gives a discarded value, which is no array and so ends in
  // the error below.
  const auto data = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!in || !data.is_array()) {
    std::fprintf(stderr, "url_seeds: %s: not a JSON array\n", argv[1]);
    return 1;
  }
  size_t written = 0;
  for (const auto& entry : data) {
    // Entries without a text input use up no number, so the files run without gaps from
    // urltestdata-0000.
    if (!entry.is_object() || !entry.contains("input") || !entry["input"].is_string()) continue;
    const auto& input = entry["input"].get_ref<const std::string&>();
    std::ofstream out(fmt::format("{}/urltestdata-{:04}", argv[2], written), std::ios::binary);
    out << input;
    if (!out) {
      std::fprintf(stderr, "url_seeds: %s: cannot write\n", argv[2]);
      return 1;
    }
    ++written;
  }
  std::printf("%zu\n", written);
  return 0;
}
