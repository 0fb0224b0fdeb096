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
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "cli/internal/platform/json.h"
#include "cli/internal/platform/json_writer.h"
#include "cli/internal/platform/text.h"

// The parser's member templates are instantiated here with our handler.
#include <boost/json/basic_parser_impl.hpp>

namespace zelk::ops {

namespace {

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

// Decodes a JSON number literal (already validated by the parser) with
// correct rounding. False when its magnitude lies beyond the double range;
// a value below the smallest denormal becomes a zero of its sign.
bool parseNumber(std::string_view text, double* out) {
  const std::errc ec = std::from_chars(text.data(), text.data() + text.size(), *out).ec;
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: an overflow when the first significant digit stands at
  // 10^0 or above, an underflow otherwise.
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t e = text.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool negExp = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negExp = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1LL << 40);
    }
    if (negExp) exponent = -exponent;
  }
  std::string_view mantissa = text.substr(0, e);
  const size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  long long lead;  // decimal exponent of the first significant digit
  if (whole != "0") {
    lead = static_cast<long long>(whole.size()) - 1;
  } else {
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    const size_t nonZero = fraction.find_first_not_of('0');
    lead = nonZero == std::string_view::npos ? -1 : -static_cast<long long>(nonZero) - 1;
  }
  if (lead + exponent >= 0) return false;
  *out = negative ? -0.0 : 0.0;
  return true;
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

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    if (platform::DecodeRune(s.substr(i), &width) == platform::kRuneError && width == 1) return false;
    i += width;
  }
  return true;
}

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD, as
// decoding does; keys are compared and sorted in this form.
std::string repairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80 && platform::DecodeRune(s.substr(i), &width) == platform::kRuneError &&
        width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

