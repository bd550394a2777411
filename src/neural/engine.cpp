// Inference-engine layer on OpenCV DNN. Graph facts (tensor names, shapes,
// weights) come from the ONNX image itself through libonnx, because OpenCV
// 4.6 lists neither its inputs nor their shapes. OpenCV's getFLOPS and
// getMemoryConsumption are not called: on some valid graphs (a MatMul of two
// computed operands) they crash instead of throwing, so the session report
// estimates both from the graph.
//
// Process-wide state this layer owns: OpenCV's thread count, set to one
// before the first model runs and given back at the last model's
// destruction. OpenCV keeps further process-wide state that it offers no way
// to release (its layer registry, TBB arena and thread-local buffers, the
// protobuf descriptor pools of both ONNX schemas); those stay.
#include "neural/engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <onnx/onnx_pb.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

namespace {

// EngineLock guards LiveModelCount and the set-up state; std::mutex has a
// constexpr constructor, so it exists before any dynamic initialiser runs.
std::mutex gEngineLock;
int32_t gLiveModelCount = 0;
bool gSetUp = false;
int gSavedThreads = 0;

constexpr const char* kNoBufferLine = "Buffer is null for create interpreter\n";
constexpr const char* kBadBufferLine = "Invalidate buffer to create interpreter\n";

bool ByName(const EngineTensor& a, const EngineTensor& b) { return a.name < b.name; }

struct HostTensor {
    EngineTensor info;
    std::vector<float> host;
    std::vector<int> matShape;    // the shape handed to OpenCV
};

struct GraphFacts {
    std::vector<EngineTensor> inputs;
    std::vector<EngineTensor> outputs;
    double weightBytes = 0.0;
    double flops = 0.0;
};

// Element products of crafted shapes can pass any integer range: a product
// is only formed while it stays within kMaxTensorElements, and a shape beyond
// it makes the graph unusable. 2^26 floats (256 MB) is far above any tensor
// of the runners' models, whose files are capped at 64 MB anyway.
constexpr int64_t kMaxTensorElements = int64_t{1} << 26;

// n * d, or -1 when a factor is negative or the product exceeds the cap.
int64_t CheckedProduct(int64_t n, int64_t d)
{
    if (n < 0 || d < 0) return -1;
    if (d != 0 && n > kMaxTensorElements / d) return -1;
    return n * d;
}

// False when the declared shape is beyond kMaxTensorElements.
bool TensorFromValueInfo(const onnx::ValueInfoProto& vi, bool unknownIsOne, bool* isFloat, EngineTensor* out)
{
    EngineTensor& t = *out;
    t.name = vi.name();
    *isFloat = true;
    if (!vi.has_type() || !vi.type().has_tensor_type()) return true;
    const auto& tt = vi.type().tensor_type();
    if (tt.elem_type() != onnx::TensorProto::UNDEFINED && tt.elem_type() != onnx::TensorProto::FLOAT)
        *isFloat = false;
    if (!tt.has_shape()) {
        if (unknownIsOne) t.count = 1;
        return true;
    }
    int64_t count = 1;
    bool known = true;
    for (const auto& d : tt.shape().dim()) {
        int64_t v = d.has_dim_value() ? d.dim_value() : 0;
        if (v <= 0) {
            known = false;
            v = 1;
        }
        t.shape.push_back(v);
        count = CheckedProduct(count, v);
        if (count < 0) return false;
    }
    t.count = (known || unknownIsOne) ? count : -1;
    return true;
}

// Elements of an initialiser; -1 for a negative dimension or a product past the cap.
int64_t InitializerElements(const onnx::TensorProto& init)
{
    int64_t n = 1;
    for (int64_t d : init.dims()) {
        n = CheckedProduct(n, d);
        if (n < 0) return -1;
    }
    return n;
}

// Bytes per element of a tensor data type, or 0 for one OpenCV cannot hold
// (strings, undefined or unknown types).
int64_t ElementBytes(int32_t type)
{
    switch (type) {
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::BOOL: return 1;
    case onnx::TensorProto::UINT16:
    case onnx::TensorProto::INT16:
    case onnx::TensorProto::FLOAT16:
    case onnx::TensorProto::BFLOAT16: return 2;
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::UINT32: return 4;
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::DOUBLE:
    case onnx::TensorProto::UINT64:
    case onnx::TensorProto::COMPLEX64: return 8;
    case onnx::TensorProto::COMPLEX128: return 16;
    default: return 0;
    }
}

// OpenCV's importer copies as many bytes as a tensor's dimensions call for,
// whatever the data holds (an overread of the image, a fuzzer finding): the
// data must be exactly that long, in the image itself, in raw bytes or in the
// one typed field that holds its type.
bool TensorDataConsistent(const onnx::TensorProto& t)
{
    if (t.data_location() == onnx::TensorProto::EXTERNAL || t.external_data_size() != 0) return false;
    const int64_t elements = InitializerElements(t);
    const int64_t bytes = ElementBytes(t.data_type());
    if (elements < 0 || bytes == 0) return false;
    if (t.has_raw_data()) return static_cast<int64_t>(t.raw_data().size()) == elements * bytes;
    int64_t held = 0;
    switch (t.data_type()) {
    case onnx::TensorProto::FLOAT: held = t.float_data_size(); break;
    case onnx::TensorProto::COMPLEX64: held = t.float_data_size() / 2; break;
    case onnx::TensorProto::INT64: held = t.int64_data_size(); break;
    case onnx::TensorProto::DOUBLE: held = t.double_data_size(); break;
    case onnx::TensorProto::COMPLEX128: held = t.double_data_size() / 2; break;
    case onnx::TensorProto::UINT32:
    case onnx::TensorProto::UINT64: held = t.uint64_data_size(); break;
    default: held = t.int32_data_size(); break;
    }
    return held == elements;
}

// OpenCV's importer trusts the graph's wiring: a node that reads a tensor
// nothing has produced crashes it. ONNX requires every node input (other
// than an empty optional one) to be a graph input, an initialiser or the
// output of an earlier node, every tensor name to be produced once, and every
// graph output to be produced; a graph that breaks this is no model. The
// importer also crashes on an omitted optional input (an empty name) where
// the operator takes none, and our models never omit one: refused as well.
bool WellWired(const onnx::GraphProto& g)
{
    std::unordered_set<std::string> known;
    for (const auto& vi : g.input())
        if (!vi.name().empty()) known.insert(vi.name());
    for (const auto& init : g.initializer())
        if (!init.name().empty()) known.insert(init.name());
    for (const auto& node : g.node()) {
        for (const auto& in : node.input())
            if (known.count(in) == 0) return false;
        for (const auto& out : node.output())
            if (!out.empty() && !known.insert(out).second) return false;
    }
    for (const auto& vi : g.output())
        if (known.count(vi.name()) == 0) return false;
    return true;
}

// False when the bytes are no ONNX model or a tensor is not 32-bit float.
bool ReadGraph(const uint8_t* bytes, size_t size, GraphFacts* facts)
{
    if (size == 0 || size > static_cast<size_t>(INT32_MAX)) return false;
    onnx::ModelProto model;
    if (!model.ParseFromArray(bytes, static_cast<int>(size)) || !model.has_graph()) return false;
    const onnx::GraphProto& g = model.graph();
    if (!WellWired(g)) return false;
    for (const auto& node : g.node())
        for (const auto& attr : node.attribute()) {
            if (attr.has_t() && !TensorDataConsistent(attr.t())) return false;
            for (const auto& t : attr.tensors())
                if (!TensorDataConsistent(t)) return false;
        }
    std::unordered_map<std::string, int64_t> initElements;
    for (const auto& init : g.initializer()) {
        if (!TensorDataConsistent(init)) return false;
        const int64_t elements = InitializerElements(init);
        initElements[init.name()] = elements;
        facts->weightBytes += 4.0 * static_cast<double>(elements);
    }
    bool allFloat = true;
    for (const auto& vi : g.input()) {
        if (initElements.count(vi.name()) != 0) continue;
        bool isFloat = true;
        facts->inputs.emplace_back();
        if (!TensorFromValueInfo(vi, true, &isFloat, &facts->inputs.back())) return false;
        allFloat = allFloat && isFloat;
    }
    for (const auto& vi : g.output()) {
        bool isFloat = true;
        facts->outputs.emplace_back();
        if (!TensorFromValueInfo(vi, false, &isFloat, &facts->outputs.back())) return false;
        allFloat = allFloat && isFloat;
    }
    // Two operations per weight of every matrix product: the cost of a
    // streaming model with batch 1, where the products dominate.
    for (const auto& node : g.node()) {
        const std::string& op = node.op_type();
        if (op != "MatMul" && op != "Gemm" && op != "Conv" && op != "GRU" && op != "LSTM" && op != "RNN") continue;
        for (const auto& in : node.input()) {
            const auto it = initElements.find(in);
            if (it != initElements.end()) facts->flops += 2.0 * static_cast<double>(it->second);
        }
    }
    std::sort(facts->inputs.begin(), facts->inputs.end(), ByName);
    std::sort(facts->outputs.begin(), facts->outputs.end(), ByName);
    return allFloat && !facts->inputs.empty() && !facts->outputs.empty();
}

std::vector<int> MatShape(const EngineTensor& t)
{
    std::vector<int> s;
    for (int64_t d : t.shape) s.push_back(static_cast<int>(d));
    if (s.empty()) s.push_back(1);
    return s;
}

// Caller holds gEngineLock.
void SetUpLocked()
{
    if (gSetUp) return;
    try {
        gSavedThreads = cv::getNumThreads();
        cv::setNumThreads(1);
    } catch (const cv::Exception&) {
    }
    gSetUp = true;
}

// Caller holds gEngineLock; runs when the live count has just reached 0.
void TeardownLocked()
{
    if (!gSetUp) return;
    try {
        cv::setNumThreads(gSavedThreads);
    } catch (const cv::Exception&) {
    }
    gSetUp = false;
}

}  // namespace

