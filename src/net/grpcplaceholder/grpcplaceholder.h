// The process-wide table of placeholder gRPC services, keyed by full service
// name. A stub package adds its entry during registration: how to make a
// placeholder server (one whose methods answer UNIMPLEMENTED until a handler
// is set) and how to register one on a server under the default or another
// name.
//
// Thread-safety: the table is guarded by a reader/writer lock.
#ifndef QCM_NET_GRPCPLACEHOLDER_GRPCPLACEHOLDER_H_
#define QCM_NET_GRPCPLACEHOLDER_GRPCPLACEHOLDER_H_

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "grpcpp/grpcpp.h"
#include "util/task/status/status.h"

namespace qcm::net::grpcplaceholder {

// A placeholder server.
class PlaceholderService {
 public:
  virtual ~PlaceholderService() = default;
  // Sets the handler of `method`; an error for unknown methods and for
  // handlers of the wrong type, and then nothing changes.
  virtual Status SetMethodHandler(std::string_view method,
                                  std::any handler) = 0;
};

struct Entry {
  std::function<std::unique_ptr<PlaceholderService>()> make;
  // Both return the service object, which must outlive the built server.
  std::function<std::unique_ptr<grpc::Service>(grpc::ServerBuilder* builder,
                                               PlaceholderService* server)>
      register_default;
  std::function<std::unique_ptr<grpc::Service>(grpc::ServerBuilder* builder,
                                               PlaceholderService* server,
                                               std::string_view service_name)>
      register_renamed;
};

// Adds or replaces the entry for `full_name`.
void Add(std::string_view full_name, Entry entry);

// The entry for `full_name`, or null. Entries are never removed.
const Entry* Find(std::string_view full_name);

}  // namespace qcm::net::grpcplaceholder

#endif  // QCM_NET_GRPCPLACEHOLDER_GRPCPLACEHOLDER_H_
