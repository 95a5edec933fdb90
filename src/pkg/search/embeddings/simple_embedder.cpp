#include "pkg/search/embeddings/simple_embedder.h"

#include <algorithm>
#include <array>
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

// Each thread that embeds keeps its own memo, so embedding takes no lock.
DigestMemo& Memo() {
  thread_local DigestMemo memo;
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

// Each token's weighted byte shares, v[8j] += (h[j] / 255) * weight for the
// 32 bytes, and then its pair's four into v[128], v[132], v[136] and v[140],
// eight components at a time. Every component gets the same additions in the
// same order as one at a time (v[128] and v[136] a byte of the token, then
// one of its pair), each product and sum rounded alike: the same bits. For
// models of 256 dimensions or more.
__attribute__((target("avx2"))) void AddDigestRunWide(const Digest* digests, const DigestMemo::PairDigest* pairs,
                                                      std::size_t first, std::size_t n, std::size_t tokens,
                                                      Vector& v) {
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
      const __m256 share = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), kMax);
      _mm256_store_ps(acc + 8 * q, _mm256_add_ps(_mm256_load_ps(acc + 8 * q), _mm256_mul_ps(share, w)));
    }
    if (i + 1 < tokens) {
      const auto& g = pairs[k];
      acc[16] += (static_cast<float>(g[0]) / 255.0f) * 0.5f;
      at132 += (static_cast<float>(g[1]) / 255.0f) * 0.5f;
      acc[17] += (static_cast<float>(g[2]) / 255.0f) * 0.5f;
      at140 += (static_cast<float>(g[3]) / 255.0f) * 0.5f;
    }
  }
  for (int j = 0; j < 32; ++j) v[static_cast<std::size_t>(8 * j)] = acc[j];
  v[132] = at132;
  v[140] = at140;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Each token's digest weighted by its place, and each pair's; both paths sum
// through here, so their vectors stay the same to the bit. The digests of a
// run of tokens are taken together (the memo hashes its misses side by
// side), then summed in the order of the tokens. A model of 128 dimensions
// or fewer has no room for pairs, so they are not hashed.
void AddTokenDigests(const std::vector<std::string_view>& tokens, Vector& v) {
  // b / 255 for every byte, each the very quotient the sums would divide out.
  static const std::array<float, 256> kByteShare = [] {
    std::array<float, 256> t{};
    for (int b = 0; b < 256; ++b) t[static_cast<std::size_t>(b)] = static_cast<float>(b) / 255.0f;
    return t;
  }();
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
    memo.OfAll(std::span(tokens).subspan(first, with_next), n, digests.data(), with_pairs ? pairs.data() : nullptr);
    if (dim >= 256 && HasAvx2()) {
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
  s.resize(end - begin);
  for (std::size_t i = begin; i < end; ++i) s[i - begin] = ascii.lower[static_cast<unsigned char>(text[i])];
  tokens.clear();
  const std::string_view all(s);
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
  if (tokens.empty()) return;

  AddTokenDigests(tokens, v);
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

  thread_local std::vector<std::string_view> views;
  views.assign(tokens.begin(), tokens.end());
  AddTokenDigests(views, v);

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
