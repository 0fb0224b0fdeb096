// RFC 7396 on Boost.JSON values, as the RFC writes it: what the gateway's
// MergePatch, which works on the texts of documents, must agree with (its
// test and its fuzz target compare the two).
#pragma once

#include <boost/json/value.hpp>

namespace zelk::testing {

inline boost::json::value ReferenceMergePatch(boost::json::value target, const boost::json::value& patch) {
  if (!patch.is_object()) return patch;
  if (!target.is_object()) target = boost::json::object();
  boost::json::object& t = target.as_object();
  for (const auto& kv : patch.as_object()) {
    if (kv.value().is_null()) {
      t.erase(kv.key());
      continue;
    }
    boost::json::value current;
    if (auto it = t.find(kv.key()); it != t.end()) current = it->value();
    t[kv.key()] = ReferenceMergePatch(std::move(current), kv.value());
  }
  return target;
}

}  // namespace zelk::testing
