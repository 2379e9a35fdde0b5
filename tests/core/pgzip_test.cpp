/*
 * Tests the parallel gzip writer, which takes input through write and hands compressed bytes to a
 * sink callback, using several threads. Its output is checked with zlib, the single-threaded
 * gzipCompress and the gzip tool. The output must be one gzip member whatever the block, thread
 * and write sizes, and must stay within one percent of ordinary gzip. The writer must stop after
 * the first sink error and must not hang when dropped without close.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <zlib.h>

#include "core/command.hpp"
#include "core/gzip.hpp"
#include "core/pgzip.hpp"
#include "support/tempdir.hpp"

using namespace sitewarden;

namespace {

// Half prose-like text, half random bytes, in runs, like a site's files.
std::string mixedData(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"the ", "quick ", "brown ", "fox ", "<?php ", "echo ", "array(", ");\n"};
    std::string out;
    while (out.size() < size) {
        if (rng() % 2) {
            for (int i = 0; i < 2000 && out.size() < size; ++i) out += words[rng() % 8];
        } else {
            for (int i = 0; i < 9000 && out.size() < size; ++i) out.push_back(static_cast<char>(rng()));
        }
    }
    // The last run can overshoot, so the result is cut to exactly size bytes.
    out.resize(size);
    return out;
}

std::string compressParallel(const std::string& data, unsigned threads, size_t block, size_t writeSize) {
    std::string out;
    ParallelGzipWriter w(
        [&](std::string_view chunk) -> Status {
            out.append(chunk);
            return {};
        },
        threads, block);
    // Feeding the data in writeSize pieces lets block boundaries fall in the middle of a write or
    // span several writes.
    for (size_t pos = 0; pos < data.size(); pos += writeSize) EXPECT_TRUE(w.write(std::string_view(data).substr(pos, writeSize)));
    EXPECT_TRUE(w.close());
    return out;
}

// Inflates exactly one gzip member that must span all of `gz`; zlib checks
// the CRC and the length in the trailer.
std::string inflateOneMember(const std::string& gz) {
    z_stream zs{};
    // Window bits 15 plus 16 tell zlib to expect a gzip header and trailer rather than a zlib
    // stream.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string out(1 << 16, '\0'), all;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    // inflate returns Z_OK while it makes progress; the loop ends on Z_STREAM_END after the first
    // member, or on an error.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        all.append(out.data(), out.size() - zs.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END) << (zs.msg ? zs.msg : "");
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the first member";
    inflateEnd(&zs);
    return all;
}

}  // namespace

TEST(ParallelGzip, RoundTripsAsOneMemberAtEveryBlockBoundary) {
    constexpr size_t kBlock = 32 * 1024;
    struct Case {
        size_t size;
        unsigned threads;
        size_t writeSize;
    };
    // Sizes sit at 0 and one byte, just below, at and just above one block, and at several blocks;
    // write sizes of 1 and 7 bytes spread blocks over many calls.
    const Case cases[] = {
        {0, 1, 1},  {1, 2, 1},  {kBlock - 1, 2, 4096}, {kBlock, 3, 4096}, {kBlock + 1, 2, 7},
        {5 * kBlock, 4, kBlock}, {1 << 20, 2, 65536}, {(1 << 20) + 12345, 1, 100000},
    };
    for (const auto& c : cases) {
        std::string data = mixedData(c.size, static_cast<unsigned>(c.size));
        std::string gz = compressParallel(data, c.threads, kBlock, c.writeSize);
        // Even empty input yields a 10-byte header and an 8-byte trailer.
        ASSERT_GE(gz.size(), 18u);
        EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
        EXPECT_EQ(inflateOneMember(gz), data) << "size " << c.size << " threads " << c.threads;
    }
}

TEST(ParallelGzip, LaterBlocksUseThePreviousBytesAsDictionary) {
    // The same 100 KiB repeated: with the dictionary each later block costs
    // almost nothing, without it every block would cost as much as the first.
    std::string unit = mixedData(100 * 1024, 7);
    std::string data;
    // Each copy matches the one 20000 bytes earlier, inside deflate's 32 KiB window, so blocks
    // only shrink if they can see the bytes before them.
    for (int i = 0; i < 40; ++i) data += unit.substr(0, 20000);
    std::string parallel = compressParallel(data, 2, 32 * 1024, 65536);
    std::string single = gzipCompress(data);
    EXPECT_EQ(inflateOneMember(parallel), data);
    // The margin is 1% plus 200 bytes over single-stream gzip.
    EXPECT_LT(parallel.size(), single.size() * 101 / 100 + 200);
}

TEST(ParallelGzip, SizeStaysWithinOnePercentOfGzip) {
    std::string data = mixedData(8 << 20, 11);
    std::string parallel = compressParallel(data, 2, ParallelGzipWriter::kDefaultBlock, 65536);
    std::string single = gzipCompress(data);
    EXPECT_LE(static_cast<double>(parallel.size()), static_cast<double>(single.size()) * 1.01);
}

TEST(ParallelGzip, GzipToolAcceptsAndRestoresTheStream) {
    test::TempDir t;
    std::string data = mixedData(3 << 20, 5);
    std::string gz = compressParallel(data, 3, ParallelGzipWriter::kDefaultBlock, 50000);
    const std::string path = (t / "x.gz").string();
    test::writeText(path, gz);
    // gzip -t verifies the whole stream including its checks, then -dc must restore the exact
    // input.
    auto tested = combinedOutput(nullptr, {"gzip", "-t", path});
    EXPECT_TRUE(tested.ok()) << tested.out;
    auto out = output(nullptr, {"gzip", "-dc", path});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(*out == data);
}

TEST(ParallelGzip, SinkErrorStopsTheStream) {
    int calls = 0;
    ParallelGzipWriter w(
        [&](std::string_view) -> Status {
            ++calls;
            return fail("disk full");
        },
        2, 32 * 1024);
    std::string data = mixedData(1 << 20, 3);
    Status st = w.write(data);
    // The failure may come back from write or only from close, so both paths are accepted.
    if (st) st = w.close();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "disk full");
    // The sink is called once; after its first error it gets no more output, and later writes
    // fail.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(w.write("more"));
}

TEST(ParallelGzip, AbandonedWriterStopsItsThreads) {
    // Destroyed without close (a failed backup): no hang, no leak under ASan.
    ParallelGzipWriter w([](std::string_view) -> Status { return {}; }, 4, 32 * 1024);
    EXPECT_TRUE(w.write(mixedData(1 << 20, 9)));
}