struct EngineSession {
    EngineModel* model = nullptr;
    std::vector<HostTensor> inputs;
    std::vector<HostTensor> outputs;
    std::vector<EngineTensor> inputList;
    std::vector<EngineTensor> outputList;
    std::vector<cv::Mat> results;
    bool lastRunOk = false;
    EngineSessionInfo info;
};

struct EngineModel {
    std::vector<uint8_t> image;               // the engine's own copy of the bytes
    cv::dnn::Net net;
    std::mutex lock;                          // serialises calls on this model
    std::vector<EngineTensor> inputs;
    std::vector<EngineTensor> outputs;        // counts from the sizing run
    std::vector<cv::String> outputNames;      // in the order of `outputs`
    std::vector<EngineSession*> sessions;
    double weightBytes = 0.0;
    double flops = 0.0;
};

namespace {

// Sets every input of `net` from `inputs` and runs all outputs. Caller holds
// the model's lock (or owns the model exclusively).
bool RunNet(EngineModel* m, std::vector<HostTensor>& inputs, std::vector<cv::Mat>& results)
{
    try {
        for (HostTensor& in : inputs) {
            cv::Mat blob(static_cast<int>(in.matShape.size()), in.matShape.data(), CV_32F, in.host.data());
            m->net.setInput(blob, in.info.name);
        }
        m->net.forward(results, m->outputNames);
    } catch (const cv::Exception&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
    if (results.size() != m->outputNames.size()) return false;
    for (cv::Mat& r : results)
        if (r.type() != CV_32F) return false;
    return true;
}

std::vector<HostTensor> MakeHostTensors(const std::vector<EngineTensor>& list)
{
    std::vector<HostTensor> v;
    for (const EngineTensor& t : list) {
        HostTensor h;
        h.info = t;
        h.matShape = MatShape(t);
        h.host.assign(static_cast<size_t>(std::max<int64_t>(t.count, 0)), 0.0f);
        v.push_back(std::move(h));
    }
    return v;
}

}  // namespace

bool Engine_ReadTensors(const uint8_t* bytes, size_t size, std::vector<EngineTensor>* inputs,
                        std::vector<EngineTensor>* outputs)
{
    GraphFacts facts;
    bool ok = false;
    try {
        ok = ReadGraph(bytes, size, &facts);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) return false;
    *inputs = facts.inputs;
    *outputs = facts.outputs;
    return true;
}

EngineModel* Engine_CreateModel(const uint8_t* bytes, size_t size)
{
    std::lock_guard<std::mutex> guard(gEngineLock);
    if (bytes == nullptr || size == 0) {
        printf("%s", kNoBufferLine);
        return nullptr;
    }
    auto* m = new EngineModel;
    bool ok = false;
    try {
        GraphFacts facts;
        m->image.assign(bytes, bytes + size);
        if (ReadGraph(m->image.data(), size, &facts)) {
            m->inputs = facts.inputs;
            m->outputs = facts.outputs;
            m->weightBytes = facts.weightBytes;
            m->flops = facts.flops;
            for (const EngineTensor& o : m->outputs) m->outputNames.push_back(o.name);
            m->net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(m->image.data()), size);
            m->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
            m->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
            SetUpLocked();
            // The sizing run: OpenCV may reshape outputs, and a graph need not
            // declare them, so each output's count is what a run produces.
            std::vector<HostTensor> zeros = MakeHostTensors(m->inputs);
            std::vector<cv::Mat> results;
            ok = !m->net.empty() && RunNet(m, zeros, results);
            for (size_t i = 0; ok && i < results.size(); ++i) {
                EngineTensor& out = m->outputs[i];
                if (out.count < 0) {
                    out.shape.clear();
                    for (int d = 0; d < results[i].dims; ++d) out.shape.push_back(results[i].size[d]);
                }
                out.count = static_cast<int64_t>(results[i].total());
            }
        }
    } catch (const cv::Exception&) {
        ok = false;
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) {
        delete m;
        if (gLiveModelCount == 0) TeardownLocked();
        printf("%s", kBadBufferLine);
        return nullptr;
    }
    ++gLiveModelCount;
    return m;
}

