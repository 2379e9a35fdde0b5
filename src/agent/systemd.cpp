/*
 * Writes and reads the user-level systemd service and timer that run the scheduled pass, and
 * switches them with systemctl --user. execStart and renderService turn the program, environment
 * and log path into unit text. They escape for systemd's quoting, "%" specifiers and "$"
 * substitution, and refuse text a unit cannot carry. splitWords, unescapeOne and programIn undo
 * that escaping, so check can report which program an installed unit starts. install renders
 * before it writes, then reloads and enables the timer; uninstall disables, removes and reloads.
 */
#include "agent/systemd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/command.hpp"
#include "core/context.hpp"
#include "core/files.hpp"
#include "core/quote.hpp"

namespace sitewarden::agent::systemd {
namespace {

// Bytes 0x80 and above are not control bytes here, so UTF-8 sequences pass through the quoting
// unchanged.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool hasControl(std::string_view s) {
    for (unsigned char c : s)
        if (isControl(c)) return true;
    return false;
}

// systemd expands "%" specifiers in every value we write.
std::string doublePercent(std::string_view s) {
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// A double-quoted word with C escapes; "$" doubled where the value is
// subject to variable substitution (command line arguments).
std::string quoted(std::string_view text, bool doubleDollar) {
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '%': out += "%%"; break;
            case '$': out += doubleDollar ? "$$" : "$"; break;
            default:
                if (isControl(c)) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

Result<void> requireUtf8(std::string_view text) {
    if (!validUtf8(text)) return fail("cannot write " + quote(text) + " into a systemd unit: not UTF-8");
    return {};
}

// One C escape starting after the backslash at `s[i]`; advances `i`.
void unescapeOne(std::string_view s, size_t& i, std::string& out) {
    char c = s[i++];
    // Reads exactly n characters from i, and advances i only when strtoul consumes all of them. If
    // fewer than n remain, nothing is read.
    auto digits = [&](size_t n, int base) -> std::optional<unsigned long> {
        if (i + n > s.size()) return std::nullopt;
        std::string d(s.substr(i, n));
        char* end = nullptr;
        unsigned long v = std::strtoul(d.c_str(), &end, base);
        if (!end || *end != '\0') return std::nullopt;
        i += n;
        return v;
    };
    switch (c) {
        case 'a': out += '\a'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'v': out += '\v'; return;
        case 's': out += ' '; return;
        case 'x':
            if (auto v = digits(2, 16)) return void(out += static_cast<char>(*v));
            break;
        case 'u':
            if (auto v = digits(4, 16)) return appendUtf8(out, *v);
            break;
        case 'U':
            if (auto v = digits(8, 16)) return appendUtf8(out, *v);
            break;
        default:
            // An octal escape takes exactly three digits starting at the escape letter itself, so
            // i is stepped back to it first; "\101" gives 'A'. On failure i is put back past the
            // letter, which is then appended.
            if (c >= '0' && c <= '7') {
                --i;
                if (auto v = digits(3, 8)) return void(out += static_cast<char>(*v));
                ++i;
            }
            break;
    }
    out += c;  // "\\", "\"", "\'" and anything unknown: the character itself
}

}  // namespace

// Example: configDir "/home/u/.config" puts the unit at
// "/home/u/.config/systemd/user/com.sitewarden.schedule.service". The program is stored unchecked;
// execStart checks it.
Paths resolve(const std::string& configDir, const std::string& appDataDir, const std::string& program) {
    Paths p;
    p.Unit = joinPath(joinPath(joinPath(configDir, "systemd"), "user"), kServiceName);
    p.Log = joinPath(appDataDir, "agent.log");
    p.Program = program;
    return p;
}

std::string timerPath(const Paths& paths) { return joinPath(dirName(paths.Unit), kTimerName); }

std::string quoteArgument(std::string_view text) { return quoted(text, true); }

// The program must be UTF-8 and absolute. A path with no control character, quote or backslash
// becomes one quoted word with "$" left alone. Any other path is handed to env as an argument,
// where "$" is doubled.
Result<std::string> execStart(const std::string& program) {
    TRY(requireUtf8(program));
    if (program.empty() || program.front() != '/') return fail("cannot start " + quote(program) + ": not absolute");
    bool plain = !hasControl(program) && program.find_first_of("\"'\\") == std::string::npos;
    if (plain) return quoted(program, false) + " " + kPassArgument;
    // env would take a word holding "=" for a variable to set.
    if (program.find('=') != std::string::npos)
        return fail("cannot start " + quote(program) + " from a systemd unit: it holds a quote, backslash or "
                    "control character, and \"=\"");
    // Example: /opt/a"b becomes /usr/bin/env "/opt/a\"b" followed by the pass argument; programIn
    // unwraps this form again.
    return std::string(kEnv) + " " + quoteArgument(program) + " " + kPassArgument;
}

// Words are split at spaces or tabs. A quote opens a quoted part only at the start of a word;
// after the closing quote the word runs on to the next blank, so "ab"cd gives abcd. A backslash
// followed by a character goes to unescapeOne, and a trailing one is kept. An empty pair "" yields
// an empty word.
std::vector<std::string> splitWords(std::string_view value) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        if (i >= value.size()) break;
        std::string word;
        char quoteChar = 0;
        if (value[i] == '"' || value[i] == '\'') quoteChar = value[i++];
        while (i < value.size()) {
            char c = value[i];
            if (quoteChar && c == quoteChar) {
                ++i;
                quoteChar = 0;
                continue;
            }
            if (!quoteChar && (c == ' ' || c == '\t')) break;
            if (c == '\\' && i + 1 < value.size()) {
                ++i;
                unescapeOne(value, i, word);
                continue;
            }
            word += c;
            ++i;
        }
        words.push_back(std::move(word));
    }
    return words;
}

