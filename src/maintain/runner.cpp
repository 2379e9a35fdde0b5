/*
 * Builds the standard maintenance Runner, whose callbacks carry output lines, backups and WP-CLI
 * calls. It also holds the helpers that the cleanup, extension and replace operations share: the
 * snapshot taken before a change, reading a JSON list out of WP-CLI output, and taking the first
 * line of an error text.
 */
#include "maintain/runner.hpp"

#include "backup/create.hpp"
#include "core/quote.hpp"

namespace sitewarden::maintain {

Runner Runner::standard(Writer out) {
    Runner r;
    r.Out = out;
    // Snapshots go to the default backup folder, with both of the backup's output streams sent to
    // the same writer.
    r.MakeBackup = [out](const ContextPtr& ctx, const backup::Scope& scope,
                         const config::Site& site) -> Result<std::string> {
        std::string dir = TRY(backup::DefaultOutputDir());
        return backup::Create(runner::Runner{.Out = out, .Err = out, .Excludes = {}}, ctx, site, scope, dir);
    };
    r.RunWP = [](const ContextPtr& ctx, const std::vector<std::string>& args,
                 const config::Site& site) -> Result<std::string> {
        return runner::Runner{}.WPOutput(ctx, site, args);
    };
    return r;
}

void Runner::line(std::string_view text) const {
    // Without a writer, lines are dropped.
    if (Out) Out(std::string(text) + "\n");
}

Result<std::string> Snapshot(const Runner& r, const ContextPtr& ctx, const config::Site& site,
                             const backup::Scope& scope, std::string_view reason) {
    r.line("Snapshot before " + std::string(reason) + " (" + scope + ")…");
    auto folder = r.MakeBackup(ctx, scope, site);
    // Callers take the snapshot before changing anything, so this failure means the site is
    // untouched.
    if (!folder)
        return failWrap("the snapshot before " + std::string(reason) + " failed, so nothing was changed",
                        std::move(folder).error());
    r.line("Snapshot saved: " + *folder);
    return *folder;
}

Result<Json> jsonList(std::string_view output, std::string_view what) {
    std::string text = trimSpace(output);
    // Empty or all-whitespace output counts as an empty list, not as an error.
    if (text.empty()) return Json::array();
    // Text printed before the first '[' is discarded, so a warning line ahead of the JSON does not
    // stop decoding.
    if (size_t at = text.find('['); at != std::string::npos && at > 0) text.erase(0, at);
    auto doc = decodeFirst(text);
    if (!doc) return failWrap("read " + std::string(what) + " list", std::move(doc).error());
    if (!doc->is_array())
        return fail("read " + std::string(what) + " list: json: cannot unmarshal " + jsonTypeName(*doc) +
                    " into value of type list");
    return doc;
}

std::string headline(std::string_view text) {
    // Returns the first line of the text, trimmed; empty text gives an empty string.
    std::string trimmed = trimSpace(text);
    return trimSpace(trimmed.substr(0, trimmed.find('\n')));
}

}  // namespace sitewarden::maintain
