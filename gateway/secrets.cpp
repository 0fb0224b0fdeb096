/*
 * Turns secret files and environment variables into entries on the gateway's keys and exchange
 * policy. LoadSecrets reads each file through SecretFileEntries, then each form's variable through
 * SecretVariableEntries, and passes every entry to AddSecret, which refuses control characters,
 * splits access keys and appends to into. The first failing entry stops loading, and entries added
 * before it stay in into.
 */
#include "gateway/secrets.h"

#include <sys/stat.h>

#include <cstdio>

#include "cli/internal/platform/fs.h"

namespace zelk::gateway {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// Trims only blanks and tabs; a CR is removed by the caller before this runs.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    // Bytes from 0x80 up are not refused, so UTF-8 text passes; DEL (0x7f) is refused.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

const SecretForm& FormOf(SecretKind kind) {
  for (const SecretForm& f : kSecretForms) {
    if (f.kind == kind) return f;
  }
  // kSecretForms has one form for each of the three SecretKind values, so the loop returns for
  // every enumerator.
  return kSecretForms[0];
}

std::optional<std::pair<std::string, std::string>> SplitAccessKey(std::string_view entry) {
  size_t colon = entry.find(':');
  // "id:" and ":s" are refused; "id:a:b" splits at the first colon into ("id", "a:b").
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size()) return std::nullopt;
  return std::pair<std::string, std::string>(entry.substr(0, colon), entry.substr(colon + 1));
}

platform::Status AddSecret(SecretKind kind, std::string_view entry, std::string_view where, Secrets into) {
  // No such character can arrive in a header or be typed as part of a
  // secret: an entry holding one is a damaged or wrong file.
  if (hasControl(entry)) return platform::Error{std::string(where) + " holds a control character"};
  switch (kind) {
    case SecretKind::kToken:
      into.keys->tokens.emplace_back(entry);
      break;
    case SecretKind::kAccessKey: {
      auto key = SplitAccessKey(entry);
      if (!key) return platform::Error{std::string(where) + " wants ID:SECRET, both non-empty"};
      into.keys->accessKeys.push_back(std::move(*key));
      break;
    }
    case SecretKind::kTrustedSubject:
      into.exchange->trustedSubjects.emplace_back(entry);
      break;
  }
  return std::nullopt;
}

std::vector<SecretLine> SecretFileEntries(std::string_view text) {
  std::vector<SecretLine> entries;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark some editors write
  size_t lineNumber = 0;
  // lineNumber also counts skipped lines, so it matches the line in the file; a trailing LF ends
  // the loop without adding an empty line.
  while (!text.empty()) {
    ++lineNumber;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no LF left, substr(0, npos) takes the rest as the last line and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimBlanks(line);
    // "#" is checked after trimming, so an indented comment line is skipped too.
    if (line.empty() || line.front() == '#') continue;
    entries.push_back(SecretLine{lineNumber, std::string(line)});
  }
  return entries;
}

std::vector<std::string> SecretVariableEntries(std::string_view value) {
  std::vector<std::string> entries;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && space(value[i])) ++i;
    size_t start = i;
    while (i < value.size() && !space(value[i])) ++i;
    // Guards against trailing white space, which would otherwise yield an empty entry.
    if (i > start) entries.emplace_back(value.substr(start, i - start));
  }
  return entries;
}

platform::Status LoadSecrets(const std::vector<SecretFile>& files, const platform::Env& env, Secrets into,
                             std::vector<std::string>* warnings) {
  for (const SecretFile& file : files) {
    const SecretForm& form = FormOf(file.kind);
    std::string where = std::string(form.fileFlag) + " " + file.path;
    auto text = platform::ReadWholeFile(file.path, kMaxSecretFileBytes);
    if (!text) return platform::Error{std::string(form.fileFlag) + ": " + text.error().message};
    std::vector<SecretLine> entries = SecretFileEntries(*text);
    if (entries.empty()) return platform::Error{where + " holds no entry"};
    for (const SecretLine& entry : entries) {
      if (auto e = AddSecret(file.kind, entry.text, where + ": line " + std::to_string(entry.line), into)) return e;
    }
    // The mode is checked after reading; a pipe is not a regular file and gets no warning, and a
    // null warnings skips the check.
    struct stat st {};
    if (warnings && ::stat(file.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      char mode[8];
      // 0644 prints as "0644"; four octal digits and the NUL fit in 8 bytes.
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      warnings->push_back("warning: " + where + " is readable by other users (mode " + mode +
                          "); chmod 600 it to keep its secrets");
    }
  }
  // Variables come after all files, in kSecretForms order, so file entries precede variable
  // entries in into.
  for (const SecretForm& form : kSecretForms) {
    std::optional<std::string> value = env.Get(form.variable);
    if (!value) continue;
    std::vector<std::string> entries = SecretVariableEntries(*value);
    for (size_t i = 0; i < entries.size(); ++i) {
      std::string where = std::string(form.variable) + ": entry " + std::to_string(i + 1);
      if (auto e = AddSecret(form.kind, entries[i], where, into)) return e;
    }
  }
  return std::nullopt;
}

}  // namespace zelk::gateway
