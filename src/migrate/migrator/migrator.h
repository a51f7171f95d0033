// The migration engine: decides for every message whether to skip it, label
// a copy already in the owner's mailbox, or encrypt and insert it.
//
// A Migrator is built once per run and used only by the main task: every
// mail service call, quota wait and cache behind its collaborators belongs to
// that task.
#ifndef QCM_MIGRATE_MIGRATOR_MIGRATOR_H_
#define QCM_MIGRATE_MIGRATOR_MIGRATOR_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "migrate/message/message.h"
#include "migrate/quilvexapi/service.h"
#include "migrate/set/set.h"
#include "util/task/status/status.h"

namespace qcm::migrate::migrator {

// A message found in the owner's mailbox by a search: its id, thread id,
// label ids and top-level header fields (absent when the service sent none).
using Hit = quilvexapi::RestMessage;

// What the engine needs of the mail service client. Errors are catalog
// errors, logged where they were made.
class MailService {
 public:
  virtual ~MailService() = default;
  // Every message of the user's mailbox matching `query`, across all pages.
  virtual StatusOr<std::vector<Hit>> SearchMessages(const std::string& user,
                                                    const std::string& query) = 0;
  // One label id per name, in ascending order of the names; missing labels
  // are created.
  virtual StatusOr<std::vector<std::string>> GetLabelIDs(const std::string& user,
                                                         const set::Set<std::string>& names) = 0;
  // Adds a label to a mailbox message.
  virtual Status LabelMessage(const std::string& user, const Hit& hit,
                              const std::string& label_id) = 0;
};

// Replaces a message's body by an S/MIME enveloped-data body for its owner.
class Encrypter {
 public:
  virtual ~Encrypter() = default;
  virtual Status Encrypt(message::Message& m) = 0;
};

// Inserts a message into its owner's mailbox.
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual Status Upload(message::Message& m) = 0;
};

// The name of the label that marks a plain copy as a migration source.
inline constexpr char kSourceLabel[] = "Quilvex CSE Migration Source Messages";

// The Message-ID a migrated copy carries beside a plain copy of message id
// `m`: "<" + URL-safe base64 (padded) of SHA-256(m) + "@" + a fixed domain +
// ">". The domain never changes between releases: earlier migrations are
// recognised by it.
std::string DerivedMessageID(std::string_view m);

// The Message-ID given to a message that has none: DerivedMessageID of its
// Raw bytes, so that every run gives the same message the same id. What a
// run over the same archive item need not reproduce is left out: the
// boundaries the reader drew at random (each replaced by hyphens), and, for
// a message whose end depends on its place in its file, its trailing blank
// lines (its body ends as it does when another message follows it).
std::string ContentMessageID(const message::Message& m);

// The search query for a message id and the ids derived from it, any of
// which a migrated copy may carry: each in the service's form
// (message::ServiceValue: edge blanks dropped, invalid UTF-8 as U+FFFD),
// double quotes and backslashes escaped with a backslash, the terms joined
// by " OR ".
std::string SearchQuery(std::string_view m,
                        const std::vector<std::string>& derived);

class Migrator {
 public:
  // The collaborators must outlive the Migrator.
  Migrator(MailService* client, Encrypter* encrypter, Uploader* uploader)
      : client_(client), encrypter_(encrypter), uploader_(uploader) {}

  // Migrates one message. A failure is logged by its catalog entry where it
  // was made; the caller only drops it (or logs a non-catalog error).
  Status Migrate(message::Message& m);

 private:
  Status checkAccount(message::Message& m);
  Status act(message::Message& m);
  Status ensureLabeledAsSource(const std::string& owner, const Hit* p);
  void alreadyMigrated(const message::Message& m);

  MailService* client_;
  Encrypter* encrypter_;
  Uploader* uploader_;
};

// Logs an error dropped by the engine unless it is a catalog error (which
// was logged where it was made): as catalog entry 601.
void ensureLogged(const Status& err);

}  // namespace qcm::migrate::migrator

#endif  // QCM_MIGRATE_MIGRATOR_MIGRATOR_H_
