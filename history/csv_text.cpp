#include "history/csv_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace brevanta {

namespace {

// numpy's float32 switches from positional to scientific notation outside
// [1e-4, 1e6); the bounds are compared in double precision.
constexpr double kPositionalFrom = 1e-4;
constexpr double kPositionalBelow = 1e6;

// Room for the longest float32 in either notation ("-1.17549435e-38",
// "-999999.94", "-0.000100000005") and for any int64.
constexpr std::size_t kFieldBytes = 32;

}  // namespace

void append_float32(std::string& out, const float value) {
  if (std::isnan(value)) {
    return;
  }
  std::array<char, kFieldBytes> field{};
  const double magnitude = std::fabs(static_cast<double>(value));
  const bool positional = magnitude == 0.0 || std::isinf(value) ||
                          (magnitude >= kPositionalFrom && magnitude < kPositionalBelow);
  const auto format = positional ? std::chars_format::fixed : std::chars_format::scientific;
  // The buffer holds every float32: to_chars cannot fail here.
  const char* end = std::to_chars(field.data(), field.data() + field.size(), value, format).ptr;
  const std::string_view text(field.data(), static_cast<std::size_t>(end - field.data()));
  out += text;
  if (positional && !std::isinf(value) && text.find('.') == std::string_view::npos) {
    out += ".0";
  }
}

std::string csv_rows(const std::int64_t* labels, const float* values, const std::size_t rows,
                     const std::size_t columns) {
  std::string out;
  // Most fields of a simulated table are short: a guess that spares most
  // reallocations without holding much more than the text.
  out.reserve(rows * (columns + 1) * 8);
  std::array<char, kFieldBytes> label{};
  for (std::size_t row = 0; row < rows; ++row) {
    const char* end = std::to_chars(label.data(), label.data() + label.size(), labels[row]).ptr;
    out.append(label.data(), static_cast<std::size_t>(end - label.data()));
    const float* first = values + row * columns;
    for (std::size_t column = 0; column < columns; ++column) {
      out += ',';
      append_float32(out, first[column]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace brevanta
