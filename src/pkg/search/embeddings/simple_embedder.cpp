#include "pkg/search/embeddings/simple_embedder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/search/embeddings/token_digests.h"
#include "platform/unicode/unicode.h"

namespace tolvar::search::embeddings {

namespace {

// Bytes kept readable after a text whose tokens go to the memo.
constexpr std::size_t kReadPast = 64;

// Each thread that embeds keeps its own memo, so embedding takes no lock.
DigestMemo& Memo() {
  thread_local DigestMemo memo(16384);
  return memo;
}

// For ASCII text every character is one byte, so the classes of the 128
// bytes are told once (from the same Unicode rules) and the text is read
// without decoding and tokens are views into it.
struct AsciiClasses {
  std::array<bool, 128> space{};
  std::array<bool, 128> separator{};  // space or punctuation
  std::array<char, 128> lower{};
};

const AsciiClasses& Ascii() {
  static const AsciiClasses classes = [] {
    AsciiClasses c;
    for (char32_t b = 0; b < 128; ++b) {
      c.space[b] = unicode::IsSpace(b);
      c.separator[b] = c.space[b] || unicode::IsPunct(b);
      c.lower[b] = static_cast<char>(unicode::ToLower(b));
    }
    return c;
  }();
  return classes;
}

bool IsAscii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0x80) != 0) return false;
  }
  return true;
}

// b / 255 for every byte, each the very quotient the sums would divide out.
const std::array<float, 256>& ByteShares() {
  static const std::array<float, 256> shares = [] {
    std::array<float, 256> t{};
    for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(b)] = static_cast<float>(b) / 255.0f;
    return t;
  }();
  return shares;
}

// b / 255 for eight bytes at once without a division: the product with the
// rounded reciprocal, corrected once by its exact remainder. Used only where
// that gives every one of the 256 quotients to the bit (checked once).
__attribute__((target("avx2,fma"), always_inline)) inline __m256 SharesByProduct(__m256 b) {
  const __m256 r = _mm256_set1_ps(1.0f / 255.0f);
  const __m256 q = _mm256_mul_ps(b, r);
  return _mm256_fmadd_ps(_mm256_fnmadd_ps(q, _mm256_set1_ps(255.0f), b), r, q);
}

__attribute__((target("avx2,fma"))) bool ProductGivesEveryShare() {
  alignas(32) float got[8];
  for (int b = 0; b < 256; b += 8) {
    _mm256_store_ps(got, SharesByProduct(_mm256_setr_ps(static_cast<float>(b), static_cast<float>(b + 1),
                                                        static_cast<float>(b + 2), static_cast<float>(b + 3),
                                                        static_cast<float>(b + 4), static_cast<float>(b + 5),
                                                        static_cast<float>(b + 6), static_cast<float>(b + 7))));
    if (std::memcmp(got, ByteShares().data() + b, sizeof got) != 0) return false;
  }
  return true;
}

// Each token's weighted byte shares, v[8j] += (h[j] / 255) * weight for the
// 32 bytes, and then its pair's four into v[128], v[132], v[136] and v[140],
// eight components at a time. Every component gets the same additions in the
// same order as one at a time (v[128] and v[136] a byte of the token, then
// one of its pair), each product and sum rounded alike: the same bits. For
// models of 256 dimensions or more.
template <bool kByProduct>
__attribute__((target("avx2,fma"))) void AddDigestRun(const Digest* digests, const DigestMemo::PairDigest* pairs,
                                                      std::size_t first, std::size_t n, std::size_t tokens,
                                                      Vector& v) {
  const std::array<float, 256>& share_of = ByteShares();
  alignas(32) float acc[32];
  for (int j = 0; j < 32; ++j) acc[j] = v[static_cast<std::size_t>(8 * j)];
  float at132 = v[132], at140 = v[140];
  const __m256 kMax = _mm256_set1_ps(255.0f);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = first + k;
    const float weight = 1.0f / (0.1f * static_cast<float>(i) + 1.0f);
    const __m256 w = _mm256_set1_ps(weight);
    for (int q = 0; q < 4; ++q) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(digests[k].data() + 8 * q));
      const __m256 b = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
      const __m256 share = kByProduct ? SharesByProduct(b) : _mm256_div_ps(b, kMax);
      // Multiplied, then added: no fused step, which would round once.
      _mm256_store_ps(acc + 8 * q, _mm256_add_ps(_mm256_load_ps(acc + 8 * q), _mm256_mul_ps(share, w)));
    }
    if (i + 1 < tokens) {
      const auto& g = pairs[k];
      acc[16] += share_of[g[0]] * 0.5f;
      at132 += share_of[g[1]] * 0.5f;
      acc[17] += share_of[g[2]] * 0.5f;
      at140 += share_of[g[3]] * 0.5f;
    }
  }
  for (int j = 0; j < 32; ++j) v[static_cast<std::size_t>(8 * j)] = acc[j];
  v[132] = at132;
  v[140] = at140;
}

