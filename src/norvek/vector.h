// Vector arithmetic of the collection: 32-bit floats throughout, products
// summed in index order without fused multiply-add, so every similarity is
// the same on every machine and in every code path.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"

namespace tolvar::norvek {

// Sum of a[i]*b[i] from i = 0 upwards; "vectors must have the same length".
tolvar::Result<float> dotProduct(std::span<const float> a, std::span<const float> b);

// dotProduct of `query` with each of `docs`, which must all have the
// query's length; out[i] is bit-identical to dotProduct(query, docs[i]).
void dotProducts(std::span<const float> query, std::span<const float* const> docs, float* out);

// Vectors kept in blocks: component i of the block's document l sits at
// block[i * kBlockDocs + l], so one pass over a block reads it as a single
// stream and every lane of a register belongs to one document.
inline constexpr std::size_t kBlockDocs = 32;

// out[l] = dotProduct(query, document l of the block) for every l, bit for
// bit; the block holds query.size() * kBlockDocs floats.
void blockDotProducts(std::span<const float> query, const float* block, float* out);

// v divided by its length (computed in 32-bit arithmetic); a zero vector
// gives NaN components.
std::vector<float> normalizeVector(std::span<const float> v);

// |sqrt(sum of squares in 64-bit) - 1| < 1e-6.
bool isNormalized(std::span<const float> v);

// a[i] - b[i] over the length of a; missing components of b count as 0.
std::vector<float> subtractVector(std::span<const float> a, std::span<const float> b);

namespace internal {
// The kernels dotProducts may run on this CPU (it takes the widest), by name,
// so that tests hold each to the same bits.
std::vector<std::string_view> DotProductKernels();
// False when this CPU has no kernel of that name.
bool DotProductsWith(std::string_view kernel, std::span<const float> query, std::span<const float* const> docs,
                     float* out);
bool BlockDotProductsWith(std::string_view kernel, std::span<const float> query, const float* block, float* out);
}  // namespace internal

}  // namespace tolvar::norvek
