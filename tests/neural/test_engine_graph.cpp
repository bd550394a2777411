// Graph facts read from crafted model images: shapes whose element products
// pass any integer range, negative dimensions and broken wiring make the
// image unusable, instead of overflowing (which the sanitizer build would
// report) or reaching OpenCV's importer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "neural/engine.h"

namespace {

// Just enough of the protobuf wire format to write ONNX graphs by hand.
using Bytes = std::string;

Bytes Varint(uint64_t v)
{
    Bytes b;
    while (v >= 0x80) {
        b.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    b.push_back(static_cast<char>(v));
    return b;
}

Bytes IntField(int field, int64_t v) { return Varint(static_cast<uint64_t>(field) << 3) + Varint(static_cast<uint64_t>(v)); }
Bytes LenField(int field, const Bytes& body) { return Varint((static_cast<uint64_t>(field) << 3) | 2) + Varint(body.size()) + body; }

// ValueInfoProto of a float tensor with the given dimensions.
Bytes ValueInfo(const std::string& name, const std::vector<int64_t>& dims)
{
    Bytes shape;
    for (int64_t d : dims) shape += LenField(1, IntField(1, d));          // TensorShapeProto.dim.dim_value
    const Bytes tensorType = IntField(1, 1) + LenField(2, shape);          // elem_type FLOAT, shape
    return LenField(1, name) + LenField(2, LenField(1, tensorType));       // name, TypeProto.tensor_type
}

// Float TensorProto initialiser: its dimensions and `rawBytes` bytes of raw
// data (by default as many as the dimensions call for, none if that is no
// sane number).
Bytes Initializer(const std::string& name, const std::vector<int64_t>& dims, int64_t rawBytes = -1)
{
    Bytes t;
    int64_t elements = 1;
    for (int64_t d : dims) {
        t += IntField(1, d);
        elements = (d >= 0 && d < (int64_t{1} << 20) && elements < (int64_t{1} << 20)) ? elements * d : -1;
    }
    if (rawBytes < 0) rawBytes = elements >= 0 ? 4 * elements : 0;
    return t + IntField(2, 1) + LenField(8, name) + LenField(9, Bytes(static_cast<size_t>(rawBytes), '\0'));
}

Bytes Node(const std::string& op, const std::vector<std::string>& ins, const std::vector<std::string>& outs)
{
    Bytes n;
    for (const std::string& i : ins) n += LenField(1, i);
    for (const std::string& o : outs) n += LenField(2, o);
    return n + LenField(4, op);
}

Bytes Model(const Bytes& graphBody) { return IntField(1, 6) + LenField(7, graphBody); }

bool Read(const Bytes& image, std::vector<EngineTensor>* in, std::vector<EngineTensor>* out)
{
    return Engine_ReadTensors(reinterpret_cast<const uint8_t*>(image.data()), image.size(), in, out);
}

// An image the reader refuses must be refused as a model, too.
void ExpectNoModel(const Bytes& image, const char* what)
{
    testing::internal::CaptureStdout();
    EngineModel* m = Engine_CreateModel(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(m, nullptr) << what;
    Engine_DestroyModel(m);
}

}  // namespace

TEST(EngineGraph, ShapesBeyondTheCapAreRefused)
{
    struct Case {
        const char* what;
        std::vector<int64_t> inputDims;
        std::vector<int64_t> weightDims;
        bool usable;
        int64_t inputCount;
    };
    const Case cases[] = {
        {"plain", {4, 5}, {3, 7}, true, 20},
        {"input product past int64", {int64_t{1} << 40, int64_t{1} << 40}, {3}, false, 0},
        {"input over the cap", {(int64_t{1} << 26) + 1}, {3}, false, 0},
        {"input at the cap", {int64_t{1} << 13, int64_t{1} << 13}, {3}, true, int64_t{1} << 26},
        {"weights product past int64", {4}, {int64_t{1} << 62, 4}, false, 0},
        {"negative weight dimension", {4}, {-3, 5}, false, 0},
        {"huge negative weight dimension", {4}, {INT64_MIN, INT64_MIN}, false, 0},
    };
    for (const Case& c : cases) {
        const Bytes graph = LenField(5, Initializer("w", c.weightDims)) + LenField(1, Node("Relu", {"x"}, {"y"})) +
                            LenField(11, ValueInfo("x", c.inputDims)) + LenField(12, ValueInfo("y", {1}));
        std::vector<EngineTensor> in, out;
        ASSERT_EQ(Read(Model(graph), &in, &out), c.usable) << c.what;
        if (c.usable) {
            ASSERT_EQ(in.size(), 1u);
            EXPECT_EQ(in[0].count, c.inputCount) << c.what;
        }
        if (!c.usable) ExpectNoModel(Model(graph), c.what);
    }
}

// OpenCV's importer crashed (a fuzzer finding) on a noise-reduction file in
// which one node read a tensor that no node produced. Graphs whose wiring is
// broken are no models: refused before OpenCV sees them.
TEST(EngineGraph, BrokenWiringIsRefused)
{
    struct Case {
        const char* what;
        std::vector<Bytes> nodes;
        bool usable;
    };
    const Case cases[] = {
        {"wired", {Node("Add", {"x", "w"}, {"t"}), Node("Relu", {"t"}, {"y"})}, true},
        {"input nothing produced", {Node("Add", {"x", "w"}, {"t"}), Node("Relu", {"typo"}, {"y"})}, false},
        {"input produced later", {Node("Relu", {"t"}, {"y"}), Node("Add", {"x", "w"}, {"t"})}, false},
        {"produced twice", {Node("Add", {"x", "w"}, {"y"}), Node("Relu", {"x"}, {"y"})}, false},
        {"output never produced", {Node("Add", {"x", "w"}, {"t"})}, false},
        {"omitted input", {Node("Add", {"", "w"}, {"t"}), Node("Add", {"x", "t"}, {"y"})}, false},
    };
    for (const Case& c : cases) {
        Bytes graph = LenField(5, Initializer("w", {4}));
        for (const Bytes& n : c.nodes) graph += LenField(1, n);
        graph += LenField(11, ValueInfo("x", {4})) + LenField(12, ValueInfo("y", {4}));
        std::vector<EngineTensor> in, out;
        EXPECT_EQ(Read(Model(graph), &in, &out), c.usable) << c.what;
        if (!c.usable) ExpectNoModel(Model(graph), c.what);
    }
}

// OpenCV's importer copied as many bytes as an initialiser's dimensions call
// for, past the end of its data (a fuzzer finding: a heap overread). Data
// that does not match its dimensions, data kept outside the image and types
// OpenCV cannot hold are refused before OpenCV sees them.
TEST(EngineGraph, TensorDataMustMatchItsDimensions)
{
    const Bytes external = IntField(1, 4) + IntField(2, 1) + LenField(8, "w") + IntField(14, 1);
    const Bytes typed = IntField(1, 4) + IntField(2, 1) + LenField(8, "w") + LenField(4, Bytes(16, '\0'));
    const Bytes typedShort = IntField(1, 4) + IntField(2, 1) + LenField(8, "w") + LenField(4, Bytes(12, '\0'));
    const Bytes strings = IntField(1, 1) + IntField(2, 8) + LenField(8, "w") + LenField(6, "abc");
    struct Case {
        const char* what;
        Bytes init;
        bool usable;
    };
    const Case cases[] = {
        {"raw data of the right length", Initializer("w", {4}), true},
        {"raw data short", Initializer("w", {4}, 15), false},
        {"raw data long", Initializer("w", {4}, 17), false},
        {"typed data of the right count", typed, true},
        {"typed data short", typedShort, false},
        {"data outside the image", external, false},
        {"strings", strings, false},
    };
    for (const Case& c : cases) {
        const Bytes graph = LenField(5, c.init) + LenField(1, Node("Add", {"x", "w"}, {"y"})) +
                            LenField(11, ValueInfo("x", {4})) + LenField(12, ValueInfo("y", {4}));
        std::vector<EngineTensor> in, out;
        EXPECT_EQ(Read(Model(graph), &in, &out), c.usable) << c.what;
    }
}
