// SHA-256 of the short texts the hashing embedder weighs (tokens and token
// pairs), and a bounded memo of them: prose repeats its words, and hashing
// a word again costs far more than finding it.
//
// Thread safety: Sha256 may be called from any thread; a DigestMemo belongs
// to one thread (the embedder keeps one per thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tolvar::search::embeddings {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of the pieces one after the other.
Digest Sha256(std::initializer_list<std::string_view> pieces);

// Digests by the exact bytes they were made of, in a fixed number of slots
// of one cache line each: a slot that holds another text is overwritten,
// and a text too long for a slot is hashed every time, so every answer is
// the digest itself. Words and word pairs have slots of their own, as a pair
// needs only the start of its digest and pairs repeat less than words.
class DigestMemo {
 public:
  static constexpr std::size_t kPairBytes = 4;
  using PairDigest = std::array<unsigned char, kPairBytes>;
  // The longest texts kept; longer ones are hashed each time.
  static constexpr std::size_t kMaxWord = 31;
  static constexpr std::size_t kMaxPair = 59;

  explicit DigestMemo(std::size_t word_slots = 4096, std::size_t pair_slots = 8192);

  // Sha256({word}).
  const Digest& Of(std::string_view word);
  // The first kPairBytes of Sha256({a, " ", b}).
  PairDigest OfPair(std::string_view a, std::string_view b);

  // The answers of Of for words[0..n) into digests and, when pairs is not
  // null, of OfPair for (words[i], words[i + 1]) into pairs[i] for each i < n
  // with a next word (words holds n words, or n and the one after them).
  // What the memo does not hold is hashed together, side by side. Words that
  // lie inside `within` (readable bytes, such as the text they were cut
  // from) are read a block at a time, past their ends as far as it reaches,
  // and a pair that stands in it as it is hashed ("a b") is not copied.
  void OfAll(std::span<const std::string_view> words, std::size_t n, Digest* digests, PairDigest* pairs,
             std::string_view within = {});

  std::uint64_t hits() const { return hits_; }

  // Pairs are looked up in windows of this many; when fewer than half of a
  // window's were found, the next kPairsHashedDirectly pairs skip the memo
  // (a lookup that misses costs more than it saves), then it is tried again.
  static constexpr std::uint32_t kPairWindow = 4096;
  static constexpr std::uint32_t kPairsHashedDirectly = 16 * kPairWindow;

 private:
  friend struct WideRun;
  static constexpr unsigned char kEmpty = 0xff;
  // A slot's key: its text, zeros after it and the text's size in the last
  // byte (kEmpty in a slot that holds none).
  struct alignas(64) WordSlot {
    WordSlot() { key[sizeof key - 1] = static_cast<char>(kEmpty); }
    char key[kMaxWord + 1] = {};
    Digest digest{};
  };
  struct alignas(64) PairSlot {
    PairSlot() { key[sizeof key - 1] = static_cast<char>(kEmpty); }
    char key[kMaxPair + 1] = {};
    PairDigest digest{};
  };
  static_assert(sizeof(WordSlot) == 64 && sizeof(PairSlot) == 64);
  struct alignas(32) Key32 {
    char bytes[32];
  };
  struct alignas(32) Key64 {
    char bytes[64];
  };

  // Counts a pair's lookup in its window, and after a window of few hits
  // has the pairs that follow hashed without one.
  void CountPairLookUp();
  void OfAllOneByOne(std::span<const std::string_view> words, std::size_t n, Digest* digests, PairDigest* pairs);

  std::unique_ptr<WordSlot[]> words_;
  std::unique_ptr<PairSlot[]> pairs_;
  std::size_t word_mask_;
  std::size_t pair_mask_;
  Digest scratch_{};  // the answer for a word no slot can hold
  std::uint64_t hits_ = 0;
  std::uint32_t pair_lookups_ = 0;  // in the current window
  std::uint32_t pair_hits_ = 0;
  std::uint32_t pairs_direct_ = 0;  // still to hash without a lookup
  // Scratch of OfAll, kept to spare allocations: the keys and slots of the
  // run's words and pairs, the pair texts, and what is to be hashed.
  struct Pending {
    void* slot;  // a WordSlot or a PairSlot, null when none is to hold it
    const char* text;  // a pair's text, or a word's too long for a key
    std::uint32_t index;
    std::uint32_t size;
    bool pair;
  };
  std::vector<Key32> word_keys_;
  std::vector<std::uint32_t> word_slots_;
  std::vector<Key64> pair_keys_;
  std::vector<std::uint32_t> pair_slots_;
  std::vector<std::string_view> pair_texts_;  // each pair of the run, in `within` or joined_
  std::vector<Pending> pending_;
  std::vector<char> joined_;
};

}  // namespace tolvar::search::embeddings
