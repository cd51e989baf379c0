#include "common/locate/mmdb_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace corvane::locate {

namespace {

constexpr std::string_view kMetadataMarker("\xAB\xCD\xEFMaxMind.com", 14);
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
  bool viaPointer = false;  // reached by following a pointer (readResolved)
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

// Why decoding stopped. Lookups run through the decoder once per flow, so the
// error text is only built when an error is actually returned.
struct Fault {
  enum Kind : uint8_t {
    None,
    Truncated,
    UnknownType,
    BadSize,
    UnexpectedType,
    PointerOutOfRange,
    PointerToPointer,
    KeyNotText,
    TooDeep,
    TooLarge,
  };
  Kind kind = None;
  DataType type = DataType::Extended;
  uint64_t value = 0;  // the unknown type number, the bad size or the offset
};

Error faultError(const Fault& f) {
  constexpr std::string_view prefix = "the MaxMind DB file's data section contains bad data";
  switch (f.kind) {
    case Fault::UnknownType:
      return Error::Format("{} (unknown type {})", prefix, f.value);
    case Fault::BadSize:
      return Error::Format("{} ({} of size {})", prefix, typeName(f.type), f.value);
    case Fault::UnexpectedType:
      return Error::Format("{} (unexpected {} at offset {})", prefix, typeName(f.type), f.value);
    case Fault::PointerOutOfRange:
      return Error::Format("{} (pointer beyond the data section)", prefix);
    case Fault::PointerToPointer:
      return Error::Format("{} (pointer to pointer)", prefix);
    case Fault::KeyNotText:
      return Error::Format("{} (map key is a {})", prefix, typeName(f.type));
    case Fault::TooDeep:
      return Error::Format("{} (nesting too deep)", prefix);
    case Fault::TooLarge:
      return Error::Format("{} (record too large)", prefix);
    default:
      return Error::Format("{} (unexpected end of data)", prefix);
  }
}

// Decoder over one data section (the records', or the metadata's, which has
// its own pointer base). The reading steps return false on bad data and leave
// the reason for error(). A decoder is a short-lived local of one call.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> buf) : buf_(buf.data()), size_(buf.size()) {}

  Error error() const { return faultError(fault_); }

  [[gnu::always_inline]] bool readField(std::size_t off, Field& f) const {
    if (off >= size_) return fail(Fault::Truncated);
    const uint8_t ctrl = buf_[off++];
    auto type = static_cast<DataType>(ctrl >> 5);
    if (type == DataType::Extended) {
      if (off >= size_) return fail(Fault::Truncated);
      const unsigned ext = 7u + buf_[off++];
      if (ext < 8 || ext > 15) return fail(Fault::UnknownType, type, ext);
      type = static_cast<DataType>(ext);
    }
    f.type = type;
    f.viaPointer = false;
    if (type == DataType::Pointer) {
      const unsigned ss = (ctrl >> 3) & 0x3;
      const std::size_t n = ss + 1;
      if (n > size_ - off) return fail(Fault::Truncated);
      const uint64_t low = readBigEndian(&buf_[off], n);
      static constexpr uint64_t kBias[4] = {0, 2048, 526336, 0};
      const uint64_t high = ss == 3 ? 0 : uint64_t{ctrl & 0x7u} << (8 * n);
      const uint64_t target = (high | low) + kBias[ss];
      if (target > UINT32_MAX) return fail(Fault::PointerOutOfRange);
      f.pointer = static_cast<uint32_t>(target);
      f.size = 0;
      f.payload = off;
      f.next = off + n;
      return true;
    }
    uint32_t size = ctrl & 0x1f;
    if (size >= 29) {
      const std::size_t n = size - 28;
      if (n > size_ - off) return fail(Fault::Truncated);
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
        return true;
      case DataType::Boolean:
        if (size > 1) return fail(Fault::BadSize, type, size);
        f.next = off;
        return true;
      case DataType::Double:
        if (size != 8) return fail(Fault::BadSize, type, size);
        break;
      case DataType::Float:
        if (size != 4) return fail(Fault::BadSize, type, size);
        break;
      case DataType::Uint16:
        if (size > 2) return fail(Fault::BadSize, type, size);
        break;
      case DataType::Uint32:
      case DataType::Int32:
        if (size > 4) return fail(Fault::BadSize, type, size);
        break;
      case DataType::Uint64:
        if (size > 8) return fail(Fault::BadSize, type, size);
        break;
      case DataType::Uint128:
        if (size > 16) return fail(Fault::BadSize, type, size);
        break;
      case DataType::Utf8String:
      case DataType::Bytes:
        break;
      default:
        return fail(Fault::UnexpectedType, type, off);
    }
    if (size > size_ - off) return fail(Fault::Truncated);
    f.next = off + size;
    return true;
  }

