// The production dependency layer of this process: where the job sits in the
// stack from cluster bootstrap (bottom) to applications (top), who set it,
// the precedence between setters, and the flag
// production_dependency_layer_override, which a start-up hook turns into
// the current layer.
//
// Thread-safety: the current layer and its source are guarded by a
// reader/writer lock; Set holds the write lock for its whole run, log lines
// included. The start-up hook runs during Init.
#ifndef QCM_PRODUCTION_DEPENDENCY_PRODLAYER_PRODLAYER_H_
#define QCM_PRODUCTION_DEPENDENCY_PRODLAYER_PRODLAYER_H_

#include <any>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/flag/value.h"
#include "util/task/status/status.h"

namespace qcm::production::dependency::prodlayer {

// A named layer. Equal when both name and value are.
class Layer {
 public:
  Layer() = default;
  Layer(std::string name, double value)
      : name_(std::move(name)), value_(value) {}
  const std::string& Name() const { return name_; }
  double Value() const { return value_; }
  bool operator==(const Layer&) const = default;

 private:
  std::string name_;
  double value_ = 0;
};

// Who set a layer: "FLAG", "POLICY", "API" or "DEFAULT", highest
// precedence first.
using LayerSourceType = std::string;
inline constexpr char kSourceFlag[] = "FLAG";
inline constexpr char kSourcePolicy[] = "POLICY";
inline constexpr char kSourceAPI[] = "API";
inline constexpr char kSourceDefault[] = "DEFAULT";

// "Not set" (-1) and "outside the stack" (99999).
const Layer& UnknownLayer();
const Layer& NoLayer();

// The layer table, bottom to top, UNKNOWN_LAYER first and NO_LAYER last.
std::span<const Layer> Layers();

// Declares the flag and registers initLayerFromFlag right after it;
// idempotent.
void RegisterProdlayer();

// The table row with exactly `name`.
std::optional<Layer> GetLayerByName(std::string_view name);

// Makes the table row named like `layer` current with `source`, when the
// precedence allows. Never fails: every outcome is logged.
void Set(const Layer& layer, const LayerSourceType& source);

// Whether a layer set by `current` may be replaced by one set by `next`.
bool sourceCanOverwrite(const LayerSourceType& next,
                        const LayerSourceType& current);

// The start-up hook: the flag's layer with source "FLAG", or NO_LAYER with
// source "DEFAULT" when the flag was not given.
void initLayerFromFlag();

// The flag value: one Layer, UNKNOWN_LAYER until set. Set takes a table
// name; any other text is INVALID_ARGUMENT "unknown layer: %s, set to
// UNKNOWN_LAYER" and keeps the held layer.
class LayerFlag : public ::qcm::base::flag::Value {
 public:
  LayerFlag();
  Layer layer() const;
  std::any Get() const override { return layer(); }
  Status Set(std::string_view text) override;
  std::string String() const override { return layer().Name(); }

 private:
  mutable std::mutex mu_;
  Layer l_;  // guarded by mu_
};

namespace internal {
// The current layer and its source.
std::pair<Layer, LayerSourceType> Current();
// Puts the current layer back to UNKNOWN_LAYER with no source.
void ResetForTest();
// The flag's value object (RegisterProdlayer must have run).
LayerFlag& FlagValue();
}  // namespace internal

}  // namespace qcm::production::dependency::prodlayer

#endif  // QCM_PRODUCTION_DEPENDENCY_PRODLAYER_PRODLAYER_H_
