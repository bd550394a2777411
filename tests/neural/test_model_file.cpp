#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "murmex.h"
#include "neural/ai_agc.h"
#include "neural/dnn_nr.h"
#include "neural_fixtures.h"

namespace {

constexpr const char* kNrMissing = "NR file doesn't exist\n";

// Creates a noise-reduction runner, returning what it printed.
std::string CreateNr(DnnNrState** out)
{
    testing::internal::CaptureStdout();
    *out = DnnNr_Create();
    return testing::internal::GetCapturedStdout();
}

// Appends an empty-valued doc_string field (tag 6, length 1) so an image
// changes size by three bytes and stays the same model.
std::vector<uint8_t> WithDocString(std::vector<uint8_t> image)
{
    image.insert(image.end(), {0x32, 0x01, 'x'});
    return image;
}

}  // namespace

TEST(StoredForm, SwapsHalvesAndComplementsEveryByte)
{
    struct Case {
        std::vector<uint8_t> image;
        std::vector<uint8_t> stored;
    };
    const Case cases[] = {
        {{0x12}, {0xED}},
        {{0x00, 0xFF}, {0x00, 0xFF}},
        {{1, 2, 3, 4, 5}, {0xFC, 0xFB, 0xFA, 0xFE, 0xFD}},   // odd: the last three first
        {{1, 2, 3, 4}, {0xFC, 0xFB, 0xFE, 0xFD}},
    };
    for (const Case& c : cases) EXPECT_EQ(StoredForm(c.image), c.stored);
}

TEST(ModelFile, FileNextToTheLibraryIsPreferredAndPrintsNothing)
{
    // Even and odd image sizes both decode to the same runnable model.
    const std::vector<uint8_t> even = Fixture("nr_ramp.onnx");
    const std::vector<uint8_t> odd = WithDocString(even);
    ASSERT_EQ(even.size() % 2, 0u);
    ASSERT_EQ(odd.size() % 2, 1u);
    for (const auto* image : {&even, &odd}) {
        ModelFolder folder;
        folder.PutStored("ainr.onnx.mbin", *image);
        DnnNrState* nr = nullptr;
        const std::string printed = CreateNr(&nr);
        EXPECT_EQ(printed.find("doesn't exist"), std::string::npos) << printed;
        EXPECT_EQ(nr->cacheLen, 512) << "the fixture's state, not the built-in one";
        DnnNr_Free(nr);
    }
}

TEST(ModelFile, UnusableFilesFallBackToTheBuiltInImageWithTheMissingLine)
{
    std::vector<uint8_t> corrupt(4096);
    for (size_t i = 0; i < corrupt.size(); ++i) corrupt[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    std::vector<uint8_t> truncated = StoredForm(Fixture("nr_ramp.onnx"));
    truncated.resize(truncated.size() / 3);
    struct Case {
        const char* what;
        bool present;
        std::vector<uint8_t> bytes;   // as written to the file
    };
    const Case cases[] = {
        {"missing", false, {}},
        {"empty", true, {}},
        {"one byte", true, {0x5A}},
        {"corrupt", true, corrupt},
        {"truncated", true, truncated},
        {"not stored form", true, Fixture("nr_ramp.onnx")},
        {"two underscored inputs", true, StoredForm(Fixture("nr_bad_names.onnx"))},
        {"another runner's model", true, StoredForm(Fixture("agc_p1_pass.onnx"))},
    };
    int32_t builtinCacheLen = 0;
    {
        ModelFolder empty;
        DnnNrState* nr = nullptr;
        CreateNr(&nr);
        builtinCacheLen = nr->cacheLen;
        DnnNr_Free(nr);
    }
    ASSERT_NE(builtinCacheLen, 512) << "the fixture's state size must differ from the built-in model's";
    const int32_t before = Engine_LiveModelCount();
    for (const Case& c : cases) {
        ModelFolder folder;
        if (c.present) folder.Put("ainr.onnx.mbin", c.bytes);
        DnnNrState* nr = nullptr;
        const std::string printed = CreateNr(&nr);
        const size_t line = printed.find(kNrMissing);
        ASSERT_NE(line, std::string::npos) << c.what << ": " << printed;
        EXPECT_EQ(printed.find(kNrMissing, line + 1), std::string::npos) << c.what << ": printed once";
        EXPECT_LT(line, printed.find("Session Info:")) << c.what;
        EXPECT_EQ(nr->cacheLen, builtinCacheLen) << c.what << ": the built-in model runs";
        EXPECT_EQ(Engine_LiveModelCount(), before + 1) << c.what << ": only the built-in model lives";
        DnnNr_Free(nr);
    }
    EXPECT_EQ(Engine_LiveModelCount(), before);
}

TEST(ModelFile, BuiltInImagesMeetTheirContracts)
{
    struct Case {
        ModelImage image;
        ModelContractFn contract;
    };
    const Case cases[] = {{BuiltinModel_Nr(), DnnNr_MeetsContract},
                          {BuiltinModel_AgcP1(), AiAgc_P1MeetsContract},
                          {BuiltinModel_AgcP2(), AiAgc_P2MeetsContract}};
    for (const Case& c : cases) {
        EngineModel* m = Engine_CreateModel(c.image.bytes, c.image.size);
        ASSERT_NE(m, nullptr);
        std::vector<EngineTensor> in, out;
        Engine_ModelTensors(m, &in, &out);
        EXPECT_TRUE(c.contract(in, out));
        Engine_DestroyModel(m);
    }
}

TEST(ModelFile, AgcLooksForBothFilesInOneFolder)
{
    ModelFolder folder;
    folder.PutStored("aiagc_p2.onnx.mbin", Fixture("agc_p2_gain.onnx"));
    testing::internal::CaptureStdout();
    AiAgcState* agc = AiAgc_Create();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "AGC file1 doesn't exist\n");
    AiAgc_Free(agc);
}

