// Streaming gzip (zlib) at the default level.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace sitewarden {

// Receives bytes; an error stops the stream.
using ByteSink = std::function<Status(std::string_view)>;
// Fills the buffer with up to `size` bytes; 0 means the end of the input.
using ByteSource = std::function<Result<size_t>(char* buf, size_t size)>;

class GzipWriter {
public:
    explicit GzipWriter(ByteSink sink);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    Status write(std::string_view data);
    // Flushes the trailer. Must be called for a complete stream.
    Status close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class GzipReader {
public:
    explicit GzipReader(ByteSource source);
    ~GzipReader();
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Up to `size` decompressed bytes; 0 at the end of the stream.
    // Concatenated gzip members are read as one stream.
    Result<size_t> read(char* buf, size_t size);

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string gzipCompress(std::string_view data);
Result<std::string> gzipDecompress(std::string_view data);

}  // namespace sitewarden
