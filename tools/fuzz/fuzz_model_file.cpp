// Fuzz target: model-file bytes in the stored form, as they would lie next
// to the library, read by the loader against each runner's contract (the
// built-in fallback is left out: it is the same for every input).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "neural/ai_agc.h"
#include "neural/dnn_nr.h"
#include "neural/model_file.h"

namespace {

const std::string& FilePath()
{
    static const std::string path = [] {
        const char* dir = getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/murmex_fuzz_model_" + std::to_string(getpid()) + ".mbin";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = FilePath();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
    const ModelContractFn contracts[] = {DnnNr_MeetsContract, AiAgc_P1MeetsContract, AiAgc_P2MeetsContract, nullptr};
    for (ModelContractFn contract : contracts) Engine_DestroyModel(ModelFile_LoadFile(path, contract));
    return 0;
}