TEST(DnnNrReport, SessionReportAndTensorListing)
{
    ModelFolder folder;
    folder.PutStored("ainr.onnx.mbin", Fixture("nr_ramp.onnx"));
    DnnNrState* nr = nullptr;
    const std::string printed = CreateNr(&nr);
    // The report line carries measured figures; the rest is fixed text.
    const size_t firstEnd = printed.find('\n');
    ASSERT_NE(firstEnd, std::string::npos) << printed;
    float memoryMb = -1.0f, flopsM = -1.0f;
    int backend = -1, resize = -1;
    ASSERT_EQ(sscanf(printed.c_str(), "Session Info: memory=%fMB, flops=%fM, backendType=%d, resizeStatus=%d",
                     &memoryMb, &flopsM, &backend, &resize), 4)
        << printed;
    EXPECT_GT(memoryMb, 0.0f);
    EXPECT_GE(flopsM, 0.0f);
    EXPECT_EQ(backend, 0);
    EXPECT_EQ(resize, 0);
    // Tensors in ascending byte order of their names: '_' sorts before 'u'.
    char netLine[64];
    snprintf(netLine, sizeof(netLine), "init pDNN->net = %p\n", static_cast<void*>(nr->net));
    EXPECT_EQ(printed.substr(firstEnd + 1),
              std::string(" Input Tensor1:  inp_state1\t**Tensor shape**: 512, \n"
                          "pDNN->CacheLen=512\n"
                          " Input Tensor2:      input1\t**Tensor shape**: 512, \n"
                          "Output Tensor1:  out_state1\t**Tensor shape**: 512, \n"
                          "Output Tensor2:     output1\t**Tensor shape**: 512, \n") +
                  netLine);
    DnnNr_Free(nr);
}

TEST(ModelFile, CodeLinkedIntoAProgramSearchesTheProgramsFolder)
{
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    const std::string path(exe);
    EXPECT_EQ(ModelFile_ModuleFolder(), path.substr(0, path.rfind('/') + 1));
}

// The shared library finds its own folder through dladdr: a copy of it in a
// folder with a noise-reduction file reads that file and no other.
TEST(ModelFileSharedLibrary, ReadsModelFilesFromItsOwnFolder)
{
    ModelFolder folder;
    ModelFile_SetFolder(nullptr);   // only the library's own lookup counts here
    folder.Put("libmurmex_copy.so", ReadBytes(MURMEX_SHARED_LIB));
    folder.PutStored("ainr.onnx.mbin", Fixture("nr_ramp.onnx"));
    const std::string lib = folder.Path() + "libmurmex_copy.so";
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto init = reinterpret_cast<CoreInstance* (*)(const CoreConfig*)>(dlsym(h, "TovrakMurmexCoreInit"));
    auto release = reinterpret_cast<void (*)(CoreInstance*)>(dlsym(h, "TovrakMurmexCoreFree"));
    ASSERT_TRUE(init && release);
    CoreConfig cfg = {};
    cfg.sampleRate = 48000;
    testing::internal::CaptureStdout();
    CoreInstance* core = init(&cfg);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find(kNrMissing), std::string::npos) << printed;
    EXPECT_NE(printed.find("pDNN->CacheLen=512\n"), std::string::npos) << printed;
    const size_t p1 = printed.find("AGC file1 doesn't exist\n");
    EXPECT_NE(p1, std::string::npos);
    EXPECT_LT(printed.find("init pDNN->net"), p1);
    EXPECT_NE(printed.find("AGC file2 doesn't exist\n", p1), std::string::npos);
    release(core);
    dlclose(h);
}

