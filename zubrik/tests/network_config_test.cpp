// The builder's frame-range check on configurations whose sizes come straight
// from a model file: values near the top of the word must be judged, not
// overflowed. The check runs before any record is read, so no records are given.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include "tools/model_writer/model_writer.hpp"
#include "zubrik/custom_layers/enhancement_net.hpp"
#include "zubrik/custom_layers/network_definition.hpp"

namespace {

using zubrik::custom_layers::EnhancementNet;
using zubrik::custom_layers::NetworkConfig;
using zubrik::custom_layers::NetworkDefinition;

constexpr std::size_t TOP_BIT = std::size_t{1} << 63;

struct FrameCase {
  std::string name;
  std::function<void(NetworkConfig&)> change;
  std::string message;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class NetworkFrameRangeDeathTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(NetworkFrameRangeDeathTest, JudgesTheRangeWithoutOverflow) {
  // The 16 kHz embedded model's configuration: everything after the range
  // checks then stops at the missing filterbank.
  NetworkConfig config = tools::model_writer::wendrel_l().config;
  GetParam().change(config);
  const NetworkDefinition definition;
  EXPECT_DEATH(EnhancementNet(config, definition), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkFrameRangeDeathTest,
    ::testing::Values(
        FrameCase{"EmbeddedValuesPassTheRange", [](NetworkConfig&) {},
                  "Model tensor erb_filterbank must be a matrix"},
        FrameCase{"ConvLookaheadAtTheTopOfTheWord", [](NetworkConfig& c) { c.conv_lookahead = TOP_BIT - 1; },
                  "Unsupported input frame range"},
        FrameCase{"InputKernelAtTheTopBit", [](NetworkConfig& c) { c.input_conv_kernel.time = TOP_BIT; },
                  "Unsupported input frame range"},
        FrameCase{"DeepFilterLookaheadPastTheTopBit", [](NetworkConfig& c) { c.df_lookahead = TOP_BIT + 4; },
                  "Unsupported input frame range"},
        FrameCase{"HistoryAtTheTopBit",
                  [](NetworkConfig& c) {
                    c.df_order = TOP_BIT;
                    c.conv_lookahead = 3;
                  },
                  "Unsupported input frame range"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

}  // namespace
