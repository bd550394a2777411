/*
 * Each block of blockLen host-rate samples is gathered in inBuf and brought to 16 kHz when the
 * rate differs. It then passes the optional high-pass, the neural noise reduction and the optional
 * test signal. Finally it is brought back to the host rate, saturated and queued in fifo.
 * Downlink_ProcessBlock accepts and returns any count up to blockLen, so output trails input by
 * exactly one block, and Downlink_ProcessChunks cuts longer calls into such pieces. Between calls
 * inFill and fifoLevel always sum to blockLen.
 */
#include "frame/downlink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dsp/numeric.h"

namespace {
float* NewBuffer(size_t n) { return static_cast<float*>(calloc(n, sizeof(float))); }
}

DownlinkInstance* Downlink_Create(int32_t sampleRate)
{
    // Other rates would give a block that is not a whole number of frames,
    // which the queue arithmetic cannot serve.
    if (sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000) return nullptr;

    auto* dl = static_cast<DownlinkInstance*>(calloc(1, sizeof(DownlinkInstance)));
    dl->sampleRate = sampleRate;
    // For example, 48000 gives three times kFrameLen samples and 32000 gives twice, so one block
    // resamples to exactly one 16 kHz frame.
    dl->blockLen = (sampleRate / kRate16k) * kFrameLen;
    dl->inBuf = NewBuffer(dl->blockLen);
    dl->inFill = 0;
    dl->fifo = NewBuffer(2 * static_cast<size_t>(dl->blockLen));
    dl->fifoLevel = dl->blockLen;   // one block of zeros: the queue latency
    if (sampleRate != kRate16k) {
        dl->resampling = 1;
        dl->resamplerIn = Resampler_Create(sampleRate, kRate16k, 1, dl->blockLen);
        dl->resamplerOut = Resampler_Create(kRate16k, sampleRate, 1, kFrameLen);
    }
    dl->work16In = NewBuffer(dl->blockLen);
    dl->work16Out = NewBuffer(dl->blockLen);
    dl->hpfOff = 1;
    dl->nrOff = 0;
    dl->testSignalOff = 1;
    dl->hpf = Biquad_Create(1, 1, DownlinkHpfCoefs);
    dl->nr = DnnNr_Create();
    dl->testSignal = TestSignal_Create();
    return dl;
}

void Downlink_Free(DownlinkInstance* dl)
{
    Biquad_Free(dl->hpf);
    DnnNr_Free(dl->nr);
    TestSignal_Free(dl->testSignal);
    free(dl->inBuf);
    free(dl->fifo);
    Resampler_Free(dl->resamplerIn);
    Resampler_Free(dl->resamplerOut);
    free(dl->work16In);
    free(dl->work16Out);
    free(dl);
}

int32_t Downlink_ProcessBlock(DownlinkInstance* dl, const float* in, float* out, int32_t m)
{
    // A finished block is written right behind the samples still queued; with m at most blockLen,
    // the invariant keeps slot plus blockLen within the 2 x blockLen queue.
    const int32_t slot = dl->fifoLevel;
    const int32_t take = std::min(dl->blockLen - dl->inFill, m);
    memcpy(dl->inBuf + dl->inFill, in, sizeof(float) * take);
    // Counts all m samples, copied or not; once a block completes, the subtraction below leaves m
    // - take, the overflow that is moved to the front of inBuf after the block is processed.
    dl->inFill += m;

    if (dl->inFill >= dl->blockLen) {
        dl->fifoLevel += dl->blockLen;
        dl->inFill -= dl->blockLen;

        const float* frame = dl->inBuf;
        if (dl->resampling) {
            const float* rin[1] = {dl->inBuf};
            float* rout[1] = {dl->work16In};
            Resampler_Process(dl->resamplerIn, rin, rout);
            frame = dl->work16In;
        }
        if (dl->hpfOff == 0) Biquad_Process(dl->hpf, frame, dl->work16Out, dl->hpf->state, kFrameLen);
        else memcpy(dl->work16Out, frame, sizeof(float) * kFrameLen);
        if (dl->nrOff == 0) DnnNr_Process(dl->nr, dl->work16Out, dl->work16Out, nullptr, nullptr);
        if (dl->testSignalOff == 0) TestSignal_Generate(dl->testSignal, dl->work16Out);

        if (dl->resampling) {
            const float* rin[1] = {dl->work16Out};
            float* rout[1] = {dl->fifo + slot};
            Resampler_Process(dl->resamplerOut, rin, rout);
        } else {
            memcpy(dl->fifo + slot, dl->work16Out, sizeof(float) * kFrameLen);
        }
        // The block's last stage is behind it: the queue holds only what a host may play.
        for (int32_t i = 0; i < dl->blockLen; ++i) dl->fifo[slot + i] = Sample_Saturate(dl->fifo[slot + i]);
        if (m - take > 0) memcpy(dl->inBuf, in + take, sizeof(float) * (m - take));
    }

    // Trace from creation with blockLen B and m = B: the block completes, fifoLevel goes from B to
    // 2B, the new block lands at slot B, and the m samples handed out are the initial zeros.
    dl->fifoLevel -= m;
    memcpy(out, dl->fifo, sizeof(float) * m);
    memmove(dl->fifo, dl->fifo + m, sizeof(float) * dl->fifoLevel);
    return 0;
}

int32_t Downlink_ProcessChunks(DownlinkInstance* dl, const float* in, float* out, int32_t count)
{
    for (int32_t pos = 0; pos < count;) {
        const int32_t m = std::min(count - pos, dl->blockLen);
        Downlink_ProcessBlock(dl, in + pos, out + pos, m);
        pos += m;
    }
    return 0;
}
