// Off-site copies as the program makes them: after every completed backup
// the new set goes to the destination of the settings, is verified there,
// and its record is kept; the transfer that runs is shown while it runs.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/json.hpp"
#include "offsite/offsite.hpp"
#include "offsite/settings.hpp"

namespace sitewarden::offsite {

// What happened, for the history (kind "offsite") and, when it failed, a
// notification.
struct Outcome {
    std::string site;
    bool ok = false;
    std::string message;
};

// Copies and verifies the new set when copies are on (nothing otherwise),
// records the copy, then keeps only the newest `keep` sets of its site on
// the destination (keep < 1: all). Never changes the local set.
std::vector<Outcome> copyNewSet(const Runner& r, const ContextPtr& ctx, const std::string& storeDir,
                                const std::string& setDir, int keep, const ProgressFunc& progress = {});

// Verifies the copy of `set` and records what was found.
Result<backup::Verification> verifyAndRecord(const Runner& r, const ContextPtr& ctx, const std::string& storeDir,
                                             const Destination& d, const std::string& set,
                                             const ProgressFunc& progress = {});

// The transfers of this process, by set: those in progress with their
// figures and log, and the last few that ended with how they ended.
// Thread-safe: `mu_` guards `current_` and `ended_`.
class TransferBoard {
public:
    // The board of this process: every transfer of the functions here
    // reports to it, whoever started it (a request, the scheduler).
    static TransferBoard& shared();

    // Puts the set's transfer on the board before it starts, so that a
    // question asked at once already finds it; keeps one already there.
    void start(const std::string& set, const std::string& direction);
    // A progress function that keeps the board up to date, also calling `also`.
    ProgressFunc tracker(ProgressFunc also = {});
    // `r` whose output also goes to the set's log on the board.
    Runner logging(const Runner& r, const std::string& set);
    // Takes the set's transfer off the board.
    void finish(const std::string& set);
    // Takes it off and keeps it, its log included, among the ended ones.
    void finish(const std::string& set, bool ok, const std::string& message);
    // [{"set", "direction", "bytes", "total_bytes", "rate", "log", "log_lines"}],
    // oldest first. "log" is its last lines, "log_lines" how many it wrote.
    Json toJson() const;
    // [{"set", "direction", "ok", "message", "log", "log_lines"}], newest first.
    Json endedJson() const;

private:
    struct Entry {
        Transfer transfer;
        std::deque<std::string> lines;  // the newest kLogLines
        std::string partial;            // a line not yet ended
        std::int64_t written = 0;       // lines ever ended
        bool ok = false;
        std::string message;
    };
    static Json entryJson(const Entry& e);
    // The set's entry in current_, or its end; `mu_` held.
    std::vector<Entry>::iterator running(const std::string& set);
    void write(const std::string& set, std::string_view text);

    mutable std::mutex mu_;
    std::vector<Entry> current_;
    std::deque<Entry> ended_;  // newest first
};

}  // namespace sitewarden::offsite
