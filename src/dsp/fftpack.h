// speexdsp's FFTPACK real transform: exported by its static archive, but no
// installed header declares it, so its record and prototypes are here.
#pragma once

extern "C" {
struct drft_lookup {
    int n;
    float* trigcache;
    int* splitcache;
};
void spx_drft_init(drft_lookup* l, int n);
void spx_drft_forward(drft_lookup* l, float* data);
void spx_drft_backward(drft_lookup* l, float* data);
void spx_drft_clear(drft_lookup* l);
}
