// Runs an ONNX image through OpenCV DNN, frame by frame, the way the C++ runners do.
// Usage:
//   ocv_run MODEL FRAMES IN_SPEC... -- OUT_SPEC...
//   IN_SPEC  = name:d0xd1x..:file.f32[:state=OUTNAME]  (file holds FRAMES x prod(dims) floats;
//              with state=OUTNAME[@OFFSET] the file holds one initial value and later frames take
//              the output OUTNAME from float OFFSET on)
//   OUT_SPEC = name:file.f32   (written as FRAMES x count floats)
// Prints the mean time per frame of the forward call in microseconds.
#include <opencv2/dnn.hpp>
#include <opencv2/core.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// `count` is the product of `dims`, the floats one forward call takes. `data` is the whole file.
// `stateFrom` and `stateOff` name the output, and the float offset within it, that feeds this
// input after the first frame.
struct In { std::string name; std::vector<int> dims; std::vector<float> data; std::string stateFrom; size_t stateOff = 0; size_t count; };
struct Out { std::string name; std::string file; std::vector<float> data; };

static std::vector<std::string> split(const std::string& s, char c) {
  std::vector<std::string> r; std::stringstream ss(s); std::string t;
  while (std::getline(ss, t, c)) r.push_back(t);
  return r;
}
static std::vector<float> readF32(const std::string& f) {
  std::ifstream is(f, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  // The float count is the byte size divided by 4, so trailing bytes that do not fill a float are
  // dropped.
  std::vector<float> v(b.size() / 4);
  memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

int main(int argc, char** argv) {
  // At least the model, the frame count and one spec are required.
  if (argc < 4) { fprintf(stderr, "usage\n"); return 2; }
  std::ifstream is(argv[1], std::ios::binary);
  std::vector<char> img((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  // atoi gives 0 for a non-numeric argument, in which case no frames run.
  int frames = atoi(argv[2]);
  std::vector<In> ins; std::vector<Out> outs;
  bool outMode = false;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") { outMode = true; continue; }
    auto p = split(a, ':');
    if (!outMode) {
      In in; in.name = p[0];
      size_t c = 1;
      // For example, dims "1x257x2" give count 514.
      for (auto& d : split(p[1], 'x')) { in.dims.push_back(atoi(d.c_str())); c *= in.dims.back(); }
      in.count = c; in.data = readF32(p[2]);
      if (p.size() > 3 && p[3].rfind("state=", 0) == 0) {
        in.stateFrom = p[3].substr(6);
        size_t at = in.stateFrom.find('@');
        if (at != std::string::npos) {
          // For example, "state=h@128" reads output h starting at float 128. Without '@' the
          // offset stays 0.
          in.stateOff = static_cast<size_t>(atoi(in.stateFrom.c_str() + at + 1));
          in.stateFrom = in.stateFrom.substr(0, at);
        }
      }
      ins.push_back(in);
    } else {
      Out o; o.name = p[0]; o.file = p[1]; outs.push_back(o);
    }
  }
  try {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(img.data(), img.size());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // One thread, so the timing reflects single-threaded execution.
    cv::setNumThreads(1);
    std::vector<cv::String> names; for (auto& o : outs) names.push_back(o.name);
    std::map<std::string, std::vector<float>> last;
    double total = 0; int timed = 0;
    for (int f = 0; f < frames; ++f) {
      for (auto& in : ins) {
        cv::Mat m(static_cast<int>(in.dims.size()), in.dims.data(), CV_32F);
        const float* src;
        // A state input takes the file's first `count` floats on frame 0 and, from then on, the
        // previous frame's output read from `last`.
        if (!in.stateFrom.empty() && f > 0) src = last[in.stateFrom].data() + in.stateOff;
        else if (!in.stateFrom.empty()) src = in.data.data();
        else src = in.data.data() + (static_cast<size_t>(f) * in.count) % in.data.size();
        memcpy(m.ptr<float>(), src, in.count * 4);
        net.setInput(m, in.name);
      }
      std::vector<cv::Mat> res;
      auto t0 = std::chrono::steady_clock::now();
      // Outputs are requested in OUT_SPEC order, so res[k] belongs to outs[k].
      net.forward(res, names);
      auto t1 = std::chrono::steady_clock::now();
      // The first five forward calls are left out of the mean. With 5 frames or fewer, nothing is
      // timed and 0.00 is printed.
      if (f >= 5) { total += std::chrono::duration<double, std::micro>(t1 - t0).count(); ++timed; }
      for (size_t k = 0; k < outs.size(); ++k) {
        // A non-contiguous result is cloned so that the pointer range below covers all total()
        // elements in order.
        cv::Mat c = res[k].isContinuous() ? res[k] : res[k].clone();
        std::vector<float> v(c.ptr<float>(), c.ptr<float>() + c.total());
        outs[k].data.insert(outs[k].data.end(), v.begin(), v.end());
        // Only the latest frame's value is kept per output, and the state inputs read it on the
        // next frame.
        last[outs[k].name] = v;
      }
    }
    for (auto& o : outs) {
      std::ofstream os(o.file, std::ios::binary);
      // Raw floats in native byte order, FRAMES times the output size.
      os.write(reinterpret_cast<const char*>(o.data.data()), o.data.size() * 4);
    }
    printf("us_per_frame %.2f\n", timed ? total / timed : 0.0);
  } catch (const cv::Exception& e) {
    fprintf(stderr, "opencv: %s\n", e.what()); return 1;
  }
  return 0;
}
