#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace brevanta {

// An append-only array stored in fixed-size blocks that never move: growth
// allocates one more block and copies nothing, so a long history costs no
// doubling copies and no transient second buffer. It also keeps the capacity
// a contiguous array would have (reserve, then doubling when full), which the
// simulator reports as the graph grows.
template <typename T>
class BlockVector {
 public:
  static constexpr std::size_t kBlockBits = 16;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;

  void reserve(std::size_t entries) {
    if (entries > capacity_) {
      capacity_ = entries;
    }
  }

  // Strong guarantee: when an allocation fails, nothing has changed, so a
  // failed append leaves no empty block behind to be indexed later.
  void push_back(const T& value) {
    if ((size_ & (kBlockSize - 1)) == 0) {
      std::vector<T> block;
      block.reserve(kBlockSize);
      blocks_.push_back(std::move(block));
    }
    blocks_.back().push_back(value);
    ++size_;
    if (size_ > capacity_) {
      capacity_ = capacity_ * 2 > size_ ? capacity_ * 2 : size_;
    }
  }

  const T& operator[](std::size_t i) const { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }
  T& operator[](std::size_t i) { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::vector<std::vector<T>> blocks_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace brevanta
