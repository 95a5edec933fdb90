/*
 * Computes inner products of one query with many float vectors, and normalises, tests and
 * subtracts single vectors. The products run in kernels that come in pairs per register width: one
 * follows a pointer to each document, the other reads an interleaved block. A table built on first
 * use lists the pairs this CPU can run; the public functions take its last entry, the internal
 * ones look an entry up by name. Documents that don't fill a group of sixteen go through the plain
 * scalar loop, whose order of additions every kernel must reproduce. Results go straight into the
 * caller's array.
 */
#include "norvek/vector.h"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvar::norvek {
namespace {

// Four documents go through one SIMD register, one lane each, so every lane
// still adds its products in index order: the result equals the scalar loop
// bit for bit, while four groups give the CPU independent chains to overlap.
typedef float V4 __attribute__((vector_size(16)));
typedef int I4 __attribute__((vector_size(16)));

// Copying through memcpy allows any float address; reading through a V4 pointer would require
// 16-byte alignment.
inline V4 Load(const float* p) {
  V4 v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

// Turns four rows, one per document, into four columns, one per component. Shuffle indices 0 to 3
// pick from the first operand and 4 to 7 from the second. With rows a, b, c, d, t0 is {a0, b0, a1,
// b1} and t1 is {c0, d0, c1, d1}, so r0 becomes {a0, b0, c0, d0}.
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
      // Four separate additions, lowest component first. Summing the products before adding them
      // to acc would round differently from Scalar.
      acc[g] += r0 * q[i];
      acc[g] += r1 * q[i + 1];
      acc[g] += r2 * q[i + 2];
      acc[g] += r3 * q[i + 3];
    }
  }
  // Components left over when n is not a multiple of 4: with n = 10 the loop above stops at i = 8,
  // and 8 and 9 are gathered one by one.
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

// A block of kBlockDocs interleaved documents: each row of the block is one
// component of every document, so a lane adds its document's products in
// index order with no transposing at all.
static_assert(kBlockDocs == 32);
void Blocked(const float* q, std::size_t n, const float* block, float* out) {
  V4 acc[8] = {};
  for (std::size_t i = 0; i < n; ++i) {
    // Component 2 of document 5 is at block[2 * 32 + 5], which is lane 1 of group 1. All 32
    // outputs are written, including those of unused columns.
    const float* row = block + i * kBlockDocs;
    for (std::size_t g = 0; g < 8; ++g) acc[g] += Load(row + 4 * g) * q[i];
  }
  for (std::size_t g = 0; g < 8; ++g) {
    for (int l = 0; l < 4; ++l) out[4 * g + l] = acc[g][l];
  }
}

#if defined(__x86_64__)
// The same sums eight documents to a 256-bit register: two groups of eight
// rows are transposed so that each lane holds one document, and every lane
// multiplies and then adds in index order (no fused multiply-add), as above.
__attribute__((target("avx2"))) inline void Transpose8(__m256 r[8]) {
  // Unpack and shuffle work inside each 128-bit half, so u0 holds component 0 of documents 0 to 3
  // in its low half and component 4 in its high half; u4 holds the same for documents 4 to 7.
  __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  // 0x20 joins two low halves and 0x31 two high halves, so r[0] gets component 0 of all eight
  // documents and r[4] gets component 4.
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The target attribute enables AVX2 for this function alone, so it may be called only after the
// CPU check in Kernels.
__attribute__((target("avx2"))) void BlockAvx2(const float* q, std::size_t n, const float* const* d, float* out) {
  static_assert(kBlock == 16);
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t g = 0; g < 2; ++g) {
      __m256 r[8];
      for (std::size_t k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(d[8 * g + k] + i);
      Transpose8(r);
      for (std::size_t k = 0; k < 8; ++k) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(r[k], _mm256_set1_ps(q[i + k])));
    }
  }
  for (; i < n; ++i) {
    for (std::size_t g = 0; g < 2; ++g) {
      const float* const* e = d + 8 * g;
      __m256 col = _mm256_setr_ps(e[0][i], e[1][i], e[2][i], e[3][i], e[4][i], e[5][i], e[6][i], e[7][i]);
      acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(col, _mm256_set1_ps(q[i])));
    }
  }
  _mm256_storeu_ps(out, acc[0]);
  _mm256_storeu_ps(out + 8, acc[1]);
}

