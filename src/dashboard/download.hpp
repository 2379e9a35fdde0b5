// The HTTP pieces of serving a file: dates, ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sitewarden::dashboard {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(int64_t unixSeconds);
// The three date forms HTTP accepts (IMF-fixdate, RFC 850, asctime).
std::optional<int64_t> parseHTTPDate(std::string_view text);

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

struct RangeResult {
    // None: no Range to honour (absent or another unit). Invalid: a bytes
    // range that does not parse. Unsatisfiable: none of the ranges overlaps
    // the file. Ranges: the satisfiable ones, clipped to the file.
    enum Kind { None, Invalid, Unsatisfiable, Ranges } kind = None;
    std::vector<ByteRange> ranges;
};
RangeResult parseRange(std::string_view header, uint64_t size);

}  // namespace sitewarden::dashboard
