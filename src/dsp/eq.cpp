// Six-band equaliser: six one-section biquads in series, each designed from a
// band description (type, frequency, gain, q) by Biquad_Design. A redesign
// request from the host waits until the equaliser next runs, then redesigns
// all six bands from the host's current bands.
#include "dsp/eq.h"

#include <cstdlib>

#include "dsp/numeric.h"

EqBank* Eq_Create()
{
    auto* bank = static_cast<EqBank*>(calloc(1, sizeof(EqBank)));
    bank->count = kEqBands;
    bank->filters = static_cast<BiquadCascade**>(calloc(kEqBands, sizeof(BiquadCascade*)));
    for (int32_t i = 0; i < kEqBands; ++i) bank->filters[i] = Biquad_Create(1, 1, nullptr);
    return bank;
}

void Eq_RedesignBand(EqBank* bank, const EqBandParams* params, int32_t band)
{
    if (band < 0 || band >= bank->count) return;
    const EqBandParams& p = params[band];
    float b[3], a[2];
    // Type and frequency are whole numbers: 3.7 designs as 3, 1000.9 Hz as 1000.
    Biquad_Design(Float_ToInt(p.type), Float_ToInt(p.freqHz), p.gainDb, p.q, b, a);
    BiquadCascade* f = bank->filters[band];
    f->coefs[0] = BiquadCoef{b[0], b[1], b[2], a[0], a[1]};
    f->state[0] = BiquadState{};
    if (&p != &bank->bands[band]) bank->bands[band] = p;
}

void Eq_Process(EqBank* bank, float* frame, int32_t count)
{
    if (bank->redesignRequest && *bank->redesignRequest == 1 && bank->eqSource) {
        EqBandParams fresh[kEqBands];
        for (int32_t i = 0; i < kEqBands; ++i) {
            const EqBand& h = bank->eqSource[i];
            fresh[i] = EqBandParams{static_cast<float>(h.type), h.freqHz, h.gainDb, h.q};
        }
        for (int32_t i = 0; i < bank->count; ++i) Eq_RedesignBand(bank, fresh, i);
        *bank->redesignRequest = 0;
    }
    for (int32_t i = 0; i < bank->count; ++i) Biquad_Process(bank->filters[i], frame, frame, bank->filters[i]->state, count);
}

void Eq_Free(EqBank* bank)
{
    if (!bank) return;
    for (int32_t i = 0; i < kEqBands; ++i) Biquad_Free(bank->filters[i]);
    free(bank->filters);
    free(bank);
}
