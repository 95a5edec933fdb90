// Record files: one record each, in the binary form of record.h, optionally
// gzip-compressed, optionally sealed with AES-256-GCM (random 12-byte nonce
// first, then the ciphertext with its 16-byte tag).
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvek/record.h"

namespace tolvar::norvek {

// The first 4 bytes of the SHA-256 digest of s, as 8 lower-case hex digits.
std::string hash2hex(std::string_view s);

// A text in double quotes with escapes, for paths in messages.
std::string Quote(std::string_view s);

// The bytes of a record file from an encoded record, and back. A key is
// empty or 32 bytes long.
tolvar::Result<std::string> sealRecord(std::string encoded, bool compress, std::string_view key);
tolvar::Result<std::string> openRecord(std::string data, std::string_view key);

// Writes the file whole (a temporary renamed over it), so a crash never
// leaves a torn record behind.
tolvar::Status persistBytesToFile(const std::filesystem::path& path, std::string encoded, bool compress,
                                  std::string_view key);
tolvar::Status persistBytesToWriter(std::ostream& out, std::string encoded, bool compress, std::string_view key);
tolvar::Result<std::string> readBytesFromFile(const std::filesystem::path& path, std::string_view key);
tolvar::Result<std::string> readBytesFromReader(std::istream& in, std::string_view key);

template <typename T>
tolvar::Status persistToFile(const std::filesystem::path& path, const T& record, bool compress, std::string_view key) {
  if (path.empty()) return Fail("file path is empty");
  return persistBytesToFile(path, EncodeRecord(record), compress, key);
}

template <typename T>
tolvar::Status persistToWriter(std::ostream& out, const T& record, bool compress, std::string_view key) {
  return persistBytesToWriter(out, EncodeRecord(record), compress, key);
}

template <typename T>
tolvar::Status readFromFile(const std::filesystem::path& path, T& record, std::string_view key) {
  auto data = readBytesFromFile(path, key);
  if (!data) return std::unexpected(data.error());
  if (auto s = DecodeRecord(*data, record); !s) return Fail(Wrap(s.error(), "couldn't decode object"));
  return Ok();
}

template <typename T>
tolvar::Status readFromReader(std::istream& in, T& record, std::string_view key) {
  auto data = readBytesFromReader(in, key);
  if (!data) return std::unexpected(data.error());
  if (auto s = DecodeRecord(*data, record); !s) return Fail(Wrap(s.error(), "couldn't decode object"));
  return Ok();
}

// Segment files: the records of one stored batch in one file, named
// "seg-" + 16 hex digits of its sequence number + ext + ".seg"; a later
// sequence holds later writes. The bytes: "NVKSEG01"; per record a 32-bit
// little-endian id length, the id, a 32-bit record length and the record as
// a record file holds it; then "NVKSEGND", the 32-bit record count and the
// CRC-32 of every byte before it. A file that does not check out whole (cut,
// emptied by a crash of the machine, overwritten) is torn and holds nothing.
struct SegmentRecord {
  std::string_view id;
  std::string_view bytes;
};
std::string SegmentName(std::uint64_t sequence, std::string_view ext);
// The sequence of a segment's file name with this ext; nullopt for any other name.
std::optional<std::uint64_t> SegmentSequence(std::string_view name, std::string_view ext);
std::string EncodeSegment(std::span<const SegmentRecord> records);
// EncodeSegment's bytes for documents stored as plain record files (neither
// compressed nor sealed), each record encoded straight into the segment and
// its bytes checksummed once.
class SegmentWriter {
 public:
  // `reserve`: the bytes expected, to grow the buffer once.
  explicit SegmentWriter(std::size_t reserve = 0);
  // The document's record under its id.
  void Add(const Document& doc);
  std::string Finish() &&;

 private:
  std::string out_;
  std::uint32_t crc_ = 0;  // of every byte of out_
  std::uint32_t count_ = 0;
};

// Views into `data`; an error for a torn segment.
tolvar::Result<std::vector<SegmentRecord>> DecodeSegment(std::string_view data);

// A missing file is no error.
tolvar::Status removeFile(const std::filesystem::path& path);

}  // namespace tolvar::norvek
