// Tag keys that code registers as layer-local: such a tag is carried to the
// next layer of services only when its metadata entry says it may be.
//
// Registration happens during package registration, before start-up hooks
// run; afterwards the list is only read. Thread-safe (one mutex).
#ifndef QCM_STATS_TALLIX_LAYERLOCAL_LAYERLOCAL_H_
#define QCM_STATS_TALLIX_LAYERLOCAL_LAYERLOCAL_H_

#include <functional>
#include <string>
#include <vector>

namespace qcm::stats::tallix::layerlocal {

// Creates the package's (empty) table; idempotent.
void RegisterLayerlocal();

// Appends `keys` to the registered list, in order. Duplicates are kept: the
// tag-context start-up check refuses them.
void RegisterTags(const std::vector<std::string>& keys);

// Installs a function whose result replaces the registered list (null
// removes it).
void SetRegisteredTagsFunc(std::function<std::vector<std::string>()> fn);

// The installed function's result when there is one, else the list of
// RegisterTags calls in registration order.
std::vector<std::string> RegisteredTags();

// Forgets every registration and the installed function (tests only).
void ResetForTest();

}  // namespace qcm::stats::tallix::layerlocal

#endif  // QCM_STATS_TALLIX_LAYERLOCAL_LAYERLOCAL_H_
