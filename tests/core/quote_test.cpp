#include <gtest/gtest.h>

#include "core/quote.hpp"

using namespace sitewarden;

TEST(Quote, EscapesLikeGoQuote) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"", "\"\""},
        {"shop", "\"shop\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
        {"\x7f", "\"\\x7f\""},
        {"sité", "\"sité\""},             // printable non-ASCII kept
        {"\xff\xfe", "\"\\xff\\xfe\""},  // invalid UTF-8 bytes escaped
        {"\u2028", "\"\\u2028\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Quote, ShellQuoteSurvivesEverySpecialCharacter) {
    EXPECT_EQ(shellQuote(""), "''");
    EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
    EXPECT_EQ(shellQuote("$(rm -rf /) `x` ; && *"), "'$(rm -rf /) `x` ; && *'");
    EXPECT_EQ(shellJoin({"wp", "--path=/srv/a b", "-x"}), "'wp' '--path=/srv/a b' '-x'");
}

TEST(Quote, TextHelpers) {
    EXPECT_EQ(trimSpace("  \t a b \n"), "a b");
    EXPECT_EQ(toLower("WebHost01"), "webhost01");
    EXPECT_EQ(split("a//b", '/'), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(validUtf8("sité"));
    EXPECT_FALSE(validUtf8("\xc3"));
    EXPECT_FALSE(validUtf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(validUtf8("\xc0\xaf"));      // overlong
}