// Names of model files that are no regular files: a folder, a FIFO without a
// writer (which a blocking open would wait on for ever) and devices. Each is
// taken as a missing file: the built-in model runs and the line is printed.
TEST(ModelFile, NoRegularFileIsTakenAsMissing)
{
    int32_t builtinCacheLen = 0;
    {
        ModelFolder empty;
        DnnNrState* nr = nullptr;
        CreateNr(&nr);
        builtinCacheLen = nr->cacheLen;
        DnnNr_Free(nr);
    }
    struct Case {
        const char* what;
        std::function<bool(const std::string& path)> make;
    };
    const Case cases[] = {
        {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }},
        {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"link to /dev/zero", [](const std::string& p) { return symlink("/dev/zero", p.c_str()) == 0; }},
        {"link to /dev/null", [](const std::string& p) { return symlink("/dev/null", p.c_str()) == 0; }},
    };
    for (const Case& c : cases) {
        ModelFolder folder;
        const std::string path = folder.Path() + "ainr.onnx.mbin";
        ASSERT_TRUE(c.make(path)) << c.what;
        DnnNrState* nr = nullptr;
        const std::string printed = CreateNr(&nr);
        EXPECT_NE(printed.find(kNrMissing), std::string::npos) << c.what << ": " << printed;
        EXPECT_EQ(nr->cacheLen, builtinCacheLen) << c.what;
        DnnNr_Free(nr);
        if (c.what[0] == 'f') rmdir(path.c_str());
        else unlink(path.c_str());
    }
}

// A file beyond the size cap is refused before anything is read or
// allocated: a sparse file of 2.2 GB (or just over the cap) costs nothing. A
// file up to the cap reads whole.
TEST(ModelFile, OversizedFileIsRefusedUnread)
{
    ModelFolder folder;
    const std::string path = folder.Path() + "ainr.onnx.mbin";
    const std::vector<uint8_t> stored = StoredForm(Fixture("nr_ramp.onnx"));
    for (uint64_t size : {kModelFileMaxBytes + 1, uint64_t{2200} << 20}) {
        folder.Put("ainr.onnx.mbin", stored);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> image = {1, 2, 3};
        EXPECT_FALSE(ModelFile_ReadStored(fd, &image)) << size;
        EXPECT_TRUE(image.empty()) << size;
        close(fd);
        DnnNrState* nr = nullptr;
        EXPECT_NE(CreateNr(&nr).find(kNrMissing), std::string::npos) << size;
        DnnNr_Free(nr);
    }
    folder.Put("ainr.onnx.mbin", stored);
    const int fd = open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> image;
    EXPECT_TRUE(ModelFile_ReadStored(fd, &image));
    EXPECT_EQ(image, Fixture("nr_ramp.onnx"));
    close(fd);
}

// A host that loads the library by a relative path and then changes its
// working folder still gets the model files next to the library: the folder
// was made absolute when the library was loaded. Run in a child process, so
// the test's own working folder never changes.
TEST(ModelFileSharedLibrary, RelativeLoadSurvivesChangeOfFolder)
{
    ModelFolder folder;
    ModelFile_SetFolder(nullptr);
    folder.Put("libmurmex_copy.so", ReadBytes(MURMEX_SHARED_LIB));
    folder.PutStored("ainr.onnx.mbin", Fixture("nr_ramp.onnx"));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        if (chdir(folder.Path().c_str()) != 0) _exit(2);
        void* h = dlopen("./libmurmex_copy.so", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr || chdir("/") != 0) _exit(3);
        auto init = reinterpret_cast<decltype(&TMX_Downlink_Init)>(dlsym(h, "TMX_Downlink_Init"));
        auto release = reinterpret_cast<decltype(&TMX_Downlink_Free)>(dlsym(h, "TMX_Downlink_Free"));
        DownlinkConfig cfg = {16000};
        release(init(&cfg, nullptr));
        fflush(stdout);
        _exit(0);
    }
    close(pipeFds[1]);
    std::string printed;
    char buf[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buf, sizeof(buf))) > 0) printed.append(buf, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(printed.find(kNrMissing), std::string::npos) << printed;
    EXPECT_NE(printed.find("pDNN->CacheLen=512\n"), std::string::npos) << printed;
}

// Files the model-file fuzz target found to crash OpenCV's importer (a node
// reading a tensor nothing produces; an initialiser whose data is shorter
// than its dimensions; a multiplication with an omitted operand), under every
// model's name: each runner falls back to
// its built-in image with its line.
TEST(ModelFile, FilesThatCrashedTheImporterFallBack)
{
    const std::string found = std::string(MURMEX_SOURCE_DIR) + "/tools/fuzz/corpus/model_file/";
    for (const char* name : {"found_dangling_input.mbin", "found_short_tensor_data.mbin", "found_omitted_input.mbin"}) {
        const std::vector<uint8_t> bytes = ReadBytes(found + name);
        ASSERT_FALSE(bytes.empty()) << name;
        ModelFolder folder;
        for (const char* file : {"ainr.onnx.mbin", "aiagc_p1.onnx.mbin", "aiagc_p2.onnx.mbin"}) folder.Put(file, bytes);
        DnnNrState* nr = nullptr;
        EXPECT_NE(CreateNr(&nr).find(kNrMissing), std::string::npos) << name;
        DnnNr_Free(nr);
        testing::internal::CaptureStdout();
        AiAgcState* agc = AiAgc_Create();
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("AGC file1 doesn't exist\n"), std::string::npos) << name;
        EXPECT_NE(printed.find("AGC file2 doesn't exist\n"), std::string::npos) << name;
        AiAgc_Free(agc);
    }
}
