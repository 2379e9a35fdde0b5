/*
 * Builds one gzip member by cutting the caller's data into blockSize pieces and deflating them on
 * worker threads. write() fills `pending` and submits each full block. submit queues a Job both
 * for the workers and in `inOrder`. drain writes finished Jobs to the sink strictly in submission
 * order, sending the header before the first and folding in each block's CRC and length. close()
 * submits the remainder as the last block, drains everything, appends the trailer and stops the
 * workers; the destructor also stops them. The mutex guards the queues and the fields workers
 * fill; the rest of State belongs to the caller's thread.
 */
#include "core/pgzip.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

namespace sitewarden {

namespace {

// Deflate's window size: the length of each block's dictionary and the smallest allowed block.
constexpr size_t kDictionary = 32 * 1024;
constexpr unsigned kBlocksPerThread = 2;

// input, dictionary and last are set before queuing; output, crc, error and done are filled by one
// worker under the mutex.
struct Job {
    std::string input;
    std::string dictionary;  // the last 32 KiB before `input`
    bool last = false;
    std::string output;
    uLong crc = 0;
    std::string error;
    bool done = false;
};

// Appends v as four little-endian bytes, the byte order of the gzip trailer.
void putLE32(std::string& out, uLong v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

struct ParallelGzipWriter::State {
    ByteSink sink;
    size_t blockSize = kDefaultBlock;
    unsigned threadCount = 1;

    std::mutex mu;  // guards queue, stopping and every Job's output fields
    std::condition_variable work;
    std::condition_variable finished;
    std::deque<std::shared_ptr<Job>> queue;    // not yet taken by a worker
    std::deque<std::shared_ptr<Job>> inOrder;  // every block not yet written, oldest first
    bool stopping = false;
    std::vector<std::thread> workers;

    // Owned by the caller's thread.
    std::string pending;
    std::string lastInput;  // the last 32 KiB written: the next block's dictionary
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned long long length = 0;
    bool headerWritten = false;
    bool closed = false;
    bool failed = false;

    void workerLoop() {
        z_stream zs{};
        // Raw deflate: the gzip header and trailer are written here.
        bool ready = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mu);
                // Once stop() has set stopping it has also cleared the queue, so the empty check
                // below ends the loop.
                work.wait(lock, [&] { return stopping || !queue.empty(); });
                if (queue.empty()) break;
                job = std::move(queue.front());
                queue.pop_front();
            }
            std::string out, error;
            uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(job->input.data()),
                              static_cast<uInt>(job->input.size()));
            // A worker whose stream failed to start still finishes every job it takes, with an
            // error, so drain never waits forever.
            if (!ready) error = "gzip: compression could not start";
            else error = compress(zs, *job, out);
            {
                std::lock_guard lock(mu);
                job->output = std::move(out);
                job->crc = crc;
                job->error = std::move(error);
                job->done = true;
            }
            // All waiters wake, because drain may be waiting on an older block than this one.
            finished.notify_all();
        }
        if (ready) deflateEnd(&zs);
    }

    static std::string compress(z_stream& zs, Job& job, std::string& out) {
        // Each block starts as a fresh raw stream; the dictionary lets it refer back into the
        // previous block's bytes, which the decoder has already produced.
        if (deflateReset(&zs) != Z_OK) return "gzip: compression failed";
        if (!job.dictionary.empty() &&
            deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(job.dictionary.data()),
                                 static_cast<uInt>(job.dictionary.size())) != Z_OK)
            return "gzip: compression failed";
        out.resize(deflateBound(&zs, job.input.size()) + 64);
        zs.next_in = reinterpret_cast<Bytef*>(job.input.data());
        zs.avail_in = static_cast<uInt>(job.input.size());
        size_t used = 0;
        // A sync flush ends the block on a byte boundary, so the next block's
        // bytes can follow directly; the last block ends the stream.
        const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            zs.avail_out = static_cast<uInt>(out.size() - used);
            int rc = deflate(&zs, flush);
            used = out.size() - zs.avail_out;
            if (rc == Z_STREAM_ERROR) return "gzip: compression failed";
            // The last block is done at Z_STREAM_END; others are done when all input is consumed
            // with output room left, which shows the flush completed; otherwise the buffer doubles
            // and deflate continues.
            if (job.last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out > 0)) break;
            out.resize(out.size() * 2);
        }
        out.resize(used);
        return {};
    }

    // Hands a block to the workers, first writing finished blocks so that no
    // more than a few blocks per thread are held.
    Status submit(std::string input, bool last) {
        auto job = std::make_shared<Job>();
        // The dictionary is the previous block's tail, read before lastInput is replaced by this
        // block's last 32 KiB.
        job->dictionary = lastInput;
        job->last = last;
        lastInput.assign(input, input.size() > kDictionary ? input.size() - kDictionary : 0);
        job->input = std::move(input);
        {
            std::lock_guard lock(mu);
            queue.push_back(job);
            inOrder.push_back(job);
        }
        work.notify_one();
        // For example, with 4 threads up to 8 blocks may stay unwritten before submit starts
        // waiting.
        return drain(kBlocksPerThread * threadCount);
    }

    // Writes finished blocks in order until at most `keep` are outstanding.
    Status drain(size_t keep) {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mu);
                // Below `keep` it still writes any blocks already finished at the front; above
                // `keep` it waits for the oldest one.
                if (inOrder.size() <= keep && (inOrder.empty() || !inOrder.front()->done)) return {};
                finished.wait(lock, [&] { return inOrder.front()->done; });
                job = std::move(inOrder.front());
                inOrder.pop_front();
            }
            // A worker's error stops draining; the caller then marks the writer failed.
            if (!job->error.empty()) return fail(job->error);
            TRY(writeHeader());
            // crc32_combine uses the block length to fold the block's CRC into the running one,
            // giving the CRC of all input so far.
            crc = crc32_combine(crc, job->crc, static_cast<z_off_t>(job->input.size()));
            length += job->input.size();
            if (!job->output.empty()) TRY(sink(job->output));
        }
    }

    Status writeHeader() {
        if (headerWritten) return {};
        headerWritten = true;
        // Magic, deflate, no flags, no time, default level, Unix.
        static const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
        return sink(std::string_view(header, sizeof header));
    }

    void stop() {
        {
            std::lock_guard lock(mu);
            stopping = true;
            // Blocks no worker has taken are dropped; running workers finish their current block,
            // then find the queue empty and exit.
            queue.clear();
        }
        work.notify_all();
        for (auto& t : workers)
            if (t.joinable()) t.join();
        workers.clear();
    }
};

