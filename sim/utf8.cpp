#include "sim/utf8.hpp"

#include <cstdint>
#include <cstdio>

namespace brevanta {

namespace {

std::string escaped(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02x", byte);
      out += code;
    }
  }
  return out;
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(const std::string& text) {
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The length of the sequence, and the range of its second byte, which
    // rules out overlong forms, surrogates and code points above U+10FFFF.
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      low = lead == 0xe0 ? 0xa0 : 0x80;
      high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      low = lead == 0xf0 ? 0x90 : 0x80;
      high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
      return Utf8Error{i, i + 1, "invalid start byte"};
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k == size) {
        return Utf8Error{i, size, "unexpected end of data"};
      }
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) {
        return Utf8Error{i, i + k, "invalid continuation byte"};
      }
    }
    i += length;
  }
  return std::nullopt;
}

InvalidNodeName::InvalidNodeName(std::string name, const Utf8Error& error)
    : std::invalid_argument("Node name '" + escaped(name) + "' is not valid UTF-8: " + error.reason +
                            " at byte " + std::to_string(error.start)),
      name_(std::move(name)),
      printable_name_(escaped(name_)),
      error_(error) {}

}  // namespace brevanta
