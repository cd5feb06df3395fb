#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brevanta {

// The values a uniform pick can yield: either a list read from the
// configuration, or the counts 0 .. size-1 of the count kernels, which are
// not stored element by element so that a huge count range costs nothing.
class SampleDomain {
 public:
  SampleDomain() = default;
  explicit SampleDomain(std::vector<float> values) : values_(std::move(values)) {}
  static SampleDomain counts(std::uint32_t size) {
    SampleDomain domain;
    domain.count_size_ = size;
    return domain;
  }

  std::size_t size() const { return is_counts() ? count_size_ : values_.size(); }
  bool empty() const { return size() == 0; }
  float operator[](std::size_t i) const {
    return is_counts() ? static_cast<float>(i) : values_[i];
  }

 private:
  bool is_counts() const { return count_size_ != 0; }

  std::vector<float> values_;
  std::uint32_t count_size_ = 0;
};

}  // namespace brevanta
