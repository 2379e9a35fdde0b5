/*
 * Makes the off-site copy of a freshly completed set, verifies it, writes a record per set and
 * then prunes old copies, while a process-wide board shows the transfers. copyNewSet opens the
 * set's board entry, runs the copy with its output teed into that entry's log, and moves the entry
 * to the ended list with one combined outcome. Progress figures reach the board through tracker,
 * and the JSON readers take the same mutex. verifyAndRecord shows its verify only while it runs
 * and leaves no ended entry.
 */
#include "offsite/copies.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/time.hpp"

namespace sitewarden::offsite {

namespace {

// Enough for the steps and figures of an upload of hours; a poller that
// falls further behind sees the newest.
constexpr size_t kLogLines = 200;
// At most this many ended transfers are kept; finishing a ninth drops the oldest.
constexpr size_t kEndedKept = 8;

std::string firstLineOf(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

Result<backup::Verification> verifyAndRecord(const Runner& r, const ContextPtr& ctx, const std::string& storeDir,
                                             const Destination& d, const std::string& set,
                                             const ProgressFunc& progress) {
    // The tracker adds the set's entry on the first progress figures, and finish(set) removes it
    // again without keeping it among the ended ones.
    TransferBoard& board = TransferBoard::shared();
    auto v = Verify(r, ctx, d, set, board.tracker(progress));
    board.finish(set);
    Record rec{.destination = d.text(), .at = Time::now()};
    // A completed verify stores whether the copy is there and intact; an error other than a cancel
    // stores its text.
    if (v) {
        rec.present = true;
        rec.verified = v->ok;
        rec.error = v->ok ? "" : backup::firstProblem(*v);
    } else if (!v.error().canceled()) {
        rec.error = v.error().text();
    }
    // A cancel says nothing about the copy.
    if (v || !v.error().canceled()) (void)saveRecord(storeDir, set, rec);
    return v;
}

namespace {

std::vector<Outcome> copyAndPrune(const Runner& r, const ContextPtr& ctx, const std::string& storeDir,
                                  const std::string& setDir, int keep, const ProgressFunc& progress) {
    std::vector<Outcome> out;
    const std::string set = baseName(setDir);
    auto m = backup::ReadManifest(setDir);
    // The site is empty when the local manifest cannot be read; the copy still goes ahead, but
    // pruning is skipped below.
    const std::string site = m ? m->site : "";
    auto settings = loadSettings(storeDir);
    if (!settings) {
        out.push_back({site, false, "Off-site copy of " + set + " not made: " + settings.error().text()});
        return out;
    }
    // Copies being off give an empty list, which copyNewSet reads as nothing having happened.
    if (!settings->on()) return out;
    auto d = parseDestination(settings->destination);
    if (!d) {
        out.push_back({site, false, "Off-site copy of " + set + " not made: " + d.error().text()});
        return out;
    }

    auto v = Upload(r, ctx, *d, setDir, TransferBoard::shared().tracker(progress));
    Record rec{.destination = d->text(), .at = Time::now()};
    if (!v) {
        rec.error = v.error().text();
        (void)saveRecord(storeDir, set, rec);
        // Only the first line of the error goes into the outcome, while the record keeps the whole
        // text.
        out.push_back({site, false, firstLineOf(v.error().text())});
        return out;
    }
    rec.present = true;
    rec.verified = v->ok;
    if (!v->ok) {
        rec.error = backup::firstProblem(*v);
        (void)saveRecord(storeDir, set, rec);
        out.push_back({site, false, "Off-site copy of " + set + " on " + d->text() +
                                        " failed verification: " + rec.error});
        return out;
    }
    (void)saveRecord(storeDir, set, rec);
    out.push_back({site, true, "Off-site copy of " + set + " verified on " + d->text() + "."});

    // Pruning runs only after a verified copy, so a failed or damaged upload never removes older
    // copies.
    if (keep < 1 || site.empty()) return out;
    auto removed = Prune(ctx, *d, site, keep);
    if (!removed) {
        out.push_back({site, false, "Could not remove old off-site copies of " + site + ": " +
                                        firstLineOf(removed.error().text())});
    } else if (!removed->empty()) {
        // Each removed set gets a new record with only its destination and time filled in,
        // replacing whatever it recorded before.
        for (const auto& name : *removed)
            (void)saveRecord(storeDir, name, Record{.destination = d->text(), .at = Time::now()});
        out.push_back({site, true, "Removed " + std::to_string(removed->size()) + " old off-site copy(ies) of " +
                                       site + " from " + d->text() + ", keeping the newest " +
                                       std::to_string(keep) + "."});
    }
    return out;
}

}  // namespace

std::vector<Outcome> copyNewSet(const Runner& r, const ContextPtr& ctx, const std::string& storeDir,
                                const std::string& setDir, int keep, const ProgressFunc& progress) {
    const std::string set = baseName(setDir);
    TransferBoard& board = TransferBoard::shared();
    board.start(set, "upload");  // shown before rclone's first figures
    // The runner passed on tees its output into the set's log on the board.
    auto out = copyAndPrune(board.logging(r, set), ctx, storeDir, setDir, keep, progress);
    if (out.empty()) {
        board.finish(set);  // copies are off
        return out;
    }
    // The transfer ended well only if every outcome did, the prune outcome included; messages are
    // joined with single spaces.
    bool ok = std::all_of(out.begin(), out.end(), [](const Outcome& o) { return o.ok; });
    std::string message;
    for (const auto& o : out) message += (message.empty() ? "" : " ") + o.message;
    board.finish(set, ok, message);
    return out;
}

TransferBoard& TransferBoard::shared() {
    static TransferBoard board;
    return board;
}

std::vector<TransferBoard::Entry>::iterator TransferBoard::running(const std::string& set) {
    return std::find_if(current_.begin(), current_.end(), [&](const Entry& e) { return e.transfer.set == set; });
}

void TransferBoard::start(const std::string& set, const std::string& direction) {
    std::lock_guard lock(mu_);
    if (running(set) == current_.end()) current_.push_back(Entry{.transfer = Transfer{set, direction, {}}});
}

ProgressFunc TransferBoard::tracker(ProgressFunc also) {
    // The lambda captures this, so the board must outlive it; the lock is released before also
    // runs, so also may query the board without deadlocking on the non-recursive mutex.
    return [this, also](const Transfer& t) {
        {
            std::lock_guard lock(mu_);
            auto it = running(t.set);
            if (it == current_.end()) current_.push_back(Entry{.transfer = t});
            else it->transfer = t;
        }
        if (also) also(t);
    };
}

Runner TransferBoard::logging(const Runner& r, const std::string& set) {
    auto tee = [this, set](const runner::Writer& also) -> runner::Writer {
        return [this, set, also](std::string_view text) {
            if (also) also(text);
            write(set, text);
        };
    };
    Runner out = r;
    out.Out = tee(r.Out);
    out.Err = tee(r.Err);
    return out;
}

void TransferBoard::write(const std::string& set, std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = running(set);
    // Text for a set not on the board is dropped, so output arriving after finish goes nowhere.
    if (it == current_.end()) return;
    it->partial.append(text);
    size_t nl;
    // For example, writing "a\nb" adds the line "a", keeps "b" in partial and raises written to 1;
    // a later "\n" completes "b".
    while ((nl = it->partial.find('\n')) != std::string::npos) {
        it->lines.push_back(it->partial.substr(0, nl));
        it->partial.erase(0, nl + 1);
        ++it->written;
        // Only the newest kLogLines lines are kept, but written keeps counting, so log_lines can
        // exceed the lines shown.
        if (it->lines.size() > kLogLines) it->lines.pop_front();
    }
}

void TransferBoard::finish(const std::string& set) {
    std::lock_guard lock(mu_);
    std::erase_if(current_, [&](const Entry& e) { return e.transfer.set == set; });
}

void TransferBoard::finish(const std::string& set, bool ok, const std::string& message) {
    std::lock_guard lock(mu_);
    auto it = running(set);
    if (it == current_.end()) return;
    Entry e = std::move(*it);
    current_.erase(it);
    // An unterminated last line is kept as a line of its own and counted.
    if (!e.partial.empty()) {
        e.lines.push_back(std::move(e.partial));
        e.partial.clear();
        ++e.written;
    }
    e.ok = ok;
    e.message = message;
    // An older ended entry of the same set is replaced, so each set appears at most once among the
    // ended.
    std::erase_if(ended_, [&](const Entry& old) { return old.transfer.set == set; });
    ended_.push_front(std::move(e));
    if (ended_.size() > kEndedKept) ended_.pop_back();
}

Json TransferBoard::entryJson(const Entry& e) {
    Json j = Json::object();
    j["set"] = e.transfer.set;
    j["direction"] = e.transfer.direction;
    std::string log;
    for (const auto& line : e.lines) log += line + "\n";
    j["log"] = log;
    j["log_lines"] = e.written;
    return j;
}

Json TransferBoard::toJson() const {
    std::lock_guard lock(mu_);
    Json all = Json::array();
    for (const auto& e : current_) {
        Json j = entryJson(e);
        // Byte figures and rate appear only for transfers in progress.
        j["bytes"] = e.transfer.stats.bytes;
        j["total_bytes"] = e.transfer.stats.totalBytes;
        j["rate"] = e.transfer.stats.rate;
        all.push_back(std::move(j));
    }
    return all;
}

Json TransferBoard::endedJson() const {
    std::lock_guard lock(mu_);
    Json all = Json::array();
    for (const auto& e : ended_) {
        Json j = entryJson(e);
        j["ok"] = e.ok;
        j["message"] = e.message;
        all.push_back(std::move(j));
    }
    return all;
}

}  // namespace sitewarden::offsite
