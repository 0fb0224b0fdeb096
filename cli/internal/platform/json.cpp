// The one translation unit that compiles Boost.JSON.
#include <boost/json/src.hpp>

#include "cli/internal/platform/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include "cli/internal/platform/text.h"

namespace zelk::platform {

namespace {

// A handler that accepts everything: the parser alone decides validity.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

}  // namespace

boost::json::parse_options JsonParseOptions() {
  boost::json::parse_options opts;
  opts.max_depth = kJsonMaxDepth;
  opts.allow_invalid_utf8 = true;
  return opts;
}

bool IsValidJson(std::string_view text) {
  boost::json::basic_parser<NullHandler> p(JsonParseOptions());
  boost::json::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  return !ec && n == text.size();
}

Result<boost::json::value> ParseJson(std::string_view text) {
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec,
                                            boost::json::storage_ptr(), JsonParseOptions());
  if (ec) return Error{ec.message()};
  return v;
}

std::string FoldJsonKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t width;
    char32_t r = DecodeRune(key.substr(i), &width);
    if (r == 0x212A) {
      out.push_back('k');
    } else if (r == 0x017F) {
      out.push_back('s');
    } else {
      return {};
    }
    i += width;
  }
  return out;
}

const boost::json::value* FindJsonMember(const boost::json::object& o, std::string_view name) {
  const boost::json::value* found = nullptr;
  for (const auto& kv : o) {
    std::string_view key(kv.key().data(), kv.key().size());
    if (key == name || (key.size() >= name.size() && FoldJsonKey(key) == name)) found = &kv.value();
  }
  return found;
}

}  // namespace zelk::platform
