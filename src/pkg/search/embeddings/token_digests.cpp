#include "pkg/search/embeddings/token_digests.h"

#include <immintrin.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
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
template <int N>
__attribute__((target("sha,sse4.1"), always_inline)) inline void CompressBlocks(__m128i (&state0)[N],
                                                                                __m128i (&state1)[N],
                                                                                const unsigned char* const (&data)[N]) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i abef[N], cdgh[N], w[N][16];
#pragma GCC unroll 4
  for (int k = 0; k < N; ++k) {
    abef[k] = state0[k];
    cdgh[k] = state1[k];
    for (int i = 0; i < 4; ++i) {
      w[k][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data[k] + 16 * i)), byte_swap);
    }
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
    const unsigned char* const block[1] = {data};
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

void PadOneBlock(std::string_view text, unsigned char block[64]) {
  std::memset(block, 0, 64);
  if (!text.empty()) std::memcpy(block, text.data(), text.size());
  block[text.size()] = 0x80;
  const std::uint64_t bits = text.size() * 8;
  block[62] = static_cast<unsigned char>(bits >> 8);
  block[63] = static_cast<unsigned char>(bits);
}

// The digests of N texts of one block each, hashed side by side.
template <int N>
__attribute__((target("sha,sse4.1"))) void OneBlockDigests(const std::string_view (&texts)[N], Digest* const (&out)[N]) {
  unsigned char blocks[N][64];
  const unsigned char* data[N];
  // The initial state in the order the rounds keep it: ABEF and CDGH.
  const __m128i abef = _mm_set_epi32(static_cast<int>(0x6a09e667u), static_cast<int>(0xbb67ae85u),
                                     static_cast<int>(0x510e527fu), static_cast<int>(0x9b05688cu));
  const __m128i cdgh = _mm_set_epi32(static_cast<int>(0x3c6ef372u), static_cast<int>(0xa54ff53au),
                                     static_cast<int>(0x1f83d9abu), static_cast<int>(0x5be0cd19u));
  __m128i state0[N], state1[N];
  for (int k = 0; k < N; ++k) {
    PadOneBlock(texts[k], blocks[k]);
    data[k] = blocks[k];
    state0[k] = abef;
    state1[k] = cdgh;
  }
  CompressBlocks<N>(state0, state1, data);
  // ABEF and CDGH back to A..H, each word big-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  for (int k = 0; k < N; ++k) {
    const __m128i feba = _mm_shuffle_epi32(state0[k], 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(state1[k], 0xB1);
    const __m128i dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    const __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k]->data()), _mm_shuffle_epi8(dcba, byte_swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k]->data() + 16), _mm_shuffle_epi8(hgfe, byte_swap));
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


void Sha256Each(std::span<const std::string_view> texts, Digest* out) {
  if (!HasShaExtensions()) {
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = Sha256({texts[i]});
    return;
  }
  // Texts of one block go four at a time (more side by side gain nothing
  // here); the rest alone, and those left over two and one at a time.
  constexpr int kSide = 4;
  std::size_t held[kSide];
  int waiting = 0;
  auto hash = [&]<int N>(const std::size_t* which) {
    std::string_view in[N];
    Digest* into[N];
    for (int k = 0; k < N; ++k) {
      in[k] = texts[which[k]];
      into[k] = &out[which[k]];
    }
    OneBlockDigests<N>(in, into);
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].size() > kOneBlock) {
      out[i] = Sha256WithShaExtensions({texts[i]});
      continue;
    }
    held[waiting++] = i;
    if (waiting == kSide) {
      hash.template operator()<kSide>(held);
      waiting = 0;
    }
  }
  int done = 0;
  if (waiting - done >= 2) {
    hash.template operator()<2>(held + done);
    done += 2;
  }
  if (waiting - done == 1) hash.template operator()<1>(held + done);
}


namespace {

// Keys are a few bytes long: eight at a time, mixed once at the end.
std::uint64_t HashText(std::string_view s) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  std::uint64_t w = 0;
  if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);
  h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

