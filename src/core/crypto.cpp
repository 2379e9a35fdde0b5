/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA-256, random bytes, hex and base64 conversion and
 * constant-time comparison. Sha256 keeps an OpenSSL digest context behind a private State, created
 * and initialised in the constructor and freed in the destructor; update() feeds it and digest()
 * finalises it. sha256File streams a file through one Sha256 in 1 MiB chunks while counting bytes,
 * and randomHex(n) composes randomBytes and toHex to give 2n hex digits.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/files.hpp"

namespace sitewarden {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view data) { update(data.data(), data.size()); }

void Sha256::update(const void* data, size_t size) {
    // Zero-length updates are skipped, so an empty view whose data pointer is null never reaches
    // OpenSSL.
    if (size) EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Sha256::digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256::hexDigest() { return toHex(digest()); }

std::string sha256Hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hexDigest();
}

Result<FileDigest> sha256File(const std::string& path) {
    Sha256 h;
    FileDigest out;
    // An error from readChunks returns through TRY with no digest.
    TRY(readChunks(path, 1 << 20, [&](std::string_view chunk) -> Status {
        h.update(chunk);
        out.bytes += chunk.size();
        return {};
    }));
    out.sha256 = h.hexDigest();
    return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string toHex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        // Each byte gives two digits, high nibble first: 0xa5 becomes "a5".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Result<std::string> randomBytes(size_t n) {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        return fail("random source failed");
    return out;
}

Result<std::string> randomHex(size_t bytes) { return toHex(TRY(randomBytes(bytes))); }

std::string base64Encode(std::string_view data) {
    // Every 3 input bytes, or a final partial group, take 4 characters: 5 bytes need 4*((5+2)/3) =
    // 8; the string is then cut to the count EVP_EncodeBlock reports.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Result<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail("illegal base64 data: length is not a multiple of 4");
    // Each 4 characters decode to at most 3 bytes, so 8 characters allocate 6.
    std::string out(3 * text.size() / 4, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return fail("illegal base64 data");
    // EVP_DecodeBlock counts padding as zero bytes; drop them.
    size_t pad = 0;
    // A final block ending in "==" comes back from OpenSSL as 3 bytes and is trimmed to 1.
    if (!text.empty() && text.back() == '=') pad++;
    if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // Lengths are compared first, in ordinary time; only the content comparison is constant-time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sitewarden
