// The convolution layers and blocks against PyTorch reference outputs that
// reference/conv_reference.py writes at test time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zubrik/custom_layers/conv2d_norm_act.hpp"
#include "zubrik/custom_layers/conv2d_norm_act_pixelshuffle.hpp"
#include "zubrik/layers/batch_norm_2d.hpp"
#include "zubrik/layers/conv2d/mod.hpp"
#include "zubrik/layers/linear.hpp"
#include "zubrik/tests/conv_test_support.hpp"

namespace {

using namespace zubrik;
using conv_test::run_checked;
using tensor::Tensor;

// Max abs error allowed, relative to the reference's largest magnitude (at least 1):
// f32 sums of at most a few hundred products against a float64 reference.
constexpr double TOLERANCE = 1e-5;

// An array read from a reference file; data holds as many floats as the product of shape.
struct StoredTensor {
  std::vector<std::size_t> shape;
  std::vector<float> data;

  // The view points into data, so this object must outlive it. borrowed takes a mutable pointer,
  // hence the const_cast.
  Tensor borrow() const {
    return Tensor::borrowed(const_cast<float*>(data.data()), data.size(), std::span<const std::size_t>(shape));
  }
};

struct Case {
  std::string name;
  std::string kind;
  std::map<std::string, std::size_t> config;
  std::map<std::string, StoredTensor> tensors;

  // A missing key fails the test but yields 0, so the run goes on and can report more.
  std::size_t operator[](const std::string& key) const {
    auto it = config.find(key);
    EXPECT_NE(it, config.end()) << name << " lacks " << key;
    return it == config.end() ? 0 : it->second;
  }
  bool has(const std::string& tensor) const { return tensors.count(tensor) != 0; }
  const StoredTensor& at(const std::string& tensor) const { return tensors.at(tensor); }
};

// Reads index.txt line by line. A line "case NAME KIND kh=3 ..." opens a case, and "tensor CASE
// NAME FILE 2 3 ..." adds an array to the case opened last, so a case line has to come before its
// tensors. Lines with another tag are skipped.
std::vector<Case> load_cases() {
  const std::string dir = std::string(NRV_TEST_DATA_DIR) + "/conv_vectors/";
  std::ifstream index(dir + "index.txt");
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // return. With no index the list stays empty and cases_of fails as well.
  EXPECT_TRUE(index.good()) << "no reference vectors in " << dir << " (the CTest fixture writes them)";
  std::vector<Case> cases;
  std::string line;
  while (std::getline(index, line)) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "case") {
      Case c;
      in >> c.name >> c.kind;
      for (std::string field; in >> field;) {
        // kh=3 is split at the equals sign into the key kh and the number 3; stoul throws when no
        // number follows.
        const auto eq = field.find('=');
        c.config[field.substr(0, eq)] = std::stoul(field.substr(eq + 1));
      }
      cases.push_back(std::move(c));
    } else if (tag == "tensor") {
      std::string name, tname, file;
      in >> name >> tname >> file;
      StoredTensor t;
      std::size_t count = 1;
      // Reads sizes until the line ends. Without sizes count stays 1, a single value.
      for (std::size_t d; in >> d;) {
        t.shape.push_back(d);
        count *= d;
      }
      t.data.resize(count);
      std::ifstream raw(dir + file, std::ios::binary);
      raw.read(reinterpret_cast<char*>(t.data.data()), static_cast<std::streamsize>(count * sizeof(float)));
      // A file with fewer than count floats sets the fail bit during the read and is caught here.
      EXPECT_TRUE(raw.good()) << file;
      EXPECT_EQ(cases.back().name, name);
      cases.back().tensors.emplace(tname, std::move(t));
    }
  }
  return cases;
}

const std::vector<Case>& all_cases() {
  // Loaded on first use and kept until the program ends, so the pointers from cases_of and the
  // views from borrow() stay valid throughout the tests.
  static const std::vector<Case> cases = load_cases();
  return cases;
}

std::vector<const Case*> cases_of(const std::string& kind) {
  std::vector<const Case*> out;
  for (const Case& c : all_cases()) {
    if (c.kind == kind) out.push_back(&c);
  }
  // Without this a misspelt kind would let a test pass with no case run.
  EXPECT_FALSE(out.empty()) << "no reference cases of kind " << kind;
  return out;
}

void expect_matches(const Tensor& got, const StoredTensor& expected) {
  // A mismatch returns at once, which keeps the indexing of expected.data below in range. The
  // caller still carries on with its next case.
  ASSERT_EQ(conv_test::shape_of(got), expected.shape);
  const std::vector<float> values = conv_test::values(got);
  double scale = 1.0;
  // The tolerance grows with the reference: a largest magnitude of 50 allows an error of 5e-4,
  // while anything up to 1 allows 1e-5.
  for (float v : expected.data) scale = std::max(scale, std::fabs(double{v}));
  double worst = 0.0;
  std::size_t worst_at = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double err = std::fabs(double{values[i]} - double{expected.data[i]});
    if (!(err <= worst)) {
      worst = err;
      worst_at = i;
    }
  }
  EXPECT_LE(worst, TOLERANCE * scale) << "element " << worst_at << ": got " << values[worst_at] << ", expected "
                                      << expected.data[worst_at];
}

// The prefix picks the part of a block: "conv." finds conv.weight, an empty prefix finds weight. A
// missing bias leaves the field at its default, while a missing weight makes at() throw. The
// tensors borrow from the case.
layers::Conv2dParams conv_params(const Case& c, const std::string& prefix) {
  layers::Conv2dParams p;
  p.weight = c.at(prefix + "weight").borrow();
  if (c.has(prefix + "bias")) p.bias = c.at(prefix + "bias").borrow();
  return p;
}

