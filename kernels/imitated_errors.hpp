#pragma once

#include <stdexcept>
#include <string>

#include <yaml-cpp/yaml.h>

namespace brevanta {

// Failures reported with the exception types and texts that a container or
// yaml-cpp itself would give. Callers match on these exact texts and types
// (they are what the simulator has always raised), so they must not change
// even where no map or conversion is involved any more.

// A value a predictor reads that was never recorded.
[[noreturn]] inline void throw_missing_value() { throw std::out_of_range("unordered_map::at: key not found"); }

// A {lag: node} reference that is absent, null or a scalar: what converting it
// to a mapping of ints would throw.
[[noreturn]] inline void throw_bad_reference(const YAML::Mark& mark) { throw YAML::TypedBadConversion<int>(mark); }

// A configuration path that names a directory, which would read as an empty
// document.
[[noreturn]] inline void throw_bad_file(const std::string& path) { throw YAML::BadFile(path); }

}  // namespace brevanta
