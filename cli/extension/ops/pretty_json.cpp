#include "cli/extension/ops/pretty_json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cli/internal/platform/json.h"
#include "cli/internal/platform/json_writer.h"
#include "cli/internal/platform/memory.h"
#include "cli/internal/platform/text.h"

// The parser's member templates are instantiated here with our handler.
#include <boost/json/basic_parser_impl.hpp>

namespace zelk::ops {

namespace {

#if defined(__GNUC__)
#define ZELK_HOT_INLINE [[gnu::always_inline]] inline
#else
#define ZELK_HOT_INLINE inline
#endif

// ---------------------------------------------------------------------------
// Numbers

// Whether a number literal (already validated by the parser) prints as
// written. An integer literal (no fraction, no exponent) does, with exactly
// its digits, so identifiers above 2^53 survive. So does a decimal literal
// that already is the text its double prints as: a fraction without trailing
// zero and no exponent, a magnitude of at least 1e-6, and at most 15
// significant digits. Two decimals of at most 15 significant digits in the
// normal range never read as the same double, so no other text of as many or
// fewer digits reads as this one's double: the shortest text is the literal.
bool printsAsWritten(std::string_view text) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t n = text.size();
  size_t i = text[0] == '-' ? 1 : 0;
  const size_t wholeStart = i;
  while (i < n && isDigit(text[i])) ++i;
  if (i == n) return true;  // an integer literal
  if (text[i] != '.' || text[n - 1] == '0') return false;
  const size_t wholeDigits = i - wholeStart;
  const size_t fractionStart = ++i;
  while (i < n && isDigit(text[i])) ++i;
  if (i != n) return false;  // an exponent
  if (wholeDigits == 1 && text[wholeStart] == '0') {
    size_t zeros = 0;  // the last digit is not 0, so this stops inside the fraction
    while (text[fractionStart + zeros] == '0') ++zeros;
    return zeros <= 5 && n - fractionStart - zeros <= 15;
  }
  return wholeDigits + (n - fractionStart) <= 15;
}

// Room for any text formatDouble writes.
constexpr size_t kDoubleTextMax = 48;

// Writes the shortest text that reads back as v to buf and returns its
// length: plain decimal notation for magnitudes from 1e-6 up to but not
// including 1e21, exponent notation with an explicit sign and no leading zero
// in the exponent outside that range (1e-7, 1e+21).
size_t formatDouble(char* buf, double v) {
  if (v == 0) {
    if (std::signbit(v)) {
      std::memcpy(buf, "-0", 2);
      return 2;
    }
    buf[0] = '0';
    return 1;
  }
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const size_t n = static_cast<size_t>(res.ptr - sci);
  const double magnitude = std::fabs(v);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    std::memcpy(buf, sci, n);
    if (sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {  // e-07 -> e-7
      buf[n - 2] = sci[n - 1];
      return n - 1;
    }
    return n;
  }
  // Digits and decimal exponent of "d.ddde±xx".
  const size_t epos = static_cast<size_t>(std::find(sci, sci + n, 'e') - sci);
  int exponent = 0;
  for (size_t i = epos + 2; i < n; ++i) exponent = exponent * 10 + (sci[i] - '0');
  if (sci[epos + 1] == '-') exponent = -exponent;
  char* out = buf;
  size_t i = 0;
  if (sci[0] == '-') {
    *out++ = '-';
    i = 1;
  }
  char digits[24];
  size_t nd = 0;
  for (; i < epos; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  if (exponent >= 0) {
    const size_t whole = static_cast<size_t>(exponent) + 1;  // at most 21
    if (nd <= whole) {
      std::memcpy(out, digits, nd);
      std::memset(out + nd, '0', whole - nd);
      out += whole;
    } else {
      std::memcpy(out, digits, whole);
      out += whole;
      *out++ = '.';
      std::memcpy(out, digits + whole, nd - whole);
      out += nd - whole;
    }
  } else {
    const size_t zeros = static_cast<size_t>(-exponent - 1);  // at most 5
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', zeros);
    out += zeros;
    std::memcpy(out, digits, nd);
    out += nd;
  }
  return static_cast<size_t>(out - buf);
}

// ---------------------------------------------------------------------------
// Strings

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD, as
// decoding makes it; false (and *out untouched) when s is valid UTF-8.
bool repairUtf8(std::string_view s, std::string* out) {
  bool repaired = false;
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80 && platform::DecodeRune(s.substr(i), &width) == platform::kRuneError &&
        width == 1) {
      if (!repaired) out->assign(s.substr(0, i));
      repaired = true;
      *out += "\xEF\xBF\xBD";
    } else if (repaired) {
      out->append(s.substr(i, width));
    }
    i += width;
  }
  return repaired;
}

// The bytes of x (eight of them) that do not stand for themselves inside a
// JSON string literal, flagged by their high bit: bytes from 0x80 on, below
// 0x20, and ", \\, <, > and &. Exact per byte: on the low seven bits of a
// byte, adding 0x7F sets the high bit unless the byte is 0 and adding 0x60
// sets it unless the byte is below 0x20, never carrying into the next byte.
inline uint64_t specialBytes(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kLow7 = 0x7F * kOnes;
  const uint64_t t = x & kLow7;
  uint64_t m = x | ~(t + 0x60 * kOnes);
  m |= ~((t ^ ('"' * kOnes)) + kLow7);
  m |= ~((t ^ ('\\' * kOnes)) + kLow7);
  m |= ~((t ^ ('<' * kOnes)) + kLow7);
  m |= ~((t ^ ('>' * kOnes)) + kLow7);
  m |= ~((t ^ ('&' * kOnes)) + kLow7);
  return m & (0x80 * kOnes);
}

