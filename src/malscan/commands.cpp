#include "malscan/commands.hpp"

#include "core/embedded.hpp"
#include "core/quote.hpp"
#include "runner/transport.hpp"
#include "sshnoise/sshnoise.hpp"

namespace sitewarden::malscan {

Command scanWPCommand(const config::Site& site, const std::vector<std::string>& given) {
    // Loading WordPress schedules cron events and runs update checks, which
    // write to the database; while it believes it is being installed it
    // does neither, and a scan must leave the site as it found it.
    std::vector<std::string> args = given;
    args.push_back("--exec=define( 'WP_INSTALLING', true );");
    if (site.Remote()) {
        std::string line = "cd " + shellQuote(site.Root) + " && wp " + shellJoin(args);
        return runner::remoteCommand(site, line);
    }
    Command cmd{.args = {"wp"}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.args.push_back("--path=" + site.Root);
    return cmd;
}

WPResult runWP(const ContextPtr& ctx, const config::Site& site, const std::vector<std::string>& args) {
    Command cmd = scanWPCommand(site, args);
    cmd.stdoutTo = Output::captured();
    cmd.stderrTo = Output::captured();
    Outcome res = cmd.run(ctx);
    WPResult r{std::move(res.out), sshnoise::Clean(res.err), {}};
    if (!res.ok()) r.status = fail(runner::commandError(std::move(res.status).error(), res.err));
    return r;
}

std::string phpProgram(std::initializer_list<std::string_view> names) {
    std::string text;
    for (std::string_view name : names) {
        std::string_view body = embedded::find(name).value_or("");
        // "php -r" takes code without its opening tag.
        if (body.starts_with("<?php")) body.remove_prefix(5);
        text += body;
        text += "\n";
    }
    return text;
}

Command phpCommand(const config::Site& site, const std::string& program, const std::vector<std::string>& args) {
    // "--" ends php's own options, so a folder name can never become one.
    if (site.Remote()) return runner::remoteCommand(site, "php -r " + shellQuote(program) + " -- " + shellJoin(args));
    Command cmd{.args = {"php", "-r", program, "--"}};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    return cmd;
}

std::string afterNotices(std::string_view out, char open) {
    std::string text = trimSpace(out);
    if (!text.empty() && text.front() == open) return text;
    std::string mark = std::string("\n") + open;
    size_t at = text.rfind(mark);
    if (at == std::string::npos) return text;
    return text.substr(at + 1);
}

std::string firstTextLine(std::string_view text) {
    std::string t = trimSpace(text);
    return trimSpace(t.substr(0, t.find('\n')));
}

}  // namespace sitewarden::malscan
