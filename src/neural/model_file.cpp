// Model-file reader. The module folder comes from dladdr on a symbol of this
// file: the shared library's own path when the code lives in it, or the
// executable's (read from /proc/self/exe) when it is linked into a program.
#include "neural/model_file.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>

namespace {

std::mutex gFolderLock;
bool gFolderSet = false;
std::string gFolder;

// The path cut after its last '/', keeping it; empty without one.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExecutablePath()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

// Fills `out` with the image from the stored form in the open file; false
// when the file's size cannot be read.
bool ReadStored(FILE* f, std::vector<uint8_t>* out)
{
    if (fseek(f, 0, SEEK_END) != 0) return false;
    const long end = ftell(f);
    if (end < 0) return false;
    const size_t size = static_cast<size_t>(end);
    const size_t half = size / 2;
    out->assign(size, 0);
    if (fseek(f, 0, SEEK_SET) != 0) return false;
    // A short read leaves zeros, which the engine then rejects as a model.
    size_t got = fread(out->data() + half, 1, size - half, f);
    if (got == size - half) got += fread(out->data(), 1, half, f);
    for (uint8_t& b : *out) b = static_cast<uint8_t>(~b);
    return true;
}

bool MeetsContract(EngineModel* model, ModelContractFn contract)
{
    if (contract == nullptr) return true;
    std::vector<EngineTensor> inputs, outputs;
    Engine_ModelTensors(model, &inputs, &outputs);
    return contract(inputs, outputs);
}

}  // namespace

std::string ModelFile_ModuleFolder()
{
    {
        std::lock_guard<std::mutex> guard(gFolderLock);
        if (gFolderSet) return gFolder;
    }
    Dl_info info;
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&ModelFile_ModuleFolder), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0')
        return FolderOf(map->l_name);
    // The main program's link map has no name: this code is linked into it.
    return FolderOf(ExecutablePath());
}

void ModelFile_SetFolder(const char* folder)
{
    std::lock_guard<std::mutex> guard(gFolderLock);
    gFolderSet = folder != nullptr;
    gFolder = folder ? folder : "";
}

void ModelFile_Store(const uint8_t* image, size_t size, uint8_t* stored)
{
    const size_t half = size / 2;
    for (size_t i = half; i < size; ++i) stored[i - half] = static_cast<uint8_t>(~image[i]);
    for (size_t i = 0; i < half; ++i) stored[size - half + i] = static_cast<uint8_t>(~image[i]);
}

EngineModel* ModelFile_Load(const std::string& folder, const char* fileName, ModelImage builtin,
                            const char* missingLine, ModelContractFn contract)
{
    const std::string path = folder + fileName;
    EngineModel* model = nullptr;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        std::vector<uint8_t> image;
        const bool read = ReadStored(f, &image);
        fclose(f);
        // The graph is checked before OpenCV sees it, so a file that names
        // the wrong tensors never runs.
        std::vector<EngineTensor> inputs, outputs;
        const bool plausible = read && (contract == nullptr || image.empty() ||
                                        !Engine_ReadTensors(image.data(), image.size(), &inputs, &outputs) ||
                                        contract(inputs, outputs));
        if (plausible) model = Engine_CreateModel(image.data(), image.size());
        if (model != nullptr && !MeetsContract(model, contract)) {
            Engine_DestroyModel(model);
            model = nullptr;
        }
        if (model != nullptr) return model;
    }
    model = Engine_CreateModel(builtin.bytes, builtin.size);
    printf("%s", missingLine);
    return model;
}
