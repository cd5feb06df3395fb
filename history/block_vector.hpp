#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace brevanta {

// An append-only array stored in fixed-size blocks that never move: growth
// allocates one more block and copies nothing, so a long history costs no
// doubling copies and no transient second buffer, and an element is one
// block pointer away.
template <typename T>
class BlockVector {
 public:
  static constexpr std::size_t kBlockBits = 14;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;

  // Strong guarantee: when an allocation fails nothing has changed, so a
  // failed append leaves no empty block behind.
  void push_back(const T& value) {
    if (size_ == capacity()) {
      auto block = std::make_unique<T[]>(kBlockSize);
      blocks_.push_back(std::move(block));
    }
    (*this)[size_] = value;
    ++size_;
  }

  const T& operator[](std::size_t i) const { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }
  T& operator[](std::size_t i) { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }

  std::size_t size() const { return size_; }
  // The elements the allocated blocks hold room for.
  std::size_t capacity() const { return blocks_.size() * kBlockSize; }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace brevanta
