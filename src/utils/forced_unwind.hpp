// A thread that the system ends (pthread_exit, or the Python interpreter
// ending its threads at exit) unwinds with abi::__forced_unwind, which has no
// exception object: the documented `catch (abi::__forced_unwind&)` binds a
// null reference there, which the undefined-behaviour sanitizer would report
// as a fault. Functions with such a handler carry this mark.
#pragma once

#include <cxxabi.h>

#if defined(__GNUC__)
#define T7_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
#else
#define T7_CATCHES_FORCED_UNWIND
#endif
