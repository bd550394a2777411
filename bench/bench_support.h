// Helpers shared by the benchmarks.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "host/host_setup.h"

// Heap bytes in use, small blocks and mapped ones together.
inline size_t HeapInUse()
{
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}