// Only the first ExecStart= line is read. "%%" is collapsed before splitting, and in the env form
// the second word also has "$$" collapsed. Example: ExecStart=/usr/bin/env "/a$$b%%c" x gives
// /a$b%c.
std::string programIn(std::string_view unit) {
    for (const auto& raw : split(unit, '\n')) {
        std::string line = trimSpace(raw);
        if (!startsWith(line, "ExecStart=")) continue;
        std::string value = line.substr(std::string_view("ExecStart=").size());
        std::string resolved;
        for (size_t i = 0; i < value.size(); ++i) {
            resolved += value[i];
            if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
        }
        auto words = splitWords(resolved);
        if (words.empty()) return "";
        if (words[0] != kEnv) return words[0];
        if (words.size() < 2) return "";
        // Arguments get "$$" for a dollar sign.
        std::string program;
        for (size_t i = 0; i < words[1].size(); ++i) {
            program += words[1][i];
            if (words[1][i] == '$' && i + 1 < words[1].size() && words[1][i + 1] == '$') ++i;
        }
        return program;
    }
    return "";
}

Result<std::string> renderService(const Paths& paths) {
    std::string exec = TRY(execStart(paths.Program));
    // The log path is taken literally, up to the end of the line.
    TRY(requireUtf8(paths.Log));
    // The log path goes unquoted after "append:", so it must have no control bytes, such as a
    // newline that would end the line early. It must also have no leading or trailing blanks,
    // which trimming would lose. Only its "%" is doubled.
    if (hasControl(paths.Log) || trimSpace(paths.Log) != paths.Log)
        return fail("cannot write " + quote(paths.Log) + " into a systemd unit");
    std::string out =
        "# Written by Sitewarden; switching the background agent off removes it.\n"
        "[Unit]\n"
        "Description=Sitewarden scheduled backups\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "ExecStart=" + exec + "\n";
    for (const auto& [name, value] : paths.Env) {
        TRY(requireUtf8(value));
        // Each variable is one quoted NAME=VALUE word with "%" doubled and "$" left as is; only
        // the value is checked for UTF-8.
        out += "Environment=" + quoted(name + "=" + value, false) + "\n";
    }
    std::string log = doublePercent(paths.Log);
    out += "StandardOutput=append:" + log + "\n";
    out += "StandardError=append:" + log + "\n";
    return out;
}

