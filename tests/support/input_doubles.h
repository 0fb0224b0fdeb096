// A stand-in for a command's input stream: hands out a fixed text (or fails
// every read) and counts the reads, so a test can tell whether a command
// read its input at all.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "cli/internal/platform/writer.h"

namespace zelk::testing {

class ScriptedInput : public platform::Reader {
 public:
  explicit ScriptedInput(std::string text = "") : text(std::move(text)) {}

  bool ReadAll(std::string* out, std::string* err, size_t maxBytes) override {
    ++reads;
    if (fails) return failure(out, err);
    return platform::StringReader(text).ReadAll(out, err, maxBytes);
  }
  bool ReadLine(std::string* out, std::string* err, size_t maxBytes) override {
    ++reads;
    if (fails) return failure(out, err);
    return platform::StringReader(text).ReadLine(out, err, maxBytes);
  }

  std::string text;
  bool fails = false;  // every read fails with "input/output error"
  int reads = 0;

 private:
  static bool failure(std::string* out, std::string* err) {
    out->clear();
    *err = "input/output error";
    return false;
  }
};

}  // namespace zelk::testing