void AddDigestRunWide(const Digest* digests, const DigestMemo::PairDigest* pairs, std::size_t first, std::size_t n,
                      std::size_t tokens, Vector& v) {
  static const bool by_product = ProductGivesEveryShare();
  if (by_product) {
    AddDigestRun<true>(digests, pairs, first, n, tokens, v);
  } else {
    AddDigestRun<false>(digests, pairs, first, n, tokens, v);
  }
}

bool HasWideVectors() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

// Each token's digest weighted by its place, and each pair's; both paths sum
// through here, so their vectors stay the same to the bit. The digests of a
// run of tokens are taken together (the memo hashes its misses side by
// side), then summed in the order of the tokens. A model of 128 dimensions
// or fewer has no room for pairs, so they are not hashed. The tokens lie in
// `within`, which the memo may read past their ends.
void AddTokenDigests(const std::vector<std::string_view>& tokens, std::string_view within, Vector& v) {
  const std::array<float, 256>& kByteShare = ByteShares();
  const auto dim = static_cast<std::int64_t>(v.size());
  DigestMemo& memo = Memo();
  // Runs of a bounded length keep the scratch small for long texts.
  constexpr std::size_t kRun = 256;
  thread_local std::array<Digest, kRun> digests;
  thread_local std::array<DigestMemo::PairDigest, kRun> pairs;
  const bool with_pairs = dim > 128;
  for (std::size_t first = 0; first < tokens.size(); first += kRun) {
    const std::size_t n = std::min(kRun, tokens.size() - first);
    const std::size_t with_next = std::min(n + 1, tokens.size() - first);
    memo.OfAll(std::span(tokens).subspan(first, with_next), n, digests.data(), with_pairs ? pairs.data() : nullptr,
               within);
    if (dim >= 256 && HasWideVectors()) {
      AddDigestRunWide(digests.data(), pairs.data(), first, n, tokens.size(), v);
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = first + k;
      const Digest& h = digests[k];
      const float weight = 1.0f / (0.1f * static_cast<float>(i) + 1.0f);
      for (std::int64_t j = 0; j < 32 && 8 * j < dim; ++j) {
        v[static_cast<std::size_t>(8 * j)] += kByteShare[h[j]] * weight;
      }
      if (i + 1 < tokens.size() && with_pairs) {
        const auto& g = pairs[k];
        for (std::int64_t j = 0; j < 4 && 128 + 4 * j < dim; ++j) {
          v[static_cast<std::size_t>(128 + 4 * j)] += kByteShare[g[j]] * 0.5f;
        }
      }
    }
  }
}

// The ASCII classes as two nibble lookups, for 32 bytes at a time: byte b
// is a separator when rows[b & 15] has bit b >> 4. Usable only where the
// lower case of ASCII is that of A to Z alone, as it is for Unicode.
struct AsciiVectors {
  bool usable = false;
  alignas(32) std::array<std::uint8_t, 32> rows{};
  alignas(32) std::array<std::uint8_t, 32> bits{};
};

const AsciiVectors& Vectors() {
  static const AsciiVectors vectors = [] {
    const AsciiClasses& ascii = Ascii();
    AsciiVectors t;
    t.usable = HasWideVectors();
    for (int b = 0; b < 128; ++b) {
      const char want = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      t.usable = t.usable && ascii.lower[static_cast<std::size_t>(b)] == want;
      if (ascii.separator[static_cast<std::size_t>(b)]) {
        t.rows[static_cast<std::size_t>(b & 15)] |= static_cast<std::uint8_t>(1u << (b >> 4));
      }
    }
    for (int h = 0; h < 8; ++h) t.bits[static_cast<std::size_t>(h)] = static_cast<std::uint8_t>(1u << h);
    for (std::size_t k = 0; k < 16; ++k) {  // pshufb looks up within each half
      t.rows[16 + k] = t.rows[k];
      t.bits[16 + k] = t.bits[k];
    }
    return t;
  }();
  return vectors;
}

// `in` in lower case into `out` (room for 32 bytes past its end), and a bit
// for each byte that is no separator into `letters`, 64 to a word.
__attribute__((target("avx2"))) void LowerAndClassify(std::string_view in, char* out,
                                                      std::vector<std::uint64_t>& letters) {
  const AsciiVectors& t = Vectors();
  const __m256i rows = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.rows.data()));
  const __m256i bits = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.bits.data()));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i before_a = _mm256_set1_epi8('A' - 1), after_z = _mm256_set1_epi8('Z' + 1);
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const std::size_t n = in.size();
  letters.assign((n + 63) / 64, 0);
  for (std::size_t i = 0; i < n; i += 32) {
    __m256i b;
    if (i + 32 <= n) {
      b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.data() + i));
    } else {
      alignas(32) char tail[32] = {};
      std::memcpy(tail, in.data() + i, n - i);
      b = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
    }
    const __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(b, before_a), _mm256_cmpgt_epi8(after_z, b));
    b = _mm256_or_si256(b, _mm256_and_si256(upper, case_bit));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), b);
    const __m256i row = _mm256_shuffle_epi8(rows, _mm256_and_si256(b, nibble));
    const __m256i bit = _mm256_shuffle_epi8(bits, _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble));
    const __m256i separator = _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), _mm256_setzero_si256());
    std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(separator));
    if (n - i < 32) mask &= (std::uint64_t{1} << (n - i)) - 1;
    letters[i / 64] |= mask << (i % 64);
  }
}

