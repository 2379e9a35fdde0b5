/*
 * Counts and removes six kinds of WordPress database clutter through WP-CLI calls made by a
 * Runner. A fixed table describes each kind: how its identifiers are listed and how they are
 * deleted, or a single command that removes them all. A Lister turns a kind into its identifiers
 * and caches the site's post types for the kinds that list posts. count runs the Lister over every
 * kind, and both PreviewCleanup and Cleanup start there. Cleanup then takes a database snapshot,
 * deletes each requested kind in batches and may optimise the tables, collecting per-kind failures
 * instead of ending the run.
 */
#include "maintain/cleanup.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/quote.hpp"

namespace sitewarden::maintain {

namespace {

using Args = std::vector<std::string>;

// How a kind's identifiers are obtained; the switch in Lister::ids chooses by this value.
enum class Listing {
    Posts,       // post list over every post type, with the kind's status
    Ids,         // the list arguments as they are
    Transients,  // expired transients by name
};

// One row of the clutter table; key is what Cleanup's requested keys and the result maps are
// matched against.
struct Kind {
    const char* key;
    const char* label;
    const char* detail;
    bool safe;
    Listing listing;
    Args list;    // Posts: the status argument only
    Args remove;  // identifiers are appended
    Args direct;  // removes everything at once, instead of list and delete
};

// Built once on the first call; its order is the order of preview items, of counting and of
// removal.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> table = {
        {"revisions", "Post revisions",
         "Every save of every post keeps the previous version. Useful for a week; after that it is the bulk of a "
         "large database.",
         false, Listing::Ids, {"post", "list", "--post_type=revision", "--format=ids"}, {"post", "delete", "--force"},
         {}},
        {"trash", "Trashed posts and pages",
         "Content in the trash. WordPress empties it after 30 days on its own; this does it now.", true,
         Listing::Posts, {"--post_status=trash"}, {"post", "delete", "--force"}, {}},
        {"auto-drafts", "Auto-drafts", "Empty posts WordPress creates the moment 'Add new' is opened and never used.",
         true, Listing::Posts, {"--post_status=auto-draft"}, {"post", "delete", "--force"}, {}},
        {"spam", "Spam comments", "Comments already marked as spam. Nothing anyone will read.", true, Listing::Ids,
         {"comment", "list", "--status=spam", "--format=ids"}, {"comment", "delete", "--force"}, {}},
        {"trash-comments", "Trashed comments", "Comments in the trash.", true, Listing::Ids,
         {"comment", "list", "--status=trash", "--format=ids"}, {"comment", "delete", "--force"}, {}},
        {"transients", "Expired transients",
         "Cached values that have passed their expiry and are only waiting to be deleted.", true,
         Listing::Transients, {"transient", "list", "--fields=name,expiration", "--human-readable", "--format=json"},
         {}, {"transient", "delete", "--expired"}},
    };
    return table;
}

// Splits on ASCII whitespace and drops empty words, so "12 34\n56\n" gives three identifiers and
// empty output gives none.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

// Lists the identifiers of each kind for one operation; the post types are
// asked once.
class Lister {
public:
    // Holds references only, so it must not outlive the runner, context and site it was built
    // from.
    Lister(const Runner& r, const ContextPtr& ctx, const config::Site& site) : r_(r), ctx_(ctx), site_(site) {}

    Result<std::vector<std::string>> ids(const Kind& kind) {
        switch (kind.listing) {
        case Listing::Ids:
            return idsOf(r_, ctx_, site_, kind.list);
        case Listing::Posts: {
            // "post list" keeps to posts unless told the types; pages and
            // the other types are trashed and auto-drafted too.
            if (!postTypes_) postTypes_ = idsOf(r_, ctx_, site_, {"post-type", "list", "--field=name"});
            // A failed post-type listing is cached too, so every later Posts kind in the same
            // operation fails with the same error without asking again.
            if (!*postTypes_) return fail(postTypes_->error());
            Args args = {"post", "list"};
            args.insert(args.end(), kind.list.begin(), kind.list.end());
            // With post types post and page, the trash kind runs "post list --post_status=trash
            // --post_type=post,page --format=ids".
            args.push_back("--post_type=" + join(**postTypes_, ","));
            args.push_back("--format=ids");
            return idsOf(r_, ctx_, site_, args);
        }
        case Listing::Transients:
            return expiredTransients(kind.list);
        }
        // Reached only for a value outside the enumeration.
        return fail("unknown listing");
    }

private:
    // WP-CLI's listing has no filter for expired ones; with readable
    // expirations it says "expired" by the site's own clock, under the same
    // rule "transient delete --expired" removes by.
    Result<std::vector<std::string>> expiredTransients(const Args& list) {
        std::string out = TRY(r_.RunWP(ctx_, list, site_));
        Json doc = TRY(jsonList(out, "transient"));
        std::vector<std::string> names;
        for (const Json& t : doc) {
            // Entries that are not objects, that lack a string expiration, or whose expiration is
            // anything other than "expired" are not counted.
            if (!t.is_object()) continue;
            auto exp = t.find("expiration");
            auto name = t.find("name");
            if (exp == t.end() || !exp->is_string() || exp->get<std::string>() != "expired") continue;
            names.push_back(name != t.end() && name->is_string() ? name->get<std::string>() : std::string());
        }
        return names;
    }

    const Runner& r_;
    const ContextPtr& ctx_;
    const config::Site& site_;
    // Empty until the first Posts kind is listed; after that it holds that listing's result,
    // success or failure, for the Lister's lifetime.
    std::optional<Result<std::vector<std::string>>> postTypes_;
};

