#include "support/httpclient.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/quote.hpp"

namespace sitewarden::test {

// Lookup ignores letter case through the map's comparator. An absent header returns an empty
// string, which a caller cannot tell from an empty value.
std::string HttpReply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Each chunk is a hex size line, CRLF, the data, then CRLF; size 0 ends the body and any trailers
// are ignored. For example "5\r\nhello\r\n0\r\n\r\n" yields "hello".
Result<std::string> dechunk(std::string_view raw) {
    std::string out;
    for (;;) {
        size_t eol = raw.find("\r\n");
        if (eol == std::string_view::npos) return fail("chunked body: missing size line");
        // Cutting at ';' or CR drops chunk extensions before parsing the hex size.
        std::string sizeText(raw.substr(0, raw.find_first_of(";\r")));
        size_t size = 0;
        try {
            size = std::stoul(sizeText, nullptr, 16);
        } catch (const std::exception&) {
            return fail("chunked body: bad size " + quote(sizeText));
        }
        raw.remove_prefix(eol + 2);
        if (size == 0) return out;
        // The 2 extra bytes are the CRLF after the data, which is skipped without being checked.
        if (raw.size() < size + 2) return fail("chunked body: short chunk");
        out.append(raw.substr(0, size));
        raw.remove_prefix(size + 2);
    }
}

}  // namespace

Result<HttpReply> httpCall(int port, const HttpCall& call) {
    Socket s;
    // SOCK_CLOEXEC keeps the descriptor out of any program this process starts.
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    // Only a guard against a server that never answers.
    timeval tv{30, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(std::string("connect: ") + std::strerror(errno));

    std::string req = call.method + " " + call.target + " HTTP/1.1\r\n";
    bool hasHost = false;
    for (const auto& [name, value] : call.headers) {
        if (strcasecmp(name.c_str(), "Host") == 0) hasHost = true;
        req += name + ": " + value + "\r\n";
    }
    // HTTP/1.1 needs a Host header, so one with the port is added when the caller gave none.
    if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // POST, PUT and PATCH always send a length, even "0" for an empty body.
    if (!call.body.empty() || call.method == "POST" || call.method == "PUT" || call.method == "PATCH")
        req += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
    // Connection: close lets the read loop below treat the end of the stream as the end of the
    // reply.
    req += "Connection: close\r\n\r\n";
    req += call.body;
    for (size_t sent = 0; sent < req.size();) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the test process.
        ssize_t n = ::send(s.fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send of zero bytes is treated as a failure too, so the loop cannot spin.
        if (n <= 0) return fail(std::string("send: ") + std::strerror(errno));
        sent += static_cast<size_t>(n);
    }

    std::string raw;
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string("recv: ") + std::strerror(errno));
        // recv returning 0 means the server closed the connection, which ends the reply.
        if (n == 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }

    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return fail("no complete header in " + quote(raw.substr(0, 200)));
    std::string_view head = std::string_view(raw).substr(0, end);
    std::string_view rest = std::string_view(raw).substr(end + 4);

    HttpReply reply;
    size_t eol = head.find("\r\n");
    std::string_view statusLine = head.substr(0, eol);
    // "HTTP/1.x NNN" takes at least 12 characters, and the three status digits sit at offset 9.
    // For example "HTTP/1.1 204 No Content" gives 204.
    if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12)
        return fail("bad status line " + quote(statusLine));
    reply.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    // A head with only a status line leaves no header lines to parse.
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!head.empty()) {
        size_t e = head.find("\r\n");
        std::string_view line = head.substr(0, e);
        head = e == std::string_view::npos ? std::string_view() : head.substr(e + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail("bad header line " + quote(line));
        // Values are trimmed, and repeated names are all kept in the multimap.
        reply.headers.emplace(std::string(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
    }

    // These replies carry no body whatever their headers say.
    if (call.method == "HEAD" || reply.status == 204 || reply.status == 304) return reply;
    // Chunked encoding takes precedence over Content-Length.
    if (toLower(reply.header("Transfer-Encoding")) == "chunked") {
        reply.body = TRY(dechunk(rest));
    } else if (auto cl = reply.header("Content-Length"); !cl.empty()) {
        size_t want = 0;
        auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), want);
        // The whole value must be digits, so "12x" is rejected instead of read as 12.
        if (ec != std::errc() || ptr != cl.data() + cl.size()) return fail("bad Content-Length " + quote(cl));
        // Bytes beyond Content-Length are dropped.
        if (rest.size() < want) return fail("body shorter than its Content-Length");
        reply.body = std::string(rest.substr(0, want));
    } else {
        // Without any length information, the body is everything up to the close.
        reply.body = std::string(rest);
    }
    return reply;
}

Result<HttpReply> httpGet(int port, const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers) {
    return httpCall(port, HttpCall{.method = "GET", .target = target, .headers = std::move(headers), .body = {}});
}

}  // namespace sitewarden::test
