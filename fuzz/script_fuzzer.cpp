// SPDX-License-Identifier: MIT
// libFuzzer target over the station's script parser: any bytes as a script file's text.
//
// Checked on every input:
// - a refused script throws ScriptError of the kind Text, with a message of one printable line, of bounded length,
//   starting "line N: " (or saying the text is too large); any other exception escapes and is a finding;
// - an accepted script keeps at most one entry per line, whatever its repeat counts (memory bounded by the text);
// - every answer it gives, read back from its packet-log form as a script line, is the same answer (the log
//   describes what the station did), and replies hold 1 to 64 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "script.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail)
{
    std::fprintf(stderr, "script parsing: %s\n  input: %s\n  %s\n", what, station::safeQuote(input, 400).c_str(),
                 station::safeQuote(detail, 400).c_str());
    std::abort();
}

bool printableLine(const std::string& text)
{
    for (char c : text)
        if (c < 0x20 || c >= 0x7f) return false;
    return true;
}

void checkAnswer(const station::Answer& answer, std::string_view input)
{
    if (answer.kind == station::Answer::Kind::Reply &&
        (answer.reply.empty() || answer.reply.size() > static_cast<size_t>(station::packetSize)))
        fail("a reply outside 1 to 64 bytes", input, std::to_string(answer.reply.size()));
    const std::string described = station::describeAnswer(answer);
    if (!printableLine(described)) fail("an answer described with unprintable bytes", input, described);
    station::Script again;
    try {
        station::parseScript(described + "\n", again);
    } catch (const station::ScriptError& e) {
        fail("the log's form of an answer is refused as a script line", input, described + " -> " + e.what());
    }
    if (again.size() != 1 || station::describeAnswer(again.at(0)) != described || again.at(0).reply != answer.reply ||
        again.at(0).command != answer.command || again.at(0).timing != answer.timing)
        fail("the log's form of an answer reads back as another answer", input, described);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    station::Script script;
    try {
        station::parseScript(text, script);
    } catch (const station::ScriptError& e) {
        const std::string error = e.what();
        if (e.kind() != tool::Error::Kind::Input) fail("refused as another kind than input", text, error);
        if (error.empty()) fail("refused without a message", text, error);
        if (!printableLine(error)) fail("a message with unprintable bytes", text, error);
        if (error.size() > 400) fail("a message longer than 400 characters", text, error);
        if (error.rfind("line ", 0) != 0 && error.rfind("the script is larger", 0) != 0)
            fail("a message that names no line", text, error);
        return 0;
    }
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (script.entries() > lines) fail("more entries than lines", text, std::to_string(script.entries()));
    // The first answers, the last one and the default after it.
    const uint64_t total = script.size();
    for (uint64_t n = 0; n < total && n < 64; ++n) checkAnswer(script.at(n), text);
    if (total > 0) checkAnswer(script.at(total - 1), text);
    checkAnswer(script.at(total), text);
    checkAnswer(script.at(UINT64_MAX), text);
    return 0;
}