// The bytes that do not stand for themselves inside a JSON string literal.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// Whether s holds only bytes that stand for themselves inside a JSON string
// literal, looked at eight at a time.
bool plainText(std::string_view s) {
  uint64_t special = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    special |= specialBytes(x);
  }
  for (; i < s.size(); ++i) special |= kSpecial[static_cast<unsigned char>(s[i])];
  return special == 0;
}

// Copies n bytes from src to dst and tells whether they all stand for
// themselves inside a JSON string literal, eight bytes at a time (the last
// word overlapping the one before).
inline bool copyPlain(char* dst, const char* src, size_t n) {
  uint64_t special = 0;
  uint64_t x;
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&x, src + i, 8);
      special |= specialBytes(x);
      std::memcpy(dst + i, &x, 8);
    }
    if (i < n) {
      std::memcpy(&x, src + n - 8, 8);
      special |= specialBytes(x);
      std::memcpy(dst + n - 8, &x, 8);
    }
    return special == 0;
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
    return specialBytes(uint64_t{a} | uint64_t{b} << 32) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    dst[i] = src[i];
    special |= kSpecial[static_cast<unsigned char>(src[i])];
  }
  return special == 0;
}

// ---------------------------------------------------------------------------
// The decoded answer
//
// Values are kept on a tape: 8-byte entries in document order. A scalar is
// one entry; a container is one entry followed by those of its values, and
// tells how many entries it spans, so that a reader steps over it at once.
// An object keeps its keys after its values (kKeyed), or, once a second
// object with the same keys in the same order has been met, names their
// shape (kObject): the keys kept once with the order its members print in
// (keys ascending in byte order, of equal keys only the last). The objects
// of a listing repeat a few shapes many times.
//
// An entry holds the kind in the low 4 bits; for text (strings and number
// literals) its position (36 bits) and length (24 bits); for an array the
// entries it spans (60 bits); for an object its shape, or for kKeyed its
// number of members (28 bits), and the entries it spans (32 bits). Text
// positions below the answer's size lie in the answer, the others among the
// copies (text that had to be unescaped or pieced together). Text too long
// for 24 bits has the length kLongText and, as its position, the index of
// its position and length in a side table.

enum Kind : uint64_t { kNull, kFalse, kTrue, kVerbatim, kFloat, kString, kArray, kObject, kKeyed };

constexpr unsigned kKindBits = 4;
constexpr unsigned kPosBits = 36;
constexpr uint64_t kMaxPos = (uint64_t{1} << kPosBits) - 1;
constexpr uint64_t kLongText = (uint64_t{1} << (64 - kKindBits - kPosBits)) - 1;
constexpr unsigned kShapeBits = 28;
constexpr uint64_t kMaxShape = (uint64_t{1} << kShapeBits) - 1;
constexpr uint64_t kMaxObjectSpan = (uint64_t{1} << (64 - kKindBits - kShapeBits)) - 1;

inline Kind kindOf(uint64_t e) { return static_cast<Kind>(e & ((1u << kKindBits) - 1)); }
// The shape of a kObject, the number of members of a kKeyed.
inline uint64_t objectShape(uint64_t e) { return (e >> kKindBits) & kMaxShape; }
// The entries a value spans.
inline uint64_t spanOf(uint64_t e) {
  switch (kindOf(e)) {
    case kArray: return e >> kKindBits;
    case kObject:
    case kKeyed: return e >> (kKindBits + kShapeBits);
    default: return 1;
  }
}

// The printing order of members with the given keys: indices in ascending
// byte order of the keys, of equal keys only the last.
class MemberOrder {
 public:
  std::span<const uint32_t> of(std::span<const std::string_view> keys) {
    const size_t n = keys.size();
    order_.clear();
    bool sorted = true;
    for (size_t i = 1; i < n && sorted; ++i) sorted = keys[i - 1] < keys[i];
    if (sorted) {
      for (size_t i = 0; i < n; ++i) order_.push_back(static_cast<uint32_t>(i));
      return order_;
    }
    // An index sort, mostly on the first eight bytes of each key read as a
    // big-endian number (zero-padded), which orders as the bytes do.
    sort_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      unsigned char b[8] = {};
      std::memcpy(b, keys[i].data(), std::min<size_t>(8, keys[i].size()));
      uint64_t prefix = 0;
      for (unsigned char c : b) prefix = prefix << 8 | c;
      sort_[i] = SortKey{prefix, static_cast<uint32_t>(i)};
    }
    std::sort(sort_.begin(), sort_.end(), [&](const SortKey& a, const SortKey& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const int c = keys[a.index].compare(keys[b.index]);
      return c < 0 || (c == 0 && a.index < b.index);
    });
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 == n || keys[sort_[i].index] != keys[sort_[i + 1].index]) order_.push_back(sort_[i].index);
    }
    return order_;
  }

 private:
  struct SortKey {
    uint64_t prefix;
    uint32_t index;
  };
  std::vector<uint32_t> order_;
  std::vector<SortKey> sort_;
};

// An answer whose tape would exceed what an entry holds (many gigabytes):
// it prints unchanged.
struct TooLarge {};

