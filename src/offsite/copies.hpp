// Off-site copies as the program makes them: after every completed backup
// the new set goes to the destination of the settings, is verified there,
// and its record is kept; the transfer that runs is shown while it runs.
#pragma once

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

// The transfers of this process in progress, by set. Thread-safe: `mu_`
// guards `current_`.
class TransferBoard {
public:
    // The board of this process: every transfer of the functions here
    // reports to it, whoever started it (a request, the scheduler).
    static TransferBoard& shared();

    // A progress function that keeps the board up to date, also calling `also`.
    ProgressFunc tracker(ProgressFunc also = {});
    // Takes the set's transfer off the board.
    void finish(const std::string& set);
    // [{"set", "direction", "bytes", "total_bytes", "rate"}], oldest first.
    Json toJson() const;

private:
    mutable std::mutex mu_;
    std::vector<Transfer> current_;
};

}  // namespace sitewarden::offsite
