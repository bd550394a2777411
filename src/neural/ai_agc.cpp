// Neural automatic gain control. The spectral step runs p1 on the unwindowed
// 256-point magnitudes and resynthesises with the frame's own phases; the
// level step runs p2 toward the host's target; the gain step turns the peak
// difference into a smoothed, clamped gain and ramps to it. The two per-frame
// work arrays of the spectral step live on the stack.
//
// A model run whose outputs hold a NaN or an infinity counts as a run without
// outputs (signal and recurrent states stay as they were), so no absurd frame
// is kept in a state. The host's target and maximum gain are turned into
// finite factors, and a negative maximum gain acts as 0 dB: the control only
// ever raises, and a maximum below 0 dB would leave it no range to work in.
#include "neural/ai_agc.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dsp/numeric.h"
#include "neural/model_file.h"

namespace {

constexpr const char* kP1FileName = "aiagc_p1.onnx.mbin";
constexpr const char* kP2FileName = "aiagc_p2.onnx.mbin";
constexpr const char* kP1MissingLine = "AGC file1 doesn't exist\n";
constexpr const char* kP2MissingLine = "AGC file2 doesn't exist\n";
constexpr int kStatePair = 2 * kAgcStateFloats;

struct Need {
    const char* name;
    int64_t floats;
};

// Inputs must be exactly `ins` (counts equal); outputs must include `outs`
// with at least their counts (unknown counts pass until the model has run).
template <size_t NI, size_t NO>
bool Matches(const std::vector<EngineTensor>& inputs, const std::vector<EngineTensor>& outputs,
             const Need (&ins)[NI], const Need (&outs)[NO])
{
    if (inputs.size() != NI) return false;
    for (const Need& need : ins) {
        auto it = std::find_if(inputs.begin(), inputs.end(), [&](const EngineTensor& t) { return t.name == need.name; });
        if (it == inputs.end() || it->count != need.floats) return false;
    }
    for (const Need& need : outs) {
        auto it = std::find_if(outputs.begin(), outputs.end(), [&](const EngineTensor& t) { return t.name == need.name; });
        if (it == outputs.end() || (it->count >= 0 && it->count < need.floats)) return false;
    }
    return true;
}

float Clamp01(float z) { return std::min(1.0f, std::max(0.0f, z)); }

// 10^(dB/20): the quotient in double, then powf; kept finite for any host value.
float DbToLin(float db)
{
    const float f = powf(10.0f, static_cast<float>(static_cast<double>(db) / 20.0));
    return f <= FLT_MAX ? f : FLT_MAX;
}

float RampPosition(float v, float maxGainLin, float n)
{
    const float ratio = Clamp01(v / maxGainLin);
    const float l = log10f(static_cast<float>(static_cast<double>(ratio) + 1e-7));
    return n * Clamp01(l / 5.0f + 1.0f);
}

EngineSession* OpenSession(EngineModel* net) { return Engine_CreateSession(net); }

void Copy(float* dst, const float* src, int n) { memcpy(dst, src, sizeof(float) * static_cast<size_t>(n)); }

}  // namespace

bool AiAgc_P1MeetsContract(const std::vector<EngineTensor>& inputs, const std::vector<EngineTensor>& outputs)
{
    static const Need ins[] = {{"mag", kAgcBins}, {"h1_in", kAgcStateFloats}, {"h2_in", kAgcStateFloats}};
    static const Need outs[] = {{"y1", kAgcBins}, {"out_state1", kStatePair}};
    return Matches(inputs, outputs, ins, outs);
}

bool AiAgc_P2MeetsContract(const std::vector<EngineTensor>& inputs, const std::vector<EngineTensor>& outputs)
{
    static const Need ins[] = {
        {"y1", kAgcFftSize}, {"h1_in", kAgcStateFloats}, {"h2_in", kAgcStateFloats}, {"target_level_dbfs", 1}};
    static const Need outs[] = {{"y", kAgcFftSize}, {"out_state2", kStatePair}};
    return Matches(inputs, outputs, ins, outs);
}

AiAgcState* AiAgc_Create()
{
    auto* st = static_cast<AiAgcState*>(calloc(1, sizeof(AiAgcState)));
    st->fftSize = kAgcFftSize;
    FftSetup_Init(&st->fwdFft, kAgcFftSize);
    FftSetup_Init(&st->invFft, kAgcFftSize);
    st->specBuf = static_cast<float*>(calloc(2 * kAgcFftSize, sizeof(float)));
    const std::string folder = ModelFile_ModuleFolder();
    st->p1Net = ModelFile_Load(folder, kP1FileName, BuiltinModel_AgcP1(), kP1MissingLine, AiAgc_P1MeetsContract);
    st->p2Net = ModelFile_Load(folder, kP2FileName, BuiltinModel_AgcP2(), kP2MissingLine, AiAgc_P2MeetsContract);
    st->p1Session = OpenSession(st->p1Net);
    st->p2Session = OpenSession(st->p2Net);
    st->curGain = 1.0f;
    st->smoothing = 0.3f;
    st->lastGainDb = 0.0f;
    st->prevGainDb = -15.0f;
    st->rampStep = 0.1f;
    return st;
}

void AiAgc_SetLevels(AiAgcState* state, const int32_t* maxGainDb, const int32_t* targetDb)
{
    state->aiAgcMaxGainDb = maxGainDb;
    state->aiAgcTargetDb = targetDb;
}

