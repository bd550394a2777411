// Model-file reader. The module folder comes from dladdr on a symbol of this
// file: the shared library's own path when the code lives in it, or the
// executable's (read from /proc/self/exe) when it is linked into a program.
// It is made absolute once, while the library is loaded, so a host that
// loads the library by a relative path and then changes its working folder
// still finds the files next to the library.
//
// Only a regular file of at most kModelFileMaxBytes is read: a folder, FIFO
// or device named like a model file, or an absurdly large (perhaps sparse)
// file, is treated as a missing one. The file is opened without blocking, so
// a FIFO without a writer cannot stall the creating thread.
#include "neural/model_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

// `path` as an absolute path, through realpath when the file exists, else
// against the working folder of this moment.
std::string Absolute(const std::string& path)
{
    if (path.empty()) return path;
    if (char* real = realpath(path.c_str(), nullptr)) {
        std::string r(real);
        free(real);
        return r;
    }
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

std::string FindModuleFolder()
{
    Dl_info info;
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&ModelFile_ModuleFolder), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0')
        return FolderOf(Absolute(map->l_name));
    // The main program's link map has no name: this code is linked into it.
    return FolderOf(ExecutablePath());
}

// Resolved while the library is loaded, before any host code can chdir.
const std::string gModuleFolder = FindModuleFolder();

// Reads up to n bytes at `offset`; false on an error or an early end.
bool ReadFully(int fd, uint8_t* dst, size_t n, off_t offset)
{
    while (n > 0) {
        const ssize_t got = pread(fd, dst, n, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        dst += got;
        n -= static_cast<size_t>(got);
        offset += got;
    }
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
    std::lock_guard<std::mutex> guard(gFolderLock);
    return gFolderSet ? gFolder : gModuleFolder;
}

bool ModelFile_ReadStored(int fd, std::vector<uint8_t>* image)
{
    image->clear();
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > kModelFileMaxBytes)
        return false;
    const size_t size = static_cast<size_t>(st.st_size);
    const size_t half = size / 2;
    image->assign(size, 0);
    // A file that shrinks while it is read is no model.
    if (!ReadFully(fd, image->data() + half, size - half, 0) ||
        !ReadFully(fd, image->data(), half, static_cast<off_t>(size - half))) {
        image->clear();
        return false;
    }
    for (uint8_t& b : *image) b = static_cast<uint8_t>(~b);
    return true;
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

EngineModel* ModelFile_LoadFile(const std::string& path, ModelContractFn contract)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::vector<uint8_t> image;
    const bool read = ModelFile_ReadStored(fd, &image);
    close(fd);
    if (!read) return nullptr;
    // The graph is checked before OpenCV sees it, so a file that names the
    // wrong tensors never runs.
    std::vector<EngineTensor> inputs, outputs;
    const bool plausible = contract == nullptr || image.empty() ||
                           !Engine_ReadTensors(image.data(), image.size(), &inputs, &outputs) ||
                           contract(inputs, outputs);
    if (!plausible) return nullptr;
    EngineModel* model = Engine_CreateModel(image.data(), image.size());
    if (model != nullptr && !MeetsContract(model, contract)) {
        Engine_DestroyModel(model);
        model = nullptr;
    }
    return model;
}

EngineModel* ModelFile_Load(const std::string& folder, const char* fileName, ModelImage builtin,
                            const char* missingLine, ModelContractFn contract)
{
    if (EngineModel* model = ModelFile_LoadFile(folder + fileName, contract)) return model;
    EngineModel* model = Engine_CreateModel(builtin.bytes, builtin.size);
    printf("%s", missingLine);
    return model;
}
