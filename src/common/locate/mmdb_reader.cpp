#include "common/locate/mmdb_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace corvane::locate {

namespace {

constexpr std::string_view kMetadataMarker("\xAB\xCD\xEFMaxMind.com", 14);
constexpr std::size_t kDataSeparatorSize = 16;
// Deeper nesting than any real database uses; bounds the describer's recursion.
constexpr unsigned kMaxDepth = 512;
// Bounds the work of describing a hostile record whose pointers fan out.
constexpr std::size_t kMaxDescribedValues = 1u << 20;

enum class DataType : uint8_t {
  Extended = 0,
  Pointer = 1,
  Utf8String = 2,
  Double = 3,
  Bytes = 4,
  Uint16 = 5,
  Uint32 = 6,
  Map = 7,
  Int32 = 8,
  Uint64 = 9,
  Uint128 = 10,
  Array = 11,
  Container = 12,
  EndMarker = 13,
  Boolean = 14,
  Float = 15,
};

std::string_view typeName(DataType t) {
  switch (t) {
    case DataType::Pointer:
      return "pointer";
    case DataType::Utf8String:
      return "utf8_string";
    case DataType::Double:
      return "double";
    case DataType::Bytes:
      return "bytes";
    case DataType::Uint16:
      return "uint16";
    case DataType::Uint32:
      return "uint32";
    case DataType::Map:
      return "map";
    case DataType::Int32:
      return "int32";
    case DataType::Uint64:
      return "uint64";
    case DataType::Uint128:
      return "uint128";
    case DataType::Array:
      return "array";
    case DataType::Container:
      return "data cache container";
    case DataType::EndMarker:
      return "end marker";
    case DataType::Boolean:
      return "boolean";
    case DataType::Float:
      return "float";
    default:
      return "extended";
  }
}

// One encoded item of a data section: its type, its size field and where its
// payload starts. Map and array entries follow at `payload`; `next` is the
// offset just after the item (after the payload, or after a pointer's bytes).
struct Field {
  DataType type = DataType::Extended;
  uint32_t size = 0;
  std::size_t payload = 0;
  std::size_t next = 0;
  uint32_t pointer = 0;  // target offset, for pointers
};

uint64_t readBigEndian(const uint8_t* p, std::size_t n) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

Unexpected<Error> truncated() {
  return MakeError("the MaxMind DB file's data section contains bad data (unexpected end of data)");
}

// Decoder over one data section (the records', or the metadata's, which has
// its own pointer base).
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> buf) : buf_(buf) {}

  Expected<Field> readField(std::size_t off) const {
    if (off >= buf_.size()) return truncated();
    const uint8_t ctrl = buf_[off++];
    auto type = static_cast<DataType>(ctrl >> 5);
    if (type == DataType::Extended) {
      if (off >= buf_.size()) return truncated();
      const unsigned ext = 7u + buf_[off++];
      if (ext < 8 || ext > 15) {
        return MakeErrorf("the MaxMind DB file's data section contains bad data (unknown type {})",
                          ext);
      }
      type = static_cast<DataType>(ext);
    }
    Field f;
    f.type = type;
    if (type == DataType::Pointer) {
      const unsigned ss = (ctrl >> 3) & 0x3;
      const std::size_t n = ss + 1;
      if (n > buf_.size() - off) return truncated();
      const uint64_t low = readBigEndian(&buf_[off], n);
      static constexpr uint64_t kBias[4] = {0, 2048, 526336, 0};
      const uint64_t high = ss == 3 ? 0 : uint64_t{ctrl & 0x7u} << (8 * n);
      const uint64_t target = (high | low) + kBias[ss];
      if (target > UINT32_MAX) return pointerOutOfRange();
      f.pointer = static_cast<uint32_t>(target);
      f.payload = off;
      f.next = off + n;
      return f;
    }
    uint32_t size = ctrl & 0x1f;
    if (size >= 29) {
      const std::size_t n = size - 28;
      if (n > buf_.size() - off) return truncated();
      const uint64_t extra = readBigEndian(&buf_[off], n);
      off += n;
      static constexpr uint32_t kBase[3] = {29, 285, 65821};
      size = kBase[n - 1] + static_cast<uint32_t>(extra);
    }
    f.size = size;
    f.payload = off;
    switch (type) {
      case DataType::Map:
      case DataType::Array:
        f.next = off;  // entries follow; their extent is found by walking them
        return f;
      case DataType::Boolean:
        if (size > 1) return badSize(type, size);
        f.next = off;
        return f;
      case DataType::Double:
        if (size != 8) return badSize(type, size);
        break;
      case DataType::Float:
        if (size != 4) return badSize(type, size);
        break;
      case DataType::Uint16:
        if (size > 2) return badSize(type, size);
        break;
      case DataType::Uint32:
      case DataType::Int32:
        if (size > 4) return badSize(type, size);
        break;
      case DataType::Uint64:
        if (size > 8) return badSize(type, size);
        break;
      case DataType::Uint128:
        if (size > 16) return badSize(type, size);
        break;
      case DataType::Utf8String:
      case DataType::Bytes:
        break;
      default:
        return MakeErrorf(
            "the MaxMind DB file's data section contains bad data (unexpected {} at offset {})",
            typeName(type), off);
    }
    if (size > buf_.size() - off) return truncated();
    f.next = off + size;
    return f;
  }

  // Reads the item at off; a pointer is followed once (a pointer may not lead
  // to another pointer). `next` stays the offset after the item at off.
  Expected<Field> readResolved(std::size_t off) const {
    auto f = readField(off);
    if (!f || f->type != DataType::Pointer) return f;
    const std::size_t after = f->next;
    if (f->pointer >= buf_.size()) return pointerOutOfRange();
    auto target = readField(f->pointer);
    if (!target) return target;
    if (target->type == DataType::Pointer) {
      return MakeError("the MaxMind DB file's data section contains bad data (pointer to pointer)");
    }
    target->next = after;
    return target;
  }

  // The offset after the value at off, without following pointers: a pointer
  // counts as its own bytes. Iterative, so nesting costs no stack.
  Expected<std::size_t> skip(std::size_t off) const {
    uint64_t pending = 1;
    while (pending > 0) {
      auto f = readField(off);
      if (!f) return Unexpected<Error>(f.error());
      --pending;
      if (f->type == DataType::Map) {
        pending += uint64_t{f->size} * 2;
      } else if (f->type == DataType::Array) {
        pending += f->size;
      }
      off = f->next;
      // Each entry takes at least one byte, so more pending entries than bytes
      // left can only end in truncation; stop early instead of looping on.
      if (pending > buf_.size() - std::min(off, buf_.size())) return truncated();
    }
    return off;
  }

  Expected<std::string_view> readText(const Field& f) const {
    if (f.type != DataType::Utf8String) {
      return MakeErrorf("the MaxMind DB file's data section contains bad data (map key is a {})",
                        typeName(f.type));
    }
    return std::string_view(reinterpret_cast<const char*>(&buf_[f.payload]), f.size);
  }

  uint64_t readUnsigned(const Field& f) const { return readBigEndian(&buf_[f.payload], f.size); }

  // Calls fn(key, valueField) for every entry of the map at off. A value that
  // fn does not consume (returns false) is skipped without being followed.
  template <typename Fn>
  Expected<Field> forEachMapEntry(std::size_t off, Fn&& fn) const {
    auto map = readResolved(off);
    if (!map) return map;
    if (map->type != DataType::Map) return *map;
    std::size_t cur = map->payload;
    for (uint32_t i = 0; i < map->size; ++i) {
      auto key = readResolved(cur);
      if (!key) return Unexpected<Error>(key.error());
      auto text = readText(*key);
      if (!text) return Unexpected<Error>(text.error());
      cur = key->next;
      auto value = readResolved(cur);
      if (!value) return Unexpected<Error>(value.error());
      auto used = fn(*text, *value);
      if (!used) return Unexpected<Error>(used.error());
      auto after = skip(cur);
      if (!after) return Unexpected<Error>(after.error());
      cur = *after;
    }
    return *map;
  }

  Expected<void> describe(std::size_t off, unsigned depth, std::size_t& budget,
                          std::string& out) const {
    if (depth > kMaxDepth) {
      return MakeError("the MaxMind DB file's data section contains bad data (nesting too deep)");
    }
    if (budget == 0) {
      return MakeError("the MaxMind DB file's data section contains bad data (record too large)");
    }
    --budget;
    auto f = readResolved(off);
    if (!f) return Unexpected<Error>(f.error());
    const uint8_t* p = buf_.data() + f->payload;
    switch (f->type) {
      case DataType::Map: {
        out += "map{";
        std::size_t cur = f->payload;
        for (uint32_t i = 0; i < f->size; ++i) {
          auto key = readResolved(cur);
          if (!key) return Unexpected<Error>(key.error());
          auto text = readText(*key);
          if (!text) return Unexpected<Error>(text.error());
          if (i > 0) out += ',';
          fmt::format_to(std::back_inserter(out), "\"{}\":", *text);
          cur = key->next;
          if (auto r = describe(cur, depth + 1, budget, out); !r) return r;
          auto after = skip(cur);
          if (!after) return Unexpected<Error>(after.error());
          cur = *after;
        }
        out += '}';
        return {};
      }
      case DataType::Array: {
        out += "array[";
        std::size_t cur = f->payload;
        for (uint32_t i = 0; i < f->size; ++i) {
          if (i > 0) out += ',';
          if (auto r = describe(cur, depth + 1, budget, out); !r) return r;
          auto after = skip(cur);
          if (!after) return Unexpected<Error>(after.error());
          cur = *after;
        }
        out += ']';
        return {};
      }
      case DataType::Utf8String:
        fmt::format_to(std::back_inserter(out), "str:\"{}\"",
                       std::string_view(reinterpret_cast<const char*>(p), f->size));
        return {};
      case DataType::Bytes:
        out += "bytes:";
        for (uint32_t i = 0; i < f->size; ++i)
          fmt::format_to(std::back_inserter(out), "{:02x}", p[i]);
        return {};
      case DataType::Double: {
        const uint64_t bits = readBigEndian(p, 8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        fmt::format_to(std::back_inserter(out), "double:{}", d);
        return {};
      }
      case DataType::Float: {
        const auto bits = static_cast<uint32_t>(readBigEndian(p, 4));
        float v;
        std::memcpy(&v, &bits, sizeof v);
        fmt::format_to(std::back_inserter(out), "float:{}", v);
        return {};
      }
      case DataType::Uint16:
        fmt::format_to(std::back_inserter(out), "u16:{}", readBigEndian(p, f->size));
        return {};
      case DataType::Uint32:
        fmt::format_to(std::back_inserter(out), "u32:{}", readBigEndian(p, f->size));
        return {};
      case DataType::Int32:
        fmt::format_to(std::back_inserter(out), "i32:{}",
                       static_cast<int32_t>(static_cast<uint32_t>(readBigEndian(p, f->size))));
        return {};
      case DataType::Uint64:
        fmt::format_to(std::back_inserter(out), "u64:{}", readBigEndian(p, f->size));
        return {};
      case DataType::Uint128: {
        out += "u128:";
        for (uint32_t i = f->size; i < 16; ++i) out += "00";
        for (uint32_t i = 0; i < f->size; ++i)
          fmt::format_to(std::back_inserter(out), "{:02x}", p[i]);
        return {};
      }
      case DataType::Boolean:
        fmt::format_to(std::back_inserter(out), "bool:{}", f->size);
        return {};
      default:
        return MakeErrorf("the MaxMind DB file's data section contains bad data (unexpected {})",
                          typeName(f->type));
    }
  }

 private:
  static Unexpected<Error> pointerOutOfRange() {
    return MakeError(
        "the MaxMind DB file's data section contains bad data (pointer beyond the data section)");
  }
  static Unexpected<Error> badSize(DataType t, uint32_t size) {
    return MakeErrorf("the MaxMind DB file's data section contains bad data ({} of size {})",
                      typeName(t), size);
  }

  std::span<const uint8_t> buf_;
};

