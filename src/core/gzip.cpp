/*
 * Streams gzip through zlib. GzipWriter deflates each write into a 64 KiB buffer and hands every
 * filled part to the sink, and close adds the trailer. GzipReader pulls compressed bytes from its
 * source on demand and inflates them into the caller's buffer, starting a new member whenever one
 * ends. Each class keeps its z_stream in a heap State, and a writer that failed once refuses every
 * later call. gzipCompress and gzipDecompress run these over in-memory strings.
 */
#include "core/gzip.hpp"

#include <cstring>

#include <zlib.h>

namespace sitewarden {

namespace {
constexpr size_t kChunk = 1 << 16;
constexpr int kGzipWindow = 15 + 16;  // gzip header instead of zlib's
}  // namespace

struct GzipWriter::State {
    ByteSink sink;
    z_stream zs{};
    bool closed = false;
    bool failed = false;
    std::string out = std::string(kChunk, '\0');
};

GzipWriter::GzipWriter(ByteSink sink) : state_(std::make_unique<State>()) {
    state_->sink = std::move(sink);
    // A failed init is only recorded; every later write or close then returns an error.
    if (deflateInit2(&state_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        state_->failed = true;
}

GzipWriter::~GzipWriter() { deflateEnd(&state_->zs); }

// deflate runs again whenever it fills the output buffer, since a full buffer may mean more output
// is pending. Each filled part goes to the sink, and a sink error is returned unchanged. With
// Z_FINISH this drains the rest of the stream and the trailer.
static Status pump(z_stream& zs, std::string& out, const ByteSink& sink, int flush) {
    do {
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        int rc = deflate(&zs, flush);
        if (rc == Z_STREAM_ERROR) return fail("gzip: compression failed");
        size_t have = out.size() - zs.avail_out;
        if (have) TRY(sink(std::string_view(out.data(), have)));
    } while (zs.avail_out == 0);
    return {};
}

Status GzipWriter::write(std::string_view data) {
    State& s = *state_;
    if (s.failed) return fail("gzip: writer failed");
    if (s.closed) return fail("gzip: write after close");
    while (!data.empty()) {
        // zlib counts input in a uInt, so the data is fed in parts of at most 1 GiB; a 3 GiB view
        // takes three rounds.
        size_t n = std::min(data.size(), static_cast<size_t>(1u << 30));
        s.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        s.zs.avail_in = static_cast<uInt>(n);
        if (auto st = pump(s.zs, s.out, s.sink, Z_NO_FLUSH); !st) {
            // Any failure, including the sink's, marks the writer failed, so a broken stream is
            // never continued.
            s.failed = true;
            return st;
        }
        data.remove_prefix(n);
    }
    return {};
}

Status GzipWriter::close() {
    State& s = *state_;
    if (s.failed) return fail("gzip: writer failed");
    // A second close is a successful no-op.
    if (s.closed) return {};
    s.closed = true;
    s.zs.next_in = nullptr;
    s.zs.avail_in = 0;
    return pump(s.zs, s.out, s.sink, Z_FINISH);
}

struct GzipReader::State {
    ByteSource source;
    z_stream zs{};
    std::string in = std::string(kChunk, '\0');
    bool inputEnded = false;
    bool streamEnded = false;  // the current member is complete
    bool done = false;
    bool started = false;      // any compressed byte seen
};

GzipReader::GzipReader(ByteSource source) : state_(std::make_unique<State>()) {
    state_->source = std::move(source);
    inflateInit2(&state_->zs, kGzipWindow);
}

GzipReader::~GzipReader() { inflateEnd(&state_->zs); }

// Loops until at least one byte is produced. It refills input when empty, resets inflate when
// another member follows, and reports the end only after the last member finished and the source
// returned 0. A source that ends inside a member is an error, and one that gives no bytes at all
// yields "gzip: EOF".
Result<size_t> GzipReader::read(char* buf, size_t size) {
    State& s = *state_;
    if (s.done || size == 0) return size_t{0};
    s.zs.next_out = reinterpret_cast<Bytef*>(buf);
    s.zs.avail_out = static_cast<uInt>(std::min(size, static_cast<size_t>(1u << 30)));
    size_t want = s.zs.avail_out;
    while (s.zs.avail_out == want) {
        if (s.zs.avail_in == 0 && !s.inputEnded) {
            size_t n = TRY(s.source(s.in.data(), s.in.size()));
            if (n == 0) s.inputEnded = true;
            s.zs.next_in = reinterpret_cast<Bytef*>(s.in.data());
            s.zs.avail_in = static_cast<uInt>(n);
        }
        if (s.streamEnded) {
            if (s.zs.avail_in == 0 && s.inputEnded) {
                s.done = true;
                break;
            }
            // A member ended but the source may have more; fetching input decides whether another
            // member starts.
            if (s.zs.avail_in == 0) continue;
            // Another gzip member follows.
            inflateReset(&s.zs);
            s.streamEnded = false;
        }
        if (s.zs.avail_in == 0 && s.inputEnded) {
            if (!s.started) return fail("gzip: EOF");
            return fail("gzip: unexpected EOF");
        }
        s.started = true;
        int rc = inflate(&s.zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            s.streamEnded = true;
        } else if (rc == Z_BUF_ERROR) {
            if (s.zs.avail_in == 0 && s.inputEnded) return fail("gzip: unexpected EOF");
        } else if (rc != Z_OK) {
            return fail(std::string("gzip: invalid data: ") + (s.zs.msg ? s.zs.msg : "corrupt stream"));
        }
    }
    return want - s.zs.avail_out;
}

std::string gzipCompress(std::string_view data) {
    std::string out;
    GzipWriter w([&](std::string_view chunk) -> Status {
        out.append(chunk);
        return {};
    });
    (void)w.write(data);
    (void)w.close();
    return out;
}

Result<std::string> gzipDecompress(std::string_view data) {
    size_t pos = 0;
    GzipReader r([&](char* buf, size_t size) -> Result<size_t> {
        // Copies the next slice of the input and returns 0 once it is used up, which read takes as
        // the end of the input.
        size_t n = std::min(size, data.size() - pos);
        std::memcpy(buf, data.data() + pos, n);
        pos += n;
        return n;
    });
    std::string out;
    char buf[65536];
    for (;;) {
        size_t n = TRY(r.read(buf, sizeof buf));
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

}  // namespace sitewarden
