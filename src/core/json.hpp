// JSON helpers: documents keep their key order, bodies are read strictly by
// type, and dumping never fails on invalid UTF-8 from a site.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace sitewarden {

using Json = nlohmann::ordered_json;

// Reads the first JSON value of `text`; whatever follows it is ignored.
// Invalid UTF-8 inside the text is read as U+FFFD rather than refused.
Result<Json> decodeFirst(std::string_view text);

// Decodes the whole text as one JSON value (trailing text is an error).
Result<Json> decodeAll(std::string_view text);

// Serialises without ever failing: invalid UTF-8 becomes U+FFFD.
// indent < 0 gives the compact form.
std::string dumpJson(const Json& value, int indent = -1);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string toValidUtf8(std::string_view s);

// Reads the members of one JSON object into typed fields. Missing members
// and null leave the field at its zero value; unknown members are ignored; a
// member of the wrong type is an error. The first error is kept.
class FieldReader {
public:
    // `where` names the value in error messages (for example "site").
    explicit FieldReader(const Json& value, std::string where = "");

    FieldReader& get(const char* key, std::string& out);
    FieldReader& get(const char* key, bool& out);
    FieldReader& get(const char* key, int& out);
    FieldReader& get(const char* key, std::int64_t& out);
    FieldReader& get(const char* key, double& out);
    FieldReader& get(const char* key, std::vector<std::string>& out);
    FieldReader& get(const char* key, Json& out);  // any value, unchecked
    // A nested value decoded by `decode`, which reports its own errors.
    FieldReader& get(const char* key, const std::function<Status(const Json&)>& decode);

    bool ok() const { return status_.has_value(); }
    const Status& status() const { return status_; }

private:
    const Json* member(const char* key);
    void typeError(const char* key, const Json& v, const char* want);

    const Json& value_;
    std::string where_;
    Status status_;
};

// The JSON type name used in decode errors ("number", "string", ...).
std::string jsonTypeName(const Json& v);

}  // namespace sitewarden
