/*
 * Runs several WP-CLI reads for one site and returns one result per read, in the order the reads
 * were given. Local and Docker sites run each read through Runner::wpRead on a thread of its own.
 * A remote site gets one ssh session: batchLine builds the shell line, and parseBatch splits its
 * framed output back into one Outcome per read. Reads whose error looks like a PHP fatal error are
 * then asked again in a single second session, with plugins and themes skipped, and recovered
 * pairs each first failure with its retry.
 */
#include "runner/wpbatch.hpp"

#include <charconv>
#include <optional>
#include <future>

#include "core/quote.hpp"
#include "runner/transport.hpp"
#include "runner/wpcli.hpp"

namespace sitewarden::runner {

namespace {

// Starts one std::async thread per read and then waits on the futures in the same order, so
// results line up with reads; the lambdas capture by reference, which stays valid because every
// future is waited on before returning. No reads give an empty vector.
std::vector<Result<WPRead>> sideBySide(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                       const std::vector<std::vector<std::string>>& reads) {
    std::vector<std::future<Result<WPRead>>> running;
    for (const auto& args : reads)
        running.push_back(std::async(std::launch::async, [&r, &ctx, &site, &args] { return r.wpRead(ctx, site, args); }));
    std::vector<Result<WPRead>> results;
    for (auto& f : running) results.push_back(f.get());
    return results;
}

// One session for all of `reads`; a failed session fails each of them alike.
std::vector<Result<std::string>> inOneSession(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                              const std::vector<std::vector<std::string>>& reads) {
    // The batch line gets the same hang-up watchdog as any remote line and uses the shared
    // connection when r.SSHControl is set.
    Command cmd = remoteCommand(site, batchLine(site, reads), r.SSHControl);
    cmd.stdoutTo = Output::captured();
    cmd.stderrTo = Output::captured();
    Outcome session = cmd.run(ctx);
    std::vector<Result<std::string>> results;
    // A session that fails as a whole gets no per-read answers, so its error, with the cleaned
    // stderr added, is copied into every slot to keep the count equal to reads.size().
    if (!session.ok()) {
        Error e = commandError(std::move(session.status).error(), session.err);
        for (size_t i = 0; i < reads.size(); ++i) results.push_back(fail(e));
        return results;
    }
    // Framing is all or nothing: when parseBatch cannot find every frame, no read gets a partial
    // answer and each gets the same parse error.
    auto framed = parseBatch(session.out, reads.size());
    if (!framed) {
        for (size_t i = 0; i < reads.size(); ++i) results.push_back(fail(framed.error()));
        return results;
    }
    // Each frame goes through wpResult like a single read would, so a non-zero status becomes that
    // read's failure and leftover stderr becomes a status line.
    for (auto& o : *framed) results.push_back(wpResult(r, std::move(o)));
    return results;
}

// Accepts only a whole unsigned decimal word: "12" gives 12, while "12a", "-1", an empty word or a
// value too large for size_t give nullopt.
std::optional<size_t> number(std::string_view word) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
    return n;
}

}  // namespace

// For two reads the line starts both in the background, waits on their collected PIDs, loops "for
// i in 0 1" and prints each header followed directly by the raw output and raw error with no
// separator, so the byte counts are the only way to find where a read ends; a failing mktemp ends
// the shell with status 1.
std::string batchLine(const config::Site& site, const std::vector<std::vector<std::string>>& reads) {
    // Each read writes to files of its own in a private folder, so the
    // outputs never mix; the folder goes when the shell does.
    std::string line = "d=$(mktemp -d) || exit 1\ntrap 'rm -rf \"$d\"' EXIT\n";
    for (size_t i = 0; i < reads.size(); ++i) {
        std::string n = std::to_string(i);
        line += "{ { cd " + shellQuote(site.Root) + " && wp " + shellJoin(reads[i]) + "; } </dev/null >\"$d/" + n +
                ".o\" 2>\"$d/" + n + ".e\"; echo $? >\"$d/" + n + ".s\"; } &\np=\"$p $!\"\n";
    }
    // Only the reads: the line may run beside a background job of its own.
    line += "wait $p\nfor i in";
    for (size_t i = 0; i < reads.size(); ++i) line += " " + std::to_string(i);
    line += "; do\n"
            "  printf '%s %s %s\\n' \"$(cat \"$d/$i.s\")\" \"$(wc -c <\"$d/$i.o\")\" \"$(wc -c <\"$d/$i.e\")\"\n"
            "  cat \"$d/$i.o\" \"$d/$i.e\"\n"
            "done\n";
    return line;
}

// `at` always points at the next header line; text left after `count` frames is ignored. Example:
// "0 5 2\nhellook" gives out "hello", err "ok", an ok status, and moves `at` past all 8 bytes
// after the header.
Result<std::vector<Outcome>> parseBatch(std::string_view framed, size_t count) {
    std::vector<Outcome> outcomes;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        auto eol = framed.find('\n', at);
        if (eol == std::string_view::npos) return fail("read the answers of WP-CLI: the answer ended early");
        std::vector<size_t> head;
        for (const auto& word : split(framed.substr(at, eol - at), ' ')) {
            if (word.empty()) continue;  // some wc pad their count
            auto n = number(word);
            if (!n) return fail("read the answers of WP-CLI: unexpected line " + quote(framed.substr(at, eol - at)));
            head.push_back(*n);
        }
        // Checking both counts against what follows the newline keeps both substr calls inside
        // `framed`.
        if (head.size() != 3 || head[1] + head[2] > framed.size() - eol - 1)
            return fail("read the answers of WP-CLI: unexpected line " + quote(framed.substr(at, eol - at)));
        Outcome o;
        o.out = std::string(framed.substr(eol + 1, head[1]));
        o.err = std::string(framed.substr(eol + 1 + head[1], head[2]));
        // Only a non-zero status sets a failure, carrying the exit status so callers can read it.
        if (head[0] != 0)
            o.status = fail(Error("exit status " + std::to_string(head[0])).setExitStatus(static_cast<int>(head[0])));
        outcomes.push_back(std::move(o));
        at = eol + 1 + head[1] + head[2];
    }
    return outcomes;
}

// Local and Docker reads retry on their own inside wpRead; remote reads are retried here in bulk.
// retryAt maps a read's index to its place in `retries`: with three reads where only read 1 looks
// fatal, retries holds read 1 without extensions, retryAt[1] is 0 and result 1 comes from
// recovered(error, second[0]). The second session runs only when at least one read needs it.
std::vector<Result<WPRead>> wpReadAll(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                      const std::vector<std::vector<std::string>>& reads) {
    if (!site.Remote()) return sideBySide(r, ctx, site, reads);

    auto first = inOneSession(r, ctx, site, reads);
    std::vector<std::optional<size_t>> retryAt(reads.size());
    std::vector<std::vector<std::string>> retries;
    for (size_t i = 0; i < reads.size(); ++i)
        if (!first[i] && looksLikeFatal(first[i].error().text())) {
            retryAt[i] = retries.size();
            retries.push_back(withoutExtensions(reads[i]));
        }
    std::vector<Result<std::string>> second;
    if (!retries.empty()) second = inOneSession(r, ctx, site, retries);

    std::vector<Result<WPRead>> results;
    for (size_t i = 0; i < reads.size(); ++i) {
        if (first[i]) results.push_back(WPRead{std::move(*first[i]), {}});
        else if (retryAt[i]) results.push_back(recovered(std::move(first[i]).error(), std::move(second[*retryAt[i]])));
        else results.push_back(fail(std::move(first[i]).error()));
    }
    return results;
}

}  // namespace sitewarden::runner
