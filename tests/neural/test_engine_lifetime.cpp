/*
 * Checks how many engine models are alive and whether the engine is set up as uplink instances and
 * noise-reduction runners come and go, including after rejected images and with two threads at
 * once. The checks show that each uplink adds three models and each runner adds one. The engine is
 * set up while any model lives and is released when the count reaches zero.
 */
#include <thread>

#include "murmex.h"
#include "neural/ai_agc.h"
#include "neural/dnn_nr.h"
#include "neural/engine.h"
#include "neural_fixtures.h"

namespace {

// Builds an uplink core at 48 kHz with every other config field zeroed; each one adds three live
// models.
CoreInstance* NewUplink()
{
    CoreConfig cfg = {};
    cfg.sampleRate = 48000;
    return TovrakMurmexCoreInit(&cfg);
}

}  // namespace

TEST(EngineLifetime, CountsModelsOfUplinksAndDownlinkRunnersAndReleasesAtZero)
{
    testing::internal::CaptureStdout();
    // Starts from zero, so any model left alive by an earlier test fails this one.
    ASSERT_EQ(Engine_LiveModelCount(), 0);
    CoreInstance* up1 = NewUplink();
    EXPECT_EQ(Engine_LiveModelCount(), 3);
    EXPECT_TRUE(Engine_IsSetUp());
    DnnNrState* down = DnnNr_Create();
    EXPECT_EQ(Engine_LiveModelCount(), 4);
    CoreInstance* up2 = NewUplink();
    EXPECT_EQ(Engine_LiveModelCount(), 7);
    TovrakMurmexCoreFree(up1);
    // Running count: 3, then 4 with the runner, then 7, back to 4 after freeing the first uplink,
    // then 3, then 0.
    EXPECT_EQ(Engine_LiveModelCount(), 4);
    DnnNr_Free(down);
    EXPECT_EQ(Engine_LiveModelCount(), 3);
    EXPECT_TRUE(Engine_IsSetUp()) << "one instance left";
    TovrakMurmexCoreFree(up2);
    EXPECT_EQ(Engine_LiveModelCount(), 0);
    EXPECT_FALSE(Engine_IsSetUp()) << "released with the last model";

    // Set up again by the next instance, released again with it.
    CoreInstance* again = NewUplink();
    EXPECT_TRUE(Engine_IsSetUp());
    TovrakMurmexCoreFree(again);
    EXPECT_FALSE(Engine_IsSetUp());
    testing::internal::GetCapturedStdout();
}

TEST(EngineLifetime, RejectedImagesAndNullModelsChangeNothing)
{
    testing::internal::CaptureStdout();
    const uint8_t junk[16] = {1, 2, 3};
    EXPECT_EQ(Engine_CreateModel(junk, sizeof(junk)), nullptr);
    EXPECT_EQ(Engine_CreateModel(junk, 0), nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The two refusals print in call order: the junk bytes first, then the zero size.
    EXPECT_EQ(printed, "Invalidate buffer to create interpreter\nBuffer is null for create interpreter\n");
    EXPECT_EQ(Engine_LiveModelCount(), 0);
    EXPECT_FALSE(Engine_IsSetUp());
    Engine_DestroyModel(nullptr);
    EXPECT_EQ(Engine_LiveModelCount(), 0);

    ModelFolder folder;
    // Junk bytes written as they are, not in stored form: the runner falls back to its built-in
    // image, so only that one model counts.
    folder.Put("ainr.onnx.mbin", std::vector<uint8_t>(junk, junk + sizeof(junk)));
    testing::internal::CaptureStdout();
    DnnNrState* nr = DnnNr_Create();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Engine_LiveModelCount(), 1) << "the rejected file adds nothing";
    DnnNr_Free(nr);
    EXPECT_EQ(Engine_LiveModelCount(), 0);
}

// Instances created, run and freed on two threads at once: the count stays
// paired and the engine ends released.
TEST(EngineLifetime, TwoThreadsCreatingAndFreeingAtOnce)
{
    testing::internal::CaptureStdout();
    // Every round pairs each create with its free and runs one frame in place with no gains and no
    // pre-gains, so the count can only end at zero if no change from either thread is lost.
    auto work = [](int rounds) {
        std::vector<float> frame(kFrameLen, 0.01f);
        for (int r = 0; r < rounds; ++r) {
            CoreInstance* up = NewUplink();
            DnnNrState* down = DnnNr_Create();
            DnnNr_Process(down, frame.data(), frame.data(), nullptr, nullptr);
            DnnNr_Free(down);
            TovrakMurmexCoreFree(up);
        }
    };
    std::thread a(work, 6), b(work, 6);
    a.join();
    b.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Engine_LiveModelCount(), 0);
    EXPECT_FALSE(Engine_IsSetUp());
}