// Unlike the bias of a convolution, all four arrays are required here.
layers::BatchNorm2dParams norm_params(const Case& c, const std::string& prefix) {
  layers::BatchNorm2dParams p;
  p.weight = c.at(prefix + "weight").borrow();
  p.bias = c.at(prefix + "bias").borrow();
  p.running_mean = c.at(prefix + "mean").borrow();
  p.running_var = c.at(prefix + "var").borrow();
  return p;
}

// Accepts any layer with a forward(arenas, Tensor) that takes its input by move; stages goes
// straight to run_checked.
Tensor run_case(arena::Arenas& arenas, const Case& c, const auto& layer,
                conv_test::Stages stages = conv_test::Stages::Single) {
  const StoredTensor& x = c.at("input");
  return run_checked(
      arenas, x.data, x.shape, [&](Tensor in) { return layer.forward(arenas, std::move(in)); }, stages);
}

TEST(ConvReference, Conv2dMatchesTorchInEveryMode) {
  auto arenas = conv_test::make_arenas();
  for (const Case* c : cases_of("conv")) {
    // Adds the case name to failures in this iteration, since one test runs through all cases of
    // its kind.
    SCOPED_TRACE(c->name);
    const layers::Conv2dParams params = conv_params(*c, "");
    const layers::Conv2d conv(params, (*c)["cin"], (*c)["cout"], (*c)["groups"], {(*c)["ph"], (*c)["pw"]},
                              {(*c)["dh"], (*c)["dw"]}, {(*c)["sh"], (*c)["sw"]}, {(*c)["kh"], (*c)["kw"]});
    // The case names say which execution path they are meant to reach.
    const layers::ConvMode expected_mode = c->name.starts_with("std_")       ? layers::ConvMode::Standard
                                           : c->name.starts_with("grouped_") ? layers::ConvMode::Grouped
                                                                             : layers::ConvMode::Depthwise;
    // Checked besides the output, since two paths can compute the same values and a wrong choice
    // would not show there. Names with neither prefix are expected to be depthwise.
    EXPECT_EQ(conv.mode, expected_mode);
    Tensor y = run_case(*arenas, *c, conv);
    expect_matches(y, c->at("output"));
  }
}

TEST(ConvReference, BatchNormMatchesTorchEval) {
  auto arenas = conv_test::make_arenas();
  for (const Case* c : cases_of("batchnorm")) {
    SCOPED_TRACE(c->name);
    const layers::BatchNorm2dParams params = norm_params(*c, "");
    // The channel count comes from axis 1 of the input, not from the config.
    const layers::BatchNorm2d norm(params, c->at("input").shape[1]);
    Tensor y = run_case(*arenas, *c, norm);
    expect_matches(y, c->at("output"));
  }
}

TEST(ConvReference, LinearMatchesTorch) {
  auto arenas = conv_test::make_arenas();
  for (const Case* c : cases_of("linear")) {
    SCOPED_TRACE(c->name);
    const Tensor weight = c->at("weight").borrow();
    const std::optional<Tensor> bias = c->has("bias") ? std::optional(c->at("bias").borrow()) : std::nullopt;
    // linear is given pointers to weight and bias, so both locals must outlive it; a case without
    // bias passes null.
    const layers::LinearLayer linear{&weight, (*c)["fin"], (*c)["fout"], bias ? &*bias : nullptr};
    Tensor y = run_case(*arenas, *c, linear);
    expect_matches(y, c->at("output"));
  }
}

TEST(ConvReference, Conv2dNormActMatchesTorch) {
  auto arenas = conv_test::make_arenas();
  for (const Case* c : cases_of("block")) {
    SCOPED_TRACE(c->name);
    custom_layers::Conv2dNormActParams params;
    params.conv = conv_params(*c, "conv.");
    // The tensors a case carries decide which optional parts are set; pointwise and norm are left
    // alone when theirs are absent.
    if (c->has("pw.weight")) params.pointwise = conv_params(*c, "pw.");
    if (c->has("norm.weight")) params.norm = norm_params(*c, "norm.");
    custom_layers::Conv2dNormActConfig config;
    config.kernel_t = (*c)["kt"];
    config.kernel_f = (*c)["kf"];
    config.in_channels = (*c)["cin"];
    config.out_channels = (*c)["cout"];
    config.lookahead = (*c)["lookahead"];
    config.fstride = (*c)["fstride"];
    config.dilation = (*c)["dilation"];
    // The index stores the activation as a number, which has to match the enumerator's value in
    // layers::Activation.
    config.activation = static_cast<layers::Activation>((*c)["activation"]);
    config.fpad = (*c)["fpad"] != 0;
    config.time_pad = (*c)["time_pad"] != 0;
    config.separable = (*c)["separable"] != 0;
    const custom_layers::Conv2dNormAct block(config, params);
    Tensor y = run_case(*arenas, *c, block, conv_test::Stages::Chain);
    expect_matches(y, c->at("output"));
  }
}

TEST(ConvReference, PixelShuffleBlockMatchesTorch) {
  auto arenas = conv_test::make_arenas();
  for (const Case* c : cases_of("shuffle")) {
    SCOPED_TRACE(c->name);
    custom_layers::Conv2dNormActPixelShuffleParams params;
    params.conv = conv_params(*c, "conv.");
    // Pointwise and norm are unconditional here, in contrast to the block test, so each case must
    // carry both or at() throws.
    params.pointwise = conv_params(*c, "pw.");
    params.norm = norm_params(*c, "norm.");
    const custom_layers::Conv2dNormActPixelShuffle block({(*c)["kt"], (*c)["kf"]}, (*c)["ch"], true, params);
    Tensor y = run_case(*arenas, *c, block, conv_test::Stages::Chain);
    expect_matches(y, c->at("output"));
  }
}

}  // namespace
