// SHA-256, HMAC-SHA-256, random bytes and base64, through OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace sitewarden {

// Streaming SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    void update(const void* data, size_t size);
    std::string digest();     // 32 raw bytes; ends the stream
    std::string hexDigest();  // 64 lower-case hexadecimal digits; ends the stream

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string sha256Hex(std::string_view data);
// SHA-256 of a whole file, streamed; returns the digest and the byte count.
struct FileDigest {
    std::string sha256;
    std::uint64_t bytes = 0;
};
Result<FileDigest> sha256File(const std::string& path);

std::string hmacSha256(std::string_view key, std::string_view data);  // raw bytes
std::string toHex(std::string_view bytes);
Result<std::string> randomBytes(size_t n);
Result<std::string> randomHex(size_t bytes);

std::string base64Encode(std::string_view data);
Result<std::string> base64Decode(std::string_view text);

// Compares two byte strings in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace sitewarden
