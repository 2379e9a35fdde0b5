// A small HTTP/1.1 client over a real loopback socket. Every header is sent
// as given, so tests can forge Host and Origin; one request per connection.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"

namespace sitewarden::test {

struct HttpReply {
    int status = 0;
    std::multimap<std::string, std::string, http::CaseLess> headers;
    std::string body;

    // The first value of a header, empty when absent.
    std::string header(const std::string& name) const;
};

struct HttpCall {
    std::string method = "GET";
    std::string target = "/";  // sent as is, already encoded
    // Sent in this order. "Host: 127.0.0.1:PORT" is added unless a Host is given.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

Result<HttpReply> httpCall(int port, const HttpCall& call);
Result<HttpReply> httpGet(int port, const std::string& target,
                          std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace sitewarden::test
