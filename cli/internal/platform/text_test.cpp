#include "cli/internal/platform/text.h"

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, Table) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"default", R"("default")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                    // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},       // a real U+FFFD is printable
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},         // letters stand as they are
      {"\xe2\x80\x94\xe2\x80\xa6", "\"\xe2\x80\x94\xe2\x80\xa6\""},  // em dash, ellipsis
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // CJK
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji (So)
      {"\xc2\xa0", R"("\u00a0")"},                // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},                // soft hyphen (Cf)
      {"\xc2\x85", R"("\u0085")"},                // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},            // zero-width space (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},            // line separator (Zl)
      {"\xe3\x80\x80", R"("\u3000")"},            // ideographic space (Zs)
      {"\xef\xbb\xbf", R"("\ufeff")"},            // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},    // language tag (Cf)
      {"\xf0\x9f\x84\x80x", "\"\xf0\x9f\x84\x80x\""},  // digit zero full stop (No)
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},    // private use
      {"\xe0\xb8\x80", R"("\u0e00")"},            // unassigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(TrimSpaceTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\xc2\xa0x\xc2\xa0", "x"},                 // no-break space
      {"\xe3\x80\x80x\xe2\x80\x83", "x"},         // ideographic space, em space
      {"\xc2\x85x\xe2\x80\xa8", "x"},             // NEL, line separator
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},         // zero-width space is not white space
      {"\xffx \xff", "\xffx \xff"},               // invalid bytes stop trimming
      {" \xa0", "\xa0"},                          // a stray continuation byte is no space
      {"x\xc2", "x\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  EXPECT_TRUE(IsBlank("\t \xe3\x80\x80"));
  EXPECT_FALSE(IsBlank(" . "));
}

TEST(PadRightTest, PadsAndNeverCuts) {
  EXPECT_EQ(PadRight("local", 8), "local   ");
  EXPECT_EQ(PadRight("localstack", 8), "localstack");
  EXPECT_EQ(PadRight("", 2), "  ");
}

TEST(PadRightTest, CountsCharactersNotBytes) {
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  } cases[] = {
      {"d\xc3\xa9j\xc3\xa0", 16, "d\xc3\xa9j\xc3\xa0" + std::string(12, ' ')},  // déjà: 4 characters, 6 bytes
      {"\xe6\x97\xa5\xe6\x9c\xac", 4, "\xe6\x97\xa5\xe6\x9c\xac  "},                 // two CJK characters
      {"\xf0\x9f\x98\x80", 2, "\xf0\x9f\x98\x80 "},                              // one character of four bytes
      {"\xff\xfe", 3, "\xff\xfe "},                                                // each invalid byte counts one
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\xc3\xa9"},                       // exactly the width: no fill
  };
  for (const auto& c : cases) EXPECT_EQ(PadRight(c.in, c.width), c.want) << Quote(c.in);
  EXPECT_EQ(RuneCount("d\xc3\xa9j\xc3\xa0"), 4u);
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);  // a truncated sequence: two invalid bytes
}

TEST(IsValidUTF8Test, RefusesEveryMalformedSequence) {
  for (std::string_view ok : std::initializer_list<std::string_view>{"", "plain", "d\xc3\xa9j\xc3\xa0", "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf", std::string_view("a\0b", 3)}) {
    EXPECT_TRUE(IsValidUTF8(ok)) << Quote(ok);
  }
  for (std::string_view bad : {"\xff", "a\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                               "\xf4\x90\x80\x80", "\xf0\x9f\x98", "ok\xfe"}) {
    EXPECT_FALSE(IsValidUTF8(bad)) << Quote(bad);
  }
}

TEST(FormatListTest, AsBracketedWords) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a", "b c"}), "[a b c]");
}

TEST(DecodeRuneTest, RoundTripsWithAppendRune) {
  for (char32_t r : {U'\0', U'A', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    size_t width;
    EXPECT_EQ(DecodeRune(s, &width), r);
    EXPECT_EQ(width, s.size());
  }
}

}  // namespace
}  // namespace zelk::platform
