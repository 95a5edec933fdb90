#include "norvek/vector.h"

#include <cmath>

namespace tolvar::norvek {
namespace {

// Four documents go through one SIMD register, one lane each, so every lane
// still adds its products in index order: the result equals the scalar loop
// bit for bit, while four groups give the CPU independent chains to overlap.
typedef float V4 __attribute__((vector_size(16)));
typedef int I4 __attribute__((vector_size(16)));

inline V4 Load(const float* p) {
  V4 v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

inline void Transpose(V4& r0, V4& r1, V4& r2, V4& r3) {
  V4 t0 = __builtin_shuffle(r0, r1, I4{0, 4, 1, 5});
  V4 t1 = __builtin_shuffle(r2, r3, I4{0, 4, 1, 5});
  V4 t2 = __builtin_shuffle(r0, r1, I4{2, 6, 3, 7});
  V4 t3 = __builtin_shuffle(r2, r3, I4{2, 6, 3, 7});
  r0 = __builtin_shuffle(t0, t1, I4{0, 1, 4, 5});
  r1 = __builtin_shuffle(t0, t1, I4{2, 3, 6, 7});
  r2 = __builtin_shuffle(t2, t3, I4{0, 1, 4, 5});
  r3 = __builtin_shuffle(t2, t3, I4{2, 3, 6, 7});
}

constexpr std::size_t kGroups = 4;
constexpr std::size_t kBlock = 4 * kGroups;

// Sixteen documents at once.
void Block(const float* q, std::size_t n, const float* const* d, float* out) {
  V4 acc[kGroups] = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      V4 r0 = Load(d[4 * g] + i), r1 = Load(d[4 * g + 1] + i);
      V4 r2 = Load(d[4 * g + 2] + i), r3 = Load(d[4 * g + 3] + i);
      Transpose(r0, r1, r2, r3);
      acc[g] += r0 * q[i];
      acc[g] += r1 * q[i + 1];
      acc[g] += r2 * q[i + 2];
      acc[g] += r3 * q[i + 3];
    }
  }
  for (; i < n; ++i) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      V4 col = {d[4 * g][i], d[4 * g + 1][i], d[4 * g + 2][i], d[4 * g + 3][i]};
      acc[g] += col * q[i];
    }
  }
  for (std::size_t g = 0; g < kGroups; ++g) {
    for (int l = 0; l < 4; ++l) out[4 * g + l] = acc[g][l];
  }
}

float Scalar(const float* a, const float* b, std::size_t n) {
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

tolvar::Result<float> dotProduct(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return Fail("vectors must have the same length");
  return Scalar(a.data(), b.data(), a.size());
}

void dotProducts(std::span<const float> query, std::span<const float* const> docs, float* out) {
  std::size_t k = 0;
  for (; k + kBlock <= docs.size(); k += kBlock) {
    Block(query.data(), query.size(), docs.data() + k, out + k);
  }
  for (; k < docs.size(); ++k) out[k] = Scalar(query.data(), docs[k], query.size());
}

std::vector<float> normalizeVector(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  float norm = std::sqrt(sum);
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  return out;
}

bool isNormalized(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return std::abs(std::sqrt(sum) - 1) < 1e-6;
}

std::vector<float> subtractVector(std::span<const float> a, std::span<const float> b) {
  std::vector<float> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - (i < b.size() ? b[i] : 0.0f);
  return out;
}

}  // namespace tolvar::norvek
