// Operation tables: plain constant data, one row per tier command.
//
// An operation's identifier flags are not typed in the tables: they are the
// placeholders of its path template, in order of appearance ("{account}"
// gives the required flag --account).
//
// The tables are written as arrays of Op, GroupTable and Resource, whose
// texts are std::string_views. An extension hands them to the rest of the
// program packed (Packed<kGroups>): the same rows, with every text an offset
// into one character array instead of a pointer. A position-independent
// program must relocate each pointer of its constant data at every start,
// writing to each page that holds one; packed tables hold none and stay
// read-only pages of the file. Reading a packed list yields the same Op,
// GroupTable and Resource values, so readers see no difference.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <span>
#include <string_view>

#include "cli/extension/global_flags.h"

namespace zelk::ops {

struct Op;
struct GroupTable;
struct Resource;

namespace packed {

// A text of a packed table: where it starts in the character array, and
// its length.
struct Text {
  uint32_t offset = 0;
  uint32_t size = 0;
};

struct Row {
  Text verb, method, path, help;
  bool body = false;
};

struct Group {
  Text name;
  uint32_t firstAlias = 0, aliasCount = 0;
  Text shortHelp;
  uint32_t firstRow = 0, rowCount = 0;
};

struct Word {
  Text word;
  uint32_t firstRow = 0, rowCount = 0;
};

// Where the parts of one packed table are (a handful of pointers per
// extension, the only ones to relocate).
struct Tables {
  const char* chars;
  const Text* aliases;
  const Row* rows;
  const Group* groups;
  const Word* words;
};

constexpr std::string_view view(const Tables& t, Text text) { return {t.chars + text.offset, text.size}; }

template <class T>
constexpr T read(const Tables& t, size_t i);

}  // namespace packed

// A read-only list of T: either a span of rows written in the source (the
// tables before packing, and tables a test writes for itself) or a slice of
// a packed table. Indexing and iterating yield T by value.
template <class T>
class List {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = T;
    using pointer = void;

    constexpr iterator() = default;
    constexpr T operator*() const { return at(i_); }
    constexpr T operator[](difference_type n) const { return at(i_ + n); }
    constexpr iterator& operator++() { return ++i_, *this; }
    constexpr iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    constexpr iterator& operator--() { return --i_, *this; }
    constexpr iterator operator--(int) {
      iterator old = *this;
      --i_;
      return old;
    }
    constexpr iterator& operator+=(difference_type n) { return i_ += n, *this; }
    constexpr iterator& operator-=(difference_type n) { return i_ -= n, *this; }
    friend constexpr iterator operator+(iterator it, difference_type n) { return it += n; }
    friend constexpr iterator operator+(difference_type n, iterator it) { return it += n; }
    friend constexpr iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend constexpr difference_type operator-(const iterator& a, const iterator& b) { return a.i_ - b.i_; }
    friend constexpr bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }
    friend constexpr std::strong_ordering operator<=>(const iterator& a, const iterator& b) { return a.i_ <=> b.i_; }

   private:
    friend class List;
    // The list's own fields, copied: an iterator outlives the List object
    // it came from (a temporary), not the tables.
    constexpr iterator(const List& list, size_t i)
        : rows_(list.rows_), tables_(list.tables_), first_(list.first_), i_(static_cast<difference_type>(i)) {}
    constexpr T at(difference_type i) const {
      return rows_ ? rows_[i] : packed::read<T>(*tables_, first_ + static_cast<size_t>(i));
    }