// The first bit from `from` on that is set (or, with `set` false, clear);
// `end` when none is before it.
std::size_t NextBit(const std::vector<std::uint64_t>& words, std::size_t from, std::size_t end, bool set) {
  if (from >= end) return end;
  std::size_t w = from / 64;
  std::uint64_t x = (set ? words[w] : ~words[w]) & (~std::uint64_t{0} << (from % 64));
  while (x == 0) {
    if (++w == words.size()) return end;
    x = set ? words[w] : ~words[w];
  }
  return std::min(end, w * 64 + static_cast<std::size_t>(std::countr_zero(x)));
}

// The same sums in the same order as the general path below, so the vector is
// the same to the bit.
void EmbedAscii(std::string_view text, Vector& v) {
  const AsciiClasses& ascii = Ascii();
  const auto dim = static_cast<std::int64_t>(v.size());
  std::size_t begin = 0, end = text.size();
  while (begin < end && ascii.space[static_cast<unsigned char>(text[begin])]) ++begin;
  while (end > begin && ascii.space[static_cast<unsigned char>(text[end - 1])]) --end;
  thread_local std::string s;
  thread_local std::vector<std::string_view> tokens;
  thread_local std::vector<std::uint64_t> letters;
  // Zeros after the text, so that the memo reads the last words as wide as
  // the others.
  s.assign(end - begin + kReadPast, '\0');
  tokens.clear();
  const std::string_view all(s.data(), end - begin);
  if (Vectors().usable) {
    LowerAndClassify(text.substr(begin, end - begin), s.data(), letters);
    for (std::size_t i = NextBit(letters, 0, all.size(), true); i < all.size();) {
      const std::size_t j = NextBit(letters, i, all.size(), false);
      tokens.push_back(all.substr(i, j - i));
      i = NextBit(letters, j, all.size(), true);
    }
  } else {
    for (std::size_t i = begin; i < end; ++i) s[i - begin] = ascii.lower[static_cast<unsigned char>(text[i])];
    for (std::size_t i = 0; i < all.size();) {
      if (ascii.separator[static_cast<unsigned char>(all[i])]) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < all.size() && !ascii.separator[static_cast<unsigned char>(all[j])]) ++j;
      tokens.push_back(all.substr(i, j - i));
      i = j;
    }
  }
  if (tokens.empty()) return;

  AddTokenDigests(tokens, s, v);
  for (std::size_t i = 0; i < all.size() && i < 100; ++i) {
    v[static_cast<std::size_t>(static_cast<std::int64_t>(static_cast<unsigned char>(all[i])) % dim)] += 0.1f;
  }
}

void Normalize(Vector& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  if (sum == 0) return;
  float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
}

}  // namespace

std::vector<std::string> Tokenize(std::string_view s) {
  std::vector<std::string> tokens;
  std::string current;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t n = unicode::DecodeRune(s, i, &c);
    if (unicode::IsSpace(c) || unicode::IsPunct(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.append(s.substr(i, n));
    }
    i += n;
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

SimpleEmbedder::SimpleEmbedder(Model model) : model_(std::move(model)) {}

std::shared_ptr<SimpleEmbedder> NewSimpleEmbedder(Model model) {
  return std::make_shared<SimpleEmbedder>(std::move(model));
}

Result<Vector> SimpleEmbedder::Embed(const Context& /*ctx*/, std::string_view text, EmbeddingType /*type*/) const {
  const std::int64_t dim = model_.dimension;
  if (dim <= 0) return Vector{};
  Vector v(static_cast<std::size_t>(dim), 0.0f);
  if (IsAscii(text)) {
    EmbedAscii(text, v);
    Normalize(v);
    return v;
  }
  const std::string s = unicode::ToLower(unicode::TrimSpace(text));

  const std::vector<std::string> tokens = Tokenize(s);
  if (tokens.empty()) return v;

  // The tokens one space apart in one text, so that each pair stands in it
  // as it is hashed.
  thread_local std::string joined;
  thread_local std::vector<std::string_view> views;
  joined.clear();
  for (const auto& t : tokens) {
    joined += t;
    joined += ' ';
  }
  joined.append(kReadPast, '\0');
  views.clear();
  for (std::size_t at = 0; const auto& t : tokens) {
    views.emplace_back(joined.data() + at, t.size());
    at += t.size() + 1;
  }
  AddTokenDigests(views, joined, v);

  for (std::size_t i = 0; i < s.size() && i < 100;) {
    char32_t c = 0;
    std::size_t n = unicode::DecodeRune(s, i, &c);
    v[static_cast<std::size_t>(static_cast<std::int64_t>(c) % dim)] += 0.1f;
    i += n;
  }

  Normalize(v);
  return v;
}

Result<std::vector<Vector>> SimpleEmbedder::EmbedBatch(const Context& ctx, const std::vector<std::string>& texts,
                                                       EmbeddingType type) const {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(*Embed(ctx, t, type));
  return out;
}

}  // namespace tolvar::search::embeddings