bool hex4(std::string_view s, size_t at, unsigned* out) {
  if (at + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

// Positions of the \uXXXX escapes of UTF-16 surrogates that do not form a
// pair (a high one followed directly by an escaped low one). The parser
// rejects them; they decode to U+FFFD. Every backslash of a valid document
// lies inside a string, so scanning escape by escape from the start is exact.
std::vector<size_t> loneSurrogates(std::string_view s) {
  std::vector<size_t> found;
  size_t i = 0;
  while ((i = s.find('\\', i)) != std::string_view::npos) {
    unsigned u;
    if (i + 1 >= s.size() || s[i + 1] != 'u' || !hex4(s, i + 2, &u)) {
      i += 2;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      unsigned low;
      if (i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && hex4(s, i + 8, &low) && low >= 0xDC00 &&
          low <= 0xDFFF) {
        i += 12;
        continue;
      }
      found.push_back(i);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      found.push_back(i);
    }
    i += 6;
  }
  return found;
}

// ---------------------------------------------------------------------------
// The tree

// kVerbatim: a number printed as written (an integer literal, or a decimal
// literal that already is the shortest text of its double); kFloat: a number
// printed from its double. kObject: members as key and value nodes in turn;
// kShaped: an object whose keys are those of a shape kept once in the tree,
// with only its values as children.
enum Kind : uint64_t { kNull, kFalse, kTrue, kVerbatim, kFloat, kString, kArray, kObject, kShaped, kBig };

// One value in 8 bytes. The low 4 bits hold the kind. Text (strings and
// number literals) packs a position (36 bits) and a length (24 bits); a
// container packs the index of its first child node (36 bits) and its count
// (24 bits: elements or members; for kShaped the shape's number). What does
// not fit is a kBig node naming an entry of the big table.
struct Node {
  uint64_t bits;
};

constexpr unsigned kKindBits = 4;
constexpr unsigned kPosBits = 36;
constexpr uint64_t kMaxPos = (uint64_t{1} << kPosBits) - 1;
constexpr uint64_t kMaxCount = (uint64_t{1} << (64 - kKindBits - kPosBits)) - 1;

constexpr Node pack(Kind kind, uint64_t pos, uint64_t count) {
  return Node{kind | (pos << kKindBits) | (count << (kKindBits + kPosBits))};
}

// The tree lives in blocks of one size: copied text fills text blocks
// (positions past the input's end address them), child nodes fill node
// blocks, the children of one container contiguous. Small answers use small
// blocks; large ones blocks of 2 MiB.
constexpr unsigned kSmallBlockBits = 16;
constexpr unsigned kLargeBlockBits = 21;
constexpr size_t kLargeBlocksFrom = 4 << 20;   // answer size
constexpr size_t kTextInBlockMax = 64 * 1024;  // longer copies get their own allocation
constexpr size_t kNodeInBlockMax = 4096;       // longer child lists get their own allocation
static_assert(kTextInBlockMax <= (size_t{1} << kSmallBlockBits));
static_assert(kNodeInBlockMax * sizeof(Node) <= (size_t{1} << kSmallBlockBits));

// A block is written once, front to back. On Linux a large block is mapped
// aligned and marked for transparent huge pages: one page fault per block
// instead of one per 4 KiB, which otherwise costs more than building the tree.
class Block {
 public:
  explicit Block(size_t size) : size_(size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size == (size_t{1} << kLargeBlockBits)) {
      void* p = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      const auto start = reinterpret_cast<uintptr_t>(p);
      const uintptr_t aligned = (start + size - 1) & ~uintptr_t{size - 1};
      if (aligned > start) ::munmap(p, aligned - start);
      const uintptr_t end = start + 2 * size;
      if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
      data_ = reinterpret_cast<char*>(aligned);
      mapped_ = true;
      ::madvise(data_, size, MADV_HUGEPAGE);
      return;
    }
#endif
    data_ = new char[size];
  }
  ~Block() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (mapped_) {
      ::munmap(data_, size_);
      return;
    }
#endif
    delete[] data_;
  }
  Block(Block&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(o.size_), mapped_(std::exchange(o.mapped_, false)) {}
  Block& operator=(Block&&) = delete;
  Block(const Block&) = delete;

  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  size_t size_;
  bool mapped_ = false;
};

// The decoded answer: its nodes, the text that had to be copied and the
// shapes. Text that needed no unescaping stays in the answer, which must
// outlive the tree.
class Tree {
 public:
  explicit Tree(std::string_view input)
      : input_(input),
        textBits_(input.size() >= kLargeBlocksFrom ? kLargeBlockBits : kSmallBlockBits),
        nodeBits_(textBits_ - 3),
        textUsed_(size_t{1} << textBits_),
        nodeUsed_(size_t{1} << nodeBits_) {}

  // Text that lies in the input, kept as a view.
  Node inputText(Kind kind, std::string_view s) {
    const auto pos = static_cast<uint64_t>(s.data() - input_.data());
    return text(kind, pos, s);
  }

  // Text that does not lie in the input (unescaped or pieced together).
  Node copyText(Kind kind, std::string_view s) {
    if (s.empty()) return pack(kind, 0, 0);
    if (s.size() > kTextInBlockMax) {
      ownText_.emplace_back(new char[s.size()]);
      std::memcpy(ownText_.back().get(), s.data(), s.size());
      return big(kind, ownText_.back().get(), s.size());
    }
    if (textUsed_ + s.size() > (size_t{1} << textBits_)) {
      textBlocks_.emplace_back(size_t{1} << textBits_);
      textUsed_ = 0;
    }
    char* dst = textBlocks_.back().data() + textUsed_;
    std::memcpy(dst, s.data(), s.size());
    const uint64_t pos = input_.size() + ((textBlocks_.size() - 1) << textBits_) + textUsed_;
    textUsed_ += s.size();
    return text(kind, pos, std::string_view(dst, s.size()));
  }

  // How far memory may be read from text s: to the end of the answer when
  // s lies in it, else to the end of s.
  const char* readableEnd(std::string_view s) const {
    return inInput(s) ? input_.data() + input_.size() : s.data() + s.size();
  }

  bool inInput(std::string_view s) const {
    const auto p = reinterpret_cast<uintptr_t>(s.data());
    const auto b = reinterpret_cast<uintptr_t>(input_.data());
    return p >= b && p - b <= input_.size() && s.size() <= input_.size() - (p - b);
  }

  // Room for the child nodes of a container; sets *node to the container.
  Node* newContainer(Kind kind, size_t count, size_t slots, Node* node) {
    if (slots == 0) {
      *node = pack(kind, 0, 0);
      return nullptr;
    }
    if (slots > kNodeInBlockMax) {
      ownNodes_.emplace_back(new Node[slots]);
      *node = big(kind, ownNodes_.back().get(), count);
      return ownNodes_.back().get();
    }
    uint64_t index;
    Node* dst = newChildren(slots, &index);
    *node = index <= kMaxPos ? pack(kind, index, count) : big(kind, dst, count);
    return dst;
  }

  // Room for the values of an object of a shape; nullptr when the object
  // does not fit the compact form.
  Node* newShaped(size_t shape, size_t slots, Node* node) {
    if (slots > kNodeInBlockMax || shape > kMaxCount) return nullptr;
    uint64_t index;
    Node* dst = newChildren(slots, &index);
    if (index > kMaxPos) return nullptr;
    *node = pack(kShaped, index, shape);
    return dst;
  }

  // Takes over nodes built elsewhere: the container's children are
  // storage[start, start + count).
  Node adopt(Kind kind, std::vector<Node>&& storage, size_t start, size_t count) {
    adopted_.push_back(std::move(storage));
    return big(kind, adopted_.back().data() + start, count);
  }

  // Keeps the keys of a shape, in output order; returns its number.
  size_t addShape(std::vector<Node>&& keys) {
    shapes_.push_back(std::move(keys));
    return shapes_.size() - 1;
  }
  const std::vector<Node>& shapeKeys(Node n) const { return shapes_[n.bits >> (kKindBits + kPosBits)]; }
  const Node* shapedValues(Node n) const { return nodeAt((n.bits >> kKindBits) & kMaxPos); }

  Kind kindOf(Node n) const {
    const auto k = static_cast<Kind>(n.bits & ((1u << kKindBits) - 1));
    return k == kBig ? bigs_[n.bits >> kKindBits].kind : k;
  }

  std::string_view textOf(Node n) const {
    if ((n.bits & ((1u << kKindBits) - 1)) == kBig) {
      const Big& b = bigs_[n.bits >> kKindBits];
      return {static_cast<const char*>(b.ptr), b.size};
    }
    const uint64_t pos = (n.bits >> kKindBits) & kMaxPos;
    const size_t len = n.bits >> (kKindBits + kPosBits);
    if (pos < input_.size()) return {input_.data() + pos, len};
    const uint64_t rel = pos - input_.size();
    return {textBlocks_[rel >> textBits_].data() + (rel & ((size_t{1} << textBits_) - 1)), len};
  }

  // The first child node and the count (elements, or members).
  std::pair<const Node*, size_t> childrenOf(Node n) const {
    if ((n.bits & ((1u << kKindBits) - 1)) == kBig) {
      const Big& b = bigs_[n.bits >> kKindBits];
      return {static_cast<const Node*>(b.ptr), b.size};
    }
    const size_t count = n.bits >> (kKindBits + kPosBits);
    if (count == 0) return {nullptr, 0};
    return {nodeAt((n.bits >> kKindBits) & kMaxPos), count};
  }

 private:
  struct Big {
    Kind kind;
    const void* ptr;
    size_t size;
  };

  Node* nodeBlock(size_t i) const { return reinterpret_cast<Node*>(nodeBlocks_[i].data()); }
  const Node* nodeAt(uint64_t index) const {
    return nodeBlock(index >> nodeBits_) + (index & ((size_t{1} << nodeBits_) - 1));
  }

  // Room for slots (at most kNodeInBlockMax) contiguous nodes in the blocks.
  Node* newChildren(size_t slots, uint64_t* index) {
    if (nodeUsed_ + slots > (size_t{1} << nodeBits_)) {
      nodeBlocks_.emplace_back(sizeof(Node) << nodeBits_);
      nodeUsed_ = 0;
    }
    *index = ((nodeBlocks_.size() - 1) << nodeBits_) | nodeUsed_;
    Node* dst = nodeBlock(nodeBlocks_.size() - 1) + nodeUsed_;
    nodeUsed_ += slots;
    return dst;
  }

  Node text(Kind kind, uint64_t pos, std::string_view s) {
    if (pos <= kMaxPos && s.size() <= kMaxCount) return pack(kind, pos, s.size());
    return big(kind, s.data(), s.size());
  }

  Node big(Kind kind, const void* ptr, size_t size) {
    bigs_.push_back(Big{kind, ptr, size});
    return Node{kBig | (static_cast<uint64_t>(bigs_.size() - 1) << kKindBits)};
  }

  std::string_view input_;
  const unsigned textBits_;  // log2 of the block size in bytes
  const unsigned nodeBits_;  // log2 of the block size in nodes
  size_t textUsed_;
  size_t nodeUsed_;
  std::vector<Block> textBlocks_;
  std::vector<std::unique_ptr<char[]>> ownText_;
  std::vector<Block> nodeBlocks_;
  std::vector<std::unique_ptr<Node[]>> ownNodes_;
  std::vector<std::vector<Node>> adopted_;
  std::vector<std::vector<Node>> shapes_;
  std::vector<Big> bigs_;
};

// ---------------------------------------------------------------------------
// Building the tree from the parser's events

class Builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;

  explicit Builder(Tree* tree) : tree_(*tree) {}

  Node root() const { return stack_.back(); }

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }

  bool on_object_begin(ec&) {
    frames_.push_back(stack_.size());
    return true;
  }
  bool on_object_end(std::size_t n, ec&) {
    const size_t start = frames_.back();
    frames_.pop_back();
    const Node node = makeObject(stack_.data() + start, n);
    stack_.resize(start);
    stack_.push_back(node);
    return true;
  }
  bool on_array_begin(ec&) {
    frames_.push_back(stack_.size());
    return true;
  }
  bool on_array_end(std::size_t n, ec&) {
    const size_t start = frames_.back();
    frames_.pop_back();
    Node node;
    if (n > kNodeInBlockMax && start < n) {
      // A long array (the list of a listing): the tree takes over the stack's
      // storage instead of a copy of its elements; the few values before them
      // move to a new stack.
      std::vector<Node> below(stack_.begin(), stack_.begin() + static_cast<std::ptrdiff_t>(start));
      node = tree_.adopt(kArray, std::move(stack_), start, n);
      stack_ = std::move(below);
    } else {
      Node* dst = tree_.newContainer(kArray, n, n, &node);
      if (n) std::memcpy(dst, stack_.data() + start, n * sizeof(Node));
      stack_.resize(start);
    }
    stack_.push_back(node);
    return true;
  }

  bool on_key_part(sv s, std::size_t, ec&) { return part(s); }
  bool on_key(sv s, std::size_t, ec&) {
    stack_.push_back(text(kString, s, true));
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec&) { return part(s); }
  bool on_string(sv s, std::size_t, ec&) {
    stack_.push_back(text(kString, s, false));
    return true;
  }

  bool on_number_part(sv s, ec&) { return part(s); }
  bool on_int64(std::int64_t, sv s, ec& e) { return number(s, 0, e); }
  bool on_uint64(std::uint64_t, sv s, ec& e) { return number(s, 0, e); }
  bool on_double(double d, sv s, ec& e) { return number(s, d, e); }

  bool on_bool(bool b, ec&) {
    stack_.push_back(pack(b ? kTrue : kFalse, 0, 0));
    return true;
  }
  bool on_null(ec&) {
    stack_.push_back(pack(kNull, 0, 0));
    return true;
  }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }

 private:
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

  Node store(Kind kind, std::string_view t) {
    Node n = !parted_ && tree_.inInput(t) ? tree_.inputText(kind, t) : tree_.copyText(kind, t);
    parted_ = false;
    part_.clear();
    return n;
  }

  Node text(Kind kind, sv s, bool key) {
    std::string_view t = whole(s);
    if (key && !validUtf8(t)) {
      Node n = tree_.copyText(kind, repairUtf8(t));
      parted_ = false;
      part_.clear();
      return n;
    }
    return store(kind, t);
  }

  bool number(sv s, double approx, ec& e) {
    std::string_view t = whole(s);
    const bool verbatim = printsAsWritten(t);
    // The parser's own conversion is close enough to spot the candidates
    // for overflow; those are checked exactly. An integer literal prints as
    // written whatever its size.
    if (!verbatim && !(std::fabs(approx) < 1e308)) {
      double exact;
      if (!parseNumber(t, &exact)) {
        e = boost::json::error::exponent_overflow;
        return false;
      }
    }
    stack_.push_back(store(verbatim ? kVerbatim : kFloat, t));
    return true;
  }

  // Members sorted by key in ascending byte order; of equal keys the last
  // one is kept. The answers of listings repeat a few shapes (the same keys
  // in the same order) many times: a small cache keeps the order found for a
  // shape, and from its second object on the shape's keys are kept once in
  // the tree and its objects hold only their values.
  Node makeObject(const Node* members, size_t n) {
    Node node;
    if (n < 2) {
      Node* dst = tree_.newContainer(kObject, n, 2 * n, &node);
      if (n) std::memcpy(dst, members, 2 * n * sizeof(Node));
      return node;
    }
    keys_.resize(n);
    for (size_t i = 0; i < n; ++i) keys_[i] = tree_.textOf(members[2 * i]);
    Shape& shape = shapeCache_[(n * 31 + keys_[0].size() * 7 + keys_[n - 1].size() + keys_[n / 2].size() * 3 +
                            static_cast<unsigned char>(keys_[0].empty() ? 0 : keys_[0][0])) %
                           shapeCache_.size()];
    if (shape.keys != keys_) {
      shape.keys = keys_;
      shape.id = kNoShape;
      sortMembers(&shape.order);
    } else if (shape.id == kNoShape) {
      std::vector<Node> keyNodes;
      keyNodes.reserve(shape.order.size());
      for (uint32_t i : shape.order) keyNodes.push_back(members[2 * i]);
      shape.id = tree_.addShape(std::move(keyNodes));
    }
    const size_t unique = shape.order.size();
    if (shape.id != kNoShape) {
      if (Node* dst = tree_.newShaped(shape.id, unique, &node)) {
        for (size_t i = 0; i < unique; ++i) dst[i] = members[2 * shape.order[i] + 1];
        return node;
      }
    }
    Node* dst = tree_.newContainer(kObject, unique, 2 * unique, &node);
    for (size_t i = 0; i < unique; ++i) {
      dst[2 * i] = members[2 * shape.order[i]];
      dst[2 * i + 1] = members[2 * shape.order[i] + 1];
    }
    return node;
  }

  // The output order of the members whose keys are in keys_: indices in
  // ascending byte order of the keys, of equal keys only the last.
  void sortMembers(std::vector<uint32_t>* order) {
    const size_t n = keys_.size();
    order->clear();
    bool sorted = true;
    for (size_t i = 1; i < n && sorted; ++i) sorted = keys_[i - 1] < keys_[i];
    if (sorted) {
      for (size_t i = 0; i < n; ++i) order->push_back(static_cast<uint32_t>(i));
      return;
    }
    // An index sort, mostly on the first eight bytes of each key read as a
    // big-endian number (zero-padded), which orders as the bytes do.
    sort_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      unsigned char b[8] = {};
      std::memcpy(b, keys_[i].data(), std::min<size_t>(8, keys_[i].size()));
      uint64_t prefix = 0;
      for (unsigned char c : b) prefix = prefix << 8 | c;
      sort_[i] = SortKey{prefix, static_cast<uint32_t>(i)};
    }
    std::sort(sort_.begin(), sort_.end(), [this](const SortKey& a, const SortKey& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const int c = keys_[a.index].compare(keys_[b.index]);
      return c < 0 || (c == 0 && a.index < b.index);
    });
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 == n || keys_[sort_[i].index] != keys_[sort_[i + 1].index]) order->push_back(sort_[i].index);
    }
  }

  static constexpr size_t kNoShape = ~size_t{0};

  // The keys of an object, in their order; the order of its members in the
  // output (indices, of duplicate keys only the last); the shape's number in
  // the tree once it is kept there.
  struct Shape {
    std::vector<std::string_view> keys;
    std::vector<uint32_t> order;
    size_t id = kNoShape;
  };
  struct SortKey {
    uint64_t prefix;
    uint32_t index;
  };

  Tree& tree_;
  std::vector<Node> stack_;     // values of the open containers, keys before their values
  std::vector<size_t> frames_;  // where each open container's values start in stack_
  std::string part_;            // a text delivered in pieces
  bool parted_ = false;
  std::vector<std::string_view> keys_;  // scratch of makeObject
  std::array<Shape, 64> shapeCache_;
  std::vector<SortKey> sort_;
};