struct Counted {
    std::vector<CleanupItem> items;
    std::map<std::string, std::int64_t> counts;  // the kinds that could be counted
};

// A kind whose listing fails is reported on the runner's output and left out of both items and
// counts, so callers see only the kinds that could be counted.
Result<Counted> count(const Runner& r, Lister& lister) {
    Counted c;
    for (const Kind& kind : kinds()) {
        auto ids = lister.ids(kind);
        if (!ids) {
            r.line(std::string("Could not count ") + kind.label + ": " + headline(ids.error().text()));
            continue;
        }
        auto n = static_cast<std::int64_t>(ids->size());
        c.items.push_back(CleanupItem{.Key = kind.key, .Label = kind.label, .Detail = kind.detail, .Count = n,
                                      .Safe = kind.safe});
        c.counts[kind.key] = n;
    }
    // Fails only when every kind failed to list.
    if (c.items.empty()) return fail("nothing could be counted; is wp-cli working on this site?");
    return c;
}

// Deletes in batches in list order; stops at the first failing batch.
Status removeAll(const Runner& r, const ContextPtr& ctx, const config::Site& site, Lister& lister,
                 const Kind& kind) {
    // A kind with a direct command is removed by that one call without listing; in the table only
    // transients have one.
    if (!kind.direct.empty()) {
        TRY(r.RunWP(ctx, kind.direct, site));
        return {};
    }
    std::vector<std::string> ids = TRY(lister.ids(kind));
    // Ids are sliced into groups of kCleanupBatch: 450 ids with a batch of 200 become deletes of
    // 200, 200 and 50, and a failing batch leaves the earlier batches deleted.
    for (size_t at = 0; at < ids.size(); at += kCleanupBatch) {
        Args args = kind.remove;
        size_t end = std::min(ids.size(), at + kCleanupBatch);
        args.insert(args.end(), ids.begin() + static_cast<std::ptrdiff_t>(at),
                    ids.begin() + static_cast<std::ptrdiff_t>(end));
        TRY(r.RunWP(ctx, args, site));
    }
    return {};
}

}  // namespace

Json toJson(const CleanupItem& item) {
    Json j = Json::object();
    j["key"] = item.Key;
    j["label"] = item.Label;
    j["detail"] = item.Detail;
    j["count"] = item.Count;
    j["safe"] = item.Safe;
    return j;
}

Json toJson(const CleanupResult& r) {
    Json j = Json::object();
    // The snapshot key is omitted when no snapshot was taken, and failed appears only when some
    // kind failed; removed is always present, even when empty.
    if (!r.Snapshot.empty()) j["snapshot"] = r.Snapshot;
    Json removed = Json::object();
    for (const auto& [key, n] : r.Removed) removed[key] = n;
    j["removed"] = std::move(removed);
    if (!r.Failed.empty()) {
        Json failed = Json::object();
        for (const auto& [key, why] : r.Failed) failed[key] = why;
        j["failed"] = std::move(failed);
    }
    j["optimized"] = r.Optimized;
    return j;
}

// A failure of the WP-CLI call is returned unchanged; otherwise each whitespace-separated word of
// its output is one identifier.
Result<std::vector<std::string>> idsOf(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                       const std::vector<std::string>& listArgs) {
    std::string out = TRY(r.RunWP(ctx, listArgs, site));
    return words(out);
}

Result<std::vector<CleanupItem>> PreviewCleanup(const Runner& r, const ContextPtr& ctx, const config::Site& site) {
    Lister lister(r, ctx, site);
    Counted c = TRY(count(r, lister));
    return std::move(c.items);
}

Result<CleanupResult> Cleanup(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                              const std::vector<std::string>& keys, bool optimize) {
    // Checked before any WP-CLI call is made.
    if (keys.empty()) return fail("choose at least one thing to clean");
    Lister lister(r, ctx, site);
    // Counting comes first so that kinds with nothing to remove can be skipped; if nothing at all
    // can be counted, the snapshot is never taken.
    Counted counted = TRY(count(r, lister));

    CleanupResult result;
    // No deletion happens unless this snapshot succeeds.
    result.Snapshot = TRY(Snapshot(r, ctx, site, "database", "database cleanup"));

    // Keys that match no kind are ignored and duplicates collapse, so each kind runs at most once,
    // in table order.
    const std::set<std::string> wanted(keys.begin(), keys.end());
    for (const Kind& kind : kinds()) {
        if (!wanted.contains(kind.key)) continue;
        auto n = counted.counts.find(kind.key);
        // A requested kind that could not be counted, or that counted zero, is recorded as 0
        // removed without any delete call.
        if (n == counted.counts.end() || n->second == 0) {
            result.Removed[kind.key] = 0;
            continue;
        }
        r.line("Removing " + toLower(kind.label) + " (" + std::to_string(n->second) + ")…");
        // removeAll lists the ids again rather than reusing the count, so the batches delete what
        // exists at this moment.
        if (auto st = removeAll(r, ctx, site, lister, kind); !st) {
            std::string why = headline(st.error().text());
            result.Failed[kind.key] = why;
            r.line("  failed: " + why);
            continue;
        }
        // Records the number counted before the snapshot, not a number reported by the delete
        // calls.
        result.Removed[kind.key] = n->second;
    }

    // A failed optimisation is only reported on the output; it leaves Optimized false and does not
    // fail the cleanup.
    if (optimize) {
        r.line("Optimising tables…");
        if (auto out = r.RunWP(ctx, {"db", "optimize"}, site))
            result.Optimized = true;
        else
            r.line("  optimise skipped: " + headline(out.error().text()));
    }
    return result;
}

}  // namespace sitewarden::maintain