int32_t AiAgc_RunSpectral(AiAgcState* state, const float* in, float* out)
{
    float* spec = state->specBuf;
    RealFft_Transform(&state->fwdFft, in, spec, kFftForward);
    float mag[kAgcBins];
    float phase[kAgcBins];
    for (int k = 0; k < kAgcBins; ++k) {
        const float re = spec[2 * k];
        const float im = spec[2 * k + 1];
        mag[k] = sqrtf(re * re + im * im);
        phase[k] = atan2f(im, re);
    }
    EngineSession* s = state->p1Session;
    if (s == nullptr) return 0;
    Copy(Engine_InputHost(s, "mag"), mag, kAgcBins);
    Copy(Engine_InputHost(s, "h1_in"), state->p1H1, kAgcStateFloats);
    Copy(Engine_InputHost(s, "h2_in"), state->p1H2, kAgcStateFloats);
    Engine_Run(s);
    const float* y1 = Engine_OutputHost(s, "y1");
    const float* next = Engine_OutputHost(s, "out_state1");
    if (y1 == nullptr || next == nullptr || !Float_AllFinite(y1, kAgcBins) || !Float_AllFinite(next, kStatePair))
        return 0;
    Copy(state->p1H1, next, kAgcStateFloats);
    Copy(state->p1H2, next + kAgcStateFloats, kAgcStateFloats);
    for (int k = 0; k < kAgcBins; ++k) {
        spec[2 * k] = cosf(phase[k]) * y1[k];
        spec[2 * k + 1] = sinf(phase[k]) * y1[k];
    }
    RealFft_Transform(&state->invFft, spec, spec, kFftInverse);
    Copy(out, spec, kAgcFftSize);
    return 0;
}

int32_t AiAgc_RunLevel(AiAgcState* state, const float* in, float* out)
{
    EngineSession* s = state->p2Session;
    if (s == nullptr) return 0;
    Copy(Engine_InputHost(s, "y1"), in, kAgcFftSize);
    Copy(Engine_InputHost(s, "h1_in"), state->p2H1, kAgcStateFloats);
    Copy(Engine_InputHost(s, "h2_in"), state->p2H2, kAgcStateFloats);
    const int32_t targetDb = state->aiAgcTargetDb ? *state->aiAgcTargetDb : 0;
    state->targetLin = DbToLin(static_cast<float>(targetDb));
    *Engine_InputHost(s, "target_level_dbfs") = state->targetLin;
    Engine_Run(s);
    const float* y = Engine_OutputHost(s, "y");
    const float* next = Engine_OutputHost(s, "out_state2");
    if (y == nullptr || next == nullptr || !Float_AllFinite(y, kAgcFftSize) || !Float_AllFinite(next, kStatePair))
        return 0;
    Copy(out, y, kAgcFftSize);
    Copy(state->p2H1, next, kAgcStateFloats);
    Copy(state->p2H2, next + kAgcStateFloats, kAgcStateFloats);
    return 0;
}

float AiAgc_PeakLevelDb(const float* v, uint32_t n)
{
    float p = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        const float a = fabsf(v[i]);
        if (a > p) p = a;
    }
    return 20.0f * log10f(static_cast<float>(static_cast<double>(p) + 2.220446049250313e-16));
}

int32_t AiAgc_ApplyGain(AiAgcState* state, const float* x, const float* y, float* out, uint32_t n)
{
    if (n == 0) return 0;
    float g = AiAgc_PeakLevelDb(y, n) - AiAgc_PeakLevelDb(x, n);
    float e = 0.0f;
    for (uint32_t i = 0; i < n; ++i) e += x[i] * x[i];
    const int32_t maxGainDb = state->aiAgcMaxGainDb ? *state->aiAgcMaxGainDb : 0;
    state->maxGainDb = static_cast<float>(maxGainDb > 0 ? maxGainDb : 0);
    state->maxGainLin = DbToLin(state->maxGainDb);
    const float nf = static_cast<float>(n);
    const float level = 10.0f * log10f(static_cast<float>(static_cast<double>(e / nf) + 1e-12));

    if (level < -80.0f) g = static_cast<float>(0.6 * static_cast<double>(state->lastGainDb));
    if (g > state->maxGainDb)
        g = state->maxGainDb;
    else
        g = std::max(0.0f, g);
    const float s = (1.0f - state->smoothing) * g + state->smoothing * state->prevGainDb;
    state->lastGainDb = s;
    state->prevGainDb = s;
    const float h = DbToLin(s);

    const float p0 = RampPosition(state->curGain, state->maxGainLin, nf);
    const float p1 = RampPosition(h, state->maxGainLin, nf);
    state->curGain = h;
    float a = p0;
    for (uint32_t i = 0; i < n; ++i) {
        const bool rising = p1 > p0 && a >= p0 && a < p1;
        const bool falling = !rising && p0 > p1 && a > p1 && a <= p0;
        if (rising || falling) {
            state->curGain = powf(0.1f, 5.0f * (1.0f - Clamp01(a / nf))) * state->maxGainLin;
            a = rising ? a + state->rampStep : a - state->rampStep;
        }
        out[i] = x[i] * state->curGain;
    }
    return 0;
}

void AiAgc_Process(AiAgcState* state, float* frame)
{
    if (state == nullptr) return;
    float w[kAgcFftSize];
    Copy(w, frame, kAgcFftSize);
    AiAgc_RunSpectral(state, w, frame);
    AiAgc_RunLevel(state, frame, frame);
    AiAgc_ApplyGain(state, w, frame, frame, kAgcFftSize);
}

void AiAgc_Free(AiAgcState* state)
{
    if (state == nullptr) return;
    Engine_ReleaseSession(state->p1Net, state->p1Session);
    Engine_ReleaseSession(state->p2Net, state->p2Session);
    Engine_DestroyModel(state->p1Net);
    Engine_DestroyModel(state->p2Net);
    FftSetup_Clear(&state->fwdFft);
    FftSetup_Clear(&state->invFft);
    free(state->specBuf);
    free(state);
}