// Feeds text to the parser; false on an error or when text is not consumed whole.
bool feed(boost::json::basic_parser<Builder>& parser, bool more, std::string_view text) {
  boost::json::error_code ec;
  const size_t n = parser.write_some(more, text.data(), text.size(), ec);
  return !ec && n == text.size();
}

// Decodes input into *tree; false when it is not one JSON value within bounds.
bool build(std::string_view input, std::unique_ptr<Tree>* tree, Node* root) {
  try {
    {
      *tree = std::make_unique<Tree>(input);
      boost::json::basic_parser<Builder> parser(platform::JsonParseOptions(), tree->get());
      if (feed(parser, false, input)) {
        *root = parser.handler().root();
        return true;
      }
    }
    // Escapes of lone surrogates decode to U+FFFD: the input goes to the
    // parser again with each of them swapped for \ufffd (same length).
    const std::vector<size_t> lone = loneSurrogates(input);
    if (lone.empty()) return false;
    *tree = std::make_unique<Tree>(input);
    boost::json::basic_parser<Builder> parser(platform::JsonParseOptions(), tree->get());
    size_t at = 0;
    for (size_t pos : lone) {
      if (pos > at && !feed(parser, true, input.substr(at, pos - at))) return false;
      if (!feed(parser, true, "\\ufffd")) return false;
      at = pos + 6;
    }
    if (!feed(parser, false, input.substr(at))) return false;
    *root = parser.handler().root();
    return true;
  } catch (const std::bad_alloc&) {
    // Not enough memory to re-encode: the answer is printed as it came.
    tree->reset();
    return false;
  }
}