__attribute__((target("avx2"))) void BlockedAvx2(const float* q, std::size_t n, const float* block, float* out) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = block + i * kBlockDocs;
    const __m256 qi = _mm256_set1_ps(q[i]);
    for (std::size_t g = 0; g < 4; ++g) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(_mm256_loadu_ps(row + 8 * g), qi));
  }
  for (std::size_t g = 0; g < 4; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}
#endif

using BlockKernel = void (*)(const float*, std::size_t, const float* const*, float*);
using BlockedKernel = void (*)(const float*, std::size_t, const float*, float*);

struct Kernel {
  std::string_view name;
  BlockKernel block;
  BlockedKernel blocked;
};

// Every kernel this CPU can run, the widest last.
const std::vector<Kernel>& Kernels() {
  static const std::vector<Kernel> kernels = [] {
    // The 128-bit pair is present on every CPU, so back() never meets an empty list.
    std::vector<Kernel> k{{"128-bit", &Block, &Blocked}};
#if defined(__x86_64__)
    // Must be appended after the narrower pair, because callers take back() as the widest.
    if (__builtin_cpu_supports("avx2")) k.push_back({"avx2", &BlockAvx2, &BlockedAvx2});
#endif
    return k;
  }();
  return kernels;
}

// The reference result: one running sum from index 0 upwards, and 0 when n is 0.
float Scalar(const float* a, const float* b, std::size_t n) {
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

tolvar::Result<float> dotProduct(std::span<const float> a, std::span<const float> b) {
  // Lengths are compared only here; the batch functions below read query.size() components from
  // each document without checking.
  if (a.size() != b.size()) return Fail("vectors must have the same length");
  return Scalar(a.data(), b.data(), a.size());
}

namespace {

void DotProductsWith(BlockKernel block, std::span<const float> query, std::span<const float* const> docs,
                     float* out) {
  std::size_t k = 0;
  // A kernel reads sixteen pointers at once, so only whole groups reach it. With 37 documents it
  // runs at k = 0 and 16, and Scalar handles 32 to 36.
  for (; k + kBlock <= docs.size(); k += kBlock) {
    block(query.data(), query.size(), docs.data() + k, out + k);
  }
  for (; k < docs.size(); ++k) out[k] = Scalar(query.data(), docs[k], query.size());
}

}  // namespace

void dotProducts(std::span<const float> query, std::span<const float* const> docs, float* out) {
  static const BlockKernel widest = Kernels().back().block;
  DotProductsWith(widest, query, docs, out);
}

void blockDotProducts(std::span<const float> query, const float* block, float* out) {
  static const BlockedKernel widest = Kernels().back().blocked;
  widest(query.data(), query.size(), block, out);
}

bool internal::BlockDotProductsWith(std::string_view kernel, std::span<const float> query, const float* block,
                                    float* out) {
  for (const Kernel& k : Kernels()) {
    if (k.name == kernel) {
      k.blocked(query.data(), query.size(), block, out);
      return true;
    }
  }
  return false;
}

std::vector<std::string_view> internal::DotProductKernels() {
  std::vector<std::string_view> names;
  for (const Kernel& k : Kernels()) names.push_back(k.name);
  return names;
}

bool internal::DotProductsWith(std::string_view kernel, std::span<const float> query,
                               std::span<const float* const> docs, float* out) {
  for (const Kernel& k : Kernels()) {
    if (k.name == kernel) {
      // The qualifier is needed: inside this function the plain name finds
      // internal::DotProductsWith first, which takes a name, not a kernel.
      norvek::DotProductsWith(k.block, query, docs, out);
      return true;
    }
  }
  return false;
}

// {3, 4} has the squared sum 25 and norm 5, giving {0.6, 0.8}.
std::vector<float> normalizeVector(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  float norm = std::sqrt(sum);
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  return out;
}

// Summing in 64 bits keeps the test's own rounding far below the tolerance. An empty vector has
// length 0 and NaN fails the comparison, so both give false.
bool isNormalized(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  return std::abs(std::sqrt(sum) - 1) < 1e-6;
}

// The result has the length of a: {5, 2, 1} minus {3, 1} is {2, 1, 1}, and components of b past
// that length are ignored.
std::vector<float> subtractVector(std::span<const float> a, std::span<const float> b) {
  std::vector<float> out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - (i < b.size() ? b[i] : 0.0f);
  return out;
}

}  // namespace tolvar::norvek
