// The vectors of a collection that share one dimension, kept in blocks of
// kBlockDocs slots in the interleaved form of vector.h: a query reads them as
// one stream instead of one heap allocation per vector. Slot k is column
// k % kBlockDocs of block k / kBlockDocs; an unused column holds zeros.
//
// Not synchronised: the collection's document lock guards it.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "norvek/vector.h"

namespace tolvar::norvek {

class VectorBlocks {
 public:
  std::size_t dim() const { return dim_; }
  std::size_t blocks() const { return blocks_.size(); }
  const float* block(std::size_t b) const { return blocks_[b].get(); }

  // Drops every vector; later ones have `dim` components.
  void Reset(std::size_t dim) {
    blocks_.clear();
    dim_ = dim;
  }

  // Room for exactly the blocks that `slots` slots need.
  void Resize(std::size_t slots) {
    const std::size_t want = (slots + kBlockDocs - 1) / kBlockDocs;
    while (blocks_.size() > want) blocks_.pop_back();
    while (blocks_.size() < want) blocks_.push_back(NewBlock());
  }

  void Set(std::size_t slot, std::span<const float> v) {
    float* b = blocks_[slot / kBlockDocs].get() + slot % kBlockDocs;
    for (std::size_t i = 0; i < dim_; ++i) b[i * kBlockDocs] = v[i];
  }

  void Clear(std::size_t slot) {
    float* b = blocks_[slot / kBlockDocs].get() + slot % kBlockDocs;
    for (std::size_t i = 0; i < dim_; ++i) b[i * kBlockDocs] = 0;
  }

  std::vector<float> Get(std::size_t slot) const {
    const float* b = blocks_[slot / kBlockDocs].get() + slot % kBlockDocs;
    std::vector<float> v(dim_);
    for (std::size_t i = 0; i < dim_; ++i) v[i] = b[i * kBlockDocs];
    return v;
  }

  void Move(std::size_t from, std::size_t to) {
    const float* src = blocks_[from / kBlockDocs].get() + from % kBlockDocs;
    float* dst = blocks_[to / kBlockDocs].get() + to % kBlockDocs;
    for (std::size_t i = 0; i < dim_; ++i) dst[i * kBlockDocs] = src[i * kBlockDocs];
  }

 private:
  static constexpr std::align_val_t kAlign{64};
  struct Free {
    void operator()(float* p) const { ::operator delete[](p, kAlign); }
  };
  using Block = std::unique_ptr<float[], Free>;

  Block NewBlock() const {
    const std::size_t n = dim_ * kBlockDocs;
    Block b(static_cast<float*>(::operator new[](n * sizeof(float), kAlign)));
    std::memset(b.get(), 0, n * sizeof(float));
    return b;
  }

  std::size_t dim_ = 0;
  std::vector<Block> blocks_;
};

}  // namespace tolvar::norvek
