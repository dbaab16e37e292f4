/*
 * Builds the JSON manifest of a written model by appending text to one string, with no JSON
 * library. manifest_json takes the scalars and configuration from the description, and the sizes,
 * offsets and tensor list from the written result, so both arguments must belong to the same
 * write_model call. The small helpers turn strings, optional floats and integers into JSON text;
 * commas and line breaks are placed by hand, so a new entry must bring its own separator.
 */
#include <cstdio>

#include "tools/model_writer/model_writer.hpp"

namespace tools::model_writer {
namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control-character branch; as
  // negative signed values they would compare below 0x20.
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// An absent value becomes null, which keeps it distinct from 0. Nine significant digits are enough
// to read back the same finite float.
std::string json_float(const std::optional<float>& value) {
  if (!value) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(*value));
  return buf;
}

// The key is inserted without escaping, so it must be plain text like the literals used below.
std::string field(const char* key, std::uint64_t value) {
  return std::string("\"") + key + "\": " + std::to_string(value);
}

}  // namespace

std::string manifest_json(const ModelDescription& model, const WrittenModel& written) {
  const auto& c = model.config;
  std::string out = "{\n";
  out += "  \"name\": " + json_string(model.name) + ",\n";
  out += "  " + field("file_size", written.bytes.size()) + ",\n";
  out += "  " + field("header_len", written.layout.header_len) + ",\n";
  out += "  " + field("def_len", written.layout.def_len) + ",\n";
  out += "  " + field("data_offset", written.layout.data_offset) + ",\n";
  out += "  " + field("persistent_arena_bytes", model.persistent_arena_bytes) + ",\n";
  out += "  " + field("stack_arena_bytes", model.stack_arena_bytes) + ",\n";
  out += "  " + field("heap_arena_bytes", model.heap_arena_bytes) + ",\n";
  out += "  " + field("sample_rate", model.sample_rate) + ",\n";
  out += "  " + field("num_bins", model.num_bins) + ",\n";
  out += "  " + field("delay_hops", model.delay_hops) + ",\n";
  out += "  " + field("network", static_cast<std::uint32_t>(model.network)) + ",\n";
  out += "  \"default_enhancement_level\": " + json_float(model.default_enhancement_level) + ",\n";
  out += "  \"speech_gate_blend\": " + json_float(model.speech_gate_blend) + ",\n";
  // The config object is left out when there is no network, because the configuration is ignored
  // then. Enum values in it are written as their numbers.
  if (model.network != NetworkKind::NoNetwork) {
    out += "  \"config\": {";
    out += field("fft_size", c.fft_size) + ", " + field("hop_size", c.hop_size) + ", ";
    out += field("erb_bands", c.erb_bands) + ", " + field("df_bins", c.df_bins) + ", ";
    out += field("df_order", c.df_order) + ", " + field("df_lookahead", c.df_lookahead) + ", ";
    out += field("conv_lookahead", c.conv_lookahead) + ", ";
    out += "\"input_conv_kernel\": [" + std::to_string(c.input_conv_kernel.time) + ", " +
           std::to_string(c.input_conv_kernel.freq) + "], ";
    out += "\"conv_kernel\": [" + std::to_string(c.conv_kernel.time) + ", " +
           std::to_string(c.conv_kernel.freq) + "], ";
    out += field("conv_channels", c.conv_channels) + ", ";
    out += std::string("\"separable_convs\": ") + (c.separable_convs ? "true" : "false") + ", ";
    out += field("upsample", static_cast<std::uint32_t>(c.upsample)) + ", ";
    out += field("emb_hidden", c.emb_hidden) + ", " + field("enc_gru_layers", c.enc_gru_layers) + ", ";
    out += field("erb_gru_layers", c.erb_gru_layers) + ", " + field("df_gru_layers", c.df_gru_layers) + ", ";
    out += field("linear_groups", c.linear_groups) + ", ";
    out += field("erb_output_activation", static_cast<std::uint32_t>(c.erb_output_activation)) + ", ";
    out += field("df_output_activation", static_cast<std::uint32_t>(c.df_output_activation));
    out += "},\n";
  }
  out += "  \"tensors\": [";
  for (std::size_t i = 0; i < written.tensors.size(); ++i) {
    const TensorSpec& t = written.tensors[i];
    // The separator goes before an entry, so the last one has no trailing comma and an empty list
    // still closes properly.
    out += i == 0 ? "\n" : ",\n";
    out += "    {\"name\": " + json_string(t.name) + ", \"shape\": [";
    for (std::size_t d = 0; d < t.shape.size(); ++d) {
      out += (d == 0 ? "" : ", ") + std::to_string(t.shape[d]);
    }
    // Region offsets count from the start of the data region. With data_offset 192 and
    // region_offset 64 the manifest says 256, where a reader can seek directly in the file.
    out += "], " + field("offset", written.layout.data_offset + t.region_offset) + ", " +
           field("elements", t.elements) + "}";
  }
  out += "\n  ]\n}\n";
  return out;
}

}  // namespace tools::model_writer
