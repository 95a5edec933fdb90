// The binary form of the record files: self-describing (the type of the
// record precedes its values), versioned and checked when read back.
//
//   "NVKR"  version (1 byte)  type  value  CRC-32 of everything before it
//
// A type is a tag byte: 1 string, 2 list of 32-bit floats, 3 map (key type,
// value type), 4 record (name, field count, then name and type per field).
// Counts and lengths are unsigned LEB128; floats are little-endian. A file
// whose type differs from the one asked for, or that is cut short, carries
// extra bytes or fails its checksum, is refused with a clear error; no length
// read from a file is trusted beyond the bytes that are really there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "norvek/document.h"

namespace tolvar::norvek {

// zlib's crc32_z(crc, bytes): the CRC-32 of the bytes after those that gave
// `crc` (0 to start). Folded sixteen bytes at a time with carry-less
// multiplication where the processor has it.
std::uint32_t Crc32(std::uint32_t crc, std::string_view bytes);

// A collection's own record: the file "00000000" in its folder.
struct CollectionRecord {
  std::string name{};
  Metadata metadata{};

  bool operator==(const CollectionRecord&) const = default;
};

// One collection inside an exported database.
struct PersistenceCollection {
  std::string name{};
  Metadata metadata{};
  std::map<std::string, Document> documents{};

  bool operator==(const PersistenceCollection&) const = default;
};

// A whole exported database.
struct DatabaseRecord {
  std::map<std::string, PersistenceCollection> collections{};

  bool operator==(const DatabaseRecord&) const = default;
};

std::string EncodeRecord(const Document& record);
std::string EncodeRecord(const CollectionRecord& record);
std::string EncodeRecord(const DatabaseRecord& record);
// EncodeRecord's bytes appended to `out`, without a string of their own;
// gives the checksum they end with (the CRC-32 of the bytes before it).
std::uint32_t AppendRecord(std::string& out, const Document& record);

tolvar::Status DecodeRecord(std::string_view data, Document& record);
tolvar::Status DecodeRecord(std::string_view data, CollectionRecord& record);
tolvar::Status DecodeRecord(std::string_view data, DatabaseRecord& record);

}  // namespace tolvar::norvek
