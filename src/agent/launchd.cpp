/*
 * Writes, reads and drives the launchd property list for the agent. `resolve` fixes the paths.
 * `renderPlist` builds the XML from strings checked by `plistString`, and `programIn` with
 * `xmlUnescape` reads the program back from an installed list. `check`, `install` and `uninstall`
 * run launchctl under `managerContext`'s deadline. `install` boots out any earlier copy, writes
 * the file, then bootstraps it; `uninstall` boots out, then removes the file.
 */
#include "agent/launchd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/command.hpp"
#include "core/context.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden::agent::launchd {
namespace {

// Rejects text that is not UTF-8, and any control byte other than tab, line feed and carriage
// return, including 0x7f. The allowed ones are written as character references by `xmlEscape`.
// Returns the whole string element.
Result<std::string> plistString(std::string_view text) {
    if (!validUtf8(text)) return fail("cannot write " + quote(text) + " into a property list: not UTF-8");
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
            return fail("cannot write " + quote(text) + " into a property list: it holds a control character");
    return "<string>" + xmlEscape(text) + "</string>";
}

}  // namespace

// Example: uid 501 gives Domain "gui/501". Env is left empty here for the caller to fill.
Paths resolve(const std::string& home, unsigned uid, const std::string& appDataDir, const std::string& program) {
    Paths p;
    p.Unit = joinPath(joinPath(joinPath(home, "Library"), "LaunchAgents"), std::string(kLabel) + ".plist");
    p.Log = joinPath(appDataDir, "agent.log");
    p.Program = program;
    p.Domain = "gui/" + std::to_string(uid);
    return p;
}

std::string serviceTarget(const Paths& paths) { return paths.Domain + "/" + kLabel; }

// Both quote kinds are escaped, so the output also fits inside an attribute.
std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            // A parser turns a bare carriage return into a line feed.
            case '\t': out += "&#x9;"; break;
            case '\n': out += "&#xA;"; break;
            case '\r': out += "&#xD;"; break;
            default: out += c;
        }
    }
    return out;
}

// Decodes the five named entities and decimal or hex numeric references. Example: "&#x41;" gives
// ref "#x41", hex digits "41", code point 65, so "A" is written and scanning resumes after ';'.
std::string xmlUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t semi = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
        if (semi == std::string_view::npos) {
            out += text[i++];
            continue;
        }
        std::string_view ref = text.substr(i + 1, semi - i - 1);
        std::string decoded;
        if (ref == "amp") decoded = "&";
        else if (ref == "lt") decoded = "<";
        else if (ref == "gt") decoded = ">";
        else if (ref == "quot") decoded = "\"";
        else if (ref == "apos") decoded = "'";
        else if (ref.size() > 1 && ref[0] == '#') {
            bool hex = ref[1] == 'x' || ref[1] == 'X';
            std::string digits(ref.substr(hex ? 2 : 1));
            char* end = nullptr;
            unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            // `end` must reach the terminator and the code point must be 1 to 0x10FFFF; otherwise
            // `decoded` stays empty and the reference is kept, so "&#12a;" is unchanged.
            if (!digits.empty() && end && *end == '\0' && cp > 0 && cp <= 0x10FFFF) {
                appendUtf8(decoded, cp);
            }
        }
        if (decoded.empty()) {
            // Only the '&' is copied and scanning continues at the next byte, so "&&amp;" becomes
            // "&&".
            out += text[i++];  // not a reference: kept as written
            continue;
        }
        out += decoded;
        i = semi + 1;
    }
    return out;
}

// The program and log are checked first, and `TRY` returns the first failure, so no partial text
// is ever returned. Variable names are only escaped, while their values go through the full check.
Result<std::string> renderPlist(const Paths& paths) {
    std::string program = TRY(plistString(paths.Program));
    std::string log = TRY(plistString(paths.Log));
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>" + std::string(kLabel) + "</string>\n"
        "\t<key>ProgramArguments</key>\n"
        "\t<array>\n"
        "\t\t" + program + "\n"
        "\t\t<string>" + kPassArgument + "</string>\n"
        "\t</array>\n"
        "\t<key>StartInterval</key>\n"
        "\t<integer>" + std::to_string(kIntervalSeconds) + "</integer>\n"
        "\t<key>RunAtLoad</key>\n"
        "\t<true/>\n"
        "\t<key>ProcessType</key>\n"
        "\t<string>Background</string>\n"
        "\t<key>StandardOutPath</key>\n"
        "\t" + log + "\n"
        "\t<key>StandardErrorPath</key>\n"
        "\t" + log + "\n";
    // The EnvironmentVariables dict is written only when there are variables.
    if (!paths.Env.empty()) {
        out += "\t<key>EnvironmentVariables</key>\n\t<dict>\n";
        for (const auto& [name, value] : paths.Env) {
            out += "\t\t<key>" + xmlEscape(name) + "</key>\n";
            out += "\t\t" + TRY(plistString(value)) + "\n";
        }
        out += "\t</dict>\n";
    }
    out += "</dict>\n</plist>\n";
    return out;
}

// Returns the first string after the ProgramArguments key, which `renderPlist` makes the program.
// A missing key or an unpaired tag gives "", which `installedStatus` treats as not stale.
std::string programIn(std::string_view plist) {
    constexpr std::string_view key = "<key>ProgramArguments</key>";
    size_t at = plist.find(key);
    if (at == std::string_view::npos) return "";
    std::string_view rest = plist.substr(at + key.size());
    size_t open = rest.find("<string>");
    size_t close = rest.find("</string>");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
    size_t start = open + std::string_view("<string>").size();
    if (close < start) return "";
    return xmlUnescape(rest.substr(start, close - start));
}

std::vector<std::string> printCommand(const Paths& paths) { return {"launchctl", "print", serviceTarget(paths)}; }
std::vector<std::string> bootoutCommand(const Paths& paths) { return {"launchctl", "bootout", serviceTarget(paths)}; }
std::vector<std::string> bootstrapCommand(const Paths& paths) {
    return {"launchctl", "bootstrap", paths.Domain, paths.Unit};
}

// Installed stays false when the unit cannot be read. Loaded comes only from the exit status of
// `launchctl print`, whether or not the file exists.
Status check(const Paths& paths) {
    Status s;
    if (auto text = readFile(paths.Unit)) s = installedStatus(paths, programIn(*text));
    s.Loaded = Command{.args = printCommand(paths)}.run(managerContext()).ok();
    s.Supported = true;
    return s;
}

Result<void> install(const Paths& paths) {
    TRY(prepareInstall(paths, "LaunchAgents folder"));
    std::string plist = TRY(renderPlist(paths));
    // Unloads an earlier copy, if any.
    (void)Command{.args = bootoutCommand(paths)}.run(managerContext());
    if (auto wrote = writeFileAtomic(paths.Unit, plist, 0644); !wrote)
        return failWrap("write " + paths.Unit, wrote.error());
    // A failure carries launchctl's trimmed output with the command's error as its cause.
    Outcome boot = Command{.args = bootstrapCommand(paths)}.combinedOutput(managerContext());
    if (!boot.ok()) return fail(Error::withCause("launchctl bootstrap: " + trimSpace(boot.out), boot.status.error()));
    return {};
}

Result<void> uninstall(const Paths& paths) {
    (void)Command{.args = bootoutCommand(paths)}.run(managerContext());
    // A file that is already gone counts as success, so uninstalling twice does not fail.
    if (std::remove(paths.Unit.c_str()) != 0 && errno != ENOENT)
        return fail("remove " + paths.Unit + ": " + errnoText(errno));
    return {};
}

}  // namespace sitewarden::agent::launchd
