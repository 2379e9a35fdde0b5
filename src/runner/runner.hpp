// Runner: the value every site operation runs through and reports to.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/site.hpp"
#include "core/command.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace sitewarden::runner {

// A text writer. An empty function stands for an absent writer.
using Writer = std::function<void(std::string_view)>;

// The in-memory log of one operation. Thread-safe: `mu_` guards `text_`.
class LogBuffer {
public:
    void write(std::string_view s);
    std::string text() const;
    // A writer appending to this buffer; it keeps the buffer alive.
    static Writer writer(const std::shared_ptr<LogBuffer>& buffer);

private:
    mutable std::mutex mu_;
    std::string text_;
};

// What one read with fatal-error recovery gives.
struct WPRead {
    std::string output;
    // Empty when the first attempt succeeded; otherwise says the answer was
    // read with plugins and themes disabled, and why.
    std::string notice;
};

// Passed by copy to every site operation; it carries output destinations
// only. Its writers are used by one operation at a time.
struct Runner {
    Writer Out;   // step lines, progress, warnings, non-data command output
    Writer Err;   // error stream of the streaming commands while they run
    std::vector<std::string> Excludes;  // added after the site's own when archiving
    // Control socket of a shared ssh connection (SharedConnection); empty:
    // each remote WP-CLI command connects on its own.
    std::string SSHControl;

    // Out and Err both append to `log`, Excludes empty: what every caller
    // that changes a site uses.
    static Runner logTo(const std::shared_ptr<LogBuffer>& log);

    // "→ message...\n" and "✓ message\n" on Out; nothing when Out is absent.
    void status(std::string_view message) const;
    void done(std::string_view message) const;

    // Runs one WP-CLI command (arguments without the program name) on the
    // site and gives its standard output untouched. A failure carries the
    // process failure and WP-CLI's cleaned error text; warnings of a
    // successful command become a status line.
    Result<std::string> wpOutput(const ContextPtr& ctx, const config::Site& site,
                                 const std::vector<std::string>& args) const;
    // wpOutput, for other modules.
    Result<std::string> WPOutput(const ContextPtr& ctx, const config::Site& site,
                                 const std::vector<std::string>& args) const;
    // For commands that only read: when the first attempt fails with a PHP
    // fatal error, asks once more with plugins and themes skipped.
    Result<WPRead> wpRead(const ContextPtr& ctx, const config::Site& site,
                          const std::vector<std::string>& args) const;
    // Puts a command's own report into the log, trimmed, with a newline.
    void writeCommandOutput(std::string_view output) const;
    // A command's standard output or error going to Out or Err while it runs.
    Output outStream() const;
    Output errStream() const;
};

}  // namespace sitewarden::runner
