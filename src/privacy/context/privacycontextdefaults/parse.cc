// The accepted forms of a job's data-protection attributes and of the
// processing-defaults overlay among its technical labels.
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <array>

#include "base/log/log.h"
#include "privacy/context/privacycontextdefaults/privacycontextdefaults.h"
#include "tech/label/proto/label.pb.h"
#include "util/gofmt/format.h"

namespace qcm::privacy::context::privacycontextdefaults {

namespace internal {

// Standard alphabet, padding required, no whitespace: a lenient decoder
// would take plain words or text forms for base64.
std::optional<std::string> DecodeStdBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  static constexpr std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* a =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(a[i])] = int8_t(i);
    return t;
  }();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    uint32_t acc = 0;
    for (size_t j = 0; j < 4; ++j) {
      uint8_t c = static_cast<uint8_t>(in[i + j]);
      if (c == '=') {
        // Padding only in the last group's last two places.
        if (i + 4 != in.size() || j < 2) return std::nullopt;
        ++pad;
        acc <<= 6;
        continue;
      }
      if (pad > 0 || kValue[c] < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<uint32_t>(kValue[c]);
    }
    // Bits below the last byte must be zero.
    if ((pad == 1 && (acc & 0xff) != 0) || (pad == 2 && (acc & 0xffff) != 0)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>((acc >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(acc & 0xff));
  }
  return out;
}

}  // namespace internal

namespace {

// Quiet: a strict text parse that fails is the normal way to the next form.
class SilentCollector : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, google::protobuf::io::ColumnNumber,
                const std::string&) override {}
  void AddWarning(int, google::protobuf::io::ColumnNumber,
                  const std::string&) override {}
};

bool ParseBinary(std::string_view bytes, Attributes& a) {
  a.Clear();
  return a.ParsePartialFromArray(bytes.data(),
                                 static_cast<int>(bytes.size())) &&
         a.IsInitialized();
}

}  // namespace

StatusOr<Attributes> parseDataProtectionAttributes(std::string_view text) {
  Attributes a;
  if (auto bytes = internal::DecodeStdBase64(text);
      bytes && ParseBinary(*bytes, a)) {
    return a;
  }
  if (!text.empty() && text[0] == 'b') {
    if (auto bytes = internal::DecodeStdBase64(text.substr(1));
        bytes && ParseBinary(*bytes, a)) {
      base::log::Errorf(
          "--ddt_default_configuration flag incorrectly generated with a 'b' "
          "prefix. Python/Mirvale b64encode returns *bytes*. Use "
          "decode('ascii') to convert to a string.");
      return a;
    }
  }
  {
    a.Clear();
    google::protobuf::TextFormat::Parser parser;
    SilentCollector quiet;
    parser.RecordErrorsTo(&quiet);
    if (parser.ParseFromString(std::string(text), &a)) return a;
  }
  if (ParseBinary(text, a)) {
    base::log::Errorf(
        "binary proto detected in --ddt_default_configuration; this is "
        "deprecated. Use the base64-encoded format.");
    return a;
  }
  return fmt::Errorf("failed to parse DataProtectionAttributes");
}

StatusOr<Overlay> parseAnnotationsFromTechLabelEnv(std::string_view text) {
  auto bytes = internal::DecodeStdBase64(text);
  if (!bytes) return fmt::Errorf("illegal base64 data in technical labels");
  ::tech::label::Labels labels;
  // Partial parse and own check: the library's check logs on failure.
  if (!labels.ParsePartialFromString(*bytes) || !labels.IsInitialized()) {
    return fmt::Errorf("proto: cannot parse invalid wire-format data");
  }
  for (const auto& l : labels.label()) {
    if (l.key() != kAnnotationsKey || !l.has_str_value() ||
        l.str_value().empty()) {
      continue;
    }
    auto value = internal::DecodeStdBase64(l.str_value());
    Overlay o;
    if (value && o.ParseFromString(*value)) return o;
  }
  return fmt::Errorf("failed to parse Annotations");
}

}  // namespace qcm::privacy::context::privacycontextdefaults
