#include "pkg/search/embeddings/token_digests.h"

#include <immintrin.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tolvar::search::embeddings {

namespace {

// SHA-256 of the pieces one after the other. Where the processor has the
// SHA extensions the digest is computed here, with no per-call set-up, which
// costs more than hashing a word through the library; elsewhere the library
// does it (the algorithm fetched once, each thread reusing its context).
constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The rounds of one block for N independent states side by side: each
// round waits on the one before, and the next state's round fills the wait.
// `w` holds each block's first four message words, in the rounds' order.
template <int N>
__attribute__((target("sha,sse4.1"), always_inline)) inline void Rounds(__m128i (&state0)[N], __m128i (&state1)[N],
                                                                        __m128i (&w)[N][16]) {
  __m128i abef[N], cdgh[N];
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    abef[k] = state0[k];
    cdgh[k] = state1[k];
  }
  for (int i = 0; i < 16; ++i) {
    const __m128i constants = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * i]));
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
      if (i >= 4) {
        __m128i t = _mm_sha256msg1_epu32(w[k][i - 4], w[k][i - 3]);
        t = _mm_add_epi32(t, _mm_alignr_epi8(w[k][i - 1], w[k][i - 2], 4));
        w[k][i] = _mm_sha256msg2_epu32(t, w[k][i - 1]);
      }
      __m128i msg = _mm_add_epi32(w[k][i], constants);
      state1[k] = _mm_sha256rnds2_epu32(state1[k], state0[k], msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0[k] = _mm_sha256rnds2_epu32(state0[k], state1[k], msg);
    }
  }
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    state0[k] = _mm_add_epi32(state0[k], abef[k]);
    state1[k] = _mm_add_epi32(state1[k], cdgh[k]);
  }
}

// The same for blocks of bytes as they are hashed.
template <int N>
__attribute__((target("sha,sse4.1"), always_inline)) inline void CompressBlocks(__m128i (&state0)[N],
                                                                                __m128i (&state1)[N],
                                                                                const __m128i (&blocks)[N][4]) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i w[N][16];
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    for (int i = 0; i < 4; ++i) w[k][i] = _mm_shuffle_epi8(blocks[k][i], byte_swap);
  }
  Rounds<N>(state0, state1, w);
}

__attribute__((target("sha,sse4.1"))) void CompressWithShaExtensions(std::uint32_t state[8],
                                                                      const unsigned char* data,
                                                                      std::size_t blocks) {
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1[1] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]))};
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                          // CDAB
  state1[0] = _mm_shuffle_epi32(state1[0], 0x1B);              // EFGH
  __m128i state0[1] = {_mm_alignr_epi8(tmp, state1[0], 8)};    // ABEF
  state1[0] = _mm_blend_epi16(state1[0], tmp, 0xF0);           // CDGH
  for (; blocks > 0; --blocks, data += 64) {
    __m128i block[1][4];
    for (int i = 0; i < 4; ++i) block[0][i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i));
    CompressBlocks<1>(state0, state1, block);
  }
  tmp = _mm_shuffle_epi32(state0[0], 0x1B);                    // FEBA
  state1[0] = _mm_shuffle_epi32(state1[0], 0xB1);              // DCHG
  state0[0] = _mm_blend_epi16(tmp, state1[0], 0xF0);           // DCBA
  state1[0] = _mm_alignr_epi8(state1[0], tmp, 8);              // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0[0]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1[0]);
}

// The longest text that fits one block with its padding.
constexpr std::size_t kOneBlock = 55;

