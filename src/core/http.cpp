/*
 * Implements the helpers behind the in-process HTTP types: case-insensitive header ordering, query
 * lookup on the still-encoded query text, percent-decoding and reason phrases. Query lookups parse
 * rawQuery again on each call, and a repeated parameter resolves to its first occurrence.
 */
#include "core/http.hpp"

#include <strings.h>

namespace sitewarden::http {

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
    // strcasecmp folds ASCII case, so "Content-Type" and "content-type" are the same map key.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::query(std::string_view key) const {
    for (auto& [k, v] : parseQuery(rawQuery))
        if (k == key) return v;
    return {};
}

bool Request::hasQuery(std::string_view key) const {
    for (auto& kv : parseQuery(rawQuery))
        if (kv.first == key) return true;
    return false;
}

std::string Request::header(const std::string& name) const {
    auto it = headers.find(name);
    // A missing header gives an empty string, the same as a header with an empty value.
    return it == headers.end() ? std::string() : it->second;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // An escape needs two hex digits after the '%'; otherwise the '%' is copied as is. "%zz"
        // and a trailing "%2" stay unchanged, while "%41" becomes "A".
        if (c == '%' && i + 2 < s.size()) {
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // The byte is the high digit times 16 plus the low one, so "%2F" gives 47, a '/'.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plusIsSpace && c == '+') ? ' ' : c;
    }
    return out;
}

// Empty parts, as in "a&&b", are skipped. A part without '=' gets an empty value, so "a&b=1" gives
// (a, "") and (b, "1"). Keys and values both decode "+" as a space.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!raw.empty()) {
        size_t amp = raw.find('&');
        std::string_view part = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
        if (part.empty()) continue;
        size_t eq = part.find('=');
        std::string_view k = part.substr(0, eq);
        std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
        out.emplace_back(percentDecode(k, true), percentDecode(v, true));
    }
    return out;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 412: return "Precondition Failed";
        case 416: return "Requested Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Any status missing from this table gets an empty phrase.
        default: return "";
    }
}

}  // namespace sitewarden::http
