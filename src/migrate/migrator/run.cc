#include "migrate/migrator/run.h"

#include <deque>
#include <optional>
#include <thread>

#include "migrate/encrypter/encrypter.h"
#include "migrate/inputs/inputs.h"
#include "migrate/mboxreader/mboxreader.h"
#include "migrate/pstreader/pstreader.h"
#include "migrate/migrator/migrator.h"
#include "migrate/uploader/uploader.h"
#include "base/log/log.h"
#include "testing/fennick/common/archive/pst/pst.h"
#include "util/sync/channel.h"

namespace qcm::migrate::migrator {
namespace {

using message::Message;

// The engine's view of the real collaborators; every call carries the run's
// context.
class ClientAdapter final : public MailService {
 public:
  ClientAdapter(quilvexapi::Client* c, std::stop_token ctx) : c_(c), ctx_(ctx) {}
  StatusOr<std::vector<Hit>> SearchMessages(const std::string& user,
                                            const std::string& query) override {
    return c_->SearchMessages(ctx_, user, query);
  }
  StatusOr<std::vector<std::string>> GetLabelIDs(const std::string& user,
                                                 const set::Set<std::string>& names) override {
    return c_->GetLabelIDs(ctx_, user, names);
  }
  Status LabelMessage(const std::string& user, const Hit& hit,
                      const std::string& label_id) override {
    return c_->LabelMessage(ctx_, user, hit, label_id);
  }

 private:
  quilvexapi::Client* c_;
  std::stop_token ctx_;
};

class EncrypterAdapter final : public Encrypter {
 public:
  EncrypterAdapter(encrypter::Encrypter* e, std::stop_token ctx) : e_(e), ctx_(ctx) {}
  Status Encrypt(Message& m) override { return e_->Encrypt(ctx_, m); }

 private:
  encrypter::Encrypter* e_;
  std::stop_token ctx_;
};

class UploaderAdapter final : public Uploader {
 public:
  UploaderAdapter(uploader::Uploader* u, std::stop_token ctx) : u_(u), ctx_(ctx) {}
  Status Upload(Message& m) override { return u_->Upload(ctx_, m); }

 private:
  uploader::Uploader* u_;
  std::stop_token ctx_;
};

// Drains one reader's queue onto the migration queue, then waits for the
// reader's task group. Errors are logged once and dropped. The results are
// taken and passed on as many at a time as the reader has ready, one wake-up
// per batch on each queue; an error is logged only once the messages before
// it were taken, as if they were passed one by one.
template <typename Reader>
void streamingParse(Reader& reader, Channel<Message>& queue) {
  auto stream = reader.Stream();
  std::deque<message::OrError> got;
  std::deque<Message> ready;
  while (stream.messages.ReceiveAll(got)) {
    for (message::OrError& item : got) {
      if (item.ok()) {
        ready.push_back(std::move(item).value());
        continue;
      }
      queue.SendAll(ready);
      ensureLogged(item.status());
    }
    got.clear();
    queue.SendAll(ready);
  }
  ensureLogged(stream.group.Wait());
}

// The PST library's notices (code pages it falls back on) go to the log.
void LogPSTNotice(
    std::string_view text,
    const testing::fennick::common::archive::pst::SourcePos& where) {
  base::log::InfoDepthf(base::log::CallSite(where.file, where.line), "%s",
                        text);
}

}  // namespace

Status Run(std::stop_token ctx, std::span<const std::string> inputs,
           const std::string& credentials_file, int64_t quota, bool dryrun,
           const RunOptions& options) {
  ASSIGN_OR_RETURN(std::unique_ptr<quilvexapi::Client> client,
                   quilvexapi::Client::NewClient(credentials_file, quota, dryrun,
                                                 options.settings));
  std::unique_ptr<encrypter::Encrypter> enc = encrypter::Encrypter::New(client.get());
  std::unique_ptr<uploader::Uploader> up = uploader::Uploader::New(client.get(), options.output_dir);
  ClientAdapter service(client.get(), ctx);
  EncrypterAdapter encrypt(enc.get(), ctx);
  UploaderAdapter upload(up.get(), ctx);
  Migrator migrator(&service, &encrypt, &upload);

  testing::fennick::common::archive::pst::SetInfoLogger(&LogPSTNotice);
  inputs::Inputs in;
  RETURN_IF_ERROR(in.Walk(inputs));

  Channel<Message> queue;
  std::jthread parse([&queue, psts = in.PSTs(), mboxes = in.Mboxes()] {
    for (const std::string& path : psts) {
      // Each file gets an empty de-duplication cache of its own.
      pstreader::Reader reader(path);
      streamingParse(reader, queue);
    }
    for (const std::string& path : mboxes) {
      mboxreader::Reader reader(path);
      streamingParse(reader, queue);
    }
    queue.Close();
  });
  while (std::optional<Message> m = queue.Receive()) {
    ensureLogged(migrator.Migrate(*m));
  }
  return OkStatus();
}

}  // namespace qcm::migrate::migrator