// ---------------------------------------------------------------------------
// Writing the tree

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

// Whether s holds only bytes that stand for themselves inside a JSON string
// literal, checked eight bytes at a time. The memory up to readable may be
// read (it lies in the same buffer as s); a short tail is read as a whole
// word from there when it can be.
bool plainText(std::string_view s, const char* readable) {
  constexpr uint64_t kPlainPad = 'a' * 0x0101010101010101ull;
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t special = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    special |= specialBytes(x);
  }
  if (i < n) {
    const size_t rest = n - i;
    uint64_t x = kPlainPad;
    if (std::endian::native == std::endian::little && static_cast<size_t>(readable - (p + i)) >= 8) {
      std::memcpy(&x, p + i, 8);
      const uint64_t keep = (uint64_t{1} << (8 * rest)) - 1;  // the first rest bytes
      x = (x & keep) | (kPlainPad & ~keep);
    } else {
      for (size_t k = 0; k < rest; ++k) {
        x = (x & ~(uint64_t{0xFF} << (8 * k))) | (uint64_t{static_cast<unsigned char>(p[i + k])} << (8 * k));
      }
    }
    special |= specialBytes(x);
  }
  return special == 0;
}

// The output buffer: text collects in a buffer of twice kPrettyChunkSize
// and goes to the sink when it holds kPrettyChunkSize bytes; a piece too big
// for the buffer goes to the sink directly.
class Out {
 public:
  explicit Out(platform::Writer& sink) : sink_(sink), buf_(new char[kCapacity]) {}

