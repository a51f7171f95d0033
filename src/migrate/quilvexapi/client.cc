/*
 * Carries out the mail service requests of a migration on behalf of many users, within a quota. A
 * request gets the user's Service through ForUser, waits on ratelimit for its cost, and then calls
 * the Service with a Charger for the same cost; outcomes are turned into counters and numbered
 * messages. Services, label maps and thread ids are remembered per user between calls, and a user
 * whose connection could not be set up lands in blocklist. In a dry run the scope is read-only,
 * and inserting, labelling and label creation return before they ask for a Service.
 */
#include "migrate/quilvexapi/client.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "migrate/message/message.h"
#include "util/gofmt/format.h"
#include "util/oserror/oserror.h"

namespace qcm::migrate::quilvexapi {
namespace {

namespace msg = apps::security::cse::decrypter::msg;
namespace counters = apps::security::cse::counters;

using ratelimit::kCostIdentitiesGet;
using ratelimit::kCostKeypairsGet;
using ratelimit::kCostLabelsCreate;
using ratelimit::kCostLabelsList;
using ratelimit::kCostMessagesGet;
using ratelimit::kCostMessagesInsert;
using ratelimit::kCostMessagesList;
using ratelimit::kCostMessagesModify;
using ratelimit::kCostThreadsGet;

// Reads the key file: a regular file of at most `max` bytes. A FIFO or a
// device is refused before anything is read from it (opening does not wait
// for a writer), and a file that grows past `max` while read is refused too.
StatusOr<std::string> ReadKeyFile(const std::string& path, int64_t max) {
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
  // the key file out of programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return util::oserror::PathError("open", path, errno);
  // Closes the descriptor on every return below, including the one hidden in ASSIGN_OR_RETURN.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ASSIGN_OR_RETURN(const struct stat st,
                   util::oserror::RegularFileStat(fd, path, "read"));
  auto too_big = [&] {
    return Status::New("read " + path + ": larger than " + std::to_string(max) +
                       " bytes");
  };
  if (st.st_size > max) return too_big();
  // Sized from the file (a key file is a few KiB), growing up to one byte
  // past the limit should the file grow while it is read.
  const size_t limit = static_cast<size_t>(max) + 1;
  // The spare byte lets the last read report the end of the file without growing the buffer: a
  // 40-byte file gets 41 bytes, is read whole, and the next read returns 0. It also keeps the
  // buffer of an empty file from having size zero, which doubling could not grow.
  std::string data(std::min(static_cast<size_t>(st.st_size) + 1, limit), '\0');
  size_t got = 0;
  while (got < limit) {
    // A full buffer must grow before reading, since a read of zero bytes returns 0 and would look
    // like the end of the file. With max 100, a buffer of 41 grows to 82 and then to 101, never
    // beyond limit.
    if (got == data.size()) data.resize(std::min(data.size() * 2, limit));
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    // A signal arrived before any data did; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::oserror::PathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Only the extra byte of limit can push got past max, so a file of exactly max bytes is
  // accepted.
  if (got > static_cast<size_t>(max)) return too_big();
  data.resize(got);
  return data;
}

// `name` (valid UTF-8) with its letter case folded: two label names the
// service takes for one fold to the same text.
std::string FoldCase(const std::string& name) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
  // Full Unicode folding, not a byte-wise lower-casing: "Straße" and "STRASSE" both become
  // "strasse".
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The service's answer to creating a label whose name a label already has.
bool IsNameTaken(const Status& s) {
  // GetLabelIDs passes in the status of every creation, successful ones too, so a status without
  // an ApiError has to answer false.
  const ApiError* e = s.As<ApiError>();
  return e != nullptr && e->http_status() == 409;
}

}  // namespace

ClientSettings ClientSettings::FromEnvironment() {
  ClientSettings s;
  // A variable set to the empty string counts as unset, here and below, and leaves the default in
  // place.
  if (const char* root = std::getenv(kApiRootEnv);
      root != nullptr && *root != '\0') {
    s.service.api_root = root;
  }
  if (const char* ca = std::getenv("SSL_CERT_FILE");
      ca != nullptr && *ca != '\0') {
    s.service.transport.ca_bundle = ca;
  }
  return s;
}

StatusOr<std::unique_ptr<Client>> Client::NewClient(
    const std::string& creds_file, int64_t quota, bool dryrun) {
  return NewClient(creds_file, quota, dryrun,
                   ClientSettings::FromEnvironment());
}

StatusOr<std::unique_ptr<Client>> Client::NewClient(
    const std::string& creds_file, int64_t quota, bool dryrun,
    ClientSettings settings) {
  StatusOr<std::string> json = ReadKeyFile(creds_file, kMaxKeyFileSize);
  if (!json.ok()) return msg::Errorf(msg::M1101, creds_file, json.status());
  // One parse for the whole run: a key file that cannot be used ends the
  // run here rather than failing every owner's every message. Parse errors
  // are fixed texts that never quote the file.
  StatusOr<std::shared_ptr<const ServiceAccountKey>> key =
      ServiceAccountKey::Parse(*json);
  // The raw key text is wiped before the result is looked at, so that it happens on failure too.
  // Unlike a plain memset, this call is not optimized away.
  OPENSSL_cleanse(json->data(), json->size());
  if (!key.ok()) return msg::Errorf(msg::M1101, creds_file, key.status());
  return std::unique_ptr<Client>(new Client(
      creds_file, std::move(key).value(), quota, dryrun, std::move(settings)));
}

// Members are initialized in the order of their declaration, so ratelimit has to be declared
// before settings_: it reads quota_clock from the parameter that settings_ then moves from.
Client::Client(std::string creds_file,
               std::shared_ptr<const ServiceAccountKey> key, int64_t quota,
               bool dryrun, ClientSettings settings)
    : credsFile(std::move(creds_file)),
      key_(std::move(key)),
      clients(3),
      labels(100),
      ratelimit(quota, settings.quota_clock),
      dryrun_(dryrun),
      settings_(std::move(settings)) {}

// Lets a Service charge the same user again during a call whose first charge the caller has
// already paid. The user is copied but the Client is captured by pointer, so the callback must not
// outlive it.
Service::Charge Client::Charger(const std::string& user, int cost) {
  return [this, user, cost] { return ratelimit.Wait(user, cost); };
}

StatusOr<std::shared_ptr<Service>> Client::ForUser(Context ctx,
                                                   const std::string& user) {
  // create is the loader for clients; it applies blocklist itself, so callers need no check of
  // their own.
  return clients.Get(user,
                     [&](const std::string& u) { return create(ctx, u); });
}

StatusOr<std::shared_ptr<Service>> Client::create(Context ctx,
                                                  const std::string& user) {
  // One failed setup is enough: later attempts for this user end here with M2160, without touching
  // the pool or the Service, and are counted apart from real failures.
  if (blocklist.Contains(user)) {
    counters::Up("apiclient.ClientConnectionsNotAttempted");
    return msg::Errorf(msg::M2160, user);
  }
  counters::Up("apiclient.ClientConnectionAttempts");
  const std::string scope = dryrun_ ? kReadonlyScope : kModifyScope;
  // Failures after the blocklist check go through here, so that the user is blocked and the
  // failure counted together.
  auto fail = [&](Status err) -> Status {
    blocklist.Add(user);
    counters::Up("apiclient.ClientConnectionsFailed");
    return err;
  };
  // The first user to get this far creates the pool, and later users share it. If that fails,
  // pool_ stays null and the next user tries again, though the current one is blocked.
  if (pool_ == nullptr) {
    StatusOr<std::shared_ptr<ConnectionPool>> pool =
        ConnectionPool::New(settings_.service.transport);
    if (!pool.ok()) return fail(msg::Errorf(msg::M505, pool.status()));
    pool_ = std::move(pool).value();
  }
  StatusOr<std::unique_ptr<Service>> service =
      Service::New(key_, scope, user, settings_.service, pool_);
  if (!service.ok()) return fail(msg::Errorf(msg::M505, service.status()));
  msg::Infof(msg::M2030, user, scope);
  counters::Up("apiclient.ClientConnectionsSucceeded");
  return std::shared_ptr<Service>(std::move(service).value());
}

StatusOr<CseKeyPair> Client::GetEncryptionKeyPair(Context ctx,
                                                  const std::string& user) {
  ASSIGN_OR_RETURN(std::shared_ptr<Service> svc, ForUser(ctx, user));
  RETURN_IF_ERROR(ratelimit.Wait(user, kCostIdentitiesGet));
  StatusOr<CseIdentity> identity =
      svc->GetCseIdentity(ctx, user, user, Charger(user, kCostIdentitiesGet));
  if (!identity.ok()) return msg::Errorf(msg::M2141, user, identity.status());
  std::string id;
  // The primary key pair wins over the encryption key pair when an identity names both. An
  // identity with neither is an error, because there is no id to fetch.
  if (!identity->primary_key_pair_id.empty()) {
    id = identity->primary_key_pair_id;
  } else if (identity->encryption_key_pair_id) {
    id = *identity->encryption_key_pair_id;
  } else {
    return msg::Errorf(msg::M2176, user);
  }
  msg::Infof(msg::M2034, user, id);
  RETURN_IF_ERROR(ratelimit.Wait(user, kCostKeypairsGet));
  StatusOr<CseKeyPair> kp =
      svc->GetCseKeyPair(ctx, user, id, Charger(user, kCostKeypairsGet));
  if (!kp.ok()) return msg::Errorf(msg::M2140, user, kp.status());
  // A pair that was fetched without trouble is still refused unless its state is exactly
  // "enabled".
  if (kp->enablement_state != "enabled") return msg::Errorf(msg::M2142, user);
  msg::Infof(msg::M2035, user, kp->key_pair_id);
  return kp;
}

StatusOr<std::vector<RestMessage>> Client::SearchMessages(
    Context ctx, const std::string& user, const std::string& query) {
  ASSIGN_OR_RETURN(std::shared_ptr<Service> svc, ForUser(ctx, user));
  std::vector<RestMessage> result;
  result.reserve(5);
  std::string page_token;
  // Pages are followed until one has no next token; a page without messages does not end the loop.
  // The first request sends an empty token.
  while (true) {
    RETURN_IF_ERROR(ratelimit.Wait(user, kCostMessagesList));
    counters::Up("quilvexapi.ListMessagesAttempts");
    StatusOr<MessageList> page = svc->ListMessages(
        ctx, user, query, page_token, Charger(user, kCostMessagesList));
    if (!page.ok()) {
      counters::Up("quilvexapi.ListMessagesFailures");
      return msg::Errorf(msg::M2148, user, page.status());
    }
    counters::Up("quilvexapi.ListMessagesSuccesses");
    for (RestMessage& m : page->messages) result.push_back(std::move(m));
    if (page->next_page_token.empty()) break;
    page_token = page->next_page_token;
  }
  // Each listed entry is replaced in place by its metadata, at one request per message: 250
  // messages on 3 pages cost 253 requests. A single failure drops the whole result, so callers
  // never see a partial list.
  for (RestMessage& m : result) {
    RETURN_IF_ERROR(ratelimit.Wait(user, kCostMessagesGet));
    counters::Up("quilvexapi.GetMessageAttempts");
    StatusOr<RestMessage> full = svc->GetMessageMetadata(
        ctx, user, m.id, Charger(user, kCostMessagesGet));
    if (!full.ok()) {
      counters::Up("quilvexapi.GetMessageFailures");
      return msg::Errorf(msg::M2149, user, m.id, full.status());
    }
    counters::Up("quilvexapi.GetMessageSuccesses");
    m = std::move(full).value();
  }
  return result;
}

StatusOr<std::vector<Label>> Client::listLabels(Context ctx,
                                                const std::string& user) {
  ASSIGN_OR_RETURN(std::shared_ptr<Service> svc, ForUser(ctx, user));
  counters::Up("quilvexapi.ListLabelAttempts");
  // The attempt is already counted, so a failed wait has to count as a failure to keep attempts
  // equal to successes plus failures. createLabel and InsertMessage do the same.
  Status paid = ratelimit.Wait(user, kCostLabelsList);
  if (!paid.ok()) {
    counters::Up("quilvexapi.ListLabelFailures");
    return paid;
  }
  StatusOr<std::vector<Label>> list =
      svc->ListLabels(ctx, user, Charger(user, kCostLabelsList));
  if (!list.ok()) {
    counters::Up("quilvexapi.ListLabelFailures");
    return msg::Errorf(msg::M2146, user, list.status());
  }
  counters::Up("quilvexapi.ListLabelSuccesses");
  return list;
}

void Client::LabelMap::Add(const std::string& name, const std::string& id) {
  // Of several ids under one key the smallest is kept, which makes the result independent of the
  // listing order. Ids compare as text: for "Work" with Label_9 and "work" with Label_12, the
  // folded key "work" gets Label_12, since '1' sorts before '9'. Each exact name keeps its own id.
  auto keep = [&id](std::map<std::string, std::string>& map, std::string key) {
    auto [it, added] = map.emplace(std::move(key), id);
    if (!added && id < it->second) it->second = id;
  };
  keep(by_name_, name);
  keep(by_folded_, FoldCase(name));
}

const std::string* Client::LabelMap::Find(const std::string& name) const {
  // The exact name goes first, so labels differing only in case stay apart: in the example above
  // "Work" finds Label_9, while "WORK" has no exact entry and gets Label_12. The pointer leads
  // into the map and is good only until that map is replaced.
  if (auto it = by_name_.find(name); it != by_name_.end()) return &it->second;
  if (auto it = by_folded_.find(FoldCase(name)); it != by_folded_.end())
    return &it->second;
  return nullptr;
}

StatusOr<std::shared_ptr<Client::LabelMap>> Client::fetchLabels(
    Context ctx, const std::string& user) {
  ASSIGN_OR_RETURN(std::vector<Label> list, listLabels(ctx, user));
  auto map = std::make_shared<LabelMap>();
  // Keyed as the names asked for are looked up.
  for (const Label& l : list) map->Add(message::ServiceValue(l.name), l.id);
  msg::Infof(msg::M2037, user, static_cast<int64_t>(map->size()));
  return map;
}

StatusOr<std::string> Client::createLabel(Context ctx, const std::string& user,
                                          const std::string& name) {
  // A dry run makes up an id, "^synthetic_Work" for "Work", without a request. GetLabelIDs stores
  // it like a real one, and LabelMessage returns before it would be sent.
  if (dryrun_) return fmt::Sprintf("^synthetic_%s", name);
  ASSIGN_OR_RETURN(std::shared_ptr<Service> svc, ForUser(ctx, user));
  counters::Up("quilvexapi.CreateLabelAttempts");
  Status paid = ratelimit.Wait(user, kCostLabelsCreate);
  if (!paid.ok()) {
    counters::Up("quilvexapi.CreateLabelFailures");
    return paid;
  }
  StatusOr<Label> label =
      svc->CreateLabel(ctx, user, name, Charger(user, kCostLabelsCreate));
  if (!label.ok()) {
    counters::Up("quilvexapi.CreateLabelFailures");
    // The caller resolves a name taken since its listing; only a label
    // still missing then is a failure, logged there.
    if (IsNameTaken(label.status())) return label.status();
    return msg::Errorf(msg::M2145, user, label.status());
  }
  counters::Up("quilvexapi.CreateLabelSuccesses");
  return label->id;
}

StatusOr<std::vector<std::string>> Client::GetLabelIDs(
    Context ctx, const std::string& user, const set::Set<std::string>& names) {
  // The map is held by shared pointer and changed below, so that labels found or created now are
  // known to the user's later calls.
  ASSIGN_OR_RETURN(auto map, labels.Get(user, [&](const std::string& u) {
    return fetchLabels(ctx, u);
  }));
  // Not parallel to names: blank names are left out, and two names that differ only in case can
  // yield the same id twice.
  std::vector<std::string> ids;
  for (const std::string& asked : names.All()) {
    const std::string name = message::ServiceValue(asked);
    // An export's empty label piece, or a folder named with blanks only:
    // the service refuses to create a label without a name.
    if (name.empty()) continue;
    if (const std::string* id = map->Find(name)) {
      ids.push_back(*id);
      continue;
    }
    StatusOr<std::string> id = createLabel(ctx, user, name);
    // Tested before the general error return, because a taken name can still be resolved.
    if (IsNameTaken(id.status())) {
      // Someone else (another run for the same mailbox, say) created the
      // label after the listing: the mailbox's labels, listed again, hold it.
      ASSIGN_OR_RETURN(auto listed, fetchLabels(ctx, user));
      *map = std::move(*listed);
      // Looked up only after the map was replaced through the pointer, as earlier results of Find
      // no longer hold. A name still missing now is reported with the original creation error.
      const std::string* theirs = map->Find(name);
      if (theirs == nullptr) return msg::Errorf(msg::M2145, user, id.status());
      ids.push_back(*theirs);
      continue;
    }
    if (!id.ok()) return id.status();
    // Stored at once, so that a later name in this same call that differs only in case finds the
    // label instead of trying to create it.
    map->Add(name, *id);
    msg::Infof(msg::M2038, user, name, *id);
    ids.push_back(*id);
  }
  return ids;
}

Status Client::LabelMessage(Context ctx, const std::string& user,
                            const RestMessage& message,
                            const std::string& label_id) {
  if (dryrun_) {
    counters::Up("quilvexapi.ModifiesSkippedDryrun");
    return Status();
  }
  ASSIGN_OR_RETURN(std::shared_ptr<Service> svc, ForUser(ctx, user));
  // Here the wait comes before the attempt counter, so a failed wait is returned without being
  // counted.
  RETURN_IF_ERROR(ratelimit.Wait(user, kCostMessagesModify));
  counters::Up("quilvexapi.ModifyMessageAttempts");
  Status s = svc->AddLabel(ctx, user, message.id, label_id,
                           Charger(user, kCostMessagesModify));
  if (!s.ok()) {
    counters::Up("quilvexapi.ModifyMessageFailures");
    return msg::Errorf(msg::M2150, user, message.id, label_id, s);
  }
  counters::Up("quilvexapi.ModifyMessageSuccesses");
  return Status();
}

StatusOr<Client::StorageID> Client::quilvexStorageID(
    Context ctx, const std::string& user, const std::string& thread_id) {
  // known tells InsertMessage whether there is anything to learn from the answer. A message
  // without a thread has nothing to map, so it counts as known.
  if (thread_id.empty()) return StorageID{"", true};
  // Nested find calls, since operator[] would add empty entries for users and threads that were
  // merely asked about.
  if (auto u = threadIDs.find(user); u != threadIDs.end()) {
    if (auto t = u->second.find(thread_id); t != u->second.end())
      return StorageID{t->second, true};
  }
  ASSIGN_OR_RETURN(std::shared_ptr<Service> svc, ForUser(ctx, user));
  counters::Up("quilvexapi.GetThreadCalls");
  // A failed wait says nothing about the thread, so it is returned as an error instead of being
  // taken for a missing thread.
  RETURN_IF_ERROR(ratelimit.Wait(user, kCostThreadsGet));
  // Any failure means the thread is not usable: the message starts a new one.
  if (!svc->GetThread(ctx, user, thread_id, Charger(user, kCostThreadsGet))
           .ok()) {
    return StorageID{"", false};
  }
  // The thread exists under its own id, so it maps to itself, and its later messages skip the
  // GetThread request.
  threadIDs[user][thread_id] = thread_id;
  msg::Infof(msg::M2039, user, thread_id, thread_id);
  return StorageID{thread_id, true};
}

void Client::recordStorageID(const std::string& user,
                             const std::string& thread_id,
                             const std::string& storage_id) {
  // Ties a migration thread to the thread the service started for its first message. If "A1" was
  // answered with "B7", the next message of "A1" is sent with "B7" and needs no GetThread. Entries
  // are per user, so the same migration thread can map differently in another mailbox.
  threadIDs[user][thread_id] = storage_id;
  msg::Infof(msg::M2039, user, thread_id, storage_id);
}

Status Client::InsertMessage(Context ctx, const std::string& user,
                             RestMessage message) {
  if (dryrun_) {
    counters::Up("quilvexapi.InsertsSkippedDryrun");
    return Status();
  }
  ASSIGN_OR_RETURN(std::shared_ptr<Service> svc, ForUser(ctx, user));
  // Copied because the field is overwritten below and the message then moved away, while the
  // original id is still needed as the key for recording.
  const std::string migration_thread = message.thread_id;
  ASSIGN_OR_RETURN(StorageID storage,
                   quilvexStorageID(ctx, user, migration_thread));
  // Either a thread id usable in this mailbox or empty, which lets the service start a new thread.
  message.thread_id = storage.id;
  counters::Up("quilvexapi.InsertAttempts");
  Status paid = ratelimit.Wait(user, kCostMessagesInsert);
  if (!paid.ok()) {
    counters::Up("quilvexapi.InsertFailures");
    return paid;
  }
  StatusOr<RestMessage> inserted = svc->InsertMessage(
      ctx, user, std::move(message), Charger(user, kCostMessagesInsert));
  if (!inserted.ok()) {
    counters::Up("quilvexapi.InsertFailures");
    return msg::Errorf(msg::M2143, user, inserted.status());
  }
  // An answer without a thread id teaches nothing; recording it would send
  // the rest of the migration thread in without a thread.
  if (!storage.known && !inserted->thread_id.empty()) {
    recordStorageID(user, migration_thread, inserted->thread_id);
  }
  msg::Infof(msg::M2032, user, inserted->id);
  counters::Up("quilvexapi.InsertSuccesses");
  return Status();
}

}  // namespace qcm::migrate::quilvexapi
