// The interface of a debug-log backend: a client adapter takes completed
// debug-log entries and delivers them.
#ifndef QCM_FRAMEWORKS_DEBUG_MORVISH_CLIENTADAPTER_CLIENTADAPTER_H_
#define QCM_FRAMEWORKS_DEBUG_MORVISH_CLIENTADAPTER_CLIENTADAPTER_H_

#include <string>

#include "frameworks/debug/morvish/core/proto/morvish_entry.pb.h"
#include "util/task/status/status.h"

namespace qcm::frameworks::debug::morvish::clientadapter {

// A debug-log backend. Implementations used by a span shared between tasks
// must allow concurrent calls.
class ClientAdapter {
 public:
  virtual ~ClientAdapter() = default;
  // OK when the adapter is set up and ready to take entries.
  virtual Status InitOk() = 0;
  // Delivers one entry to the backend.
  virtual Status Log(const ::morvish::core::MorvishEntry& entry) = 0;
  // The name of the backend system.
  virtual std::string SystemName() = 0;
};

}  // namespace qcm::frameworks::debug::morvish::clientadapter

#endif  // QCM_FRAMEWORKS_DEBUG_MORVISH_CLIENTADAPTER_CLIENTADAPTER_H_
