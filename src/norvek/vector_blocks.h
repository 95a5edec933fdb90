// The vectors of a collection that share one dimension, kept in blocks of
// kBlockDocs slots in the interleaved form of vector.h: a query reads them as
// one stream instead of one heap allocation per vector. Slot k is column
// k % kBlockDocs of block k / kBlockDocs; an unused column holds zeros.
//
// Blocks lie end to end in slabs that grow by doubling up to 2 MiB each; a
// full slab is mapped on a 2 MiB boundary and offered to the kernel for huge
// pages, so a scan over a large collection walks few TLB entries and its
// streams are not cut every 4 KiB.
//
// Not synchronised: the collection's document lock guards it.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "norvek/vector.h"

namespace tolvar::norvek {

class VectorBlocks {
 public:
  VectorBlocks() = default;
  VectorBlocks(const VectorBlocks&) = delete;
  VectorBlocks& operator=(const VectorBlocks&) = delete;
  ~VectorBlocks() { FreeSlabs(); }

  std::size_t dim() const { return dim_; }
  std::size_t blocks() const { return blocks_.size(); }
  const float* block(std::size_t b) const { return blocks_[b]; }

  // Drops every vector; later ones have `dim` components.
  void Reset(std::size_t dim) {
    FreeSlabs();
    blocks_.clear();
    dim_ = dim;
  }

  // Room for exactly the blocks that `slots` slots need. A block given up
  // is zeroed, so one taken again starts empty; a slab goes back to the
  // system once none of its blocks is in use.
  void Resize(std::size_t slots) {
    const std::size_t want = (slots + kBlockDocs - 1) / kBlockDocs;
    while (blocks_.size() > want) {
      if (blocks_.back() != nullptr) std::memset(blocks_.back(), 0, BlockBytes());
      blocks_.pop_back();
      if (!slabs_.empty() && slabs_.back().first == blocks_.size()) {
        slabs_.back().Free();
        slabs_.pop_back();
      }
    }
    while (blocks_.size() < want) {
      if (dim_ == 0) {
        blocks_.push_back(nullptr);  // vectors without components take no room
        continue;
      }
      const std::size_t held = slabs_.empty() ? 0 : slabs_.back().first + slabs_.back().count;
      if (blocks_.size() == held) NewSlab(held);
      const Slab& s = slabs_.back();
      blocks_.push_back(s.base + (blocks_.size() - s.first) * dim_ * kBlockDocs);
    }
  }

  void Set(std::size_t slot, std::span<const float> v) {
    float* b = blocks_[slot / kBlockDocs] + slot % kBlockDocs;
    for (std::size_t i = 0; i < dim_; ++i) b[i * kBlockDocs] = v[i];
  }

  void Clear(std::size_t slot) {
    float* b = blocks_[slot / kBlockDocs] + slot % kBlockDocs;
    for (std::size_t i = 0; i < dim_; ++i) b[i * kBlockDocs] = 0;
  }

  std::vector<float> Get(std::size_t slot) const {
    const float* b = blocks_[slot / kBlockDocs] + slot % kBlockDocs;
    std::vector<float> v(dim_);
    for (std::size_t i = 0; i < dim_; ++i) v[i] = b[i * kBlockDocs];
    return v;
  }

  void Move(std::size_t from, std::size_t to) {
    const float* src = blocks_[from / kBlockDocs] + from % kBlockDocs;
    float* dst = blocks_[to / kBlockDocs] + to % kBlockDocs;
    for (std::size_t i = 0; i < dim_; ++i) dst[i * kBlockDocs] = src[i * kBlockDocs];
  }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  struct Slab {
    float* base = nullptr;
    std::size_t first = 0;  // index of its first block
    std::size_t count = 0;  // blocks it holds
    void* map = nullptr;
    std::size_t map_bytes = 0;
    void Free() {
      if (map != nullptr) ::munmap(map, map_bytes);
      map = nullptr;
    }
  };

  std::size_t BlockBytes() const { return dim_ * kBlockDocs * sizeof(float); }

  // Doubles what is held, up to as many blocks as fit in 2 MiB (at least one).
  void NewSlab(std::size_t held) {
    const std::size_t block_bytes = BlockBytes();
    const std::size_t per_huge_page = std::max<std::size_t>(1, kHugePage / block_bytes);
    const std::size_t count = std::clamp<std::size_t>(held, 1, per_huge_page);
    const std::size_t bytes = count * block_bytes;
    Slab s{.first = held, .count = count};
    if (bytes >= kHugePage / 2) {
      // Mapped with room to spare, then trimmed to a 2 MiB-aligned run of
      // whole huge pages.
      const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      void* p = ::mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      const auto start = reinterpret_cast<std::uintptr_t>(p);
      const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
      if (aligned > start) ::munmap(p, aligned - start);
      const std::uintptr_t end = start + rounded + kHugePage;
      if (end > aligned + rounded) ::munmap(reinterpret_cast<void*>(aligned + rounded), end - aligned - rounded);
      s.map = reinterpret_cast<void*>(aligned);
      s.map_bytes = rounded;
      (void)::madvise(s.map, rounded, MADV_HUGEPAGE);  // only a hint
    } else {
      const std::size_t page = 4096;
      s.map_bytes = (bytes + page - 1) / page * page;
      void* p = ::mmap(nullptr, s.map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      s.map = p;
    }
    // Fresh anonymous pages read as zeros.
    s.base = static_cast<float*>(s.map);
    slabs_.push_back(s);
  }

  void FreeSlabs() {
    for (Slab& s : slabs_) s.Free();
    slabs_.clear();
  }

  std::size_t dim_ = 0;
  std::vector<float*> blocks_;
  std::vector<Slab> slabs_;
};

}  // namespace tolvar::norvek