void Engine_DestroyModel(EngineModel* model)
{
    if (model == nullptr) return;
    std::lock_guard<std::mutex> guard(gEngineLock);
    --gLiveModelCount;
    if (gLiveModelCount == 0) TeardownLocked();
    {
        std::lock_guard<std::mutex> own(model->lock);
        for (EngineSession* s : model->sessions) delete s;
        model->sessions.clear();
    }
    try {
        delete model;
    } catch (...) {
    }
}

void Engine_ModelTensors(const EngineModel* model, std::vector<EngineTensor>* inputs,
                         std::vector<EngineTensor>* outputs)
{
    *inputs = model->inputs;
    *outputs = model->outputs;
}

EngineSession* Engine_CreateSession(EngineModel* model)
{
    if (model == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> guard(gEngineLock);
        SetUpLocked();
    }
    auto* s = new EngineSession;
    s->model = model;
    s->inputs = MakeHostTensors(model->inputs);
    s->outputs = MakeHostTensors(model->outputs);
    double tensorBytes = 0.0;
    for (const HostTensor& t : s->inputs) {
        s->inputList.push_back(t.info);
        tensorBytes += 4.0 * static_cast<double>(t.host.size());
    }
    for (const HostTensor& t : s->outputs) {
        s->outputList.push_back(t.info);
        tensorBytes += 4.0 * static_cast<double>(t.host.size());
    }
    s->info.memoryMb = static_cast<float>((model->weightBytes + tensorBytes) / (1024.0 * 1024.0));
    s->info.flopsM = static_cast<float>(model->flops / 1e6);
    s->info.backendType = kEngineBackendCpu;
    s->info.resizeStatus = 0;
    std::lock_guard<std::mutex> own(model->lock);
    model->sessions.push_back(s);
    return s;
}

