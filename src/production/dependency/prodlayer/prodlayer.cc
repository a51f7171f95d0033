/*
 * Keeps one process-wide current layer with its source and decides by precedence whether a later
 * setter may replace it. RegisterProdlayer declares the override flag and registers
 * initLayerFromFlag, which hands the parsed flag value to Set. Registration must come before that
 * hook and before internal::FlagValue, since both dereference the pointer it stores. Layers are
 * rows of one fixed table, whose first and last rows double as the two sentinels.
 */
#include "production/dependency/prodlayer/prodlayer.h"

#include <google/protobuf/descriptor.h>

#include <shared_mutex>

#include "base/exit/exit.h"
#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "util/nodestructor/no_destructor.h"
#include "util/task/codes.pb.h"
#include "util/task/status/coded_status.h"

namespace qcm::production::dependency::prodlayer {
namespace {

namespace log = ::qcm::base::log;

// Looked up by exact name in the generated descriptor pool, so it must match the path the schema
// was compiled under.
constexpr char kSchemaFile[] =
    "production/dependency/rpc/outboundacl/proto/protocols.proto";

// Row order matters: UnknownLayer takes the front and NoLayer the back, so new rows belong between
// them. Building on first use lets State's initialiser call in here whatever the static
// initialisation order.
const std::vector<Layer>& Table() {
  static ::qcm::util::nodestructor::NoDestructor<std::vector<Layer>> t(
      std::vector<Layer>{
          {"UNKNOWN_LAYER", -1},
          {"CLUSTER_BOOTSTRAP_QUEMBEL", 10},
          {"CLUSTER_NETWORK_FABRIC", 20},
          {"CLUSTER_SCOPED_BASE", 30},
          {"BACKBONE_NETWORK", 40},
          {"CROSS_CLUSTER_INFRASTRUCTURE", 50},
          {"CLOUD_PRODUCTS", 60},
          {"PER_PA_INFRA", 70},
          {"APPLICATION", 80},
          {"NO_LAYER", 99999},
      });
  return *t;
}

// UNKNOWN_LAYER with an empty source is the start state. Set looks at current, not source, to tell
// whether a layer was set before.
struct State {
  std::shared_mutex mu;
  Layer current = UnknownLayer();  // guarded by mu
  LayerSourceType source;          // guarded by mu
};

State& TheState() {
  static ::qcm::util::nodestructor::NoDestructor<State> s;
  return *s;
}

// Null until RegisterProdlayer stores the declared flag object here.
LayerFlag*& Flag() {
  static LayerFlag* f = nullptr;
  return f;
}

// Stores `layer` and `source` as current; mu must be held for writing.
void setLayerInternal(State& s, const Layer& layer,
                      const LayerSourceType& source) {
  s.current = layer;
  s.source = source;
  // NO_LAYER is stored without this line, so a job that falls back to the default starts silently.
  if (layer != NoLayer()) {
    log::Infof("layer successfully set to %s with source %s", layer.Name(),
               source);
  }
}

}  // namespace

const Layer& UnknownLayer() { return Table().front(); }
const Layer& NoLayer() { return Table().back(); }
std::span<const Layer> Layers() { return Table(); }

std::optional<Layer> GetLayerByName(std::string_view name) {
  for (const Layer& l : Table()) {
    if (l.Name() == name) return l;
  }
  return std::nullopt;
}

// Equality is tested first, so even an unlisted source may replace itself. API over DEFAULT
// passes, API over POLICY does not. Over an empty source, FLAG is the one named source that
// passes.
bool sourceCanOverwrite(const LayerSourceType& next,
                        const LayerSourceType& current) {
  if (next == current || next == kSourceFlag) return true;
  if (next == kSourcePolicy)
    return current == kSourceAPI || current == kSourceDefault;
  if (next == kSourceAPI) return current == kSourceDefault;
  return false;
}

void Set(const Layer& layer, const LayerSourceType& source) {
  State& s = TheState();
  std::unique_lock lock(s.mu);
  if (layer == UnknownLayer()) {
    log::Errorf("Cannot set layer to UnknownLayer with source %s", source);
    return;
  }
  // The first setter skips the precedence test, whatever its source. A refused source returns here
  // before its layer name is looked up.
  if (s.current != UnknownLayer() && !sourceCanOverwrite(source, s.source)) {
    log::Infof(
        "layer %s already set by higher precedence source %s, ignoring new "
        "layer %s set by %s",
        s.current.Name(), s.source, layer.Name(), source);
    return;
  }
  // The lookup uses the name alone, so the table's value replaces the caller's:
  // Layer("APPLICATION", 75) is stored with 80.
  std::optional<Layer> row = GetLayerByName(layer.Name());
  if (!row) {
    log::Errorf("unknown layer: %s from source %s; keeping layer %s",
                layer.Name(), source, s.current.Name());
    return;
  }
  // Logged before the store, while the old layer and source are still there to print.
  if (s.current != UnknownLayer()) {
    log::Infof(
        "overriding current layer (%s) set by %s with new layer (%s) set by %s",
        s.current.Name(), s.source, row->Name(), source);
  }
  setLayerInternal(s, *row, source);
}

void initLayerFromFlag() {
  const Layer flag_layer = internal::FlagValue().layer();
  // Start-up runs before any other setter, so the lock is not needed here;
  // the source stays as it was (empty).
  TheState().current = flag_layer;
  // A flag explicitly set to UNKNOWN_LAYER looks the same as one not given.
  if (flag_layer == UnknownLayer()) {
    Set(NoLayer(), kSourceDefault);
  } else {
    // Set finds this layer already current with an empty source, which FLAG may replace, so it
    // also logs an "overriding" line.
    Set(flag_layer, kSourceFlag);
  }
}

LayerFlag::LayerFlag() : l_(UnknownLayer()) {}

Layer LayerFlag::layer() const {
  std::lock_guard lock(mu_);
  return l_;
}

Status LayerFlag::Set(std::string_view text) {
  std::optional<Layer> row = GetLayerByName(text);
  if (!row) {
    return ::qcm::util::task::status::Error(
        ::util::error::INVALID_ARGUMENT,
        "unknown layer: " + std::string(text) + ", set to UNKNOWN_LAYER");
  }
  std::lock_guard lock(mu_);
  l_ = *row;
  return OkStatus();
}

void RegisterProdlayer() {
  static std::once_flag once;
  std::call_once(once, [] {
    Flag() = ::qcm::base::flag::CommandLine().Var(
        std::make_unique<LayerFlag>(), "production_dependency_layer_override",
        "Override where this job sits in the production dependency stack. "
        "See the production dependency layers guide on the internal docs "
        "site.");
    ::qcm::base::korvane::RegisterInit(initLayerFromFlag);
    // Stops the process at registration when the schema's descriptor is absent from the binary.
    if (::google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
            kSchemaFile) == nullptr) {
      ::qcm::base::exit::Panic(
          std::string("production/dependency/prodlayer: schema not linked: ") +
          kSchemaFile);
    }
  });
}

namespace internal {

// Both fields are copied under one shared lock, so the pair is not mixed from two Set calls.
std::pair<Layer, LayerSourceType> Current() {
  State& s = TheState();
  std::shared_lock lock(s.mu);
  return {s.current, s.source};
}

// Leaves the flag object alone; a test that needs the flag unset must reset it separately.
void ResetForTest() {
  State& s = TheState();
  std::unique_lock lock(s.mu);
  s.current = UnknownLayer();
  s.source.clear();
}

LayerFlag& FlagValue() { return *Flag(); }

}  // namespace internal

}  // namespace qcm::production::dependency::prodlayer