// The digests of N blocks, each the whole padded message of its text,
// hashed side by side.
template <int N>
__attribute__((target("sha,sse4.1"), always_inline)) inline void BlockDigests(const __m128i (&blocks)[N][4],
                                                                              unsigned char* const (&out)[N]) {
  // The initial state in the order the rounds keep it: ABEF and CDGH.
  const __m128i abef = _mm_set_epi32(static_cast<int>(0x6a09e667u), static_cast<int>(0xbb67ae85u),
                                     static_cast<int>(0x510e527fu), static_cast<int>(0x9b05688cu));
  const __m128i cdgh = _mm_set_epi32(static_cast<int>(0x3c6ef372u), static_cast<int>(0xa54ff53au),
                                     static_cast<int>(0x1f83d9abu), static_cast<int>(0x5be0cd19u));
  __m128i state0[N], state1[N];
  for (int k = 0; k < N; ++k) {
    state0[k] = abef;
    state1[k] = cdgh;
  }
  CompressBlocks<N>(state0, state1, blocks);
  // ABEF and CDGH back to A..H, each word big-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  for (int k = 0; k < N; ++k) {
    const __m128i feba = _mm_shuffle_epi32(state0[k], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(state1[k], 0xB1);
    const __m128i dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    const __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k]), _mm_shuffle_epi8(dcba, byte_swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + 16), _mm_shuffle_epi8(hgfe, byte_swap));
  }
}

bool HasShaExtensions() {
  static const bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  return has;
}

Digest Sha256WithShaExtensions(std::initializer_list<std::string_view> pieces) {
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block[64];
  std::size_t filled = 0;
  std::uint64_t total = 0;
  for (std::string_view p : pieces) {
    total += p.size();
    const auto* in = reinterpret_cast<const unsigned char*>(p.data());
    std::size_t n = p.size();
    if (filled > 0) {
      const std::size_t take = std::min(n, 64 - filled);
      std::memcpy(block + filled, in, take);
      filled += take;
      in += take;
      n -= take;
      if (filled < 64) continue;
      CompressWithShaExtensions(state, block, 1);
      filled = 0;
    }
    if (n >= 64) {
      CompressWithShaExtensions(state, in, n / 64);
      in += n / 64 * 64;
      n %= 64;
    }
    std::memcpy(block, in, n);
    filled = n;
  }
  block[filled++] = 0x80;
  if (filled > 56) {
    std::memset(block + filled, 0, 64 - filled);
    CompressWithShaExtensions(state, block, 1);
    filled = 0;
  }
  std::memset(block + filled, 0, 56 - filled);
  const std::uint64_t bits = total * 8;
  for (int k = 0; k < 8; ++k) block[56 + k] = static_cast<unsigned char>(bits >> (56 - 8 * k));
  CompressWithShaExtensions(state, block, 1);
  Digest h{};
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) h[4 * i + k] = static_cast<unsigned char>(state[i] >> (24 - 8 * k));
  }
  return h;
}

}  // namespace

Digest Sha256(std::initializer_list<std::string_view> pieces) {
  if (HasShaExtensions()) return Sha256WithShaExtensions(pieces);
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Digest h{};
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
    std::string joined;
    for (std::string_view p : pieces) joined.append(p);
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), h.data());
    return h;
  }
  for (std::string_view p : pieces) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), h.data(), &n);
  return h;
}


namespace {

// A slot is chosen by a mix of its key's 64-bit words (a pair's folded to
// four), which both ways of reading keys below compute alike.
std::uint64_t MixLanes(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  std::uint64_t h = (a * 0x9e3779b97f4a7c15ull) ^ std::rotl(b * 0xff51afd7ed558ccdull, 17) ^
                    std::rotl(c * 0xc4ceb9fe1a85ec53ull, 31) ^ std::rotl(d * 0xd6e8feb86659fd93ull, 47);
  h ^= h >> 32;
  h *= 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

std::uint64_t WordKeyHash(const char* key) {
  std::uint64_t l[4];
  std::memcpy(l, key, sizeof l);
  return MixLanes(l[0], l[1], l[2], l[3]);
}

std::uint64_t PairKeyHash(const char* key) {
  std::uint64_t l[8];
  std::memcpy(l, key, sizeof l);
  return MixLanes(l[0] ^ l[5], l[1] ^ l[6], l[2] ^ l[7], l[3] ^ l[4]);
}

std::size_t PowerOfTwoAtLeast(std::size_t n) {
  std::size_t p = 1;  // so at least one slot
  while (p < n) p <<= 1;
  return p;
}

bool HasWidePath() {
  static const bool has = HasShaExtensions() && __builtin_cpu_supports("avx2");
  return has;
}

// The bytes a view may be read from: [p, p + n) lies inside, compared as
// addresses, so a text elsewhere is never read past its end.
class Readable {
 public:
  explicit Readable(std::string_view s) : begin_(reinterpret_cast<std::uintptr_t>(s.data())), size_(s.size()) {}
  bool Holds(const char* p, std::size_t n) const {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p) - begin_;  // wraps when p lies before
    return at <= size_ && size_ - at >= n;
  }

 private:
  std::uintptr_t begin_;
  std::size_t size_;
};

}  // namespace