Unexpected<Error> invalidMetadata() {
  return MakeError("the MaxMind DB contains invalid metadata");
}

bool isUnsigned(DataType t) {
  return t == DataType::Uint16 || t == DataType::Uint32 || t == DataType::Uint64;
}

// One location code: an unsigned integer that fits in 32 bits, or a
// non-negative int32. Every other type is refused rather than converted.
Expected<uint32_t> decodeCode(const Decoder& d, std::string_view key, const Field& f) {
  if (isUnsigned(f.type)) {
    const uint64_t v = d.readUnsigned(f);
    if (v > UINT32_MAX) {
      return MakeErrorf("decoding location: \"{}\" value {} does not fit in 32 bits", key, v);
    }
    return static_cast<uint32_t>(v);
  }
  if (f.type == DataType::Int32) {
    // Shorter encodings have no sign bit to carry, so only four bytes can be negative.
    const auto v = static_cast<int32_t>(static_cast<uint32_t>(d.readUnsigned(f)));
    if (v < 0) {
      return MakeErrorf("decoding location: \"{}\" value {} is negative", key, v);
    }
    return static_cast<uint32_t>(v);
  }
  return MakeErrorf("decoding location: \"{}\" is a {}, not an unsigned 32-bit code", key,
                    typeName(f.type));
}

}  // namespace

