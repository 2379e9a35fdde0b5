/*
 * Checks the JSON helpers. decodeFirst takes only the leading value, decodeAll refuses leftovers,
 * and invalid UTF-8 becomes replacement characters on read and on write. Object keys keep
 * insertion order, and FieldReader copies typed fields while refusing any type mismatch and naming
 * the key.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"

using namespace sitewarden;

TEST(Json, DecodeFirstReadsOnlyTheFirstValue) {
    // Only the first object is read; the second value and the trailing garbage are ignored.
    auto j = decodeFirst(R"({"a":1} {"b":2} garbage)");
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ((*j)["a"], 1);
    EXPECT_FALSE(j->contains("b"));
}

TEST(Json, DecodeErrors) {
    for (const char* bad : {"", "   ", "{", "{\"a\":}", "nope"}) {
        auto j = decodeFirst(bad);
        EXPECT_FALSE(j) << bad;
        if (!j) {
            // Failure text must be the helper's own wording, without the underlying library's
            // exception tag.
            EXPECT_EQ(j.error().text().find("[json.exception"), std::string::npos);
        }
    }
    EXPECT_FALSE(decodeAll(R"({"a":1} x)"));
}

TEST(Json, InvalidUtf8IsReadAndWrittenAsReplacement) {
    auto j = decodeFirst("{\"name\":\"caf\xe9\"}");
    ASSERT_TRUE(j) << j.error().text();
    // The byte that breaks UTF-8 is replaced, not rejected, so the decode still succeeds.
    EXPECT_EQ((*j)["name"].get<std::string>(), "caf\xEF\xBF\xBD");
    Json raw = Json{{"x", std::string("\xff\xfe ok")}};
    EXPECT_EQ(dumpJson(raw), "{\"x\":\"\xEF\xBF\xBD\xEF\xBF\xBD ok\"}");
}

TEST(Json, KeyOrderIsKept) {
    Json j = Json::object();
    j["zeta"] = 1;
    j["alpha"] = 2;
    EXPECT_EQ(dumpJson(j), R"({"zeta":1,"alpha":2})");
}

TEST(Json, FieldReaderTypes) {
    auto j = decodeFirst(R"({"name":"shop","port":22,"on":true,"list":["a","b"],"extra":{"x":1}})");
    ASSERT_TRUE(j);
    std::string name, missing = "keep";
    int port = 0;
    bool on = false;
    std::vector<std::string> list;
    FieldReader r(*j);
    // Calls chain, and an absent key leaves its target untouched, so missing keeps its old value.
    r.get("name", name).get("port", port).get("on", on).get("list", list).get("missing", missing);
    ASSERT_TRUE(r.ok()) << r.status().error().text();
    EXPECT_EQ(name, "shop");
    EXPECT_EQ(port, 22);
    EXPECT_TRUE(on);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(missing, "keep");
}

TEST(Json, FieldReaderRefusesWrongTypes) {
    struct Case { const char* body; const char* key; };
    // Integer fields refuse strings, fractions, exponent notation even for a whole value, and
    // numbers beyond int; lists refuse a bare string and non-string items.
    const Case cases[] = {
        {R"({"name":5})", "name"},        {R"({"port":"22"})", "port"},
        {R"({"port":2.5})", "port"},      {R"({"port":1e3})", "port"},
        {R"({"port":99999999999})", "port"}, {R"({"on":"true"})", "on"},
        {R"({"list":"a"})", "list"},      {R"({"list":[1]})", "list"},
    };
    for (const auto& c : cases) {
        auto j = decodeFirst(c.body);
        ASSERT_TRUE(j);
        std::string s;
        int i = 0;
        bool b = false;
        std::vector<std::string> l;
        FieldReader r(*j);
        // Each case runs all four gets, but only one of its keys is present and has the wrong
        // type, so the error must name that key.
        r.get("name", s).get("port", i).get("on", b).get("list", l);
        ASSERT_FALSE(r.ok()) << c.body;
        EXPECT_NE(r.status().error().text().find(c.key), std::string::npos) << r.status().error().text();
    }
    FieldReader notObject(Json::array());
    // A reader over a non-object is already in error before any get.
    EXPECT_FALSE(notObject.ok());
}
