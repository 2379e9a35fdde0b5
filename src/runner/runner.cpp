/*
 * Implements the log buffer and Runner's output helpers; each helper writes nothing when its
 * writer is absent.
 */
#include "runner/runner.hpp"

#include "core/quote.hpp"

namespace sitewarden::runner {

void LogBuffer::write(std::string_view s) {
    std::lock_guard lock(mu_);
    text_.append(s);
}

std::string LogBuffer::text() const {
    std::lock_guard lock(mu_);
    return text_;
}

Writer LogBuffer::writer(const std::shared_ptr<LogBuffer>& buffer) {
    // The lambda holds its own shared_ptr, so the buffer lives as long as any writer made from it.
    return [buffer](std::string_view s) { buffer->write(s); };
}

Runner Runner::logTo(const std::shared_ptr<LogBuffer>& log) {
    Writer w = LogBuffer::writer(log);
    return Runner{.Out = w, .Err = w, .Excludes = {}};
}

Output Runner::outStream() const {
    // The writer is captured by value, so later changes to Out do not reach a running command.
    return Out ? Output::to([out = Out](std::string_view s) { out(s); }) : Output::discard();
}

Output Runner::errStream() const {
    return Err ? Output::to([err = Err](std::string_view s) { err(s); }) : Output::discard();
}

void Runner::status(std::string_view message) const {
    if (Out) Out("→ " + std::string(message) + "...\n");
}

void Runner::done(std::string_view message) const {
    if (Out) Out("✓ " + std::string(message) + "\n");
}

void Runner::writeCommandOutput(std::string_view output) const {
    // Whitespace-only output prints nothing.
    std::string text = trimSpace(output);
    if (!text.empty() && Out) Out(text + "\n");
}

}  // namespace sitewarden::runner
