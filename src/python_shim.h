// SPDX-License-Identifier: MIT
// What the program and its Python shim (rules/python/, installed as LIBDIR/proxsteer/python-rule.so) say to each
// other. For --rule FILE.py the program checks and opens the module's file, loads the shim as it loads a rule file,
// and calls the shim's entry point with the open file: the shim starts the interpreter, imports the module and
// gives back a rule whose hooks the program then runs as a rule file's. A hook that fails (a Python exception, a
// step that returned no speeds) says why through `failure`.
#pragma once

#include <cstdint>

#include "proxsteer/rule.h"

#define PROXSTEER_PYTHON_ENTRY_NAME "proxsteer_python_entry"
// Raised with every change to the structures below; the program refuses a shim of another version.
constexpr uint32_t pythonShimVersion = 1;

struct proxsteer_python_load {
    uint32_t version;    // pythonShimVersion as the program was built
    const char* path;    // the module's file as --rule gave it: its messages, __file__ and the folder on sys.path
    int fd;              // that file, checked and open for reading: the source is read from here, never from `path`
    char* reason;        // out, when the entry returns nullptr: why the module is refused, one line
    uint32_t reasonSize; // bytes of `reason`
    // Out: why the rule's last start, step or stop hook failed, one line ("raised ZeroDivisionError: ..."), or
    // nullptr while none did. Read after a hook; its text stays until the program ends.
    const char* (*failure)();
};

// Starts the interpreter (its signal handlers left to the program), imports the module and checks its shape: the
// rule, or nullptr with load->reason set. Called once, before any device is touched.
using proxsteer_python_entry_fn = const proxsteer_rule* (*)(proxsteer_python_load* load);
