/*
 * Implements the text helpers. One UTF-8 decoder serves both validUtf8 and quote, which escapes
 * controls and invalid bytes. Shell quoting wraps each word in single quotes, and the remaining
 * functions are byte-wise ASCII string utilities. An invalid byte is handled alone, so a bad lead
 * byte never swallows the bytes that follow it.
 */
#include "core/quote.hpp"

#include <cstdio>

namespace sitewarden {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i, char32_t* cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) { *cp = c; return 1; }
    size_t n;
    char32_t v;
    // The lead byte gives the length and its payload bits; a stray continuation byte (10xxxxxx) or
    // a lead for five or more bytes is rejected.
    if ((c & 0xE0) == 0xC0) { n = 2; v = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; v = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; v = c & 0x07; }
    else return 0;
    // A sequence cut short by the end of the text is invalid.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // minimum[n] is the smallest code point that needs n bytes; for example C0 80 decodes to 0,
    // below 0x80, so it is rejected as overlong.
    if (v < minimum[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

void appendHex(std::string& out, const char* fmt, unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, fmt, v);
    out += buf;
}

}  // namespace

bool validUtf8(std::string_view s) {
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8Len(s, i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t n = utf8Len(s, i, &cp);
        if (n == 0) {
            // Only this byte is escaped; decoding resumes at the next byte, which may start a
            // valid sequence.
            appendHex(out, "\\x%02x", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (n > 1) {
            // C1 controls, the line and paragraph separators and the BOM are escaped; other letters kept.
            if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xAD) {
                if (cp <= 0xFFFF) appendHex(out, "\\u%04x", cp);
                else appendHex(out, "\\U%08x", cp);
            } else {
                out.append(s.substr(i, n));
            }
            i += n;
            continue;
        }
        char c = s[i++];
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // The remaining C0 controls and DEL become \xNN; for example ESC gives \x1b.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    appendHex(out, "\\x%02x", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

std::string shellQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // This closes the quote, adds a double-quoted single quote and reopens, so it's becomes
        // 'it'"'"'s'.
        if (c == '\'') out += "'\"'\"'";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string shellJoin(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += shellQuote(a);
    }
    return out;
}

// Only these six ASCII whitespace bytes; no locale is consulted.
static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// substr clamps, so a prefix longer than s simply does not match.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    // Running to i == size keeps the last field: "a,,b" gives three items, an empty text one empty
    // item, and a trailing separator a final empty item.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            out.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace sitewarden