  bool ok() const { return ok_; }

  void put(char c) {
    if (used_ == kCapacity) flush();
    buf_[used_++] = c;
  }
  void put(std::string_view s) {
    if (s.size() > kCapacity - used_) {
      flush();
      if (s.size() > kCapacity) {
        ok_ = ok_ && sink_.Write(s);
        return;
      }
    }
    std::memcpy(buf_.get() + used_, s.data(), s.size());
    used_ += s.size();
  }
  // Room for n bytes (n at most kPrettyChunkSize), filled by the caller and
  // then committed.
  char* room(size_t n) {
    if (n > kCapacity - used_) flush();
    return buf_.get() + used_;
  }
  void commit(size_t n) { used_ += n; }

  void maybeFlush() {
    if (used_ >= kPrettyChunkSize) flush();
  }
  bool finish() {
    flush();
    return ok_;
  }

 private:
  static constexpr size_t kCapacity = 2 * kPrettyChunkSize;

  void flush() {
    if (used_ > 0) ok_ = ok_ && sink_.Write(std::string_view(buf_.get(), used_));
    used_ = 0;
  }

  platform::Writer& sink_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  bool ok_ = true;
};

class Printer {
 public:
  Printer(const Tree& tree, platform::Writer& sink) : tree_(tree), out_(sink), indent_("\n") {}