DigestMemo::DigestMemo(std::size_t word_slots, std::size_t pair_slots)
    : words_(std::make_unique<WordSlot[]>(PowerOfTwoAtLeast(word_slots))),
      pairs_(std::make_unique<PairSlot[]>(PowerOfTwoAtLeast(pair_slots))),
      word_mask_(PowerOfTwoAtLeast(word_slots) - 1),
      pair_mask_(PowerOfTwoAtLeast(pair_slots) - 1) {}

const Digest& DigestMemo::Of(std::string_view word) {
  if (word.size() > kMaxWord) return scratch_ = Sha256({word});
  char key[kMaxWord + 1] = {};
  if (!word.empty()) std::memcpy(key, word.data(), word.size());
  key[kMaxWord] = static_cast<char>(word.size());
  WordSlot& slot = words_[WordKeyHash(key) & word_mask_];
  if (std::memcmp(slot.key, key, sizeof key) == 0) {
    ++hits_;
    return slot.digest;
  }
  slot.digest = Sha256({word});
  std::memcpy(slot.key, key, sizeof key);
  return slot.digest;
}

void DigestMemo::CountPairLookUp() {
  if (++pair_lookups_ == kPairWindow) {
    if (pair_hits_ < kPairWindow / 2) pairs_direct_ = kPairsHashedDirectly;
    pair_lookups_ = 0;
    pair_hits_ = 0;
  }
}

DigestMemo::PairDigest DigestMemo::OfPair(std::string_view a, std::string_view b) {
  auto prefix = [](const Digest& d) {
    PairDigest p;
    std::memcpy(p.data(), d.data(), kPairBytes);
    return p;
  };
  const std::size_t size = a.size() + 1 + b.size();
  if (pairs_direct_ > 0) {
    --pairs_direct_;
    return prefix(Sha256({a, " ", b}));
  }
  if (size > kMaxPair) return prefix(Sha256({a, " ", b}));
  CountPairLookUp();
  char key[64] = {};
  if (!a.empty()) std::memcpy(key, a.data(), a.size());
  key[a.size()] = ' ';
  if (!b.empty()) std::memcpy(key + a.size() + 1, b.data(), b.size());
  key[kMaxPair] = static_cast<char>(size);
  PairSlot& slot = pairs_[PairKeyHash(key) & pair_mask_];
  if (std::memcmp(slot.key, key, kMaxPair + 1) == 0) {
    ++hits_;
    ++pair_hits_;
    return slot.digest;
  }
  slot.digest = prefix(Sha256({std::string_view(key, size)}));
  std::memcpy(slot.key, key, kMaxPair + 1);
  return slot.digest;
}

void DigestMemo::OfAllOneByOne(std::span<const std::string_view> words, std::size_t n, Digest* digests,
                               PairDigest* pairs) {
  for (std::size_t i = 0; i < n; ++i) digests[i] = Of(words[i]);
  if (pairs == nullptr) return;
  for (std::size_t i = 0; i < n && i + 1 < words.size(); ++i) pairs[i] = OfPair(words[i], words[i + 1]);
}

// OfAll with AVX2 and the SHA extensions. A key is read as one or two
// vectors, its bytes past the text masked off; a text to hash is padded to
// its block in registers. The slots of the whole run are found and fetched
// first: a lookup mostly waits on memory, and this way the waits overlap.
struct WideRun {
  using Slot = DigestMemo::WordSlot;
  using PairSlot = DigestMemo::PairSlot;

