/*
 * Connects nlohmann::json to Result values. Text is made valid UTF-8 before parsing, and parser
 * exceptions become errors without the library's bracketed prefix. FieldReader reads typed fields
 * from an object and keeps the first error in status_. After that error, member returns null, so
 * every later get leaves its output untouched; callers can chain gets and check the status once.
 * Missing and null members also leave outputs as they were.
 */
#include "core/json.hpp"

#include <limits>
#include <sstream>

#include "core/quote.hpp"

namespace sitewarden {

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string cleanMessage(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
        size_t end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

}  // namespace

std::string toValidUtf8(std::string_view s) {
    if (validUtf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    // Tries 1 to 4 bytes at each position and keeps the first length that validUtf8 accepts. A
    // byte that starts no such sequence becomes U+FFFD, and the scan moves on by one byte.
    for (size_t i = 0; i < s.size();) {
        // Find the longest valid prefix starting at i by checking 1..4 bytes.
        size_t n = 0;
        for (size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
            if (validUtf8(s.substr(i, len))) { n = len; break; }
        }
        if (n == 0) {
            // This is U+FFFD, the replacement character, in UTF-8.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

Result<Json> decodeFirst(std::string_view text) {
    std::istringstream in(toValidUtf8(text));
    try {
        Json j;
        in >> j;
        return j;
    } catch (const nlohmann::json::exception& e) {
        return fail(cleanMessage(e.what()));
    }
}

Result<Json> decodeAll(std::string_view text) {
    try {
        return Json::parse(toValidUtf8(text));
    } catch (const nlohmann::json::exception& e) {
        return fail(cleanMessage(e.what()));
    }
}

std::string dumpJson(const Json& value, int indent) {
    // The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing.
    // ensure_ascii false keeps other characters as they are.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonTypeName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        // All three numeric kinds are reported as "number" in error messages.
        case Json::value_t::number_float: return "number";
        default: return "value";
    }
}

FieldReader::FieldReader(const Json& value, std::string where) : value_(value), where_(std::move(where)) {
    // A null value reads like an empty object. An array given for "config" sets "json: cannot
    // unmarshal array into config of type object".
    if (!value_.is_object() && !value_.is_null()) {
        status_ = fail("json: cannot unmarshal " + jsonTypeName(value_) + " into " +
                       (where_.empty() ? std::string("object") : where_ + " of type object"));
    }
}

const Json* FieldReader::member(const char* key) {
    if (!status_ || !value_.is_object()) return nullptr;
    auto it = value_.find(key);
    // A null member is treated as absent, leaving the output untouched.
    if (it == value_.end() || it->is_null()) return nullptr;
    return &*it;
}

void FieldReader::typeError(const char* key, const Json& v, const char* want) {
    std::string field = where_.empty() ? std::string(key) : where_ + "." + key;
    status_ = fail("json: cannot unmarshal " + jsonTypeName(v) + " into field " + quote(field) + " of type " + want);
}

FieldReader& FieldReader::get(const char* key, std::string& out) {
    if (const Json* v = member(key)) {
        if (v->is_string()) out = v->get<std::string>();
        else typeError(key, *v, "string");
    }
    return *this;
}

FieldReader& FieldReader::get(const char* key, bool& out) {
    if (const Json* v = member(key)) {
        if (v->is_boolean()) out = v->get<bool>();
        else typeError(key, *v, "bool");
    }
    return *this;
}

FieldReader& FieldReader::get(const char* key, std::int64_t& out) {
    if (const Json* v = member(key)) {
        // Floats are rejected, so 1.0 fails. An unsigned value above INT64_MAX also fails instead
        // of wrapping.
        if (v->is_number_integer() && !(v->is_number_unsigned() &&
                                         v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
            out = v->get<std::int64_t>();
        } else {
            typeError(key, *v, "integer");
        }
    }
    return *this;
}

FieldReader& FieldReader::get(const char* key, int& out) {
    // Reads through int64 with out's current value as the default, so a missing key leaves out
    // unchanged. The range check then catches values such as 3000000000, which fit int64 but not
    // int.
    std::int64_t wide = out;
    get(key, wide);
    if (!status_) return *this;
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
        typeError(key, *member(key), "integer");
        return *this;
    }
    out = static_cast<int>(wide);
    return *this;
}

FieldReader& FieldReader::get(const char* key, double& out) {
    if (const Json* v = member(key)) {
        if (v->is_number()) out = v->get<double>();
        else typeError(key, *v, "number");
    }
    return *this;
}

FieldReader& FieldReader::get(const char* key, std::vector<std::string>& out) {
    if (const Json* v = member(key)) {
        if (!v->is_array()) {
            typeError(key, *v, "list of string");
            return *this;
        }
        std::vector<std::string> items;
        for (const auto& item : *v) {
            // A null element becomes an empty string. Any other non-string element fails the whole
            // field, leaves out untouched and names the element's type in the error.
            if (item.is_null()) {
                items.emplace_back();
            } else if (item.is_string()) {
                items.push_back(item.get<std::string>());
            } else {
                typeError(key, item, "string");
                return *this;
            }
        }
        out = std::move(items);
    }
    return *this;
}

FieldReader& FieldReader::get(const char* key, Json& out) {
    // Copies any non-null value without checking its type.
    if (const Json* v = member(key)) out = *v;
    return *this;
}

FieldReader& FieldReader::get(const char* key, const std::function<Status(const Json&)>& decode) {
    if (const Json* v = member(key)) {
        Status st = decode(*v);
        // The callback's error becomes status_ unchanged, without the field name added.
        if (!st) status_ = st;
    }
    return *this;
}

}  // namespace sitewarden