// Memory for the tape and the copies. From kLargeFrom bytes on, a block is
// aligned to 2 MiB and asked to live on huge pages: one page fault per
// 2 MiB instead of one per 4 KiB, which on a virtual machine costs more than
// filling the page.
constexpr size_t kHugePage = size_t{1} << 21;
constexpr size_t kLargeFrom = 2 * kHugePage;

void* allocateBlock(size_t bytes) {
  if (bytes < kLargeFrom) return ::operator new(bytes);
  void* p = ::operator new(bytes, std::align_val_t{kHugePage});
  platform::AdviseHugePages(p, bytes);
  return p;
}

void freeBlock(void* p, size_t bytes) {
  if (bytes < kLargeFrom) {
    ::operator delete(p);
  } else {
    ::operator delete(p, std::align_val_t{kHugePage});
  }
}

// The tape: a growing array of entries, with the append inlined.
template <class T>
class BlockArray {
 public:
  BlockArray() = default;
  BlockArray(const BlockArray&) = delete;
  BlockArray& operator=(const BlockArray&) = delete;
  ~BlockArray() {
    if (data_) freeBlock(data_, cap_ * sizeof(T));
  }

  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  ZELK_HOT_INLINE void push_back(const T& v) {
    if (size_ == cap_) grow(2 * cap_ + 16);
    data_[size_++] = v;
  }
  void append(std::span<const T> v) {
    if (size_ + v.size() > cap_) grow(std::max(2 * cap_ + 16, size_ + v.size()));
    std::memcpy(data_ + size_, v.data(), v.size_bytes());
    size_ += v.size();
  }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  void grow(size_t n) {
    auto* p = static_cast<T*>(allocateBlock(n * sizeof(T)));
    if (size_) std::memcpy(p, data_, size_ * sizeof(T));
    if (data_) freeBlock(data_, cap_ * sizeof(T));
    data_ = p;
    cap_ = n;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The keys of an object shape: count text entries from keys on in
// Doc::keyTexts, in document order. Unless they print in that order (sorted,
// no duplicate), the indices of the members to print, in printing order,
// from order on in Doc::orders.
struct Shape {
  uint32_t keys;
  uint32_t count;
  uint32_t order;
  uint32_t printed;  // members printed: count less the duplicates
  bool inOrder;
};

class Doc {
 public:
  explicit Doc(std::string_view input) : input_(input) {
    // An entry stands for at least two bytes of the answer ("1,"); room for
    // one per four spares all but the densest answers a reallocation, and
    // pages never written cost nothing. Where address space is short, the
    // tape starts smaller and grows.
    try {
      tape.reserve(input.size() / 4 + 16);
    } catch (const std::bad_alloc&) {
      tape.reserve(input.size() / 16 + 16);  // a listing's needs, about one per 18 bytes
    }
    shapes.push_back(Shape{0, 0, 0, 0, true});  // the empty object
  }

  // A text entry of the given kind for s, which lies in the answer.
  uint64_t inputText(Kind kind, std::string_view s) {
    return text(kind, static_cast<uint64_t>(s.data() - input_.data()), s.size());
  }

  // A text entry for a copy of s; *copy is where the copy lies.
  uint64_t copyText(Kind kind, std::string_view s, std::string_view* copy = nullptr) {
    if (copyUsed_ + s.size() > copyCap_) {
      // Large answers copy into large chunks, which live on huge pages.
      copyCap_ = std::max(input_.size() >= kLargeFrom ? kLargeFrom : kSmallChunk, s.size());
      copies_.emplace_back(copyEnd_, copyCap_);
      copyUsed_ = 0;
    }
    char* dst = copies_.back().data + copyUsed_;
    std::memcpy(dst, s.data(), s.size());
    if (copy) *copy = std::string_view(dst, s.size());
    const uint64_t pos = input_.size() + copyEnd_;
    copyUsed_ += s.size();
    copyEnd_ += s.size();
    return text(kind, pos, s.size());
  }

  // The text entry of s, which lies among the copies.
  uint64_t copyEntry(Kind kind, std::string_view s) const {
    for (const Chunk& c : copies_) {
      if (s.data() >= c.data && s.data() < c.data + c.size) {
        return text(kind, input_.size() + c.start + static_cast<uint64_t>(s.data() - c.data), s.size());
      }
    }
    return 0;  // not reached
  }

  bool inInput(std::string_view s) const {
    const uintptr_t at = reinterpret_cast<uintptr_t>(s.data()) - reinterpret_cast<uintptr_t>(input_.data());
    return at <= input_.size() && s.size() <= input_.size() - at;
  }

  ZELK_HOT_INLINE std::string_view textOf(uint64_t e) const {
    uint64_t pos = (e >> kKindBits) & kMaxPos;
    uint64_t len = e >> (kKindBits + kPosBits);
    if (len == kLongText) {
      const auto& t = longTexts_[pos];
      pos = t.first;
      len = t.second;
    }
    if (pos < input_.size()) return {input_.data() + pos, len};
    const uint64_t rel = pos - input_.size();
    if (rel - lastStart_ >= lastSize_) findChunk(rel);
    return {copies_[lastChunk_].data + (rel - lastStart_), len};
  }

  // Keeps a shape: its keys' text entries and printing order; returns its
  // number.
  uint32_t addShape(std::span<const uint64_t> keys, std::span<const uint32_t> order) {
    Shape s{static_cast<uint32_t>(keyTexts.size()), static_cast<uint32_t>(keys.size()),
            static_cast<uint32_t>(orders.size()), static_cast<uint32_t>(order.size()), order.size() == keys.size()};
    for (size_t i = 0; i < order.size() && s.inOrder; ++i) s.inOrder = order[i] == i;
    if (shapes.size() > kMaxShape || keyTexts.size() + keys.size() > UINT32_MAX ||
        orders.size() + order.size() > UINT32_MAX) {
      throw TooLarge{};
    }
    keyTexts.append(keys);
    if (!s.inOrder) orders.append(order);
    shapes.push_back(s);
    return static_cast<uint32_t>(shapes.size() - 1);
  }

  // The key of the k-th member to print of an object of shape s.
  std::string_view keyOf(const Shape& s, uint32_t k) const {
    return textOf(keyTexts[s.keys + (s.inOrder ? k : orders[s.order + k])]);
  }

  BlockArray<uint64_t> tape;
  BlockArray<Shape> shapes;
  BlockArray<uint64_t> keyTexts;
  BlockArray<uint32_t> orders;

 private:
  static constexpr size_t kSmallChunk = 64 * 1024;

  struct Chunk {
    Chunk(uint64_t start, size_t size) : start(start), size(size), data(static_cast<char*>(allocateBlock(size))) {}
    Chunk(Chunk&& o) noexcept : start(o.start), size(o.size), data(std::exchange(o.data, nullptr)) {}
    Chunk& operator=(Chunk&&) = delete;
    ~Chunk() {
      if (data) freeBlock(data, size);
    }
    uint64_t start;  // offset of its first byte among the copies
    size_t size;
    char* data;
  };

  uint64_t text(Kind kind, uint64_t pos, uint64_t len) const {
    if (pos > kMaxPos || len >= kLongText) return longText(kind, pos, len);
    return kind | (pos << kKindBits) | (len << (kKindBits + kPosBits));
  }

  // A text entry for text too long for its length field, or beyond the
  // positions an entry holds.
  uint64_t longText(Kind kind, uint64_t pos, uint64_t len) const {
    if (pos > kMaxPos || longTexts_.size() > kMaxPos) throw TooLarge{};
    longTexts_.emplace_back(pos, len);
    return kind | ((longTexts_.size() - 1) << kKindBits) | (kLongText << (kKindBits + kPosBits));
  }

  // Makes the chunk holding copy offset rel the one textOf looks at first.
  void findChunk(uint64_t rel) const {
    auto it = std::upper_bound(copies_.begin(), copies_.end(), rel,
                               [](uint64_t r, const Chunk& c) { return r < c.start; });
    lastChunk_ = static_cast<size_t>(it - copies_.begin()) - 1;
    lastStart_ = copies_[lastChunk_].start;
    lastSize_ = (it == copies_.end() ? copyEnd_ : it->start) - lastStart_;
  }

  std::string_view input_;
  std::vector<Chunk> copies_;
  size_t copyUsed_ = 0;
  size_t copyCap_ = 0;
  uint64_t copyEnd_ = 0;  // bytes copied so far
  mutable std::vector<std::pair<uint64_t, uint64_t>> longTexts_;
  // The chunk textOf found last, where it begins and how many bytes it held.
  mutable size_t lastChunk_ = 0;
  mutable uint64_t lastStart_ = 0;
  mutable uint64_t lastSize_ = 0;
};

// ---------------------------------------------------------------------------
// Building the tape from the parser's events

class Builder : public platform::UnboundedJsonHandler {
 public:

  explicit Builder(Doc* doc) : doc_(*doc), tape_(doc->tape) {}

  // A number beyond the double range was met: the answer is JSON, but it
  // prints unchanged.
  bool unprintable() const { return unprintable_; }

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }

  bool on_object_begin(ec&) { return open(); }
  bool on_object_end(std::size_t n, ec&) {
    const size_t begin = open_.back();
    open_.pop_back();
    const std::span<std::string_view> keys = std::span<std::string_view>(keys_).last(n);
    uint64_t kind = kObject;
    uint64_t field = n == 0 ? 0 : shapeOf(keys);
    if (field == kNoShape) {
      for (std::string_view& key : keys) tape_.push_back(keyEntry(key));
      kind = kKeyed;
      field = n;
    }
    keys_.resize(keys_.size() - n);
    const uint64_t span = tape_.size() - begin;
    if (span > kMaxObjectSpan || field > kMaxShape) throw TooLarge{};
    tape_[begin] = kind | (field << kKindBits) | (span << (kKindBits + kShapeBits));
    return true;
  }
  bool on_array_begin(ec&) { return open(); }
  bool on_array_end(std::size_t, ec&) {
    const size_t begin = open_.back();
    open_.pop_back();
    tape_[begin] = kArray | ((tape_.size() - begin) << kKindBits);
    return true;
  }

  bool on_key_part(sv s, std::size_t, ec&) { return part(s); }
  bool on_key(sv s, std::size_t, ec&) {
    const std::string_view t(s.data(), s.size());
    if (!parted_ && doc_.inInput(t)) {
      keys_.push_back(t);
    } else {
      copyKey(t);
    }
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec&) { return part(s); }
  bool on_string(sv s, std::size_t, ec&) {
    tape_.push_back(store(kString, whole(s)));
    return true;
  }

  bool on_number_part(sv s, ec&) { return part(s); }
  bool on_int64(std::int64_t, sv s, ec&) {
    tape_.push_back(store(kVerbatim, whole(s)));  // an integer literal prints as written
    return true;
  }
  bool on_uint64(std::uint64_t, sv s, ec&) {
    tape_.push_back(store(kVerbatim, whole(s)));
    return true;
  }
  bool on_double(double d, sv s, ec&) {
    const std::string_view t = whole(s);
    const bool verbatim = printsAsWritten(t);
    // The parser's own conversion is close enough to spot the candidates
    // for overflow; those are checked exactly. An integer literal prints as
    // written whatever its size.
    if (!verbatim && !(std::fabs(d) < 1e308)) {
      double exact;
      if (!platform::ParseJsonNumber(t, &exact)) unprintable_ = true;
    }
    tape_.push_back(store(verbatim ? kVerbatim : kFloat, t));
    return true;
  }

  bool on_bool(bool b, ec&) {
    tape_.push_back(b ? kTrue : kFalse);
    return true;
  }
  bool on_null(ec&) {
    tape_.push_back(kNull);
    return true;
  }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }

