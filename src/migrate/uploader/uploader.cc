/*
 * Upload turns a message's custom label names into ids, adds its system labels, builds the REST
 * message, dumps it if a directory is set, and inserts it. The order matters: a failed label
 * lookup ends the upload before the body is taken, and the dump needs the REST message before the
 * insert consumes it. Every outcome passes through one place that counts it. Dump trouble ends in
 * a warning there and never reaches the result.
 */
#include "migrate/uploader/uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "migrate/quilvexapi/client.h"

namespace qcm::migrate::uploader {
namespace {

namespace counters = ::qcm::apps::security::cse::counters;
namespace msg = ::qcm::apps::security::cse::decrypter::msg;

Status SystemError(const std::string& op, const std::string& path, int err) {
  return Status::New(op + " " + path + ": " + std::strerror(err));
}

// mkdir -p with mode 0755 for every directory it makes.
Status MakeDirectories(const std::string& path) {
  // An existing directory ends the recursion. For "/a/b/c" with only "/a" present, the calls go
  // down to "/a", then "b" and "c" are made on the way back.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return SystemError("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.find_last_of('/');
  // A slash at position 0 is the root, so "/x" doesn't recurse into an empty path.
  if (slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(MakeDirectories(path.substr(0, slash)));
  }
  // EEXIST is accepted because another process may have made the directory since the stat call.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return SystemError("mkdir", path, errno);
  }
  return Status();
}

void WriteAll(int fd, std::string_view data) {
  // write may take only part of the data, so the loop goes on with the remainder.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // dump write errors are ignored
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string LabelList(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ' ';
    out += ids[i];
  }
  out += ']';
  return out;
}

// The mail service client as an inserter.
class ClientInserter : public MailInserter {
 public:
  explicit ClientInserter(quilvexapi::Client* client) : client_(client) {}
  StatusOr<std::vector<std::string>> GetLabelIDs(
      std::stop_token stop, const std::string& user,
      const set::Set<std::string>& names) override {
    return client_->GetLabelIDs(stop, user, names);
  }
  Status InsertMessage(std::stop_token stop, const std::string& user,
                       RestMessage m) override {
    return client_->InsertMessage(stop, user, std::move(m));
  }

 private:
  quilvexapi::Client* client_;
};

}  // namespace

// A NUL matters because system calls end a path there: an owner "a\0b" would name the directory
// "a".
bool IsSinglePathElement(std::string_view owner) {
  return !owner.empty() && owner != "." && owner != ".." &&
         owner.find('/') == std::string_view::npos &&
         owner.find('\0') == std::string_view::npos;
}

RestMessage BuildRestMessage(message::Message&& m,
                             std::vector<std::string> label_ids) {
  // Once each: a custom label may be a system label under another letter
  // case (an archive's "Sent" folder is SENT), and two custom names one
  // label.
  std::sort(label_ids.begin(), label_ids.end());
  // unique drops only neighbouring duplicates, which is why the sort comes first: SENT, Label_7,
  // SENT becomes Label_7, SENT.
  label_ids.erase(std::unique(label_ids.begin(), label_ids.end()),
                  label_ids.end());
  RestMessage rest;
  rest.raw = std::move(m.body.text);
  // The header part is rendered with an empty body and put in front of the text already moved.
  // Without enough spare capacity, the insert reallocates and copies. Both headers must be read
  // before the body is reset below.
  rest.raw.insert(0, message::Raw(m.header, m.body.header, ""));
  // A moved-from string has no specified content, so the reset is what guarantees an empty body.
  m.body = message::Body();
  rest.label_ids = std::move(label_ids);
  rest.thread_id = m.thread_id;
  return rest;
}

std::unique_ptr<Uploader> Uploader::New(quilvexapi::Client* client,
                                        std::string output_dir) {
  auto inserter = std::make_unique<ClientInserter>(client);
  // Taken before the unique_ptr is moved; the heap object stays where it is, so the pointer
  // remains valid.
  MailInserter* raw = inserter.get();
  return std::unique_ptr<Uploader>(
      new Uploader(raw, std::move(inserter), std::move(output_dir)));
}

std::unique_ptr<Uploader> Uploader::New(MailInserter* client,
                                        std::string output_dir) {
  return std::unique_ptr<Uploader>(
      new Uploader(client, nullptr, std::move(output_dir)));
}

Status Uploader::Upload(std::stop_token stop, message::Message& m) {
  counters::Up("uploader.UploadAttempts");
  // The macro and the returns leave only this lambda, so a failed label lookup also reaches the
  // counter below.
  Status result = [&]() -> Status {
    ASSIGN_OR_RETURN(std::vector<std::string> ids,
                     client_->GetLabelIDs(stop, m.owner, m.custom_labels));
    for (const message::SystemLabel& label : m.system_labels)
      ids.push_back(label.id());
    // The move is a cast, and the callee takes only the body, so m.owner is still usable
    // afterwards.
    RestMessage rest = BuildRestMessage(std::move(m), std::move(ids));
    debugOutput(m.owner, rest);
    return client_->InsertMessage(stop, m.owner, std::move(rest));
  }();
  counters::Up(result.ok() ? "uploader.UploadSuccesses"
                           : "uploader.UploadFailures");
  return result;
}

void Uploader::debugOutput(const std::string& owner,
                           const RestMessage& m) const {
  if (output_dir_.empty()) return;
  const std::string dir = output_dir_ + "/" + owner;
  // The owner comes from an archive: it must not lead outside the output
  // directory or into a directory of another name.
  if (!IsSinglePathElement(owner)) {
    msg::Warningf(
        msg::M1102, dir,
        Status::New("the owner address is not a single path element"));
    return;
  }
  if (Status s = MakeDirectories(dir); !s.ok()) {
    msg::Warningf(msg::M1102, dir, s);
    return;
  }
  // mkostemp overwrites the six X characters in this string, so it needs a writable buffer.
  std::string path = dir + "/msgXXXXXX";
  // mkostemp creates the file exclusively with mode 0600.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    msg::Warningf(msg::M1103, dir, SystemError("open", dir + "/msg*", errno));
    return;
  }
  std::string head = "Label IDs: " + LabelList(m.label_ids) + "\r\n";
  head += "Thread ID: " + m.thread_id + "\r\n";
  head += "Raw:\r\n";
  WriteAll(fd, head);
  WriteAll(fd, m.raw);  // the exact bytes the insert carries
  WriteAll(fd, "\r\n");
  ::close(fd);
}

}  // namespace qcm::migrate::uploader
