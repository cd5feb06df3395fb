#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace brevanta {

// Where and why a byte string is not strict UTF-8, in the terms Python's own
// decoder uses: bytes [start, end) cannot be decoded, for `reason`.
struct Utf8Error {
  std::size_t start;
  std::size_t end;
  const char* reason;
};

// The first fault of `text` as strict UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), or nothing when it decodes.
std::optional<Utf8Error> find_utf8_error(const std::string& text);

// A node name that is not UTF-8: it could never become a key of the history
// the caller gets back.
class InvalidNodeName : public std::invalid_argument {
 public:
  InvalidNodeName(std::string name, const Utf8Error& error);

  const std::string& name() const { return name_; }
  // The name with every byte outside printable ASCII written as \xNN.
  const std::string& printable_name() const { return printable_name_; }
  const Utf8Error& error() const { return error_; }

 private:
  std::string name_;
  std::string printable_name_;
  Utf8Error error_;
};

}  // namespace brevanta
