/*
 * Lists a site's plugins and themes from WP-CLI's JSON output and applies one action to a list of
 * them. ListExtensions runs one listing per kind and hands each output to parseExtensions, which
 * reads every field through textField so that the odd values WP-CLI reports for some entries do
 * not break the list. ApplyExtensions validates the kind, the action and every name, and guards
 * the active theme. It then optionally takes a full snapshot and runs the action once per name,
 * collecting successes and failures.
 */
#include "maintain/extensions.hpp"

#include <algorithm>

#include "core/quote.hpp"

namespace sitewarden::maintain {

namespace {

// The only actions ApplyExtensions accepts; each starts with a lowercase letter, which the
// capitalising of the verb relies on.
constexpr const char* kActions[] = {"activate", "deactivate", "delete", "update"};

bool validAction(std::string_view action) {
    return std::find(std::begin(kActions), std::end(kActions), action) != std::end(kActions);
}

// WP-CLI reports must-use plugins and drop-ins with false and null where
// others have text; those read as empty rather than failing the whole list.
Result<std::string> textField(const Json& entry, const char* key, std::string_view kind) {
    // Example: a missing key, null or false gives "", true gives "true", and the number 3 gives
    // "3".
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return std::string();
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number() || it->is_boolean()) return dumpJson(*it);
    // An array or object ends the whole listing with this error.
    return fail("read " + std::string(kind) + " list: json: cannot unmarshal " + jsonTypeName(*it) +
                " into field " + key + " of type string");
}

// Used for optional keys, which are left out of the JSON when empty.
void putUnlessEmpty(Json& j, const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
}

}  // namespace

Json toJson(const Extension& e) {
    Json j = Json::object();
    j["name"] = e.Name;
    putUnlessEmpty(j, "title", e.Title);
    j["status"] = e.Status;
    j["version"] = e.Version;
    j["update"] = e.Update;
    putUnlessEmpty(j, "update_version", e.UpdateVersion);
    j["kind"] = e.Kind;
    putUnlessEmpty(j, "auto_update", e.AutoUpdate);
    return j;
}

Json toJson(const ExtensionResult& r) {
    Json j = Json::object();
    putUnlessEmpty(j, "snapshot", r.Snapshot);
    // An empty Done list is written as null rather than as an empty array.
    j["done"] = r.Done.empty() ? Json(nullptr) : Json(r.Done);
    if (!r.Failed.empty()) {
        Json failed = Json::object();
        for (const auto& [name, why] : r.Failed) failed[name] = why;
        j["failed"] = std::move(failed);
    }
    return j;
}

std::string pastTense(std::string_view action) {
    if (action == "activate") return "Activated";
    if (action == "deactivate") return "Deactivated";
    if (action == "delete") return "Deleted";
    if (action == "update") return "Updated";
    return std::string(action);
}

