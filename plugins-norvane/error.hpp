#pragma once

#include <string>

#include "nrv-sdk/error.hpp"

namespace plugins_norvane {

// The Enhancer's error; its one variant, Model, carries the wrapper's error.
struct PluginError {
  nrv_sdk::SdkError model;

  // "Model error: " followed by the wrapper's message.
  std::string message() const { return "Model error: " + model.message(); }
};

}  // namespace plugins_norvane
