// Fuzz target: prettyJSON on arbitrary answers.
//
// Properties: an answer comes back either unchanged or as valid JSON; valid
// JSON always comes back valid; printing is idempotent (prettyJSON of its
// own output is that output); the re-encoded value equals the decoded
// answer (same shape, same strings, numbers within rounding, duplicate keys
// resolved to the last); the streamed form writes the same text and one
// newline. Asked to refuse what is no JSON, the printer agrees with
// IsValidJson and writes nothing for such an answer.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "cli/extension/ops/pretty_json.h"
#include "cli/internal/platform/json.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/writer.h"
#include "fuzz/check.h"

namespace {

namespace json = boost::json;
using zelk::platform::IsValidJson;

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t width = 1;
    if (zelk::platform::DecodeRune(s.substr(i), &width) == zelk::platform::kRuneError && width == 1) return false;
    i += width;
  }
  return true;
}

double number(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Whether the decoded answer a and the decoded output b hold the same value.
// Boost's own number conversion is not always correctly rounded (and reads a
// zero with a large exponent as NaN), so numbers compare within a relative
// 1e-14 (near zero and at the edge of the range, within what that
// conversion can miss); strings holding bytes that are not
// UTF-8 (printed with U+FFFD instead) are not compared.
bool same(const json::value& a, const json::value& b) {
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    const double x = number(a), y = number(b);
    if (x == y) return true;
    if (std::isnan(x)) return y == 0;  // Boost reads 0e400 as NaN
    if (std::isinf(x) || std::isinf(y)) {  // at the edge of the range
      return std::signbit(x) == std::signbit(y) && std::fabs(x) > 1.7e308 && std::fabs(y) > 1.7e308;
    }
    const double d = std::fabs(x - y);
    return d <= 1e-14 * std::fmax(std::fabs(x), std::fabs(y)) || d < 1e-300;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return a.get_bool() == b.get_bool();
    case json::kind::string: {
      const std::string_view s(a.get_string().data(), a.get_string().size());
      return !validUtf8(s) || s == std::string_view(b.get_string().data(), b.get_string().size());
    }
    case json::kind::array: {
      const json::array& x = a.get_array();
      const json::array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      const json::object& x = a.get_object();
      const json::object& y = b.get_object();
      // Both hold each key once, the last of the answer's; keys that are not
      // UTF-8 may become one key once their bytes are replaced.
      bool repaired = false;
      for (const auto& kv : x) repaired = repaired || !validUtf8(std::string_view(kv.key().data(), kv.key().size()));
      if (repaired ? y.size() > x.size() : y.size() != x.size()) return false;
      for (const auto& kv : x) {
        if (repaired) break;
        const json::value* other = y.if_contains(kv.key());
        if (!other || !same(kv.value(), *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const std::string pretty = zelk::ops::prettyJSON(answer);

  zelk::platform::StringWriter streamed;
  FUZZ_CHECK(zelk::ops::writePrettyJSON(answer, streamed), "a write to a string failed");
  FUZZ_CHECK(streamed.str() == pretty + "\n", "the streamed form differs from prettyJSON");

  zelk::platform::StringWriter checked;
  bool notJson = false;
  FUZZ_CHECK(zelk::ops::writePrettyJSON(answer, checked, &notJson), "a write to a string failed");
  FUZZ_CHECK(notJson == !IsValidJson(answer), "the printer and IsValidJson disagree on what is JSON");
  FUZZ_CHECK(notJson ? checked.str().empty() : checked.str() == streamed.str(), "a refused answer was written");

  if (IsValidJson(answer)) FUZZ_CHECK(IsValidJson(pretty), "valid JSON came back invalid");
  if (pretty == answer) return 0;

  FUZZ_CHECK(IsValidJson(pretty), "a changed answer is not valid JSON");
  FUZZ_CHECK(zelk::ops::prettyJSON(pretty) == pretty, "printing its own output changed it");
  auto before = zelk::platform::ParseJson(answer);
  auto after = zelk::platform::ParseJson(pretty);
  FUZZ_CHECK(after.ok(), "the output does not decode");
  if (before.ok()) FUZZ_CHECK(same(*before, *after), "the output holds another value than the answer");
  return 0;
}
