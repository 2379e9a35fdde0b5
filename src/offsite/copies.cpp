#include "offsite/copies.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/time.hpp"

namespace sitewarden::offsite {

namespace {
std::string firstLineOf(const std::string& text) { return text.substr(0, text.find('\n')); }
}  // namespace

Result<backup::Verification> verifyAndRecord(const Runner& r, const ContextPtr& ctx, const std::string& storeDir,
                                             const Destination& d, const std::string& set,
                                             const ProgressFunc& progress) {
    TransferBoard& board = TransferBoard::shared();
    auto v = Verify(r, ctx, d, set, board.tracker(progress));
    board.finish(set);
    Record rec{.destination = d.text(), .at = Time::now()};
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

std::vector<Outcome> copyNewSet(const Runner& r, const ContextPtr& ctx, const std::string& storeDir,
                                const std::string& setDir, int keep, const ProgressFunc& progress) {
    std::vector<Outcome> out;
    const std::string set = baseName(setDir);
    auto m = backup::ReadManifest(setDir);
    const std::string site = m ? m->site : "";
    auto settings = loadSettings(storeDir);
    if (!settings) {
        out.push_back({site, false, "Off-site copy of " + set + " not made: " + settings.error().text()});
        return out;
    }
    if (!settings->on()) return out;
    auto d = parseDestination(settings->destination);
    if (!d) {
        out.push_back({site, false, "Off-site copy of " + set + " not made: " + d.error().text()});
        return out;
    }

    TransferBoard& board = TransferBoard::shared();
    ProgressFunc track = board.tracker(progress);
    track(Transfer{set, "upload", {}});  // shown before rclone's first figures
    auto v = Upload(r, ctx, *d, setDir, track);
    board.finish(set);
    Record rec{.destination = d->text(), .at = Time::now()};
    if (!v) {
        rec.error = v.error().text();
        (void)saveRecord(storeDir, set, rec);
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

    if (keep < 1 || site.empty()) return out;
    auto removed = Prune(ctx, *d, site, keep);
    if (!removed) {
        out.push_back({site, false, "Could not remove old off-site copies of " + site + ": " +
                                        firstLineOf(removed.error().text())});
    } else if (!removed->empty()) {
        for (const auto& name : *removed)
            (void)saveRecord(storeDir, name, Record{.destination = d->text(), .at = Time::now()});
        out.push_back({site, true, "Removed " + std::to_string(removed->size()) + " old off-site copy(ies) of " +
                                       site + " from " + d->text() + ", keeping the newest " +
                                       std::to_string(keep) + "."});
    }
    return out;
}

TransferBoard& TransferBoard::shared() {
    static TransferBoard board;
    return board;
}

ProgressFunc TransferBoard::tracker(ProgressFunc also) {
    return [this, also](const Transfer& t) {
        {
            std::lock_guard lock(mu_);
            auto it = std::find_if(current_.begin(), current_.end(), [&](const Transfer& c) { return c.set == t.set; });
            if (it == current_.end()) current_.push_back(t);
            else *it = t;
        }
        if (also) also(t);
    };
}

void TransferBoard::finish(const std::string& set) {
    std::lock_guard lock(mu_);
    std::erase_if(current_, [&](const Transfer& c) { return c.set == set; });
}

Json TransferBoard::toJson() const {
    std::lock_guard lock(mu_);
    Json all = Json::array();
    for (const auto& t : current_) {
        Json j = Json::object();
        j["set"] = t.set;
        j["direction"] = t.direction;
        j["bytes"] = t.stats.bytes;
        j["total_bytes"] = t.stats.totalBytes;
        j["rate"] = t.stats.rate;
        all.push_back(std::move(j));
    }
    return all;
}

}  // namespace sitewarden::offsite