bool safeSlug(std::string_view text) {
    // Example: "akismet" and "my_theme-2.1" pass, while "-x", ".hidden", "a/b" and any name longer
    // than 128 characters fail.
    if (text.empty() || text.size() > 128 || text[0] == '-' || text[0] == '.') return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

Result<std::vector<Extension>> parseExtensions(std::string_view output, std::string_view kind) {
    Json doc = TRY(jsonList(output, kind));
    std::vector<Extension> out;
    for (const Json& entry : doc) {
        // One non-object entry fails the whole list, and no partial list is returned.
        if (!entry.is_object())
            return fail("read " + std::string(kind) + " list: json: cannot unmarshal " + jsonTypeName(entry) +
                        " into value of type object");
        Extension e;
        e.Name = TRY(textField(entry, "name", kind));
        e.Title = TRY(textField(entry, "title", kind));
        e.Status = TRY(textField(entry, "status", kind));
        e.Version = TRY(textField(entry, "version", kind));
        e.Update = TRY(textField(entry, "update", kind));
        e.UpdateVersion = TRY(textField(entry, "update_version", kind));
        e.AutoUpdate = TRY(textField(entry, "auto_update", kind));
        // Kind is set from the argument, not from anything WP-CLI reports.
        e.Kind = std::string(kind);
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<Extension>> ListExtensions(const Runner& r, const ContextPtr& ctx, const config::Site& site) {
    std::vector<Extension> all;
    // Plugins are listed before themes; if the plugin listing fails, themes are never asked for.
    for (std::string kind : {"plugin", "theme"}) {
        auto out = r.RunWP(ctx,
                           {kind, "list", "--format=json",
                            "--fields=name,title,status,version,update,update_version,auto_update"},
                           site);
        if (!out) return failWrap("list " + kind + "s", std::move(out).error());
        auto entries = TRY(parseExtensions(*out, kind));
        all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
    return all;
}

Result<std::string> activeTheme(const Runner& r, const ContextPtr& ctx, const config::Site& site) {
    std::string out = TRY(r.RunWP(ctx, {"theme", "list", "--status=active", "--field=name"}, site));
    std::string last;
    // Every whitespace character becomes a space so split can cut on spaces alone; the last
    // non-empty word is taken, so output with several names yields the last one.
    for (char& c : out)
        if (c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') c = ' ';
    for (const auto& word : split(out, ' '))
        if (!word.empty()) last = word;
    if (last.empty()) return fail("no active theme reported");
    return last;
}

Result<ExtensionResult> ApplyExtensions(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                                        const ExtensionRequest& req) {
    const std::string& kind = req.Kind;
    // Every check up to the snapshot runs before anything on the site changes, and the first
    // failing check returns with no result.
    if (kind != "plugin" && kind != "theme") return fail("kind must be plugin or theme");
    if (!validAction(req.Action)) return fail("unknown action " + quote(req.Action));
    if (req.Names.empty()) return fail("choose at least one " + kind);
    // One bad name rejects the whole request, not only that name.
    for (const auto& name : req.Names)
        if (!safeSlug(name)) return fail(quote(name) + " is not a valid " + kind + " name");
    if (kind == "theme" && req.Action == "deactivate")
        return fail("a theme is switched away from, not turned off: activate another theme first, then delete this one");
    if (kind == "theme" && req.Action == "delete") {
        // Without the active theme's name the check cannot be made, and
        // deleting it would leave the site without a theme.
        auto active = activeTheme(r, ctx, site);
        if (!active)
            return failWrap("the active theme could not be read, so no theme was deleted", std::move(active).error());
        // Refused if the active theme is anywhere among the names, so none of the names are
        // deleted.
        if (std::find(req.Names.begin(), req.Names.end(), *active) != req.Names.end())
            return fail(*active + " is the active theme and cannot be deleted: activate another theme first");
    }

    ExtensionResult result;
    // A failed snapshot stops here, before any name is touched.
    if (req.Snapshot) result.Snapshot = TRY(Snapshot(r, ctx, site, "full", req.Action + " " + kind));

    std::string verb = req.Action;
    // Capitalises the first letter for the progress lines: update becomes Update.
    verb[0] = static_cast<char>(verb[0] - 'a' + 'A');
    for (const auto& name : req.Names) {
        r.line(verb + " " + kind + " " + name + "…");
        // Each name is its own WP-CLI call, in request order; a failure is recorded and the loop
        // goes on to the next name.
        auto out = r.RunWP(ctx, {kind, req.Action, name}, site);
        std::string failure;
        if (!out) {
            failure = headline(out.error().text());
        } else if (req.Action == "delete" && out->find("Deleted '" + name + "' " + kind + ".") == std::string::npos) {
            // WP-CLI answers success ("already deleted") for a name it cannot find.
            failure = "no " + kind + " of that name is installed, so nothing was deleted";
        }
        if (!failure.empty()) {
            result.Failed[name] = failure;
            r.line("  failed: " + failure);
            continue;
        }
        result.Done.push_back(name);
        // Only the first line of WP-CLI's answer is echoed, and nothing when that line is empty.
        if (std::string first = headline(*out); !first.empty()) r.line("  " + first);
    }
    return result;
}

}  // namespace sitewarden::maintain