Expected<MmdbReader> MmdbReader::Open(std::vector<uint8_t> database) {
  const std::string_view all(reinterpret_cast<const char*>(database.data()), database.size());
  const std::size_t marker = all.rfind(kMetadataMarker);
  if (marker == std::string_view::npos) {
    return MakeError("error opening database: invalid MaxMind DB file");
  }

  MmdbReader r;
  const std::size_t metadataStart = marker + kMetadataMarker.size();
  const std::span<const uint8_t> metaBytes(database.data() + metadataStart,
                                           database.size() - metadataStart);
  const Decoder meta(metaBytes);
  bool haveNodeCount = false, haveRecordSize = false, haveIpVersion = false;
  auto parsed =
      meta.forEachMapEntry(0, [&](std::string_view key, const Field& f) -> Expected<bool> {
        const bool number = isUnsigned(f.type);
        if (key == "node_count" || key == "record_size" || key == "ip_version" ||
            key == "binary_format_major_version" || key == "binary_format_minor_version" ||
            key == "build_epoch") {
          if (!number) return invalidMetadata();
          const uint64_t v = meta.readUnsigned(f);
          const uint64_t limit = key == "node_count"    ? UINT32_MAX
                                 : key == "build_epoch" ? UINT64_MAX
                                                        : UINT16_MAX;
          if (v > limit) return invalidMetadata();
          if (key == "node_count") {
            r.metadata_.NodeCount = static_cast<uint32_t>(v);
            haveNodeCount = true;
          } else if (key == "record_size") {
            r.metadata_.RecordSize = static_cast<uint16_t>(v);
            haveRecordSize = true;
          } else if (key == "ip_version") {
            r.metadata_.IpVersion = static_cast<uint16_t>(v);
            haveIpVersion = true;
          } else if (key == "binary_format_major_version") {
            r.metadata_.BinaryFormatMajorVersion = static_cast<uint16_t>(v);
          } else if (key == "binary_format_minor_version") {
            r.metadata_.BinaryFormatMinorVersion = static_cast<uint16_t>(v);
          } else {
            r.metadata_.BuildEpoch = v;
          }
          return true;
        }
        if (key == "database_type" && f.type == DataType::Utf8String) {
          auto text = meta.readText(f);
          if (!text) return Unexpected<Error>(text.error());
          r.metadata_.DatabaseType = std::string(*text);
          return true;
        }
        return false;
      });
  // Metadata that cannot be decoded is as unusable as metadata that lies.
  if (!parsed || parsed->type != DataType::Map || !haveNodeCount || !haveRecordSize ||
      !haveIpVersion) {
    return invalidMetadata();
  }

  const uint64_t treeSize = uint64_t{r.metadata_.NodeCount} * r.metadata_.RecordSize / 4;
  if (treeSize + kDataSeparatorSize > marker) {
    return invalidMetadata();
  }
  if (r.metadata_.RecordSize != 24 && r.metadata_.RecordSize != 28 &&
      r.metadata_.RecordSize != 32) {
    return MakeErrorf("unknown record size: {}", r.metadata_.RecordSize);
  }

  r.db_ = std::move(database);
  r.tree_ = std::span<const uint8_t>(r.db_.data(), treeSize);
  r.data_ = std::span<const uint8_t>(r.db_.data() + treeSize + kDataSeparatorSize,
                                     marker - treeSize - kDataSeparatorSize);

  // IPv4 addresses live under 96 zero bits of an IPv6 tree.
  if (r.metadata_.IpVersion == 6) {
    uint32_t node = 0;
    uint16_t depth = 0;
    while (depth < 96 && node < r.metadata_.NodeCount) {
      node = r.readLeft(node);
      ++depth;
    }
    r.ipv4Start_ = node;
    r.ipv4StartDepth_ = depth;
  }
  return r;
}