    const T* rows_ = nullptr;
    const packed::Tables* tables_ = nullptr;
    size_t first_ = 0;
    difference_type i_ = 0;
  };
  using value_type = T;
  using const_iterator = iterator;

  constexpr List() = default;
  constexpr List(std::span<const T> rows) : rows_(rows.data()), size_(rows.size()) {}
  template <size_t N>
  constexpr List(const T (&rows)[N]) : rows_(rows), size_(N) {}
  template <class R>
    requires(std::ranges::contiguous_range<const R> && std::ranges::sized_range<const R> &&
             std::same_as<std::ranges::range_value_t<const R>, T> && !std::same_as<R, List>)
  constexpr List(const R& rows) : rows_(std::ranges::data(rows)), size_(std::ranges::size(rows)) {}
  constexpr List(const packed::Tables* tables, size_t first, size_t size)
      : tables_(tables), first_(first), size_(size) {}

  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr T operator[](size_t i) const { return rows_ ? rows_[i] : packed::read<T>(*tables_, first_ + i); }
  constexpr T front() const { return (*this)[0]; }
  constexpr T back() const { return (*this)[size_ - 1]; }
  constexpr iterator begin() const { return iterator(*this, 0); }
  constexpr iterator end() const { return iterator(*this, size_); }

 private:
  const T* rows_ = nullptr;
  const packed::Tables* tables_ = nullptr;
  size_t first_ = 0;
  size_t size_ = 0;
};

struct Op {
  std::string_view verb;    // the subcommand word
  std::string_view method;  // GET, POST, PUT, PATCH or DELETE
  std::string_view path;    // template relative to the API base URL
  bool body;                // accepts --body / --body-file and sends a JSON body
  std::string_view help;    // one line of help
};

using OpList = List<Op>;
using TextList = List<std::string_view>;

// A command group made of one table.
struct GroupTable {
  std::string_view name;
  TextList aliases;
  std::string_view shortHelp;
  OpList ops;
};

// One resource of a two-level group.
struct Resource {
  std::string_view word;
  OpList ops;
};

using GroupList = List<GroupTable>;
using ResourceList = List<Resource>;

// A command group of two levels: a resource word, then a verb of that
// resource. Its resources are a packed list; the row itself is not packed
// (an extension has one or two of them).
struct ResourceGroupTable {
  std::string_view name;
  TextList aliases;
  std::string_view shortHelp;
  ResourceList resources;
  std::string_view helpTitle;  // the first line of the group's help: "ZELK Morix identity"
};

// The flags the engine defines on an operation that sends a body, besides its
// identifiers; the idempotency key only in an extension that sends one.
inline constexpr std::string_view kBodyFlag = "body";
inline constexpr std::string_view kBodyFileFlag = "body-file";
inline constexpr std::string_view kIdempotencyKeyFlag = "idempotency-key";

// Whether the flag parser reads an undefined flag of this name as a request
// for the usage block ("-h", "--help").
constexpr bool IsHelpFlag(std::string_view name) { return name == "h" || name == "help"; }

// Whether a name is one of the engine's or the framework's own flag names,
// which an identifier may never take.
constexpr bool IsReservedFlag(std::string_view name) {
  return name == kBodyFlag || name == kBodyFileFlag || name == kIdempotencyKeyFlag || IsHelpFlag(name) ||
         extension::IsFrameworkFlag(name);
}

namespace packed {

template <class T>
constexpr T read(const Tables& t, size_t i) {
  if constexpr (std::is_same_v<T, std::string_view>) {
    return view(t, t.aliases[i]);
  } else if constexpr (std::is_same_v<T, Op>) {
    const Row& r = t.rows[i];
    return Op{view(t, r.verb), view(t, r.method), view(t, r.path), r.body, view(t, r.help)};
  } else if constexpr (std::is_same_v<T, GroupTable>) {
    const Group& g = t.groups[i];
    return GroupTable{view(t, g.name), TextList(&t, g.firstAlias, g.aliasCount), view(t, g.shortHelp),
                      OpList(&t, g.firstRow, g.rowCount)};
  } else {
    static_assert(std::is_same_v<T, Resource>);
    const Word& w = t.words[i];
    return Resource{view(t, w.word), OpList(&t, w.firstRow, w.rowCount)};
  }
}

// What packing a list of groups or resources takes.
struct Counts {
  size_t chars = 0, aliases = 0, rows = 0, items = 0;
};

template <class Item>
constexpr Counts count(std::span<const Item> items) {
  Counts c;
  c.items = items.size();
  for (const Item& item : items) {
    if constexpr (std::is_same_v<Item, GroupTable>) {
      c.chars += item.name.size() + item.shortHelp.size();
      c.aliases += item.aliases.size();
      for (std::string_view a : item.aliases) c.chars += a.size();
    } else {
      c.chars += item.word.size();
    }
    c.rows += item.ops.size();
    for (const Op& op : item.ops) c.chars += op.verb.size() + op.method.size() + op.path.size() + op.help.size();
  }
  return c;
}

// The packed parts, in the order a start of the program reads them: the
// groups (registration reads each name and its aliases), the aliases, the
// rows, then the characters, the names and aliases first.
template <class Item, Counts C>
struct Blob {
  // At least one element each, so that every part has an address.
  std::array<std::conditional_t<std::is_same_v<Item, GroupTable>, Group, Word>, C.items + 1> items{};
  std::array<Text, C.aliases + 1> aliases{};
  std::array<Row, C.rows + 1> rows{};
  std::array<char, C.chars + 1> chars{};

