// Client: the tool's door to the hosted mail service. It acts as each
// mailbox owner in turn through the domain's service-account key, keeps the
// REST service handles of the 3 most recent users, the label maps of the 100
// most recent users and every learned thread-id mapping, charges the user's
// quota before every REST call, and skips every mailbox change in a dry run
// (which also uses the read-only scope).
//
// What every handle shares outlives an evicted handle: the key, parsed once,
// and one connection pool (kept-alive connections, TLS sessions, the CA
// store). Each handle keeps its own token.
//
// Failures are catalog errors, logged where they are made; the caller passes
// them on or drops them. A user whose service handle cannot be built is
// blocked for the rest of the run.
//
// Not thread-safe: one Client belongs to the main task. The quota's limiter
// map has its own lock.
#ifndef QCM_MIGRATE_QUILVEXAPI_CLIENT_H_
#define QCM_MIGRATE_QUILVEXAPI_CLIENT_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/security/cse/cache/cache.h"
#include "migrate/quilvexapi/ratelimit/ratelimit.h"
#include "migrate/quilvexapi/service.h"
#include "migrate/set/set.h"
#include "util/task/status/status.h"

namespace qcm::migrate::quilvexapi {

// Where the client connects and how it retries; FromEnvironment() is what
// the tool uses.
struct ClientSettings {
  ServiceSettings service;
  // The quota's time source and sleeper; must outlive the client.
  ratelimit::Clock* quota_clock = &ratelimit::RealClock();
  // The REST root from QUILVEX_API_ROOT (default kDefaultApiRoot) and the CA
  // bundle from SSL_CERT_FILE (default: the system store).
  static ClientSettings FromEnvironment();
};

class Client {
 public:
  // Reads and parses the key file, which must be a regular file of at most
  // kMaxKeyFileSize bytes. Error 1101 with the path and what was wrong: the
  // system error, the file's kind or size, or the parse error (never the
  // file's content). Nothing is sent yet.
  static StatusOr<std::unique_ptr<Client>> NewClient(
      const std::string& creds_file, int64_t quota, bool dryrun);
  static StatusOr<std::unique_ptr<Client>> NewClient(
      const std::string& creds_file, int64_t quota, bool dryrun,
      ClientSettings settings);

  // The user's service handle, built on a miss. Errors: 2160 for a blocked
  // user (no traffic), 505 when the service cannot be made.
  StatusOr<std::shared_ptr<Service>> ForUser(Context ctx,
                                             const std::string& user);

  // The user's enabled preferred CSE key pair (its `pem` holds the
  // certificate chain, the user's certificate first). Errors: 2141, 2176,
  // 2140, 2142, 2147, or those of ForUser.
  StatusOr<CseKeyPair> GetEncryptionKeyPair(Context ctx,
                                            const std::string& user);

  // The metadata (id, threadId, labelIds, headers) of every message matching
  // `query`, over all pages, in list order. Errors: 2148, 2149, 2147,
  // ForUser's.
  StatusOr<std::vector<RestMessage>> SearchMessages(Context ctx,
                                                    const std::string& user,
                                                    const std::string& query);

  // One label id per name, in ascending name order; missing labels are
  // created (in a dry run given "^synthetic_<name>"). Names are looked up,
  // and created, in the service's form (message::ServiceValue); a name the
  // mailbox holds only in another letter case, a system label's among them
  // ("Sent" for SENT), is that label, as the service would refuse to create
  // it. A name whose service form is empty gets no id and creates nothing:
  // the service takes no such label. A label someone else created since the
  // listing (the service answers 409) is found by listing the labels again.
  // Errors: 2146, 2145, 2147, ForUser's.
  StatusOr<std::vector<std::string>> GetLabelIDs(
      Context ctx, const std::string& user, const set::Set<std::string>& names);

  // Adds `label_id` to `message` (a search result); skipped in a dry run.
  // Errors: 2150, 2147, ForUser's.
  Status LabelMessage(Context ctx, const std::string& user,
                      const RestMessage& message, const std::string& label_id);

  // Inserts `message` (raw bytes, labelIds, and the migration thread id in
  // threadId) into the thread the migration thread maps to; skipped in a dry
  // run. Errors: 2143, 2147, ForUser's.
  Status InsertMessage(Context ctx, const std::string& user,
                       RestMessage message);

  bool dryrun() const { return dryrun_; }

  // Far above any real key file.
  static constexpr int64_t kMaxKeyFileSize = 1 << 20;

 private:
  Client(std::string creds_file, std::shared_ptr<const ServiceAccountKey> key,
         int64_t quota, bool dryrun, ClientSettings settings);

  StatusOr<std::shared_ptr<Service>> create(Context ctx,
                                            const std::string& user);
  // A mailbox's labels by name. Names are kept in the service's form; a name
  // that two labels share maps to the byte-wise smallest of their ids, so
  // it always maps to the same one.
  class LabelMap {
   public:
    void Add(const std::string& name, const std::string& id);
    // The id of the label named `name` exactly, else of one whose name
    // differs from it in letter case alone; null when there is none.
    const std::string* Find(const std::string& name) const;
    size_t size() const { return by_name_.size(); }

   private:
    std::map<std::string, std::string> by_name_;
    // Keyed by the name with its letter case folded.
    std::map<std::string, std::string> by_folded_;
  };
  StatusOr<std::shared_ptr<LabelMap>> fetchLabels(Context ctx,
                                                  const std::string& user);
  StatusOr<std::vector<Label>> listLabels(Context ctx, const std::string& user);
  StatusOr<std::string> createLabel(Context ctx, const std::string& user,
                                    const std::string& name);
  struct StorageID {
    std::string id;
    bool known = false;
  };
  StatusOr<StorageID> quilvexStorageID(Context ctx, const std::string& user,
                                       const std::string& thread_id);
  void recordStorageID(const std::string& user, const std::string& thread_id,
                       const std::string& storage_id);
  // Charges `cost` units of the user's quota (for a retry of a call).
  Service::Charge Charger(const std::string& user, int cost);

  std::string credsFile;
  std::shared_ptr<const ServiceAccountKey> key_;
  // Made with the first handle; shared by every later one.
  std::shared_ptr<ConnectionPool> pool_;
  apps::security::cse::cache::Cache<std::string, std::shared_ptr<Service>>
      clients;
  apps::security::cse::cache::Cache<std::string, std::shared_ptr<LabelMap>>
      labels;
  std::map<std::string, std::map<std::string, std::string>> threadIDs;
  set::Set<std::string> blocklist;
  ratelimit::RateLimits ratelimit;
  bool dryrun_;
  ClientSettings settings_;
};

}  // namespace qcm::migrate::quilvexapi

#endif  // QCM_MIGRATE_QUILVEXAPI_CLIENT_H_
