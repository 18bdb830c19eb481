// SPDX-License-Identifier: MIT
// The tools' one error convention (proxsteer-station, proxsteer-sim): a failure is a tool::Error whose kind says
// what went wrong, and whose message is the whole line after the tool's name ("proxsteer-station: MESSAGE"). Each
// main maps the kind to one of its documented exit statuses through one StatusTable; what a program under the tool
// does is not an Error but the tool's report of it.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace tool {

class Error : public std::runtime_error {
public:
    // What the exit statuses of the tools tell apart.
    enum class Kind {
        Usage,  // the command line was refused: an option, a value, a stray or empty argument
        Input,  // an input was refused: it cannot be read, is not a regular file, is too large, or its text is wrong
        Output, // an output was refused before anything was written: it cannot be made, or it names an input
        Write,  // an output could not be written, closed or put in place once the run had begun
        Setup,  // the emulated base station cannot be set up here (TMPDIR, the socket path, umockdev)
        Launch, // the program cannot be started (none given, not found, pipes, fork)
    };
    static constexpr size_t kinds = 6;

    Error(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// One row of a main's table: the exit status for an error of this kind.
struct StatusRow {
    Error::Kind kind;
    int status;
};
// Every kind once, in the order of Error::Kind (checked at compile time by completeTable).
using StatusTable = std::array<StatusRow, Error::kinds>;

// True when `table` has every kind once and in order, so that statusFor needs no search and no fallback.
constexpr bool completeTable(const StatusTable& table)
{
    for (size_t k = 0; k < table.size(); ++k)
        if (static_cast<size_t>(table[k].kind) != k) return false;
    return true;
}

// The exit status a main's table gives an error of this kind.
constexpr int statusFor(const StatusTable& table, Error::Kind kind)
{
    return table[static_cast<size_t>(kind)].status;
}

} // namespace tool
