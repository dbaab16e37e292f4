/*
 * Turns a model buffer into a LoadedModel; the core's status is checked first, and the handle is
 * used only after success.
 */
#include "nrv-sdk/model.hpp"

namespace nrv_sdk {

zubrik::Result<LoadedModel, SdkError> LoadedModel::from_memory(const uint8_t* data, size_t len) {
  NrvModel* handle = nullptr;
  if (auto status = handle_error(nrv_model_create_from_buffer(&handle, data, len)); !status) {
    return zubrik::fail(status.error());
  }
  NRV_ASSERT(handle != nullptr, "C library returned success but null pointer");
  return LoadedModel(handle);
}

}  // namespace nrv_sdk
