// Numbers as the wire and the configuration file carry them.
#ifndef GATHRIX_NUMBERS_H
#define GATHRIX_NUMBERS_H

#include <cstdint>

// Saturates v to the 32-bit range, as a 32-bit strtol would read it:
// article numbers and reply statuses are 32-bit on the wire and in the
// configuration file.
inline int32_t clamp32(long v)
{
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

#endif
