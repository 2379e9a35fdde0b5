/*
 * Reads a WordPress site's state through WP-CLI, and changes its address and its plugins, themes
 * and core. Info opens one shared connection and wraps the runner so that concurrent reads write
 * under one lock. It runs seven reads at once and fills a SiteInfo from whichever succeed, handing
 * the users read to usersFrom. ReplaceURL and Update run their WP-CLI commands in sequence and
 * stop at the first failure. The toJson overloads turn the results into JSON objects.
 */
#include "siteadmin/info.hpp"

#include <mutex>

#include "core/quote.hpp"
#include "runner/sharedssh.hpp"
#include "runner/wpbatch.hpp"
#include "siteadmin/users.hpp"
#include "siteadmin/wpvalues.hpp"

namespace sitewarden::siteadmin {

namespace {

// The same writers behind one lock: Info's reads run at the same time.
Runner serialised(const Runner& r) {
    // One mutex serves both writers, so a line on Out and a line on Err never interleave either. A
    // copy of the runner shares the mutex through the lambdas.
    auto mu = std::make_shared<std::mutex>();
    auto guard = [mu](runner::Writer w) -> runner::Writer {
        // An absent writer stays absent rather than becoming a wrapper around nothing.
        if (!w) return {};
        return [mu, w = std::move(w)](std::string_view s) {
            std::lock_guard lock(*mu);
            w(s);
        };
    };
    Runner out = r;
    out.Out = guard(r.Out);
    out.Err = guard(r.Err);
    return out;
}

}  // namespace

Json toJson(const UpdateItem& item) {
    Json j = Json::object();
    j["name"] = item.Name;
    j["version"] = item.From;
    j["update_version"] = item.To;
    // Title and auto-update appear only when WP-CLI gave them; name and both versions are always
    // present, possibly empty.
    if (!item.Title.empty()) j["title"] = item.Title;
    if (!item.AutoUpd.empty()) j["auto_update"] = item.AutoUpd;
    return j;
}

Json toJson(const SiteInfo& info) {
    auto list = [](const std::vector<UpdateItem>& items) {
        Json a = Json::array();
        for (const auto& item : items) a.push_back(toJson(item));
        return a;
    };
    Json j = Json::object();
    j["url"] = info.URL;
    j["core_version"] = info.CoreVersion;
    j["php_version"] = info.PHPVersion;
    j["plugin_updates"] = info.PluginUpdates;
    j["theme_updates"] = info.ThemeUpdates;
    // The counts are always written, but the lists only when non-empty.
    if (!info.Plugins.empty()) j["plugins"] = list(info.Plugins);
    if (!info.Themes.empty()) j["themes"] = list(info.Themes);
    j["admin_users"] = info.AdminUsers;
    j["total_users"] = info.TotalUsers;
    j["update_available"] = info.UpdateAvailable;
    if (!info.CoreUpdate.empty()) j["core_update"] = info.CoreUpdate;
    if (!info.Notice.empty()) j["notice"] = info.Notice;
    return j;
}

std::vector<UpdateItem> parseUpdateItems(std::string_view output) {
    auto doc = decodeAll(output);
    // Undecodable text, or JSON that is not an array, yields no items rather than an error.
    if (!doc || !doc->is_array()) return {};
    std::vector<UpdateItem> items;
    for (const auto& entry : *doc) {
        // A single non-object entry discards the whole list, including entries already read.
        if (!entry.is_object()) return {};
        items.push_back(UpdateItem{.Name = memberText(entry, "name"),
                                   .From = memberText(entry, "version"),
                                   .To = memberText(entry, "update_version"),
                                   .Title = memberText(entry, "title"),
                                   .AutoUpd = memberText(entry, "auto_update")});
    }
    return items;
}

Result<std::string> SiteURL(const Runner& r, const ContextPtr& ctx, const config::Site& site) {
    auto read = r.wpRead(ctx, site, {"option", "get", "home"});
    if (!read) return failWrap("read site url for " + quote(site.Name), std::move(read).error());
    // Surrounding whitespace is trimmed, so output of only a newline counts as an empty URL and
    // fails.
    std::string url = trimSpace(read->output);
    if (url.empty()) return fail("site url for " + quote(site.Name) + " is empty");
    return url;
}

Status ReplaceURL(const Runner& r, const ContextPtr& ctx, const config::Site& site, const std::string& from,
                  const std::string& to) {
    std::string oldURL = trimSpace(from), newURL = trimSpace(to);
    if (oldURL.empty() || newURL.empty()) return fail("from-url and to-url are required");
    if (oldURL == newURL) {
        r.status("Skipping URL replace; source and target URL are identical");
        return {};
    }
    TRY(notAnOption("URL", oldURL));
    TRY(notAnOption("URL", newURL));
    r.status("Replacing URLs in database");
    // WP-CLI's count of replacements stays out of the log.
    auto replaced = r.wpOutput(ctx, site, {"search-replace", oldURL, newURL, "--all-tables", "--precise",
                                           "--recurse-objects", "--skip-columns=guid"});
    // Search-replace runs first, then home, then siteurl. If search-replace fails, neither option
    // is touched.
    if (!replaced) return failWrap("replace URLs", std::move(replaced).error());
    if (auto st = r.wpOutput(ctx, site, {"option", "update", "home", newURL}); !st)
        return failWrap("update home option", std::move(st).error());
    if (auto st = r.wpOutput(ctx, site, {"option", "update", "siteurl", newURL}); !st)
        return failWrap("update siteurl option", std::move(st).error());
    r.done("URLs replaced");
    return {};
}

SiteInfo Info(const Runner& runner, const ContextPtr& ctx, const config::Site& site) {
    // Each read stands alone (its own fatal-error recovery, its own empty
    // value on failure), so they run at the same time: a person opening a
    // site waits for the slowest, not for all seven in a row. A remote
    // site gets them in one ssh session, on a connection that a retry
    // around a fatal error shares.
    auto shared = runner::SharedConnection::open(ctx, site);
    // The shared connection is routed through the caller's runner, then serialised, because
    // wpReadAll writes from several reads at once.
    const Runner r = serialised(shared->through(runner));
    auto reads = runner::wpReadAll(r, ctx, site,
                                   {{"option", "get", "home"},
                                    {"core", "version"},
                                    {"eval", "echo PHP_VERSION;"},
                                    {"plugin", "list", "--update=available", "--format=json"},
                                    {"theme", "list", "--update=available", "--format=json"},
                                    {"core", "check-update", "--format=json"},
                                    userListArgs()});

    // The notice is the first one in the order of the reads.
    SiteInfo info;
    // Only the first successful read, in index order, that carries a notice sets Notice. For
    // example, if read 0 failed and read 2 had a notice, that notice wins over one from read 4. A
    // failed read returns nullopt and leaves its field at its default.
    auto take = [&](size_t i) -> std::optional<std::string> {
        auto& got = reads[i];
        if (!got) return std::nullopt;
        if (info.Notice.empty()) info.Notice = got->notice;
        return std::move(got->output);
    };
    if (auto out = take(0)) info.URL = trimSpace(*out);
    if (auto out = take(1)) info.CoreVersion = trimSpace(*out);
    if (auto out = take(2)) info.PHPVersion = trimSpace(*out);
    if (auto out = take(3)) info.Plugins = parseUpdateItems(*out);
    // The counts follow the parsed lists, so an unreadable or malformed list counts as zero
    // updates.
    info.PluginUpdates = static_cast<int>(info.Plugins.size());
    if (auto out = take(4)) info.Themes = parseUpdateItems(*out);
    info.ThemeUpdates = static_cast<int>(info.Themes.size());
    if (auto out = take(5)) {
        auto offered = parseUpdateItems(*out);
        info.UpdateAvailable = !offered.empty();
        // CoreUpdate takes the "version" member of the first offered entry. When nothing is
        // offered, UpdateAvailable stays false and CoreUpdate stays empty.
        if (!offered.empty()) info.CoreUpdate = offered.front().From;
    }
    // The users read is not passed through `take`, so its notice goes out as a status line from
    // usersFrom and never into Notice. A failure leaves both user counts at zero.
    if (auto list = usersFrom(r, site, std::move(reads[6]))) {
        info.TotalUsers = static_cast<int>(list->size());
        for (const auto& u : *list)
            for (const auto& role : u.Roles)
                if (role == "administrator") {
                    ++info.AdminUsers;
                    // The break counts a user at most once, even if "administrator" appears twice
                    // in their roles.
                    break;
                }
    }
    return info;
}

Status Update(const Runner& r, const ContextPtr& ctx, const config::Site& site, const UpdateOptions& options) {
    if (options.Empty()) return fail("choose at least one update target");
    // A step's output is written only after it succeeds; on failure, the error is wrapped with the
    // step's context text.
    auto step = [&](std::vector<std::string> args, const char* context) -> Status {
        auto out = r.wpOutput(ctx, site, args);
        if (!out) return failWrap(context, std::move(out).error());
        r.writeCommandOutput(*out);
        return {};
    };
    if (options.Plugins) {
        r.status("Updating plugins");
        TRY(step({"plugin", "update", "--all"}, "update plugins"));
        r.done("Plugins updated");
    }
    if (options.Themes) {
        r.status("Updating themes");
        TRY(step({"theme", "update", "--all"}, "update themes"));
        r.done("Themes updated");
    }
    if (options.Core) {
        r.status("Updating WordPress core");
        // The database update runs only after core files updated successfully.
        TRY(step({"core", "update"}, "update WordPress core"));
        r.status("Updating WordPress database");
        TRY(step({"core", "update-db"}, "update WordPress database"));
        r.done("WordPress core updated");
    }
    return {};
}

}  // namespace sitewarden::siteadmin
