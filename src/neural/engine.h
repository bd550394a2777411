// Inference-engine layer: ONNX model images run by OpenCV's DNN module, behind
// a small surface of models, sessions and named float tensors. Nothing of
// OpenCV (types or exceptions) crosses this header; every failure becomes
// "no model" or "no output".
//
// Models are counted process-wide under EngineLock. When the last model is
// destroyed the engine's process-wide settings are released and they are set
// up again before the next model runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct EngineModel;
struct EngineSession;

struct EngineTensor {
    std::string name;
    std::vector<int64_t> shape;   // as the model stores it; unknown dimensions read as 1
    int64_t count = -1;           // elements; -1 while unknown (an output not yet run)
};

// Backend types of the session report.
constexpr int32_t kEngineBackendCpu = 0;

struct EngineSessionInfo {
    float memoryMb = 0.0f;        // weights plus the session's tensors
    float flopsM = 0.0f;          // estimated operations per run, millions
    int32_t backendType = kEngineBackendCpu;
    int32_t resizeStatus = 0;     // 0: tensors sized and ready to run
};

// Reads the tensor lists of an image from its graph alone, running nothing.
// Inputs are graph inputs that are not initialisers. Both lists come in
// ascending byte order of the names. False when the bytes are no ONNX model.
bool Engine_ReadTensors(const uint8_t* bytes, size_t size, std::vector<EngineTensor>* inputs,
                        std::vector<EngineTensor>* outputs);

// Copies the bytes, builds the network and runs it once on zeros to size every
// output. Bytes that are no runnable model give null after one line on
// standard output. A returned model counts as live until Engine_DestroyModel.
EngineModel* Engine_CreateModel(const uint8_t* bytes, size_t size);
// Null is ignored. Holds EngineLock across the whole destruction.
void Engine_DestroyModel(EngineModel* model);
// The model's tensors with every output's count known from the sizing run.
void Engine_ModelTensors(const EngineModel* model, std::vector<EngineTensor>* inputs,
                         std::vector<EngineTensor>* outputs);

// A session runs with one thread, on the caller's thread. Null on failure.
EngineSession* Engine_CreateSession(EngineModel* model);
void Engine_ReleaseSession(EngineModel* model, EngineSession* session);
const std::vector<EngineTensor>& Engine_SessionInputs(const EngineSession* session);
const std::vector<EngineTensor>& Engine_SessionOutputs(const EngineSession* session);
EngineSessionInfo Engine_SessionInfo(const EngineSession* session);

// Host memory of a named input, sized by the model's shape and zero at
// creation; written in place before Engine_Run. Null for an unknown name.
float* Engine_InputHost(EngineSession* session, const char* name);
// Host memory of a named output after the last run; null for an unknown name
// or when the last run failed.
const float* Engine_OutputHost(const EngineSession* session, const char* name);
// Synchronous run under the model's own lock. Allocates only inside OpenCV.
bool Engine_Run(EngineSession* session);

// One line: the tensor's shape, dimensions separated by ", ".
void Engine_PrintShape(const EngineTensor& tensor);

// Models alive in the process (for tests and diagnostics).
int32_t Engine_LiveModelCount();
// Whether the process-wide settings are currently set up (for tests).
bool Engine_IsSetUp();
