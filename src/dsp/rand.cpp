/*
 * Each thread steps its own state, so calls need no locking.
 */
#include "dsp/rand.h"

namespace {
thread_local uint32_t randState = 1;
}

int32_t Rand_Next()
{
    randState = randState * 214013u + 2531011u;
    return static_cast<int32_t>((randState >> 16) & 0x7FFFu);
}
