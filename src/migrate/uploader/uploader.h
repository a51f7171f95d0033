// Uploader: turns an encrypted pipeline message into the REST message the
// mail service stores and inserts it into the owner's mailbox, optionally
// writing a text copy of each message into a debugging directory first.
//
// One Uploader per run, used by the main task only. It keeps no state of its
// own: label map, thread map and quota live in the mail service client.
#ifndef QCM_MIGRATE_UPLOADER_UPLOADER_H_
#define QCM_MIGRATE_UPLOADER_UPLOADER_H_

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "migrate/message/message.h"
#include "migrate/quilvexapi/service.h"
#include "migrate/set/set.h"
#include "util/task/status/status.h"

namespace qcm::migrate::quilvexapi {
class Client;
}  // namespace qcm::migrate::quilvexapi

namespace qcm::migrate::uploader {

using quilvexapi::RestMessage;

// What the uploader needs of the mail service client.
class MailInserter {
 public:
  virtual ~MailInserter() = default;
  // The ids of the label `names` in ascending name order, creating missing
  // labels; or the client's catalog error, already logged.
  virtual StatusOr<std::vector<std::string>> GetLabelIDs(
      std::stop_token stop, const std::string& user,
      const set::Set<std::string>& names) = 0;
  // Inserts `m` (raw bytes, label ids, migration thread id) into `user`'s
  // mailbox (a dry run skips it and succeeds); the client's catalog error,
  // already logged.
  virtual Status InsertMessage(std::stop_token stop, const std::string& user,
                               RestMessage m) = 0;
};

class Uploader {
 public:
  // `client` must outlive the uploader. `output_dir` is the value of the flag
  // `output`: the directory that gets a dump of every upload, none when empty.
  static std::unique_ptr<Uploader> New(quilvexapi::Client* client,
                                       std::string output_dir = "");
  // The same over any inserter (tests), which must outlive the uploader.
  static std::unique_ptr<Uploader> New(MailInserter* client,
                                       std::string output_dir = "");

  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Inserts `m` for m.owner with its custom and system labels and its thread
  // id. Counts "uploader.UploadAttempts" and then "uploader.UploadSuccesses"
  // or "uploader.UploadFailures". Errors: those of the label mapping (no
  // insert is tried then) and of the insert. Dump problems are logged as
  // warnings and never fail the upload.
  //
  // The body of `m` is handed on, not copied: the raw form is built in place
  // of its text, and m.body is left empty. The rest of `m` stays as it was.
  Status Upload(std::stop_token stop, message::Message& m);
  Status Upload(std::stop_token stop, message::Message&& m) {
    return Upload(stop, m);
  }

 private:
  Uploader(MailInserter* client, std::unique_ptr<MailInserter> owned,
           std::string output_dir)
      : client_(client),
        owned_client_(std::move(owned)),
        output_dir_(std::move(output_dir)) {}

  // Writes the dump file of one upload into the owner's directory under the
  // output directory; logs warning 1102 or 1103 on failure.
  void debugOutput(const std::string& owner, const RestMessage& m) const;

  MailInserter* client_;
  std::unique_ptr<MailInserter> owned_client_;  // the adapter of a Client
  std::string output_dir_;
};

// The REST message for `m`: its Raw form as `raw`, the given label ids
// (sorted here in ascending byte order, each once) and its migration thread
// id. It takes the body of `m` over: `raw` is built in place of the body
// text, whose spare capacity usually holds the header lines, and m.body is
// left empty.
RestMessage BuildRestMessage(message::Message&& m,
                             std::vector<std::string> label_ids);

// Whether `owner` can name one directory inside the output directory: not
// empty, no "/" and no NUL byte, and neither "." nor "..".
bool IsSinglePathElement(std::string_view owner);

}  // namespace qcm::migrate::uploader

#endif  // QCM_MIGRATE_UPLOADER_UPLOADER_H_