 private:
  // A key that is not a view into the answer, made whole and copied.
  void copyKey(std::string_view last) {
    std::string_view copy;
    doc_.copyText(kString, whole(sv(last.data(), last.size())), &copy);
    keys_.push_back(copy);
    done();
  }

  bool open() {
    open_.push_back(tape_.size());
    tape_.push_back(0);
    return true;
  }

  bool part(sv s) {
    part_.append(s.data(), s.size());
    parted_ = true;
    return true;
  }

  // The whole text of a string, key or number whose last piece is s.
  std::string_view whole(sv s) {
    if (!parted_) return {s.data(), s.size()};
    part_.append(s.data(), s.size());
    return part_;
  }
  void done() {
    parted_ = false;
    part_.clear();
  }

  uint64_t store(Kind kind, std::string_view t) {
    const uint64_t e = !parted_ && doc_.inInput(t) ? doc_.inputText(kind, t) : doc_.copyText(kind, t);
    done();
    return e;
  }

  // The text entry of a key, which lies in the answer or among the copies.
  // Keys are compared and sorted as decoded, where each byte that is not
  // valid UTF-8 stands as U+FFFD.
  uint64_t keyEntry(std::string_view& key) {
    std::string repaired;
    if (repairUtf8(key, &repaired)) return doc_.copyText(kString, repaired, &key);
    return doc_.inInput(key) ? doc_.inputText(kString, key) : doc_.copyEntry(kString, key);
  }