  constexpr explicit Blob(std::span<const Item> source) {
    size_t nChars = 0, nAliases = 0, nRows = 0;
    auto put = [&](std::string_view s) {
      Text t{static_cast<uint32_t>(nChars), static_cast<uint32_t>(s.size())};
      for (char ch : s) chars[nChars++] = ch;
      return t;
    };
    for (size_t i = 0; i < source.size(); ++i) {
      const Item& item = source[i];
      auto& out = items[i];
      if constexpr (std::is_same_v<Item, GroupTable>) {
        out.name = put(item.name);
        out.firstAlias = static_cast<uint32_t>(nAliases);
        out.aliasCount = static_cast<uint32_t>(item.aliases.size());
        for (std::string_view a : item.aliases) aliases[nAliases++] = put(a);
      } else {
        out.word = put(item.word);
      }
    }
    for (size_t i = 0; i < source.size(); ++i) {
      const Item& item = source[i];
      auto& out = items[i];
      if constexpr (std::is_same_v<Item, GroupTable>) out.shortHelp = put(item.shortHelp);
      out.firstRow = static_cast<uint32_t>(nRows);
      out.rowCount = static_cast<uint32_t>(item.ops.size());
      for (const Op& op : item.ops) {
        Row& r = rows[nRows++];
        r.verb = put(op.verb);
        r.method = put(op.method);
        r.path = put(op.path);
        r.help = put(op.help);
        r.body = op.body;
      }
    }
  }
};

constexpr bool sameOps(OpList a, OpList b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Op x = a[i], y = b[i];
    if (x.verb != y.verb || x.method != y.method || x.path != y.path || x.body != y.body || x.help != y.help) {
      return false;
    }
  }
  return true;
}

// Whether a packed list reads back exactly as its source.
template <class Item>
constexpr bool same(std::span<const Item> source, List<Item> packed) {
  if (source.size() != packed.size()) return false;
  for (size_t i = 0; i < source.size(); ++i) {
    const Item& s = source[i];
    const Item p = packed[i];
    if (!sameOps(s.ops, p.ops)) return false;
    if constexpr (std::is_same_v<Item, GroupTable>) {
      if (s.name != p.name || s.shortHelp != p.shortHelp || !std::ranges::equal(s.aliases, p.aliases)) return false;
    } else {
      if (s.word != p.word) return false;
    }
  }
  return true;
}

template <const auto& Source>
struct Pack {
  using Item = std::remove_cvref_t<decltype(Source[0])>;
  static constexpr Counts kCounts = count(std::span<const Item>(Source));
  static constexpr Blob<Item, kCounts> kBlob{std::span<const Item>(Source)};
  static constexpr Tables kTables = [] {
    Tables t{kBlob.chars.data(), kBlob.aliases.data(), kBlob.rows.data(), nullptr, nullptr};
    if constexpr (std::is_same_v<Item, GroupTable>) {
      t.groups = kBlob.items.data();
    } else {
      t.words = kBlob.items.data();
    }
    return t;
  }();
  // Checked when compiled: the packed table reads back as its source.
  static_assert(same(std::span<const Item>(Source), List<Item>(&kTables, 0, std::size(Source))));
};

}  // namespace packed