  // Writes the value and a newline; false when a write to the sink failed.
  bool print(Node root) {
    value(root);
    while (!frames_.empty() && out_.ok()) {
      Frame& f = frames_.back();
      if (f.cur == f.end) {
        const bool object = f.keys || f.pairs;
        frames_.pop_back();
        newline(frames_.size());
        out_.put(object ? '}' : ']');
        continue;
      }
      if (f.cur != f.begin) out_.put(',');
      newline(frames_.size());
      Node v;
      if (f.keys) {
        string(tree_.textOf(*f.keys++));
        out_.put(std::string_view(": "));
        v = *f.cur++;
      } else if (f.pairs) {
        string(tree_.textOf(f.cur[0]));
        out_.put(std::string_view(": "));
        v = f.cur[1];
        f.cur += 2;
      } else {
        v = *f.cur++;
      }
      value(v);  // may push a frame: f is not used after this
      out_.maybeFlush();
    }
    out_.put('\n');
    return out_.finish();
  }

 private:
  // An open container: its children from begin to end, the next at cur;
  // for a shaped object the next key at keys; pairs for an object whose keys
  // and values alternate.
  struct Frame {
    const Node* begin;
    const Node* cur;
    const Node* end;
    const Node* keys;
    bool pairs;
  };

  void newline(size_t depth) {
    if (indent_.size() < 1 + 2 * depth) indent_.resize(1 + 2 * depth + 64, ' ');
    out_.put(std::string_view(indent_.data(), 1 + 2 * depth));
  }

