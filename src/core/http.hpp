// In-process HTTP: one request/response value pair and one handler interface,
// shared by the window's scheme handler, sitewarden-serve and the tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sitewarden::http {

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, CaseLess>;

struct Request {
    std::string method = "GET";
    std::string path = "/";   // decoded path, without the query
    std::string rawQuery;     // the query text after "?", still encoded
    Headers headers;
    std::string body;

    // The first value of a query parameter, decoded; empty when absent.
    std::string query(std::string_view key) const;
    bool hasQuery(std::string_view key) const;
    std::string header(const std::string& name) const;
};

// A response body may be bytes in memory or a byte range of a file, so large
// downloads are streamed by the adapter instead of being read into memory.
struct FileBody {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::optional<FileBody> file;

    void setHeader(const std::string& name, std::string value) { headers[name] = std::move(value); }
};

class Handler {
public:
    virtual ~Handler() = default;
    // Serves one request synchronously; may run for minutes and on any thread.
    virtual void serve(const Request& req, Response& res) = 0;
};

// The standard reason phrase of a status ("Not Found"), empty when unknown.
std::string_view reasonPhrase(int status);

// Splits "a=1&b=x%20y" into decoded pairs, in order.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

// Decodes %XX escapes (and "+" as space when `plusIsSpace`). Invalid escapes stay as they are.
std::string percentDecode(std::string_view s, bool plusIsSpace);

}  // namespace sitewarden::http
