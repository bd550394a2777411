// Model-file reader: a model's file next to the library module, in its stored
// form, or the model's built-in image when the file is missing, unreadable or
// does not meet the runner's tensor contract.
//
// Stored form of an image of S bytes, h = floor(S / 2): image bytes h..S-1,
// then bytes 0..h-1, every byte complemented. No header; the file's size is
// the image's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "neural/engine.h"

struct ModelImage {
    const uint8_t* bytes;
    size_t size;
};

// A runner's tensor contract: true when a model with these tensors can run.
using ModelContractFn = bool (*)(const std::vector<EngineTensor>& inputs, const std::vector<EngineTensor>& outputs);

// The built-in images, compiled in from data/.
ModelImage BuiltinModel_Nr();
ModelImage BuiltinModel_AgcP1();
ModelImage BuiltinModel_AgcP2();

// The absolute folder of the loaded library module, ending in '/', resolved
// once when the module is loaded: found from one of the module's own
// symbols, or the folder of the executable when the module is linked into
// it. Empty when neither is known (names then resolve against the current
// directory). A folder set with ModelFile_SetFolder takes precedence.
std::string ModelFile_ModuleFolder();
// Test hook: looks for model files in `folder` (ending in '/') instead;
// null restores the module folder.
void ModelFile_SetFolder(const char* folder);

// Model files larger than this are refused unread: far above any image the
// runners take (the largest built-in one is under 2 MB).
constexpr uint64_t kModelFileMaxBytes = 64ull << 20;

// The image from the stored form in the open file `fd`. False, with `image`
// empty, unless fd is a regular file of at most kModelFileMaxBytes that reads
// whole.
bool ModelFile_ReadStored(int fd, std::vector<uint8_t>* image);

// Writes the stored form of image[0..size) into stored[0..size).
void ModelFile_Store(const uint8_t* image, size_t size, uint8_t* stored);

// The model in the file at `path`, or null when the file cannot be opened, is
// no regular file within the size cap, holds no model the engine accepts or
// breaks `contract` (null accepts every model). Prints only the engine's own
// lines.
EngineModel* ModelFile_LoadFile(const std::string& path, ModelContractFn contract);

// Returns a model for folder + fileName. When the file cannot be opened, or
// holds no model the engine accepts, or its model breaks `contract`, the
// built-in image is used instead and `missingLine` is printed after it is
// created. A null contract accepts every model.
EngineModel* ModelFile_Load(const std::string& folder, const char* fileName, ModelImage builtin,
                            const char* missingLine, ModelContractFn contract);
