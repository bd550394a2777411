/*
 * Initialising a core from a zeroed config with only a 48 kHz rate must succeed.
 */
#include <gtest/gtest.h>

#include "murmex.h"

TEST(Smoke, CreateFree)
{
    CoreConfig cfg = {};
    cfg.sampleRate = 48000;
    CoreInstance* h = TovrakMurmexCoreInit(&cfg);
    ASSERT_NE(h, nullptr);
    TovrakMurmexCoreFree(h);
}
