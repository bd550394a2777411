// Neural noise-reduction runner. Per frame: Hann analysis, optional echo
// suppression pre-gains, the model on the bins above DC with its recurrent
// state, tanh-squashed masks on the real and imaginary parts separately (not
// a complex product), per-bin gain report, weighted overlap-add synthesis.
// The two per-frame work arrays live on the stack, so a frame allocates
// nothing outside the engine.
//
// A run whose mask or next state holds a NaN or an infinity (a spectrum near
// the float limit overflows inside the model) counts as a run without
// outputs: the frame passes unmasked and the state stays the last finite one,
// so one absurd frame cannot disable the model for the rest of the call. The
// reported gains are likewise kept finite.
#include "neural/dnn_nr.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dsp/spectrum.h"
#include "neural/model_file.h"

namespace {

constexpr const char* kNrFileName = "ainr.onnx.mbin";
constexpr const char* kNrMissingLine = "NR file doesn't exist\n";
constexpr int kMaskFloats = 2 * (kBins - 1);
static_assert(kMaskFloats == kNrModelInputFloats, "the model sees bins 1..256, real then imaginary");

const EngineTensor* Find(const std::vector<EngineTensor>& list, const char* name)
{
    for (const EngineTensor& t : list)
        if (t.name == name) return &t;
    return nullptr;
}

// An output's count is unknown (-1) only before the model has run once.
bool Holds(const EngineTensor* t, int64_t floats) { return t != nullptr && (t->count < 0 || t->count >= floats); }

}  // namespace

bool DnnNr_MeetsContract(const std::vector<EngineTensor>& inputs, const std::vector<EngineTensor>& outputs)
{
    int underscored = 0;
    for (const EngineTensor& t : inputs)
        if (t.name.find('_') != std::string::npos) ++underscored;
    const EngineTensor* in = Find(inputs, "input1");
    const EngineTensor* state = Find(inputs, "inp_state1");
    if (inputs.size() != 2 || underscored != 1 || in == nullptr || state == nullptr) return false;
    if (in->count != kNrModelInputFloats || state->count < 1 || state->count > INT32_MAX) return false;
    return Holds(Find(outputs, "output1"), kMaskFloats) && Holds(Find(outputs, "out_state1"), state->count);
}

DnnNrState* DnnNr_Create()
{
    auto* st = static_cast<DnnNrState*>(calloc(1, sizeof(DnnNrState)));
    st->stft = Stft_CreateHann();
    st->net = ModelFile_Load(ModelFile_ModuleFolder(), kNrFileName, BuiltinModel_Nr(), kNrMissingLine,
                             DnnNr_MeetsContract);
    st->session = Engine_CreateSession(st->net);
    if (st->session == nullptr) return st;

    const EngineSessionInfo info = Engine_SessionInfo(st->session);
    printf("Session Info: memory=%fMB, flops=%fM, backendType=%d, resizeStatus=%d\n", info.memoryMb, info.flopsM,
           info.backendType, info.resizeStatus);
    int counter = 1;
    for (const EngineTensor& t : Engine_SessionInputs(st->session)) {
        printf(" Input Tensor%d:%12s", counter++, t.name.c_str());
        Engine_PrintShape(t);
        if (t.name.find('_') != std::string::npos) {
            st->cacheLen = static_cast<int32_t>(t.count);
            st->cache = static_cast<float*>(calloc(static_cast<size_t>(st->cacheLen), sizeof(float)));
            printf("pDNN->CacheLen=%d\n", st->cacheLen);
        }
    }
    counter = 1;
    for (const EngineTensor& t : Engine_SessionOutputs(st->session)) {
        printf("Output Tensor%d:%12s", counter++, t.name.c_str());
        Engine_PrintShape(t);
    }
    printf("init pDNN->net = %p\n", static_cast<void*>(st->net));
    st->input = Engine_InputHost(st->session, "input1");
    st->stateIn = Engine_InputHost(st->session, "inp_state1");
    return st;
}

void DnnNr_SetSwitches(DnnNrState* state, const float* echoSuppOff, const uint8_t* echoPathOn)
{
    state->echoSuppOff = echoSuppOff;
    state->echoPathOn = echoPathOn;
}

int32_t DnnNr_Process(DnnNrState* state, const float* in, float* out, float* gains, const float* preGains)
{
    if (state == nullptr) return 0;
    Stft_AnalyzeFirst(state->stft, in);
    float* x = state->stft->spec[0];

    if (preGains != nullptr && state->echoPathOn != nullptr && *state->echoPathOn != 0 &&
        state->echoSuppOff != nullptr && *state->echoSuppOff == 0.0f)
        Spec_ApplyGain(x, preGains, x);

    float a[kMaskFloats] = {};
    float m[kBins] = {};
    for (int k = 0; k < kBins; ++k) {
        const float re = x[2 * k];
        const float im = x[2 * k + 1];
        const float s = re * re + im * im;
        m[k] = sqrtf(static_cast<float>(static_cast<double>(s) + 1e-12));
        if (k >= 1) {
            a[k - 1] = re;
            a[kBins - 2 + k] = im;
        }
    }

    const float* mask = nullptr;
    const float* nextState = nullptr;
    if (state->session != nullptr && state->input != nullptr && state->stateIn != nullptr) {
        memcpy(state->input, a, sizeof(a));
        memcpy(state->stateIn, state->cache, sizeof(float) * static_cast<size_t>(state->cacheLen));
        Engine_Run(state->session);
        mask = Engine_OutputHost(state->session, "output1");
        nextState = Engine_OutputHost(state->session, "out_state1");
    }
    if (mask != nullptr && nextState != nullptr &&
        !(Float_AllFinite(mask, kMaskFloats) && Float_AllFinite(nextState, static_cast<size_t>(state->cacheLen)))) {
        mask = nullptr;
        nextState = nullptr;
    }
    if (mask != nullptr && nextState != nullptr) {
        x[0] = 0.0f;
        x[1] = 0.0f;
        for (int l = 0; l < kBins - 1; ++l) {
            x[2 * (l + 1)] *= tanhf(mask[l]);
            x[2 * (l + 1) + 1] *= tanhf(mask[kBins - 1 + l]);
        }
        memcpy(state->cache, nextState, sizeof(float) * static_cast<size_t>(state->cacheLen));
    }

    if (gains != nullptr) {
        for (int k = 0; k < kBins; ++k) {
            const float re = x[2 * k];
            const float im = x[2 * k + 1];
            const float mag = sqrtf(re * re + im * im);
            const float g = static_cast<float>(static_cast<double>(mag) / (static_cast<double>(m[k]) + 1e-12));
            gains[k] = std::isfinite(g) ? g : 0.0f;
        }
    }
    Stft_SynthesizeNorm(state->stft, out);
    return 0;
}

void DnnNr_Free(DnnNrState* state)
{
    if (state == nullptr) return;
    Engine_ReleaseSession(state->net, state->session);
    Engine_DestroyModel(state->net);
    Stft_Free(state->stft);
    free(state->cache);
    free(state);
}