  // Reads the item at off; a pointer is followed once (a pointer may not lead
  // to another pointer). `next` stays the offset after the item at off.
  [[gnu::always_inline]] bool readResolved(std::size_t off, Field& f) const {
    if (!readField(off, f)) return false;
    if (f.type != DataType::Pointer) return true;
    const std::size_t after = f.next;
    if (f.pointer >= size_) return fail(Fault::PointerOutOfRange);
    if (!readField(f.pointer, f)) return false;
    if (f.type == DataType::Pointer) return fail(Fault::PointerToPointer);
    f.viaPointer = true;
    f.next = after;
    return true;
  }

  // Moves off past the value there, without following pointers: a pointer
  // counts as its own bytes. Iterative, so nesting costs no stack.
  bool skip(std::size_t& off) const {
    uint64_t pending = 1;
    Field f;
    while (pending > 0) {
      if (!readField(off, f)) return false;
      --pending;
      if (f.type == DataType::Map) {
        pending += uint64_t{f.size} * 2;
      } else if (f.type == DataType::Array) {
        pending += f.size;
      }
      off = f.next;
      // Each entry takes at least one byte, so more pending entries than bytes
      // left can only end in truncation; stop early instead of looping on.
      if (pending > size_ - std::min(off, size_)) return fail(Fault::Truncated);
    }
    return true;
  }

  // The offset after a value already read from off into f: only a container
  // stored in place has to be walked.
  bool after(std::size_t off, const Field& f, std::size_t& next) const {
    if (f.viaPointer || (f.type != DataType::Map && f.type != DataType::Array)) {
      next = f.next;
      return true;
    }
    next = off;
    return skip(next);
  }

  bool readText(const Field& f, std::string_view& text) const {
    if (f.type != DataType::Utf8String) return fail(Fault::KeyNotText, f.type);
    text = std::string_view(reinterpret_cast<const char*>(buf_ + f.payload), f.size);
    return true;
  }

  uint64_t readUnsigned(const Field& f) const { return readBigEndian(buf_ + f.payload, f.size); }

  // Reads the value at off into map and, when it is a map, calls
  // fn(key, valueField) for each entry in order. Every value is resolved
  // before fn sees it; fn returns false to stop with its own failure, and the
  // call then returns false with no fault of the decoder set.
  template <typename Fn>
  bool forEachMapEntry(std::size_t off, Field& map, Fn&& fn) const {
    if (!readResolved(off, map)) return false;
    if (map.type != DataType::Map) return true;
    std::size_t cur = map.payload;
    Field key, value;
    std::string_view text;
    for (uint32_t i = 0; i < map.size; ++i) {
      if (!readResolved(cur, key) || !readText(key, text)) return false;
      cur = key.next;
      if (!readResolved(cur, value)) return false;
      if (!fn(text, value)) return false;
      if (!after(cur, value, cur)) return false;
    }
    return true;
  }

