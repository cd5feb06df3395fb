#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brevanta {

// One float32 as numpy prints it (str of a float32 scalar, which pandas writes
// into CSV): the shortest digits that read back to the same float, positional
// from 1e-4 up to (not including) 1e6, with ".0" when there is no fraction,
// scientific with a two-digit exponent otherwise. NaN is an empty field.
void append_float32(std::string& out, float value);

// The rows of a C-ordered rows x columns table as CSV lines: each row's label,
// then its values as append_float32 writes them, each line ended by '\n'.
std::string csv_rows(const std::int64_t* labels, const float* values, std::size_t rows, std::size_t columns);

}  // namespace brevanta
