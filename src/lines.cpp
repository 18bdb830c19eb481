// SPDX-License-Identifier: MIT
#include "lines.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef _WIN32
// Under systemd the journal reads a line that begins with "<N>" at priority N (sd-daemon.h's SD_ERR is 3). It is the
// journal only when standard error is the stream JOURNAL_STREAM names ("DEVICE:INODE", both decimal, see
// sd_journal_stream_fd(3)): a program started from such a service with its standard error elsewhere, a file or a
// terminal, keeps its lines as they are. Standard output's lines keep the stream's own priority (info) and no prefix.
constexpr char journalErrorPrefix[] = "<3>";

static bool standardErrorIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long device = std::strtoull(stream, &end, 10);
    if (end == stream || *end != ':' || errno != 0) return false;
    const char* inodeText = end + 1;
    const unsigned long long inode = std::strtoull(inodeText, &end, 10);
    if (end == inodeText || *end != '\0' || errno != 0) return false;
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

// Looked at once, on the first line written to either stream: -1 until then, else 0 or 1.
static int8_t journalSeen = -1;

static bool errorsToJournal()
{
    if (journalSeen < 0) journalSeen = standardErrorIsJournal() ? 1 : 0;
    return journalSeen == 1;
}

// `text` (`length` bytes) into `prefixed` with the journal's error priority in front of every line of it (a text
// may hold more than one line): the bytes made.
static size_t prefixLines(const char* text, size_t length, char* prefixed)
{
    constexpr size_t prefixLength = sizeof journalErrorPrefix - 1;
    size_t made = 0;
    bool lineStart = true;
    for (size_t n = 0; n < length; ++n) {
        if (lineStart) {
            std::memcpy(prefixed + made, journalErrorPrefix, prefixLength);
            made += prefixLength;
        }
        prefixed[made++] = text[n];
        lineStart = text[n] == '\n';
    }
    return made;
}
#endif

void writeLine(const ExchangeRecord& r)
{
    size_t length = std::strlen(r.text);
#ifdef _WIN32
    std::FILE* stream = r.stream == Stream::out ? stdout : stderr;
    std::fwrite(r.text, 1, length, stream);
    std::fflush(stream);
#else
    const int fd = r.stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
    const char* text = r.text;
    char prefixed[observedLineLength * (sizeof journalErrorPrefix)];
    if (r.stream == Stream::err && errorsToJournal()) {
        length = prefixLines(r.text, length, prefixed);
        text = prefixed;
    }
    for (size_t done = 0; done < length;) {
        const ssize_t n = write(fd, text + done, length - done);
        if (n <= 0) break; // a reader gone away (EPIPE): the line is lost, as before
        done += static_cast<size_t>(n);
    }
#endif
}

static bool takeLine(const ExchangeRecord& r)
{
    writeLine(r);
    return true;
}

static void resetLines()
{
#ifndef _WIN32
    journalSeen = -1;
#endif
}

// Every line, after every output before it in the table passed it by.
const Output linesOutput = {.name = "lines", .writer = Writer::terminal, .line = takeLine, .reset = resetLines};