  bool describe(std::size_t off, unsigned depth, std::size_t& budget, std::string& out) const {
    if (depth > kMaxDepth) return fail(Fault::TooDeep);
    if (budget == 0) return fail(Fault::TooLarge);
    --budget;
    Field f;
    if (!readResolved(off, f)) return false;
    const uint8_t* p = buf_ + f.payload;
    switch (f.type) {
      case DataType::Map: {
        out += "map{";
        std::size_t cur = f.payload;
        Field key;
        std::string_view text;
        for (uint32_t i = 0; i < f.size; ++i) {
          if (!readResolved(cur, key) || !readText(key, text)) return false;
          if (i > 0) out += ',';
          fmt::format_to(std::back_inserter(out), "\"{}\":", text);
          cur = key.next;
          if (!describe(cur, depth + 1, budget, out) || !skip(cur)) return false;
        }
        out += '}';
        return true;
      }
      case DataType::Array: {
        out += "array[";
        std::size_t cur = f.payload;
        for (uint32_t i = 0; i < f.size; ++i) {
          if (i > 0) out += ',';
          if (!describe(cur, depth + 1, budget, out) || !skip(cur)) return false;
        }
        out += ']';
        return true;
      }
      case DataType::Utf8String:
        fmt::format_to(std::back_inserter(out), "str:\"{}\"",
                       std::string_view(reinterpret_cast<const char*>(p), f.size));
        return true;
      case DataType::Bytes:
        out += "bytes:";
        for (uint32_t i = 0; i < f.size; ++i)
          fmt::format_to(std::back_inserter(out), "{:02x}", p[i]);
        return true;
      case DataType::Double: {
        const uint64_t bits = readBigEndian(p, 8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        fmt::format_to(std::back_inserter(out), "double:{}", d);
        return true;
      }
      case DataType::Float: {
        const auto bits = static_cast<uint32_t>(readBigEndian(p, 4));
        float v;
        std::memcpy(&v, &bits, sizeof v);
        fmt::format_to(std::back_inserter(out), "float:{}", v);
        return true;
      }
      case DataType::Uint16:
        fmt::format_to(std::back_inserter(out), "u16:{}", readBigEndian(p, f.size));
        return true;
      case DataType::Uint32:
        fmt::format_to(std::back_inserter(out), "u32:{}", readBigEndian(p, f.size));
        return true;
      case DataType::Int32:
        fmt::format_to(std::back_inserter(out), "i32:{}",
                       static_cast<int32_t>(static_cast<uint32_t>(readBigEndian(p, f.size))));
        return true;
      case DataType::Uint64:
        fmt::format_to(std::back_inserter(out), "u64:{}", readBigEndian(p, f.size));
        return true;
      case DataType::Uint128: {
        out += "u128:";
        for (uint32_t i = f.size; i < 16; ++i) out += "00";
        for (uint32_t i = 0; i < f.size; ++i)
          fmt::format_to(std::back_inserter(out), "{:02x}", p[i]);
        return true;
      }
      case DataType::Boolean:
        fmt::format_to(std::back_inserter(out), "bool:{}", f.size);
        return true;
      default:
        return fail(Fault::UnexpectedType, f.type, f.payload);
    }
  }

 private:
  [[gnu::cold]] bool fail(Fault::Kind kind, DataType type = DataType::Extended,
                          uint64_t value = 0) const {
    fault_ = Fault{kind, type, value};
    return false;
  }

  const uint8_t* buf_;
  std::size_t size_;
  mutable Fault fault_;
};

Unexpected<Error> invalidMetadata() {
  return MakeError("the MaxMind DB contains invalid metadata");
}

bool isUnsigned(DataType t) {
  return t == DataType::Uint16 || t == DataType::Uint32 || t == DataType::Uint64;
}

// One location code: an unsigned integer that fits in 32 bits, or a
// non-negative int32. Every other type is refused rather than converted.
bool decodeCode(const Decoder& d, const Field& f, uint32_t& code) {
  if (isUnsigned(f.type)) {
    const uint64_t v = d.readUnsigned(f);
    code = static_cast<uint32_t>(v);
    return v <= UINT32_MAX;
  }
  if (f.type == DataType::Int32) {
    // Shorter encodings have no sign bit to carry, so only four bytes can be negative.
    const auto v = static_cast<int32_t>(static_cast<uint32_t>(d.readUnsigned(f)));
    code = static_cast<uint32_t>(v);
    return v >= 0;
  }
  return false;
}

[[gnu::cold]] Error codeError(const Decoder& d, std::string_view key, const Field& f) {
  if (isUnsigned(f.type)) {
    return Error::Format("decoding location: \"{}\" value {} does not fit in 32 bits", key,
                         d.readUnsigned(f));
  }
  if (f.type == DataType::Int32) {
    return Error::Format("decoding location: \"{}\" value {} is negative", key,
                         static_cast<int32_t>(static_cast<uint32_t>(d.readUnsigned(f))));
  }
  return Error::Format("decoding location: \"{}\" is a {}, not an unsigned 32-bit code", key,
                       typeName(f.type));
}

// The Location field a record key fills, or nullptr for keys that are skipped.
uint32_t* locationField(Location& loc, std::string_view key) {
  switch (key.size()) {
    case 3:
      return key == "isp" ? &loc.Isp : nullptr;
    case 4:
      return key == "prov" ? &loc.Prov : nullptr;
    case 7:
      return key == "country" ? &loc.Country : nullptr;
    case 12:
      return key == "base_station" ? &loc.BaseStation : nullptr;
    default:
      return nullptr;
  }
}

// A record of the search tree: the left (bit 0) or right (bit 1) half of a
// node, for each supported record size.
template <unsigned RecordSize>
uint32_t readRecord(const uint8_t* tree, uint32_t node, unsigned bit) {
  if constexpr (RecordSize == 24) {
    const uint8_t* p = tree + std::size_t{node} * 6 + bit * 3;
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  } else if constexpr (RecordSize == 28) {
    const uint8_t* p = tree + std::size_t{node} * 7;
    if (bit == 0) {
      return (uint32_t{p[3] & 0xF0u} << 20) | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    }
    return (uint32_t{p[3] & 0x0Fu} << 24) | (uint32_t{p[4]} << 16) | (uint32_t{p[5]} << 8) | p[6];
  } else {
    static_assert(RecordSize == 32);
    const uint8_t* p = tree + std::size_t{node} * 8 + bit * 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }
}

// Follows the address bits from node until they run out or the node number
// leaves the tree; returns the last node number and counts the bits taken.
template <unsigned RecordSize>
uint32_t followBits(const uint8_t* tree, uint32_t nodeCount, uint32_t node, const uint8_t* address,
                    unsigned bits, unsigned& taken) {
  unsigned i = 0;
  for (; i < bits && node < nodeCount; ++i) {
    const unsigned bit = (address[i >> 3] >> (7 - (i & 7))) & 1u;
    node = readRecord<RecordSize>(tree, node, bit);
  }
  taken = i;
  return node;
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
  Field map;
  const bool parsed = meta.forEachMapEntry(0, map, [&](std::string_view key, const Field& f) {
    if (key == "node_count" || key == "record_size" || key == "ip_version" ||
        key == "binary_format_major_version" || key == "binary_format_minor_version" ||
        key == "build_epoch") {
      if (!isUnsigned(f.type)) return false;
      const uint64_t v = meta.readUnsigned(f);
      const uint64_t limit = key == "node_count"    ? UINT32_MAX
                             : key == "build_epoch" ? UINT64_MAX
                                                    : UINT16_MAX;
      if (v > limit) return false;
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
    } else if (key == "database_type" && f.type == DataType::Utf8String) {
      std::string_view text;
      if (!meta.readText(f, text)) return false;
      r.metadata_.DatabaseType = std::string(text);
    }
    return true;
  });
  // Metadata that cannot be decoded is as unusable as metadata that lies.
  if (!parsed || map.type != DataType::Map || !haveNodeCount || !haveRecordSize || !haveIpVersion) {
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
    static constexpr uint8_t kZeros[12] = {};
    unsigned depth = 0;
    r.ipv4Start_ = r.walkTree(kZeros, 96, 0, depth);
    r.ipv4StartDepth_ = static_cast<uint16_t>(depth);
  }

  // A small tree is walked quickly enough; building the tables would cost more
  // than the lookups of a small database ever save.
  constexpr uint32_t kPrefixTableMinNodes = 4096;
  if (r.metadata_.NodeCount >= kPrefixTableMinNodes) {
    r.rootPrefixes_ = r.buildPrefixTable(0);
    if (r.ipv4Start_ != 0 && r.ipv4Start_ < r.metadata_.NodeCount) {
      r.ipv4Prefixes_ = r.buildPrefixTable(r.ipv4Start_);
    }
  }
  return r;
}

MmdbReader::PrefixTable MmdbReader::buildPrefixTable(uint32_t start) const {
  PrefixTable t;
  constexpr size_t kCount = size_t{1} << kPrefixBits;
  t.node.resize(kCount);
  t.taken.resize(kCount);
  for (size_t p = 0; p < kCount; ++p) {
    const uint8_t bits[2] = {static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
    unsigned taken = 0;
    t.node[p] = walkTree(bits, kPrefixBits, start, taken);
    t.taken[p] = static_cast<uint8_t>(taken);
  }
  return t;
}

const MmdbReader::PrefixTable* MmdbReader::prefixTableFor(uint32_t start) const {
  const PrefixTable& t = start == 0 ? rootPrefixes_ : ipv4Prefixes_;
  if (t.node.empty() || (start != 0 && start != ipv4Start_)) return nullptr;
  return &t;
}

uint32_t MmdbReader::walkTree(const uint8_t* address, unsigned bits, uint32_t start,
                              unsigned& taken) const {
  const uint32_t nodeCount = metadata_.NodeCount;
  switch (metadata_.RecordSize) {
    case 24:
      return followBits<24>(tree_.data(), nodeCount, start, address, bits, taken);
    case 28:
      return followBits<28>(tree_.data(), nodeCount, start, address, bits, taken);
    default:
      return followBits<32>(tree_.data(), nodeCount, start, address, bits, taken);
  }
}

MmdbReader::WalkEnd MmdbReader::walk(const uint8_t* address, unsigned bits, uint32_t start,
                                     uint16_t startDepth) const {
  unsigned taken = 0;
  uint32_t node;
  const PrefixTable* prefixes = bits > kPrefixBits ? prefixTableFor(start) : nullptr;
  if (prefixes != nullptr) {
    static_assert(kPrefixBits == 16);
    const size_t p = (size_t{address[0]} << 8) | address[1];
    node = prefixes->node[p];
    taken = prefixes->taken[p];
    if (taken == kPrefixBits) {
      unsigned more = 0;
      node = walkTree(address + 2, bits - kPrefixBits, node, more);
      taken += more;
    }
  } else {
    node = walkTree(address, bits, start, taken);
  }
  return WalkEnd{node, static_cast<uint16_t>(startDepth + taken), false};
}

Unexpected<Error> MmdbReader::walkError(const WalkEnd& end) const {
  if (end.Refused) {
    return MakeError("you attempted to look up an IPv6 address in an IPv4-only database");
  }
  if (end.Node < metadata_.NodeCount) return MakeError("invalid node in search tree");
  return MakeError("the MaxMind DB file's search tree is corrupt");
}

Expected<MmdbEntry> MmdbReader::LookupIPv4(std::span<const uint8_t, 4> address) const {
  return Entry(walk(address.data(), 32, ipv4Start_, ipv4StartDepth_));
}

Expected<MmdbEntry> MmdbReader::LookupIPv6(std::span<const uint8_t, 16> address) const {
  if (metadata_.IpVersion == 4) return Entry(WalkEnd{0, 0, true});
  return Entry(walk(address.data(), 128, 0, 0));
}

void MmdbReader::WalkEach(bool ipv4, std::span<const uint8_t* const> addresses,
                          std::span<WalkEnd> ends) const {
  const size_t n = std::min(addresses.size(), ends.size());
  addresses = addresses.first(n);
  ends = ends.first(n);
  if (!ipv4 && metadata_.IpVersion == 4) {
    std::fill(ends.begin(), ends.end(), WalkEnd{0, 0, true});
    return;
  }
  const unsigned bits = ipv4 ? 32 : 128;
  const uint32_t start = ipv4 ? ipv4Start_ : 0;
  const uint16_t depth = ipv4 ? ipv4StartDepth_ : 0;
  switch (metadata_.RecordSize) {
    case 24:
      return walkInStep<24>(addresses, bits, start, depth, ends);
    case 28:
      return walkInStep<28>(addresses, bits, start, depth, ends);
    default:
      return walkInStep<32>(addresses, bits, start, depth, ends);
  }
}

template <unsigned RecordSize>
void MmdbReader::walkInStep(std::span<const uint8_t* const> addresses, unsigned bits,
                            uint32_t start, uint16_t startDepth, std::span<WalkEnd> ends) const {
  const uint8_t* tree = tree_.data();
  const uint32_t nodeCount = metadata_.NodeCount;
  const PrefixTable* prefixes = bits > kPrefixBits ? prefixTableFor(start) : nullptr;
  auto loadNode = [&](uint32_t node) {
    if (node < nodeCount) __builtin_prefetch(tree + size_t{node} * (RecordSize / 4));
  };
  // A walk in progress. A lane entered through the prefix table first waits
  // for its table entry (taken == kEntering), then steps through the tree
  // like any other.
  constexpr unsigned kEntering = ~0u;
  struct Lane {
    const uint8_t* address;
    uint32_t index;
    uint32_t node;
    unsigned taken;
  };
  constexpr size_t kLanes = 16;
  Lane lanes[kLanes];
  size_t live = 0, next = 0;
  auto begin = [&](Lane& lane) {
    lane.index = static_cast<uint32_t>(next);
    lane.address = addresses[next++];
    if (prefixes != nullptr) {
      const size_t p = (size_t{lane.address[0]} << 8) | lane.address[1];
      __builtin_prefetch(&prefixes->node[p]);
      __builtin_prefetch(&prefixes->taken[p]);
      lane.taken = kEntering;
    } else {
      lane.node = start;
      lane.taken = 0;
      loadNode(start);
    }
  };
  while (live < kLanes && next < addresses.size()) begin(lanes[live++]);
  while (live > 0) {
    for (size_t l = 0; l < live;) {
      Lane& lane = lanes[l];
      bool done;
      if (lane.taken == kEntering) {
        const size_t p = (size_t{lane.address[0]} << 8) | lane.address[1];
        lane.node = prefixes->node[p];
        lane.taken = prefixes->taken[p];
        // A walk that left the tree within the prefix is over.
        done = lane.taken < kPrefixBits;
      } else if (lane.taken < bits && lane.node < nodeCount) {
        const unsigned i = lane.taken;
        const unsigned bit = (lane.address[i >> 3] >> (7 - (i & 7))) & 1u;
        lane.node = readRecord<RecordSize>(tree, lane.node, bit);
        ++lane.taken;
        done = false;
      } else {
        done = true;
      }
      if (!done) {
        done = lane.taken == bits || lane.node >= nodeCount;
        if (!done) loadNode(lane.node);
      }
      if (!done) {
        ++l;
        continue;
      }
      ends[lane.index] = WalkEnd{lane.node, static_cast<uint16_t>(startDepth + lane.taken), false};
      if (next < addresses.size()) {
        begin(lane);
        ++l;
      } else {
        lane = lanes[--live];  // the last lane takes this one's place and steps next
      }
    }
  }
}

std::optional<Location> DecodedRecords::Find(uint32_t offset) const {
  const Slot& slot = slots_[slotOf(offset)];
  const uint32_t sequence = slot.sequence.load(std::memory_order_acquire);
  if (sequence == 0 || (sequence & 1) != 0) return std::nullopt;
  if (slot.offset.load(std::memory_order_relaxed) != offset) return std::nullopt;
  Location loc;
  loc.Country = slot.codes[0].load(std::memory_order_relaxed);
  loc.Prov = slot.codes[1].load(std::memory_order_relaxed);
  loc.Isp = slot.codes[2].load(std::memory_order_relaxed);
  loc.BaseStation = slot.codes[3].load(std::memory_order_relaxed);
  // The codes count only if no store began while they were read.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (slot.sequence.load(std::memory_order_relaxed) != sequence) return std::nullopt;
  return loc;
}

void DecodedRecords::Store(uint32_t offset, const Location& location) {
  Slot& slot = slots_[slotOf(offset)];
  uint32_t sequence = slot.sequence.load(std::memory_order_relaxed);
  // Another thread storing into the slot wins; this record is simply not kept.
  if ((sequence & 1) != 0 ||
      !slot.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_relaxed)) {
    return;
  }
  std::atomic_thread_fence(std::memory_order_release);
  slot.offset.store(offset, std::memory_order_relaxed);
  slot.codes[0].store(location.Country, std::memory_order_relaxed);
  slot.codes[1].store(location.Prov, std::memory_order_relaxed);
  slot.codes[2].store(location.Isp, std::memory_order_relaxed);
  slot.codes[3].store(location.BaseStation, std::memory_order_relaxed);
  // Skips 0 when the counter wraps, which marks a slot never written.
  const uint32_t next = sequence + 2 == 0 ? 2 : sequence + 2;
  slot.sequence.store(next, std::memory_order_release);
}

Expected<Location> MmdbReader::DecodeLocation(const MmdbEntry& entry) const {
  if (!entry.Found) return Location{};
  if (auto known = decoded_->Find(entry.DataOffset)) return *known;
  // Only good records are kept: a bad one gives its error again each time.
  auto loc = decodeRecord(entry.DataOffset);
  if (loc) decoded_->Store(entry.DataOffset, *loc);
  return loc;
}

Expected<Location> MmdbReader::decodeRecord(uint32_t offset) const {
  Location loc;
  const Decoder d(data_);
  Field record;
  std::string_view badKey;
  Field badValue;
  const bool ok = d.forEachMapEntry(offset, record, [&](std::string_view key, const Field& value) {
    uint32_t* field = locationField(loc, key);
    if (field == nullptr || decodeCode(d, value, *field)) {
      return true;
    }
    badKey = key;
    badValue = value;
    return false;
  });
  if (!ok) {
    if (!badKey.empty()) return Unexpected<Error>(codeError(d, badKey, badValue));
    return Unexpected<Error>(d.error());
  }
  if (record.type != DataType::Map) {
    return MakeErrorf("decoding location: the record is a {}, not a map", typeName(record.type));
  }
  return loc;
}

Expected<std::string> MmdbReader::DescribeData(uint32_t offset) const {
  const Decoder d(data_);
  std::string out;
  std::size_t budget = kMaxDescribedValues;
  if (!d.describe(offset, 0, budget, out)) return Unexpected<Error>(d.error());
  return out;
}

}  // namespace corvane::locate