std::size_t PowerOfTwoAtLeast(std::size_t n) {
  std::size_t p = 1;  // so at least one slot
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

DigestMemo::DigestMemo(std::size_t word_slots, std::size_t pair_slots)
    : words_(std::make_unique<WordSlot[]>(PowerOfTwoAtLeast(word_slots))),
      pairs_(std::make_unique<PairSlot[]>(PowerOfTwoAtLeast(pair_slots))),
      word_mask_(PowerOfTwoAtLeast(word_slots) - 1),
      pair_mask_(PowerOfTwoAtLeast(pair_slots) - 1) {}

const Digest& DigestMemo::Of(std::string_view word) {
  if (word.size() > kMaxWord) return scratch_ = Sha256({word});
  WordSlot& slot = words_[HashText(word) & word_mask_];
  if (slot.size == word.size() && (word.empty() || std::memcmp(slot.text, word.data(), word.size()) == 0)) {
    ++hits_;
    return slot.digest;
  }
  slot.digest = Sha256({word});
  slot.size = static_cast<std::uint8_t>(word.size());
  if (!word.empty()) std::memcpy(slot.text, word.data(), word.size());
  return slot.digest;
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
  if (++pair_lookups_ == kPairWindow) {
    if (pair_hits_ < kPairWindow / 2) pairs_direct_ = kPairsHashedDirectly;
    pair_lookups_ = 0;
    pair_hits_ = 0;
  }
  char joined[kMaxPair];
  if (!a.empty()) std::memcpy(joined, a.data(), a.size());
  joined[a.size()] = ' ';
  if (!b.empty()) std::memcpy(joined + a.size() + 1, b.data(), b.size());
  const std::string_view text(joined, size);
  PairSlot& slot = pairs_[HashText(text) & pair_mask_];
  if (slot.size == size && std::memcmp(slot.text, joined, size) == 0) {
    ++hits_;
    ++pair_hits_;
    return slot.digest;
  }
  slot.digest = prefix(Sha256({text}));
  slot.size = static_cast<std::uint8_t>(size);
  std::memcpy(slot.text, joined, size);
  return slot.digest;
}

void DigestMemo::OfAll(std::span<const std::string_view> words, std::size_t n, Digest* digests, PairDigest* pairs) {
  // What the slots do not hold is gathered and hashed together, then put in
  // the slots; the answers are the digests whichever slots they took.
  pending_texts_.clear();
  pending_.clear();
  std::size_t pair_bytes = 0;
  if (pairs != nullptr) {
    for (std::size_t i = 0; i < n && i + 1 < words.size(); ++i) pair_bytes += words[i].size() + 1 + words[i + 1].size();
  }
  // Pair texts are views into this, so it is sized once, before any is made.
  if (joined_.size() < pair_bytes) joined_.resize(pair_bytes);
  // The slots are found and fetched for the whole run first: a lookup
  // mostly waits on memory, and this way the waits overlap.
  word_slots_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view word = words[i];
    if (word.size() > kMaxWord) continue;
    word_slots_[i] = static_cast<std::uint32_t>(HashText(word) & word_mask_);
    __builtin_prefetch(&words_[word_slots_[i]]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view word = words[i];
    WordSlot* slot = nullptr;
    if (word.size() <= kMaxWord) {
      slot = &words_[word_slots_[i]];
      if (slot->size == word.size() && (word.empty() || std::memcmp(slot->text, word.data(), word.size()) == 0)) {
        ++hits_;
        digests[i] = slot->digest;
        continue;
      }
    }
    pending_texts_.push_back(word);
    pending_.push_back({slot, static_cast<std::uint32_t>(i), false});
  }
  // Pair texts are joined first and, unless every pair of the run is to be
  // hashed without a lookup, their slots fetched, as for the words.
  const std::size_t pair_count = pairs == nullptr ? 0 : std::min(n, words.size() - 1);
  const bool may_look_up = pairs_direct_ < pair_count;
  pair_texts_.resize(pair_count);
  pair_slots_.resize(may_look_up ? pair_count : 0);
  char* next = joined_.data();
  for (std::size_t i = 0; i < pair_count; ++i) {
    const std::string_view a = words[i], b = words[i + 1];
    const std::size_t size = a.size() + 1 + b.size();
    if (!a.empty()) std::memcpy(next, a.data(), a.size());
    next[a.size()] = ' ';
    if (!b.empty()) std::memcpy(next + a.size() + 1, b.data(), b.size());
    pair_texts_[i] = std::string_view(next, size);
    next += size;
    if (may_look_up && size <= kMaxPair) {
      pair_slots_[i] = static_cast<std::uint32_t>(HashText(pair_texts_[i]) & pair_mask_);
      __builtin_prefetch(&pairs_[pair_slots_[i]]);
    }
  }
  for (std::size_t i = 0; i < pair_count; ++i) {
    const std::string_view text = pair_texts_[i];
    const std::size_t size = text.size();
    PairSlot* slot = nullptr;
    if (pairs_direct_ > 0) {
      --pairs_direct_;
    } else if (size <= kMaxPair) {
      if (++pair_lookups_ == kPairWindow) {
        if (pair_hits_ < kPairWindow / 2) pairs_direct_ = kPairsHashedDirectly;
        pair_lookups_ = 0;
        pair_hits_ = 0;
      }
      slot = &pairs_[pair_slots_[i]];
      if (slot->size == size && std::memcmp(slot->text, text.data(), size) == 0) {
        ++hits_;
        ++pair_hits_;
        pairs[i] = slot->digest;
        continue;
      }
    }
    pending_texts_.push_back(text);
    pending_.push_back({slot, static_cast<std::uint32_t>(i), true});
  }
  if (pending_.empty()) return;
  pending_digests_.resize(pending_.size());
  Sha256Each(pending_texts_, pending_digests_.data());
  for (std::size_t p = 0; p < pending_.size(); ++p) {
    const Digest& d = pending_digests_[p];
    const std::string_view text = pending_texts_[p];
    if (!pending_[p].pair) {
      digests[pending_[p].index] = d;
      if (auto* slot = static_cast<WordSlot*>(pending_[p].slot)) {
        slot->digest = d;
        slot->size = static_cast<std::uint8_t>(text.size());
        if (!text.empty()) std::memcpy(slot->text, text.data(), text.size());
      }
    } else {
      PairDigest& out = pairs[pending_[p].index];
      std::memcpy(out.data(), d.data(), kPairBytes);
      if (auto* slot = static_cast<PairSlot*>(pending_[p].slot)) {
        slot->digest = out;
        slot->size = static_cast<std::uint8_t>(text.size());
        std::memcpy(slot->text, text.data(), text.size());
      }
    }
  }
}

}  // namespace tolvar::search::embeddings