// OnActiveSec=0 starts a pass as soon as the timer is activated. OnUnitActiveSec starts the next
// pass kIntervalSeconds after the service last became active.
std::string renderTimer() {
    return "# Written by Sitewarden; switching the background agent off removes it.\n"
           "[Unit]\n"
           "Description=Sitewarden scheduled backups every 15 minutes\n"
           "\n"
           "[Timer]\n"
           "OnActiveSec=0\n"
           "OnUnitActiveSec=" + std::to_string(kIntervalSeconds) + "s\n"
           "Unit=" + std::string(kServiceName) + "\n"
           "\n"
           "[Install]\n"
           "WantedBy=timers.target\n";
}

std::vector<std::string> systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"systemctl", "--user"});
    return args;
}

// Installed details are filled in only when both unit files can be read. Loaded needs is-enabled
// and then is-active to succeed, and is-active is not run when is-enabled fails. Supported is set
// true whatever the outcome.
Status check(const Paths& paths) {
    Status s;
    auto service = readFile(paths.Unit);
    if (service && readFile(timerPath(paths))) s = installedStatus(paths, programIn(*service));
    s.Loaded = Command{.args = systemctl({"is-enabled", kTimerName})}.run(managerContext()).ok() &&
               Command{.args = systemctl({"is-active", kTimerName})}.run(managerContext()).ok();
    s.Supported = true;
    return s;
}

// Rendering comes before anything is stopped or written, so an unusable program or log path leaves
// an existing agent untouched. Both files are written atomically with mode 0644, service first.
// daemon-reload must come after the writes so enable --now starts the new timer text. A failed
// systemctl step reports its trimmed combined output, with the command's error as cause.
Result<void> install(const Paths& paths) {
    TRY(prepareInstall(paths, "systemd user folder"));
    std::string service = TRY(renderService(paths));
    std::string timer = renderTimer();
    // Stops an earlier copy, so the new timer starts a pass at once.
    (void)Command{.args = systemctl({"disable", "--now", kTimerName})}.run(managerContext());
    for (const auto& [path, text] : {std::pair{paths.Unit, service}, std::pair{timerPath(paths), timer}})
        if (auto wrote = writeFileAtomic(path, text, 0644); !wrote) return failWrap("write " + path, wrote.error());
    Outcome reload = Command{.args = systemctl({"daemon-reload"})}.combinedOutput(managerContext());
    if (!reload.ok())
        return fail(Error::withCause("systemctl daemon-reload: " + trimSpace(reload.out), reload.status.error()));
    Outcome enable = Command{.args = systemctl({"enable", "--now", kTimerName})}.combinedOutput(managerContext());
    if (!enable.ok())
        return fail(Error::withCause("systemctl enable: " + trimSpace(enable.out), enable.status.error()));
    return {};
}

Result<void> uninstall(const Paths& paths) {
    // A pass already running is left to finish.
    (void)Command{.args = systemctl({"disable", "--now", kTimerName})}.run(managerContext());
    // The timer goes before the service it starts. A file that is already gone counts as removed,
    // and any other failure stops with that path and the errno text. The final reload is not
    // checked.
    for (const std::string& path : {timerPath(paths), paths.Unit})
        if (std::remove(path.c_str()) != 0 && errno != ENOENT)
            return fail("remove " + path + ": " + errnoText(errno));
    (void)Command{.args = systemctl({"daemon-reload"})}.run(managerContext());
    return {};
}

}  // namespace sitewarden::agent::systemd