  static constexpr uint64_t kNoShape = ~uint64_t{0};

  // The shape of an object with these keys, or kNoShape. A small cache
  // remembers the keys of the objects met last; the second object with the
  // keys of one of them makes their shape, which later ones share.
  uint64_t shapeOf(std::span<std::string_view> keys) {
    const size_t n = keys.size();
    Cached& c = cache_[(n * 31 + keys[0].size() * 7 + keys[n - 1].size() + keys[n / 2].size() * 3 +
                        static_cast<unsigned char>(keys[0].empty() ? 0 : keys[0][0])) %
                       cache_.size()];
    size_t i = 0;
    if (c.keys.size() == n) {
      while (i < n && c.keys[i] == keys[i]) ++i;
    }
    if (i == n && c.shape != 0) return c.shape;
    if (i < n) {  // not met lately: the object keeps its keys
      c.keys.assign(keys.begin(), keys.end());
      c.shape = 0;
      return kNoShape;
    }
    entries_.resize(n);
    for (i = 0; i < n; ++i) entries_[i] = keyEntry(keys[i]);
    c.shape = doc_.addShape(entries_, order_.of(keys));
    return c.shape;
  }

  Doc& doc_;
  BlockArray<uint64_t>& tape_;
  std::vector<size_t> open_;  // tape index of each open container
  std::vector<std::string_view> keys_;  // keys of the open objects, in the answer or among the copies
  std::string part_;          // a text delivered in pieces
  bool parted_ = false;
  bool unprintable_ = false;
  // The keys of an object met lately, and their shape once made.
  struct Cached {
    std::vector<std::string_view> keys;
    uint32_t shape = 0;
  };
  std::array<Cached, 64> cache_;
  std::vector<uint64_t> entries_;  // scratch of shapeOf
  MemberOrder order_;
};

enum class Verdict { kDecoded, kNotJson, kUnprintable };

// Decodes input into *doc.
Verdict build(std::string_view input, std::unique_ptr<Doc>* doc) {
  bool unprintable = false;
  const std::optional<platform::JsonFault> fault =
      platform::ReadJsonText(input, [&](bool repair) {
        *doc = std::make_unique<Doc>(input);
        boost::json::basic_parser<Builder> parser(platform::JsonParseOptions(), doc->get());
        auto f = platform::FeedJsonText(input, repair, [&](bool more, std::string_view s, boost::json::error_code& ec) {
          return parser.write_some(more, s.data(), s.size(), ec);
        });
        unprintable = parser.handler().unprintable();
        return f;
      });
  if (fault) {
    doc->reset();
    return Verdict::kNotJson;
  }
  if (unprintable) {
    doc->reset();
    return Verdict::kUnprintable;
  }
  return Verdict::kDecoded;
}

