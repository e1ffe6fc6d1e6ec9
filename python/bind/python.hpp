#pragma once
// The one way our sources include the C API: the size-clean argument formats
// must be selected before the first inclusion, or "s#"-style formats fail at
// run time on this interpreter.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