// The packed form of a constant array of GroupTable or Resource: a list
// with the same contents and no pointer to relocate but those of its
// packed::Tables.
template <const auto& Source>
inline constexpr List<std::remove_cvref_t<decltype(Source[0])>> Packed{
    &packed::Pack<Source>::kTables, 0, std::size(Source)};

// The operation of a table with this verb, if any.
constexpr std::optional<Op> FindOp(OpList ops, std::string_view verb) {
  for (const Op& op : ops) {
    if (op.verb == verb) return op;
  }
  return std::nullopt;
}

// The resource of a list with this word, if any.
constexpr std::optional<Resource> FindResource(ResourceList resources, std::string_view word) {
  for (const Resource& r : resources) {
    if (r.word == word) return r;
  }
  return std::nullopt;
}

// The group of a list with this name, if any.
constexpr std::optional<GroupTable> FindGroup(GroupList groups, std::string_view name) {
  for (const GroupTable& g : groups) {
    if (g.name == name) return g;
  }
  return std::nullopt;
}

// Calls f(name) for each placeholder of a path template, in order.
template <class F>
constexpr void ForEachId(std::string_view path, F&& f) {
  // Plain index loops rather than find(): the tables are checked at compile
  // time, and some instrumented builds cannot evaluate find() there.
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '{') {
      ++i;
      continue;
    }
    size_t close = i + 1;
    while (close < path.size() && path[close] != '}') ++close;
    if (close == path.size()) return;
    f(path.substr(i + 1, close - i - 1));
    i = close + 1;
  }
}

// Whether a table keeps the invariants the engine relies on: verbs unique;
// identifiers made of lower-case letters and hyphens, unique within an
// operation and never one of the engine's or the framework's own flag
// names; no GET operation with a body; known methods; paths starting "/".
constexpr bool ValidTable(OpList ops) {
  constexpr std::string_view methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op op = ops[i];
    if (op.verb.empty() || op.path.empty() || op.path[0] != '/') return false;
    bool knownMethod = false;
    for (auto m : methods) knownMethod = knownMethod || m == op.method;
    if (!knownMethod || (op.method == "GET" && op.body)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (ops[j].verb == op.verb) return false;
    }
    bool ok = true;
    size_t index = 0;
    ForEachId(op.path, [&](std::string_view id) {
      if (id.empty()) ok = false;
      for (char c : id) {
        if (!((c >= 'a' && c <= 'z') || c == '-')) ok = false;
      }
      if (IsReservedFlag(id)) ok = false;
      size_t other = 0;
      ForEachId(op.path, [&](std::string_view prev) {
        if (other++ < index && prev == id) ok = false;
      });
      ++index;
    });
    if (!ok) return false;
  }
  return true;
}

constexpr size_t CountBodies(OpList ops) {
  size_t n = 0;
  for (const Op& op : ops) n += op.body ? 1 : 0;
  return n;
}

// Whether every PUT and PATCH operation sends a body and no GET or DELETE
// operation does.
constexpr bool BodiesFollowMethods(OpList ops) {
  for (const Op& op : ops) {
    if ((op.method == "PUT" || op.method == "PATCH") && !op.body) return false;
    if ((op.method == "GET" || op.method == "DELETE") && op.body) return false;
  }
  return true;
}

// Whether every table of a list of groups or resources (anything whose items
// hold ops) is valid and sends a body exactly where its method wants one.
template <class Tables>
constexpr bool ValidTables(const Tables& tables) {
  for (const auto& t : tables) {
    if (!ValidTable(t.ops) || !BodiesFollowMethods(t.ops)) return false;
  }
  return true;
}

}  // namespace zelk::ops