// build, with a decoded answer too large to keep (memory, or the limits of
// a tape entry) printed unchanged when it is JSON.
Verdict decode(std::string_view input, std::unique_ptr<Doc>* doc) {
  try {
    return build(input, doc);
  } catch (const std::bad_alloc&) {
  } catch (const TooLarge&) {
  }
  doc->reset();
  try {
    return platform::IsValidJson(input) ? Verdict::kUnprintable : Verdict::kNotJson;
  } catch (const std::bad_alloc&) {
    return Verdict::kUnprintable;
  }
}

// ---------------------------------------------------------------------------
// Writing the tape

// The longest piece of a string escaped at once: escaped, it fits the
// output buffer (a byte becomes at most six).
constexpr size_t kEscapePiece = 16 * 1024;

// Writes the escaped form of s (no quotes) from p, which has room for
// 6 * s.size() bytes; returns the end. Runs of plain bytes are found eight
// at a time; each character that is not valid UTF-8 becomes U+FFFD.
char* escapeTo(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* in = s.data();
  const char* const end = in + s.size();
  while (in < end) {
    // A run of plain bytes.
    const char* run = in;
    if constexpr (std::endian::native == std::endian::little) {
      while (end - in >= 8) {
        uint64_t x;
        std::memcpy(&x, in, 8);
        const uint64_t special = specialBytes(x);
        if (special) {
          in += std::countr_zero(special) / 8;  // the first special byte
          break;
        }
        in += 8;
      }
    }
    if (end - in < 8 || std::endian::native != std::endian::little) {
      while (in < end && !kSpecial[static_cast<unsigned char>(*in)]) ++in;
    }
    std::memcpy(p, run, static_cast<size_t>(in - run));
    p += in - run;
    if (in == end) break;
    const unsigned char c = static_cast<unsigned char>(*in);
    if (c < 0x80) {
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\b': *p++ = 'b'; break;
        case '\f': *p++ = 'f'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        default:
          std::memcpy(p, "u00", 3);
          p[3] = kHex[c >> 4];
          p[4] = kHex[c & 0xF];
          p += 5;
      }
      ++in;
      continue;
    }
    size_t width;
    const char32_t r = platform::DecodeRune(std::string_view(in, static_cast<size_t>(end - in)), &width);
    if (r == platform::kRuneError && width == 1) {
      std::memcpy(p, "\xEF\xBF\xBD", 3);
      p += 3;
    } else if (r == 0x2028 || r == 0x2029) {
      std::memcpy(p, r == 0x2028 ? "\\u2028" : "\\u2029", 6);
      p += 6;
    } else {
      std::memcpy(p, in, width);
      p += width;
    }
    in += width;
  }
  return p;
}

// Writes the decoded answer. The text collects in a buffer of kCapacity
// bytes, written at a cursor the printing functions pass along, and goes to
// the sink once it holds kPrettyChunkSize bytes (between two values); so
// each value starts with at least kPrettyChunkSize bytes of room. A piece
// too big for the buffer goes to the sink directly.
class Printer {
 public:
  Printer(const Doc& doc, platform::Writer& sink)
      : doc_(doc),
        sink_(sink),
        buf_(new char[kCapacity]),
        end_(buf_.get() + kCapacity),
        indent_(",\n"),
        prefixes_(doc.shapes.size()),
        text_(kPadded, ' ') {}

  // Writes the value and a newline; false when a write to the sink failed.
  bool print() {
    char* p = value(buf_.get(), 0);
    while (!frames_.empty() && ok_) {
      const uint32_t shape = frames_.back().shape;
      if (shape == kNoShape) {
        p = array(p);
      } else if (shape == kKeyedShape) {
        p = keyed(p);
      } else {
        p = object(p);
      }
    }
    p = put(p, "\n", 1);
    flush(p);
    return ok_;
  }

 private:
  static constexpr size_t kCapacity = 2 * kPrettyChunkSize;
  // Text that may be read this far past its end is copied in one stroke.
  static constexpr size_t kPadded = 32;
  static constexpr uint32_t kNoShape = ~uint32_t{0};
  static constexpr uint32_t kKeyedShape = kNoShape - 1;

  // An open container. An array: the tape index of its next value and its
  // end, first the index of its first value. An object: its shape, k
  // members printed; next, the index of the next value when it prints in
  // document order, else first, where the tape indices of its members begin
  // in starts_. An object that keeps its keys: its keys from end on, count
  // members to print in the order found at next in orders_, the tape
  // indices of its members at first in starts_.
  struct Frame {
    size_t next;
    size_t end;
    size_t first;
    uint32_t shape;
    uint32_t k;
    uint32_t count = 0;
  };

  // The text before each member of a shape printed at one depth: a comma
  // (left out before the first), a line break, the indentation, the key and
  // ": ". Made for the shapes of more than one object, once per depth.
  struct Prefixes {
    size_t depth = 0;  // 0: none made
    size_t at = 0;     // index of the first member's start in ends_
  };

  // Writes [buf_, p) to the sink; returns the start of the emptied buffer.
  char* flush(char* p) {
    if (p != buf_.get()) ok_ = ok_ && sink_.Write(std::string_view(buf_.get(), static_cast<size_t>(p - buf_.get())));
    return buf_.get();
  }
  // p, or the emptied buffer when fewer than n (at most kCapacity) bytes
  // are left after p.
  char* room(char* p, size_t n) { return static_cast<size_t>(end_ - p) >= n ? p : flush(p); }