uint32_t MmdbReader::readLeft(uint32_t node) const {
  const uint8_t* p;
  switch (metadata_.RecordSize) {
    case 24:
      p = tree_.data() + std::size_t{node} * 6;
      return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    case 28:
      p = tree_.data() + std::size_t{node} * 7;
      return (uint32_t{p[3] & 0xF0u} << 20) | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    default:
      p = tree_.data() + std::size_t{node} * 8;
      return static_cast<uint32_t>(readBigEndian(p, 4));
  }
}

uint32_t MmdbReader::readRight(uint32_t node) const {
  const uint8_t* p;
  switch (metadata_.RecordSize) {
    case 24:
      p = tree_.data() + std::size_t{node} * 6 + 3;
      return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    case 28:
      p = tree_.data() + std::size_t{node} * 7 + 3;
      return (uint32_t{p[0] & 0x0Fu} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    default:
      p = tree_.data() + std::size_t{node} * 8 + 4;
      return static_cast<uint32_t>(readBigEndian(p, 4));
  }
}

Expected<MmdbEntry> MmdbReader::walk(const uint8_t* address, unsigned bits, uint32_t start,
                                     uint16_t startDepth) const {
  const uint32_t nodeCount = metadata_.NodeCount;
  uint32_t node = start;
  unsigned i = 0;
  for (; i < bits && node < nodeCount; ++i) {
    const bool one = (address[i >> 3] >> (7 - (i & 7))) & 1;
    node = one ? readRight(node) : readLeft(node);
  }
  MmdbEntry e;
  e.PrefixLength = static_cast<uint16_t>(startDepth + i);
  if (node == nodeCount) return e;
  if (node < nodeCount) {
    return MakeError("invalid node in search tree");
  }
  const uint64_t offset = uint64_t{node} - nodeCount - kDataSeparatorSize;
  if (uint64_t{node} < uint64_t{nodeCount} + kDataSeparatorSize || offset >= data_.size()) {
    return MakeError("the MaxMind DB file's search tree is corrupt");
  }
  e.Found = true;
  e.DataOffset = static_cast<uint32_t>(offset);
  return e;
}

Expected<MmdbEntry> MmdbReader::LookupIPv4(std::span<const uint8_t, 4> address) const {
  return walk(address.data(), 32, ipv4Start_, ipv4StartDepth_);
}

Expected<MmdbEntry> MmdbReader::LookupIPv6(std::span<const uint8_t, 16> address) const {
  if (metadata_.IpVersion == 4) {
    return MakeError("you attempted to look up an IPv6 address in an IPv4-only database");
  }
  return walk(address.data(), 128, 0, 0);
}

Expected<Location> MmdbReader::DecodeLocation(const MmdbEntry& entry) const {
  Location loc;
  if (!entry.Found) return loc;
  const Decoder d(data_);
  auto record = d.forEachMapEntry(entry.DataOffset,
                                  [&](std::string_view key, const Field& f) -> Expected<bool> {
                                    uint32_t* field = key == "country"        ? &loc.Country
                                                      : key == "prov"         ? &loc.Prov
                                                      : key == "isp"          ? &loc.Isp
                                                      : key == "base_station" ? &loc.BaseStation
                                                                              : nullptr;
                                    if (field == nullptr) return false;
                                    auto code = decodeCode(d, key, f);
                                    if (!code) return Unexpected<Error>(code.error());
                                    *field = *code;
                                    return true;
                                  });
  if (!record) return Unexpected<Error>(record.error());
  if (record->type != DataType::Map) {
    return MakeErrorf("decoding location: the record is a {}, not a map", typeName(record->type));
  }
  return loc;
}

Expected<std::string> MmdbReader::DescribeData(uint32_t offset) const {
  const Decoder d(data_);
  std::string out;
  std::size_t budget = kMaxDescribedValues;
  if (auto r = d.describe(offset, 0, budget, out); !r) return Unexpected<Error>(r.error());
  return out;
}

}  // namespace corvane::locate
