// SPDX-License-Identifier: MIT
// The program's outputs: the lines on standard output and standard error, --record's rows, --watch's view. Each is
// one unit that defines its Output and takes the controller's records (exchange_record.h) on a writer thread, off
// the loop's path (observe.h); all are registered in one place, outputs.cpp's table. A new output (a JSON line per
// exchange, a replay) is a file that defines its Output and a row in the table, besides its option (options.cpp,
// --help and the manual page).
#pragma once

#include <cstddef>
#include <cstdint>

#include "exchange_record.h"

// The writer thread an output runs on, each with its own queue, so that neither waits behind the other: the
// terminal's (standard output and error, the view) and the disk's (files).
enum class Writer : uint8_t { terminal, disk };

// An output's parts; any but name may be nullptr (nothing to do there).
struct Output {
    const char* name = nullptr;
    Writer writer = Writer::terminal;
    bool (*on)() = nullptr; // wanted with the settings; nullptr: always
    // Before anything else may refuse the run, in table order (a file opened, a terminal checked); then, once the
    // stop handler is in and before the writers start, open (the view takes the terminal). Each 0, or -1 after one
    // line on stderr: the program refuses to run (exit status 2).
    int32_t (*check)() = nullptr;
    int32_t (*open)() = nullptr;
    // In its writer, in the order the records came. start: once the base station is open (0, or -1 after one line
    // on stderr: the run ends before the loop). line: a line said, true when taken (no later output in the table
    // is offered it). gap: the writer dropped records before this point. suspend and resume: before the program
    // stops itself (Ctrl-Z) and after SIGCONT. idle: after each record and at least every writerNap.
    int32_t (*start)() = nullptr;
    bool (*line)(const ExchangeRecord& record) = nullptr;
    void (*exchange)(const ExchangeRecord& record) = nullptr;
    void (*gap)(const ExchangeRecord& record) = nullptr;
    void (*suspend)() = nullptr;
    void (*resume)() = nullptr;
    void (*idle)(int64_t now) = nullptr;
    // At the end, in its writer when one ran (also on a refusal before any writer): flushed and closed. Safe to call
    // more than once.
    void (*close)() = nullptr;
    // On the producer's thread: a line the writer needs said (a failed write), once: true with it in `text`.
    bool (*pendingLine)(char* text, size_t size) = nullptr;
    // Its writer dropped records, or ended without writing all it was handed: what it wrote is incomplete.
    void (*unfinished)() = nullptr;
    bool (*incomplete)() = nullptr; // the output lacks records: the run ends with recordIncomplete
    // The line of `dropped` records its writer (the disk's) dropped, a printf format with one %llu; the terminal
    // writer's line is the observers' own.
    const char* fellBehind = nullptr;
    void (*reset)() = nullptr; // closed, and its state as a fresh process has it; for a test
};

// Every output, in table order (the order they are checked and opened, and offered a line): outputs[0] to
// outputs[outputCount - 1].
extern const Output* const outputs[];
extern const size_t outputCount;

// Whether `output` is wanted with the settings.
bool outputOn(const Output& output);
// Each output's check, in table order: 0, or -1 (the ones checked closed again).
int32_t checkOutputs();
// Each output's open, in table order: 0, or -1 (every output closed).
int32_t openOutputs();
// Each output's close (before the writers start, or after they ended).
void closeOutputs();
// The run lacks records in some output.
bool outputsIncomplete();
