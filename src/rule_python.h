// SPDX-License-Identifier: MIT
// A rule in Python: --rule FILE.py, imported and run by the program's Python shim (src/python_shim.h).
#pragma once

#include "proxsteer/rule.h"

// Whether `path` names a rule in Python: it ends in ".py".
bool isPythonRuleFile(const char* path);
// Opens the module's file, loads the shim from beside the program (its place relative to the program's folder
// is fixed when the program is built: LIBDIR/proxsteer/python-rule.so) and has it start the interpreter and import
// the module. The rule, or nullptr after one line on stderr naming the file and the reason.
const proxsteer_rule* loadPythonRule(const char* path);
// Why the Python rule's last hook failed (an exception, a step that returned no speeds), one line; nullptr while
// none did, and for any other rule.
const char* pythonRuleFailure();
