// Reads a fuzz input front to back; past its end every value is zero, so
// any prefix of an input is an input too. Seeds are written in this layout
// by make_seeds.py.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct FuzzInput {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    bool Done() const { return pos >= size; }

    void Bytes(void* dst, size_t n)
    {
        if (n == 0) return;
        const size_t take = pos < size ? (size - pos < n ? size - pos : n) : 0;
        if (take) memcpy(dst, data + pos, take);
        if (take < n) memset(static_cast<uint8_t*>(dst) + take, 0, n - take);
        pos += n;
    }
    template <class T>
    T Take()
    {
        T v;
        Bytes(&v, sizeof v);
        return v;
    }
    uint8_t U8() { return Take<uint8_t>(); }
    uint16_t U16() { return Take<uint16_t>(); }
    int32_t I32() { return Take<int32_t>(); }
    float F32() { return Take<float>(); }
};

// Fills n samples in one of four ways chosen by the input: raw floats taken
// from the input (any bit pattern: NaN, infinities, subnormals, 1e38), a
// tone of a given amplitude, a cycle of special values, or silence.
inline void FuzzAudio(FuzzInput& in, float* x, size_t n)
{
    const uint8_t kind = in.U8() % 4;
    switch (kind) {
    case 0:
        in.Bytes(x, n * sizeof(float));
        break;
    case 1: {
        const float amp = in.F32();
        const float step = 0.001f + static_cast<float>(in.U8()) * 0.01f;
        for (size_t i = 0; i < n; ++i) x[i] = amp * sinf(step * static_cast<float>(i));
        break;
    }
    case 2: {
        static const float special[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 1e-40f, 0.0f, 1.0f, -1.0f, 9.9e4f};
        const uint8_t seed = in.U8();
        for (size_t i = 0; i < n; ++i) x[i] = special[(i * 7 + seed) % (sizeof(special) / sizeof(special[0]))];
        break;
    }
    default:
        if (n) memset(x, 0, n * sizeof(float));
        break;
    }
}