  // A scalar, an empty container, or the opening of a container whose
  // members follow.
  void value(Node n) {
    switch (tree_.kindOf(n)) {
      case kNull: out_.put(std::string_view("null")); break;
      case kFalse: out_.put(std::string_view("false")); break;
      case kTrue: out_.put(std::string_view("true")); break;
      case kVerbatim: out_.put(tree_.textOf(n)); break;
      case kFloat: {
        double v = 0;
        parseNumber(tree_.textOf(n), &v);  // checked while building
        out_.commit(formatDouble(out_.room(kDoubleTextMax), v));
        break;
      }
      case kString: string(tree_.textOf(n)); break;
      case kArray:
      case kObject: {
        const bool object = tree_.kindOf(n) == kObject;
        auto [first, count] = tree_.childrenOf(n);
        if (count == 0) {
          out_.put(std::string_view(object ? "{}" : "[]"));
          break;
        }
        out_.put(object ? '{' : '[');
        frames_.push_back(Frame{first, first, first + (object ? 2 * count : count), nullptr, object});
        break;
      }
      case kShaped: {
        const std::vector<Node>& keys = tree_.shapeKeys(n);  // never empty
        const Node* first = tree_.shapedValues(n);
        out_.put('{');
        frames_.push_back(Frame{first, first, first + keys.size(), keys.data(), false});
        break;
      }
      case kBig: break;  // kindOf never answers kBig
    }
  }

  // A string literal. Text of plain bytes stands as it is; other text is
  // escaped in pieces of at most kPrettyChunkSize bytes, cut between UTF-8
  // sequences, so a long string never sits in memory escaped as a whole.
  void string(std::string_view s) {
    if (plainText(s, tree_.readableEnd(s))) {
      out_.put('"');
      out_.put(s);
      out_.put('"');
      return;
    }
    if (s.size() <= kPrettyChunkSize) {
      escaped_.clear();
      platform::AppendJsonString(escaped_, s, platform::InvalidUtf8::kReplace);
      out_.put(escaped_);
      return;
    }
    out_.put('"');
    while (!s.empty() && out_.ok()) {
      size_t cut = s.size();
      if (cut > kPrettyChunkSize) {
        // A continuation byte may belong to a sequence begun before it; three
        // in a row end any sequence.
        cut = kPrettyChunkSize;
        while (cut < s.size() && cut < kPrettyChunkSize + 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
          ++cut;
        }
      }
      escaped_.clear();
      platform::AppendJsonString(escaped_, s.substr(0, cut), platform::InvalidUtf8::kReplace);
      out_.put(std::string_view(escaped_).substr(1, escaped_.size() - 2));  // without the piece's quotes
      out_.maybeFlush();
      s.remove_prefix(cut);
    }
    out_.put('"');
  }

  const Tree& tree_;
  Out out_;
  std::vector<Frame> frames_;
  std::string indent_;   // a newline and spaces, as many as the deepest level needs
  std::string escaped_;  // scratch of string()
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
  std::unique_ptr<Tree> tree;
  Node root;
  if (!build(answer, &tree, &root)) return std::string(answer);
  std::string out;
  StringSink sink(&out);
  Printer(*tree, sink).print(root);
  out.pop_back();  // the newline
  return out;
}

bool writePrettyJSON(std::string_view answer, platform::Writer& out) {
  std::unique_ptr<Tree> tree;
  Node root;
  if (!build(answer, &tree, &root)) return out.Write(answer) && out.Write("\n");
  return Printer(*tree, out).print(root);
}

}  // namespace zelk::ops