  char* put(char* p, const char* s, size_t n) {
    if (n > static_cast<size_t>(end_ - p)) {
      p = flush(p);
      if (n > kCapacity) {
        ok_ = ok_ && sink_.Write(std::string_view(s, n));
        return p;
      }
    }
    std::memcpy(p, s, n);
    return p + n;
  }
  // put, for s that may be read kPadded bytes far.
  ZELK_HOT_INLINE char* putPadded(char* p, const char* s, size_t n) {
    if (n <= kPadded && static_cast<size_t>(end_ - p) >= kPadded) {
      std::memcpy(p, s, kPadded);
      return p + n;
    }
    return put(p, s, n);
  }

  // A comma when asked, a line break and the indentation of depth.
  char* newline(char* p, size_t depth, bool comma) {
    const size_t n = 2 + 2 * depth;
    if (indent_.size() < n + kPadded) indent_.resize(n + kPadded + 64, ' ');
    return putPadded(p, indent_.data() + !comma, n - !comma);
  }

  char* close(char* p, size_t depth, char bracket) {
    p = newline(p, depth, false);
    p = room(p, 1);
    *p = bracket;
    return p + 1;
  }

  // The values of the innermost open array, up to its end (which closes it)
  // or to a value that opens a container.
  char* array(char* p) {
    Frame& f = frames_.back();
    const size_t depth = frames_.size();
    size_t next = f.next;
    while (next != f.end) {
      p = newline(p, depth, next != f.first);
      const size_t at = next;
      const uint64_t e = doc_.tape[at];
      next += spanOf(e);
      if (kindOf(e) >= kArray && opens(e)) {
        f.next = next;
        return value(p, at);  // f is not used after this
      }
      p = scalar(p, e);
      if (p - buf_.get() >= static_cast<std::ptrdiff_t>(kPrettyChunkSize)) {
        p = flush(p);
        if (!ok_) return p;
      }
    }
    frames_.pop_back();
    return close(p, depth - 1, ']');
  }

  // The members of the innermost open object, as array() does.
  char* object(char* p) {
    Frame& f = frames_.back();
    const size_t depth = frames_.size();
    const Shape& s = doc_.shapes[f.shape];
    const size_t* prefix = prefixes(s, f.shape, depth);
    while (f.k != s.printed) {
      const uint32_t k = f.k++;
      p = putPadded(p, text_.data() + prefix[k], prefix[k + 1] - prefix[k]);
      const size_t at = s.inOrder ? f.next : starts_[f.first + doc_.orders[s.order + k]];
      const uint64_t e = doc_.tape[at];
      if (s.inOrder) f.next += spanOf(e);
      if (kindOf(e) >= kArray && opens(e)) return value(p, at);  // f is not used after this
      p = scalar(p, e);
      if (p - buf_.get() >= static_cast<std::ptrdiff_t>(kPrettyChunkSize)) {
        p = flush(p);
        if (!ok_) return p;
      }
    }
    if (!s.inOrder) starts_.resize(f.first);
    frames_.pop_back();
    return close(p, depth - 1, '}');
  }

  // The members of the innermost open object that keeps its keys, as
  // array() does.
  char* keyed(char* p) {
    Frame& f = frames_.back();
    const size_t depth = frames_.size();
    while (f.k != f.count) {
      const uint32_t i = orders_[f.next + f.k];
      p = newline(p, depth, f.k != 0);
      p = string(p, doc_.textOf(doc_.tape[f.end + i]));
      p = put(p, ": ", 2);
      ++f.k;
      const size_t at = starts_[f.first + i];
      const uint64_t e = doc_.tape[at];
      if (kindOf(e) >= kArray && opens(e)) return value(p, at);  // f is not used after this
      p = scalar(p, e);
      if (p - buf_.get() >= static_cast<std::ptrdiff_t>(kPrettyChunkSize)) {
        p = flush(p);
        if (!ok_) return p;
      }
    }
    starts_.resize(f.first);
    orders_.resize(f.next);
    frames_.pop_back();
    return close(p, depth - 1, '}');
  }

  // Whether an entry opens a container with members.
  bool opens(uint64_t e) const {
    switch (kindOf(e)) {
      case kArray: return spanOf(e) > 1;
      case kKeyed: return true;
      case kObject: return objectShape(e) != 0;
      default: return false;
    }
  }

  // Where the text before each member of an object of shape s at depth
  // begins in text_, made on first use; the k-th prefix ends where the
  // k+1-th begins.
  const size_t* prefixes(const Shape& s, uint32_t shape, size_t depth) {
    Prefixes& pre = prefixes_[shape];
    if (pre.depth != depth) {
      pre.depth = depth;
      pre.at = ends_.size();
      const size_t n = 2 + 2 * depth;
      if (indent_.size() < n) indent_.resize(n + 64, ' ');
      text_.resize(text_.size() - kPadded);
      ends_.push_back(text_.size() + 1);  // where the first begins, without the comma
      for (uint32_t i = 0; i < s.printed; ++i) {
        text_.append(indent_, 0, n);
        platform::AppendJsonString(text_, doc_.keyOf(s, i), platform::InvalidUtf8::kReplace);
        text_ += ": ";
        ends_.push_back(text_.size());
      }
      text_.append(kPadded, ' ');
    }
    return ends_.data() + pre.at;
  }

