#include <gtest/gtest.h>

#include "malscan/database.hpp"

namespace sitewarden::malscan {
namespace {

TEST(MalscanDatabase, JudgeMarkup) {
    struct Case {
        const char* text;
        const char* severity;  // "" for no verdict
        const char* title;
        const char* evidence;
    } cases[] = {
        {R"~(<iframe src="https://www.youtube.com/embed/x"></iframe>)~", "", "", ""},
        {R"~(<script src="https://cdn.jsdelivr.net/npm/x.js"></script>)~", "", "", ""},
        {R"~(<script src="//www.example.test/a.js"></script>)~", "", "", ""},  // own host
        {R"~(<script src="/local.js"></script>)~", "", "", ""},
        {R"~(<p>x</p><SCRIPT type="text/javascript" src='https://evil.example.net/a.js'></SCRIPT>)~", "critical",
         "External script loaded from an unknown domain", "<SCRIPT type=\"text/javascript\" src='https://evil.example.net/a.js"},
        {R"~(<iframe src="https://youtube.com.evil.net/x"></iframe>)~", "critical",
         "External iframe loaded from an unknown domain", "<iframe src=\"https://youtube.com.evil.net/x"},
        {R"~(<a href="https://ok" style="display:none">cheap</a>)~", "warning", "Hidden element in content", "display:none"},
        {R"~(<span style="display:none">just styling</span>)~", "", "", ""},
        {R"~(<meta http-equiv="refresh" content="0;url=https://x.example.net">)~", "critical",
         "Meta refresh redirect in content", R"~(<meta http-equiv="refresh" content="0;url=https://x.example.net">)~"},
        {"0123456789eval(atob('x'))", "critical", "Code stored in the database", "0123456789eval(atob('x'))"},
        {R"~(<a href="javascript:alert(1)">x</a>)~", "warning", "javascript: link in content", "href=\"javascript:alert(1)"},
    };
    for (const auto& c : cases) {
        auto v = judgeMarkup(c.text, "example.test");
        if (std::string(c.severity).empty()) {
            EXPECT_FALSE(v) << c.text << " gave " << (v ? v->Title : "");
            continue;
        }
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(v->Severity, c.severity) << c.text;
        EXPECT_EQ(v->Title, c.title) << c.text;
        EXPECT_EQ(v->Evidence, c.evidence) << c.text;
    }
}

TEST(MalscanDatabase, StoredCodeEvidenceStartsFortyBytesBefore) {
    std::string text = std::string(50, 'a') + "  base64_decode('x')";
    auto v = judgeMarkup(text, "");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Evidence, std::string(38, 'a') + " base64_decode('x')");
    auto near = judgeMarkup("0123456789eval(x)", "");
    ASSERT_TRUE(near);
    EXPECT_EQ(near->Evidence, "0123456789eval(x)");
}

TEST(MalscanDatabase, AdminReasons) {
    using V = std::vector<std::string>;
    EXPECT_EQ(adminReasons("a1b2c3d4e5f6", "x@mailinator.com"), (V{"login looks generated", "throwaway email domain"}));
    EXPECT_EQ(adminReasons("admin123", ""), (V{"no email address", "login looks generated"}));
    EXPECT_EQ(adminReasons("Admin123", "me@shop.example.net"), V{});
    EXPECT_EQ(adminReasons("ab12345", "root@localhost"), (V{"login looks generated", "throwaway email domain"}));
    EXPECT_EQ(adminReasons("editor", "Jane@Example.com"), (V{"throwaway email domain"}));
    EXPECT_EQ(adminReasons("abcdef01234", "ok@shop.net"), V{});  // eleven hex digits
}

TEST(MalscanDatabase, KnownEmbedsMatchWholeLabels) {
    EXPECT_TRUE(knownEmbed("youtube.com"));
    EXPECT_TRUE(knownEmbed("www.youtube-nocookie.com"));
    EXPECT_TRUE(knownEmbed("js.stripe.com"));
    EXPECT_FALSE(knownEmbed("notyoutube.com"));
    EXPECT_FALSE(knownEmbed("youtube.com.evil.net"));
}

TEST(MalscanDatabase, TrimEvidence) {
    EXPECT_EQ(trimEvidence("  a \n\t b  "), "a b");
    std::string long300(300, 'x');
    EXPECT_EQ(trimEvidence(long300), std::string(200, 'x') + " \u2026");
    EXPECT_EQ(trimEvidence(std::string(220, 'y')), std::string(220, 'y'));
}

TEST(MalscanDatabase, BatchRowsAreUnescaped) {
    auto rows = parseBatchRows("option_name\toption_value\nsw_a\tline\\none\\ttab \\\\ back\nsw_b\t\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["option_name"], "sw_a");
    EXPECT_EQ(rows[0]["option_value"], "line\none\ttab \\ back");
    EXPECT_EQ(rows[1]["option_value"], "");
    EXPECT_TRUE(parseBatchRows("").empty());
}

}  // namespace
}  // namespace sitewarden::malscan