ParallelGzipWriter::ParallelGzipWriter(ByteSink sink, unsigned threads, size_t blockSize)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.sink = std::move(sink);
    s.blockSize = std::max<size_t>(blockSize, kDictionary);
    s.threadCount = threads ? threads : defaultThreads();
    s.pending.reserve(s.blockSize);
    // Workers capture State by reference; because it lives behind the unique_ptr, its address
    // stays fixed while they run.
    for (unsigned i = 0; i < s.threadCount; ++i) s.workers.emplace_back([&s] { s.workerLoop(); });
}

ParallelGzipWriter::~ParallelGzipWriter() { state_->stop(); }

unsigned ParallelGzipWriter::threads() const { return state_->threadCount; }

unsigned ParallelGzipWriter::defaultThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

Status ParallelGzipWriter::write(std::string_view data) {
    State& s = *state_;
    if (s.failed) return fail("gzip: writer failed");
    if (s.closed) return fail("gzip: write after close");
    while (!data.empty()) {
        // For example, with 128 KiB blocks and 100 KiB pending, a 50 KiB write adds 28 KiB,
        // submits that block, and starts the next with 22 KiB.
        size_t n = std::min(data.size(), s.blockSize - s.pending.size());
        s.pending.append(data.substr(0, n));
        data.remove_prefix(n);
        if (s.pending.size() == s.blockSize) {
            std::string block;
            block.reserve(s.blockSize);
            block.swap(s.pending);
            if (auto st = s.submit(std::move(block), false); !st) {
                s.failed = true;
                return st;
            }
        }
    }
    return {};
}

Status ParallelGzipWriter::close() {
    State& s = *state_;
    if (s.failed) return fail("gzip: writer failed");
    // A second close succeeds without writing anything.
    if (s.closed) return {};
    s.closed = true;
    auto finish = [&]() -> Status {
        // The last block may be empty; it still carries Z_FINISH so that the deflate stream is
        // ended.
        TRY(s.submit(std::move(s.pending), true));
        TRY(s.drain(0));
        std::string trailer;
        putLE32(trailer, s.crc);
        // Gzip records the input length modulo 2^32.
        putLE32(trailer, static_cast<uLong>(s.length & 0xffffffffu));
        return s.sink(trailer);
    };
    Status st = finish();
    if (!st) s.failed = true;
    // Workers are stopped whether or not finishing succeeded.
    s.stop();
    return st;
}

}  // namespace sitewarden