  __attribute__((target("avx2"), always_inline)) static __m256i Iota(int from) {
    return _mm256_add_epi8(_mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                            21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31),
                           _mm256_set1_epi8(static_cast<char>(from)));
  }

  // The first 32 bytes from p with those from n on zeroed; p is readable
  // that far when `wide`, else only its n bytes are read.
  __attribute__((target("avx2"), always_inline)) static __m256i Bytes32(const char* p, std::size_t n, bool wide) {
    __m256i bytes;
    if (wide) {
      bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    } else {
      alignas(32) char copy[32] = {};
      std::memcpy(copy, p, std::min<std::size_t>(n, 32));
      bytes = _mm256_load_si256(reinterpret_cast<const __m256i*>(copy));
    }
    return _mm256_and_si256(bytes, _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(n)), Iota(0)));
  }

  // A word's key (n <= kMaxWord).
  __attribute__((target("avx2"), always_inline)) static __m256i WordKey(const char* p, std::size_t n, bool wide) {
    const __m256i last = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, -1);
    return _mm256_or_si256(Bytes32(p, n, wide), _mm256_and_si256(_mm256_set1_epi8(static_cast<char>(n)), last));
  }

  __attribute__((target("avx2"), always_inline)) static std::uint64_t Hash(__m256i lanes) {
    return MixLanes(static_cast<std::uint64_t>(_mm256_extract_epi64(lanes, 0)),
                    static_cast<std::uint64_t>(_mm256_extract_epi64(lanes, 1)),
                    static_cast<std::uint64_t>(_mm256_extract_epi64(lanes, 2)),
                    static_cast<std::uint64_t>(_mm256_extract_epi64(lanes, 3)));
  }

  // A pair's key (n <= kMaxPair) from 64 readable bytes at p: both halves.
  __attribute__((target("avx2"), always_inline)) static void PairKey(const char* p, std::size_t n, __m256i& lo,
                                                                    __m256i& hi) {
    const __m256i size = _mm256_set1_epi8(static_cast<char>(n));
    lo = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_cmpgt_epi8(size, Iota(0)));
    hi = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)),
                          _mm256_cmpgt_epi8(size, Iota(32)));
    const __m256i at59 = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, -1, 0, 0, 0, 0);
    hi = _mm256_or_si256(hi, _mm256_and_si256(size, at59));
  }

  __attribute__((target("avx2"), always_inline)) static std::uint64_t PairHash(__m256i lo, __m256i hi) {
    return Hash(_mm256_xor_si256(lo, _mm256_permute4x64_epi64(hi, 0x39)));
  }

  // The one block of a text of n <= 55 bytes: its bytes (those past it in
  // `bytes` are dropped), 0x80, zeros and its length in bits.
  __attribute__((target("avx2"), always_inline)) static void Block(const __m128i (&bytes)[4], std::size_t n,
                                                                  __m128i (&block)[4]) {
    const __m128i size = _mm_set1_epi8(static_cast<char>(n));
    const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i end = _mm_set1_epi8(static_cast<char>(0x80));
    for (int q = 0; q < 4; ++q) {
      const __m128i at = _mm_add_epi8(iota, _mm_set1_epi8(static_cast<char>(16 * q)));
      block[q] = _mm_or_si128(_mm_and_si128(bytes[q], _mm_cmpgt_epi8(size, at)),
                              _mm_and_si128(_mm_cmpeq_epi8(size, at), end));
    }
    const auto bits = static_cast<std::uint16_t>(n * 8);
    block[3] = _mm_insert_epi16(block[3], static_cast<std::uint16_t>((bits >> 8) | (bits << 8)), 7);
  }

  __attribute__((target("avx2,sha,sse4.1"))) static void Run(DigestMemo& m, std::span<const std::string_view> words,
                                                             std::size_t n, Digest* digests,
                                                             DigestMemo::PairDigest* pairs, std::string_view within) {
    constexpr std::size_t kMaxWord = DigestMemo::kMaxWord, kMaxPair = DigestMemo::kMaxPair;
    const Readable readable(within);
    m.pending_.clear();
    m.word_keys_.resize(n);
    m.word_slots_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view word = words[i];
      if (word.size() > kMaxWord) continue;
      const __m256i key = WordKey(word.data(), word.size(), readable.Holds(word.data(), 32));
      _mm256_store_si256(reinterpret_cast<__m256i*>(m.word_keys_[i].bytes), key);
      m.word_slots_[i] = static_cast<std::uint32_t>(Hash(key) & m.word_mask_);
      __builtin_prefetch(&m.words_[m.word_slots_[i]]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view word = words[i];
      if (word.size() > kMaxWord) {
        m.pending_.push_back({nullptr, word.data(), static_cast<std::uint32_t>(i),
                              static_cast<std::uint32_t>(word.size()), false});
        continue;
      }
      Slot* slot = &m.words_[m.word_slots_[i]];
      const __m256i key = _mm256_load_si256(reinterpret_cast<const __m256i*>(m.word_keys_[i].bytes));
      const __m256i held = _mm256_load_si256(reinterpret_cast<const __m256i*>(slot->key));
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(held, key)) == -1) {
        ++m.hits_;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(digests[i].data()),
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(slot->digest.data())));
        continue;
      }
      m.pending_.push_back({slot, nullptr, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(word.size()),
                            false});
    }

    // Each pair's text: where it stands in `within` as "a b" with 64 bytes
    // readable from its start, read there; otherwise joined in joined_,
    // which is sized once, before any view into it is made, with room to
    // read 64 bytes from the last.
    const std::size_t pair_count = pairs == nullptr ? 0 : std::min(n, words.size() - 1);
    std::size_t pair_bytes = 64;
    for (std::size_t i = 0; i < pair_count; ++i) pair_bytes += words[i].size() + 1 + words[i + 1].size() + 32;
    if (m.joined_.size() < pair_bytes) m.joined_.resize(pair_bytes);
    const bool may_look_up = m.pairs_direct_ < pair_count;
    m.pair_texts_.resize(pair_count);
    m.pair_keys_.resize(may_look_up ? pair_count : 0);
    m.pair_slots_.resize(may_look_up ? pair_count : 0);
    char* next = m.joined_.data();
    for (std::size_t i = 0; i < pair_count; ++i) {
      const std::string_view a = words[i], b = words[i + 1];
      const std::size_t size = a.size() + 1 + b.size();
      const char* text = a.data();
      const bool in_place = reinterpret_cast<std::uintptr_t>(b.data()) ==
                                reinterpret_cast<std::uintptr_t>(a.data()) + a.size() + 1 &&
                            readable.Holds(a.data(), std::max<std::size_t>(size, 64)) && a.data()[a.size()] == ' ';
      if (!in_place) {
        Put(next, a, readable);
        next[a.size()] = ' ';
        Put(next + a.size() + 1, b, readable);
        text = next;
        next += size;
      }
      m.pair_texts_[i] = std::string_view(text, size);
      if (may_look_up && size <= kMaxPair) {
        __m256i lo, hi;
        PairKey(text, size, lo, hi);
        _mm256_store_si256(reinterpret_cast<__m256i*>(m.pair_keys_[i].bytes), lo);
        _mm256_store_si256(reinterpret_cast<__m256i*>(m.pair_keys_[i].bytes + 32), hi);
        m.pair_slots_[i] = static_cast<std::uint32_t>(PairHash(lo, hi) & m.pair_mask_);
        __builtin_prefetch(&m.pairs_[m.pair_slots_[i]]);
      }
    }
    for (std::size_t i = 0; i < pair_count; ++i) {
      const std::string_view text = m.pair_texts_[i];
      PairSlot* slot = nullptr;
      bool look_up = false;
      if (m.pairs_direct_ > 0) {
        --m.pairs_direct_;
      } else if (text.size() <= kMaxPair) {
        m.CountPairLookUp();
        look_up = true;
      }
      if (look_up) {
        slot = &m.pairs_[m.pair_slots_[i]];
        const char* key = m.pair_keys_[i].bytes;
        const auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(slot->key)),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(key)))));
        const auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(slot->key + 32)),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(key + 32)))));
        // The last four bytes of the line are the slot's digest.
        if (lo == 0xffffffffu && (hi | 0xf0000000u) == 0xffffffffu) {
          ++m.hits_;
          ++m.pair_hits_;
          pairs[i] = slot->digest;
          continue;
        }
      }
      m.pending_.push_back({slot, text.data(), static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(text.size()),
                            true});
    }
    HashPending(m, digests, pairs);
  }

  // A word joined into a pair's text; one short enough goes as one vector
  // when it can be read so, and what that writes past it is written over
  // next or never read.
  __attribute__((target("avx2"))) static void Put(char* to, std::string_view w, const Readable& readable) {
    if (w.size() <= 32 && readable.Holds(w.data(), 32)) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.data())));
    } else if (!w.empty()) {
      std::memcpy(to, w.data(), w.size());
    }
  }

  // N pending texts of one block each, hashed side by side.
  template <int N>
  __attribute__((target("avx2,sha,sse4.1"))) static void HashSide(const DigestMemo& m,
                                                                  const DigestMemo::Pending* const* which,
                                                                  unsigned char (&out)[4][32]) {
    __m128i blocks[N][4];
    unsigned char* into[N];
    for (int k = 0; k < N; ++k) {
      const DigestMemo::Pending& p = *which[k];
      __m128i bytes[4];
      if (p.pair) {
        for (int q = 0; q < 4; ++q) bytes[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.text + 16 * q));
      } else {
        const char* key = m.word_keys_[p.index].bytes;
        bytes[0] = _mm_load_si128(reinterpret_cast<const __m128i*>(key));
        bytes[1] = _mm_load_si128(reinterpret_cast<const __m128i*>(key + 16));
        bytes[2] = bytes[3] = _mm_setzero_si128();
      }
      Block(bytes, p.size, blocks[k]);
      into[k] = out[k];
    }
    BlockDigests<N>(blocks, into);
  }

  // The pending texts of one block each, four at a time; longer ones alone.
  static void HashPending(DigestMemo& m, Digest* digests, DigestMemo::PairDigest* pairs) {
    constexpr int kSide = 4;
    const DigestMemo::Pending* held[kSide];
    int waiting = 0;
    alignas(32) unsigned char out[kSide][32];
    auto finish = [&](const DigestMemo::Pending& p, const unsigned char* d) {
      if (!p.pair) {
        std::memcpy(digests[p.index].data(), d, 32);
        if (auto* slot = static_cast<Slot*>(p.slot)) {
          std::memcpy(slot->digest.data(), d, 32);
          std::memcpy(slot->key, m.word_keys_[p.index].bytes, sizeof slot->key);
        }
        return;
      }
      std::memcpy(pairs[p.index].data(), d, DigestMemo::kPairBytes);
      if (auto* slot = static_cast<PairSlot*>(p.slot)) {
        std::memcpy(slot->key, m.pair_keys_[p.index].bytes, sizeof slot->key);
        std::memcpy(slot->digest.data(), d, DigestMemo::kPairBytes);
      }
    };
    for (const DigestMemo::Pending& p : m.pending_) {
      // Words too long for a key, and texts of more than one block.
      if ((!p.pair && p.size > DigestMemo::kMaxWord) || (p.pair && p.size > kOneBlock)) {
        const Digest d = Sha256WithShaExtensions({std::string_view(p.text, p.size)});
        finish(p, d.data());
        continue;
      }
      held[waiting++] = &p;
      if (waiting == kSide) {
        HashSide<kSide>(m, held, out);
        for (int k = 0; k < kSide; ++k) finish(*held[k], out[k]);
        waiting = 0;
      }
    }
    int done = 0;
    if (waiting - done >= 2) {
      HashSide<2>(m, held + done, out);
      for (int k = 0; k < 2; ++k) finish(*held[done + k], out[k]);
      done += 2;
    }
    if (waiting - done == 1) {
      HashSide<1>(m, held + done, out);
      finish(*held[done], out[0]);
    }
  }
};

void DigestMemo::OfAll(std::span<const std::string_view> words, std::size_t n, Digest* digests, PairDigest* pairs,
                       std::string_view within) {
  if (HasWidePath()) {
    WideRun::Run(*this, words, n, digests, pairs, within);
  } else {
    OfAllOneByOne(words, n, digests, pairs);
  }
}

}  // namespace tolvar::search::embeddings
