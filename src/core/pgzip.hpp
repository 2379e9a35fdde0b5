// Parallel gzip: one ordinary gzip member whose deflate stream is made of
// fixed-size blocks compressed on several threads. Each block is primed with
// the last 32 KiB of the block before it and ends on a byte boundary, so the
// pieces join into one stream; the CRCs of the blocks are combined in order.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "core/gzip.hpp"

namespace sitewarden {

class ParallelGzipWriter {
public:
    static constexpr size_t kDefaultBlock = 128 * 1024;

    // `threads` 0: one per core. The sink is called on the caller's thread
    // only, in order, from write() and close().
    explicit ParallelGzipWriter(ByteSink sink, unsigned threads = 0, size_t blockSize = kDefaultBlock);
    ~ParallelGzipWriter();
    ParallelGzipWriter(const ParallelGzipWriter&) = delete;
    ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

    // Memory stays at a few blocks per thread: write() waits while that many
    // are in flight.
    Status write(std::string_view data);
    // Compresses what is left and writes the trailer; a stream that is not
    // closed is incomplete.
    Status close();

    unsigned threads() const;
    // One per core: what `threads` 0 gives.
    static unsigned defaultThreads();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sitewarden
