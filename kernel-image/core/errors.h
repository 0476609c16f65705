// The error numbers that the core's helpers return: negative, with the
// values of the usual C error numbers so that a report reads the same as
// any other system's.
#pragma once

constexpr int ERR_IO = -5;
constexpr int ERR_AGAIN = -11;
constexpr int ERR_NO_MEMORY = -12;
constexpr int ERR_INVALID = -22;
constexpr int ERR_RANGE = -34;
constexpr int ERR_NO_DATA = -61;
constexpr int ERR_NOT_SUPPORTED = -95;
