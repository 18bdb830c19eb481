// SPDX-License-Identifier: MIT
// Where a program named on a tool's command line is run from: the one PATH search of proxsteer-station and
// proxsteer-sim, so that both start the same file.
#pragma once

#include <string>

namespace station {

struct FoundProgram {
    std::string path; // the file to execute; "" when there is none
    std::string why;  // when there is none: strerror's text for a name with '/', "not a regular file", or
                      // "not found in PATH"
};

// A name with '/' is that file. Otherwise the entries of `pathVariable` (PATH's value; nullptr, as for an unset PATH,
// is "/usr/bin:/bin") are tried in order, and the first regular file that is executable there is taken. An empty
// entry is the current folder ("./NAME"), as POSIX says; a folder or another non-regular file of that name, or a
// file without execute permission, is passed over.
FoundProgram findProgram(const std::string& name, const char* pathVariable);
// As above, with the environment's PATH.
FoundProgram findProgram(const std::string& name);

} // namespace station
