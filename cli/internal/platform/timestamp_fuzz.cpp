// Fuzz target: RFC 3339 reading and writing.
//
// Properties, for any text: a text that parses is written back as a text
// that parses to the same instant in the same offset, within the years RFC
// 3339 can express; what is written is the text itself up to the forms the
// writer prefers (Z for a zero offset, no trailing zeros in the fraction);
// dropping the fraction moves the instant back by less than a second. For
// any instant in those years (taken from the input's bytes): it is written
// as a text that parses back to it, and the signing time of the signed
// client names the same UTC date and time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/extension/signedclient/signedclient.h"
#include "cli/internal/platform/timestamp.h"
#include "fuzz/check.h"

namespace {

using zelk::platform::FitsRFC3339;
using zelk::platform::FormatRFC3339;
using zelk::platform::ParseRFC3339;
using zelk::platform::Timestamp;

// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
constexpr int64_t kYear0 = -62167219200;
constexpr int64_t kYear10000 = 253402300800;
constexpr int64_t kNanos = 1000000000;

// The text as the writer would put it: "+00:00" and "-00:00" as "Z", the
// fraction cut to nine digits (nanoseconds) and without trailing zeros (and
// without its dot when nothing is left).
std::string preferredForm(std::string_view text) {
  std::string s(text);
  if (s.ends_with("+00:00") || s.ends_with("-00:00")) s.replace(s.size() - 6, 6, "Z");
  const size_t dot = s.find('.');
  if (dot == std::string::npos) return s;
  size_t end = dot + 1;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end - dot - 1 > 9) {
    s.erase(dot + 10, end - (dot + 10));
    end = dot + 10;
  }
  size_t last = end;
  while (last > dot + 1 && s[last - 1] == '0') --last;
  if (last == dot + 1) last = dot;  // only zeros: no fraction at all
  s.erase(last, end - last);
  return s;
}

void checkText(std::string_view text) {
  auto t = ParseRFC3339(text);
  if (!t.ok()) {
    FUZZ_CHECK(t.error().message == "no RFC 3339 text", "an unexpected parse error");
    return;
  }
  FUZZ_CHECK(t->nanos >= 0 && t->nanos < kNanos, "nanoseconds out of range");
  FUZZ_CHECK(t->offsetSeconds > -86400 && t->offsetSeconds < 86400 && t->offsetSeconds % 60 == 0,
             "offset out of range");
  FUZZ_CHECK(FitsRFC3339(*t), "a parsed time does not fit RFC 3339");
  const std::string written = FormatRFC3339(*t);
  FUZZ_CHECK(written == preferredForm(text), "the written text differs from the parsed one");
  auto again = ParseRFC3339(written);
  FUZZ_CHECK(again.ok() && *again == *t, "the written text reads back as another instant");
  const Timestamp whole = zelk::platform::UTCWholeSeconds(*t);
  FUZZ_CHECK(whole.offsetSeconds == 0 && whole.nanos == 0 && whole.unixSeconds == t->unixSeconds,
             "dropping the fraction moved the second");
}

void checkInstant(const uint8_t* data, size_t size) {
  if (size < 16) return;
  int64_t secs;
  uint32_t nanos, offset;
  std::memcpy(&secs, data, 8);
  std::memcpy(&nanos, data + 8, 4);
  std::memcpy(&offset, data + 12, 4);
  Timestamp t;
  const auto span = static_cast<uint64_t>(kYear10000 - kYear0);
  t.unixSeconds = kYear0 + static_cast<int64_t>(static_cast<uint64_t>(secs) % span);
  t.nanos = static_cast<int32_t>(nanos % kNanos);
  t.offsetSeconds = static_cast<int32_t>(offset % (2 * 1440 - 1)) * 60 - 1439 * 60;  // -23:59 .. +23:59
  if (!FitsRFC3339(t)) return;  // shown in its offset, it may leave the years 0000..9999
  const std::string written = FormatRFC3339(t);
  auto back = ParseRFC3339(written);
  FUZZ_CHECK(back.ok() && *back == t, "a written instant reads back as another");

  // The signing time and the RFC 3339 text name the same UTC second.
  Timestamp utc = zelk::platform::UTCWholeSeconds(t);
  if (!FitsRFC3339(utc)) return;
  std::string compact;
  for (char c : FormatRFC3339(utc)) {
    if (c != '-' && c != ':') compact.push_back(c);
  }
  const zelk::signedclient::SigningTime st = zelk::signedclient::formatSigningTime(t);
  FUZZ_CHECK(st.timestamp == compact, "the signing time differs from the RFC 3339 text");
  FUZZ_CHECK(st.date == compact.substr(0, 8), "the signing date differs from the RFC 3339 text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkText(std::string_view(reinterpret_cast<const char*>(data), size));
  checkInstant(data, size);
  return 0;
}