void Engine_ReleaseSession(EngineModel* model, EngineSession* session)
{
    if (model == nullptr || session == nullptr) return;
    std::lock_guard<std::mutex> own(model->lock);
    auto it = std::find(model->sessions.begin(), model->sessions.end(), session);
    if (it == model->sessions.end()) return;
    model->sessions.erase(it);
    delete session;
}

const std::vector<EngineTensor>& Engine_SessionInputs(const EngineSession* session) { return session->inputList; }
const std::vector<EngineTensor>& Engine_SessionOutputs(const EngineSession* session) { return session->outputList; }
EngineSessionInfo Engine_SessionInfo(const EngineSession* session) { return session->info; }

float* Engine_InputHost(EngineSession* session, const char* name)
{
    for (HostTensor& t : session->inputs)
        if (t.info.name == name) return t.host.data();
    return nullptr;
}

const float* Engine_OutputHost(const EngineSession* session, const char* name)
{
    if (!session->lastRunOk) return nullptr;
    for (const HostTensor& t : session->outputs)
        if (t.info.name == name) return t.host.data();
    return nullptr;
}

bool Engine_Run(EngineSession* session)
{
    EngineModel* m = session->model;
    std::lock_guard<std::mutex> own(m->lock);
    session->lastRunOk = RunNet(m, session->inputs, session->results);
    if (!session->lastRunOk) return false;
    for (size_t i = 0; i < session->outputs.size(); ++i) {
        HostTensor& out = session->outputs[i];
        const cv::Mat& r = session->results[i];
        const size_t n = std::min(out.host.size(), static_cast<size_t>(r.total()));
        if (r.isContinuous()) {
            memcpy(out.host.data(), r.ptr<float>(), n * sizeof(float));
        } else {
            session->lastRunOk = false;
            return false;
        }
    }
    return true;
}

void Engine_PrintShape(const EngineTensor& tensor)
{
    printf("\t**Tensor shape**: ");
    if (tensor.shape.empty()) printf("\t*Scalar*");
    for (int64_t d : tensor.shape) printf("%lld, ", static_cast<long long>(d));
    printf("\n");
}

int32_t Engine_LiveModelCount()
{
    std::lock_guard<std::mutex> guard(gEngineLock);
    return gLiveModelCount;
}

bool Engine_IsSetUp()
{
    std::lock_guard<std::mutex> guard(gEngineLock);
    return gSetUp;
}