  // A value that is not a container with members.
  ZELK_HOT_INLINE char* scalar(char* p, uint64_t e) {
    switch (kindOf(e)) {
      case kNull: return put(p, "null", 4);
      case kFalse: return put(p, "false", 5);
      case kTrue: return put(p, "true", 4);
      case kVerbatim: {
        const std::string_view t = doc_.textOf(e);
        return doc_.inInput(std::string_view(t.data(), t.size() + kPadded)) ? putPadded(p, t.data(), t.size())
                                                                            : put(p, t.data(), t.size());
      }
      case kFloat: {
        double v = 0;
        platform::ParseJsonNumber(doc_.textOf(e), &v);  // checked while building
        p = room(p, kDoubleTextMax);
        return p + formatDouble(p, v);
      }
      case kString: return string(p, doc_.textOf(e));
      case kArray: return put(p, "[]", 2);
      default: return put(p, "{}", 2);
    }
  }

  // A scalar, an empty container, or the opening of a container whose
  // members follow.
  char* value(char* p, size_t at) {
    const uint64_t e = doc_.tape[at];
    if (!opens(e)) return scalar(p, e);
    switch (kindOf(e)) {
      case kArray: {
        const size_t span = spanOf(e);
        frames_.push_back(Frame{at + 1, at + span, at + 1, kNoShape, 0});
        return put(p, "[", 1);
      }
      case kKeyed: {
        // The keys follow the values; the printing order is found now.
        const size_t n = objectShape(e);
        const size_t keysAt = at + spanOf(e) - n;
        const size_t first = starts_.size();
        keys_.clear();
        for (size_t i = 0, next = at + 1; i < n; ++i) {
          starts_.push_back(next);
          next += spanOf(doc_.tape[next]);
          keys_.push_back(doc_.textOf(doc_.tape[keysAt + i]));
        }
        const std::span<const uint32_t> order = order_.of(keys_);
        const size_t orderAt = orders_.size();
        orders_.insert(orders_.end(), order.begin(), order.end());
        frames_.push_back(Frame{orderAt, keysAt, first, kKeyedShape, 0, static_cast<uint32_t>(order.size())});
        return put(p, "{", 1);
      }
      case kObject: {
        const uint32_t shape = static_cast<uint32_t>(objectShape(e));
        const Shape& s = doc_.shapes[shape];
        const size_t first = starts_.size();
        if (!s.inOrder) {
          for (size_t i = 0, next = at + 1; i < s.count; ++i) {
            starts_.push_back(next);
            next += spanOf(doc_.tape[next]);
          }
        }
        frames_.push_back(Frame{at + 1, 0, first, shape, 0});
        return put(p, "{", 1);
      }
      default: return p;
    }
  }

  // A string literal, escaped in pieces of at most kEscapePiece bytes, cut
  // between UTF-8 sequences; text of plain bytes is copied as it is.
  char* string(char* p, std::string_view s) {
    if (s.size() <= kEscapePiece) {
      p = room(p, 6 * s.size() + 2);
      *p++ = '"';
      p = copyPlain(p, s.data(), s.size()) ? p + s.size() : escapeTo(p, s);
      *p++ = '"';
      return p;
    }
    p = put(p, "\"", 1);
    if (plainText(s)) {
      p = put(p, s.data(), s.size());
    } else {
      while (!s.empty() && ok_) {
        size_t cut = s.size();
        if (cut > kEscapePiece) {
          // A continuation byte may belong to a sequence begun before it;
          // three in a row end any sequence.
          cut = kEscapePiece;
          while (cut < s.size() && cut < kEscapePiece + 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
            ++cut;
          }
        }
        p = escapeTo(room(p, 6 * cut), s.substr(0, cut));
        if (p - buf_.get() >= static_cast<std::ptrdiff_t>(kPrettyChunkSize)) p = flush(p);
        s.remove_prefix(cut);
      }
    }
    return put(p, "\"", 1);
  }

  const Doc& doc_;
  platform::Writer& sink_;
  std::unique_ptr<char[]> buf_;
  char* end_;
  bool ok_ = true;
  std::vector<Frame> frames_;
  std::vector<size_t> starts_;    // tape indices of the members of open objects printed out of order
  std::vector<uint32_t> orders_;  // printing orders of the open objects that keep their keys
  std::vector<std::string_view> keys_;  // scratch of value()
  MemberOrder order_;
  std::string indent_;          // a comma, a newline and spaces, as many as the deepest level needs
  std::vector<Prefixes> prefixes_;  // per shape
  std::string text_;                // the prefixes made, one after the other, and kPadded blanks
  std::vector<size_t> ends_;        // where each prefix ends in text_
};

// Collects the text in a string.
class StringSink : public platform::Writer {
 public:
  explicit StringSink(std::string* s) : s_(*s) {}
  bool Write(std::string_view data) override {
    s_.append(data);
    return true;
  }

 private:
  std::string& s_;
};

}  // namespace

std::string prettyJSON(std::string_view answer) {
  std::unique_ptr<Doc> doc;
  if (decode(answer, &doc) != Verdict::kDecoded) return std::string(answer);
  std::string out;
  StringSink sink(&out);
  Printer(*doc, sink).print();
  out.pop_back();  // the newline
  return out;
}

bool writePrettyJSON(std::string_view answer, platform::Writer& out, bool* notJson) {
  std::unique_ptr<Doc> doc;
  const Verdict verdict = decode(answer, &doc);
  if (notJson) *notJson = verdict == Verdict::kNotJson;
  if (verdict == Verdict::kNotJson && notJson) return true;
  if (verdict != Verdict::kDecoded) return out.Write(answer) && out.Write("\n");
  return Printer(*doc, out).print();
}

}  // namespace zelk::ops
