// Writes the stored form of a model image, the form in which model files sit
// next to the library:
//   model_store IMAGE STORED_FILE
// e.g. model_store data/ainr.onnx out/ainr.onnx.mbin
#include <cstdio>
#include <vector>

#include "neural/model_file.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s IMAGE STORED_FILE\n", argv[0]);
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (in == nullptr) {
        perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> image;
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), in)) > 0) image.insert(image.end(), buf, buf + got);
    const bool readOk = !ferror(in);
    fclose(in);
    if (!readOk) {
        perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> stored(image.size());
    ModelFile_Store(image.data(), image.size(), stored.data());
    FILE* out = fopen(argv[2], "wb");
    if (out == nullptr) {
        perror(argv[2]);
        return 1;
    }
    const bool ok = fwrite(stored.data(), 1, stored.size(), out) == stored.size();
    if (fclose(out) != 0 || !ok) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
