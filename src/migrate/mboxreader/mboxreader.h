// The mbox reader: turns one mbox file of the mail service's account export
// into pipeline messages.
//
// Stream() starts one producer task that splits the file at its separator
// lines, parses each message (Parse) and hands the result, a Message or the
// catalog error that replaced it, over an unbuffered queue; the task closes
// the queue when it is done and returns the file's error (1112 when the file
// cannot be opened, 711 when the split fails) or OK to the task group.
// Memory stays bounded by the largest message, whatever the file's size.
//
// Owner addresses and thread ids come from the archive: they are data here
// and never used to build a path.
//
// A Reader is made and streamed by one task; the producer task alone touches
// the file. The Reader must outlive the consumption of its queue; destroying
// it stops and joins the producer task.
#ifndef QCM_MIGRATE_MBOXREADER_MBOXREADER_H_
#define QCM_MIGRATE_MBOXREADER_MBOXREADER_H_

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "apps/security/cse/mbox/mbox.h"
#include "migrate/message/message.h"
#include "migrate/set/set.h"
#include "util/mail/header.h"
#include "util/sync/channel.h"
#include "util/sync/task_group.h"
#include "util/task/status/status.h"

namespace qcm::migrate::mboxreader {

// The receiving end of a reader's queue and the task group to wait on after
// the queue has closed (its Wait returns the file's error).
struct MessageStream {
  Channel<message::OrError>& messages;
  TaskGroup& group;
};

// The largest message the reader loads. A larger one (a file without
// separators that is no mbox at all, say) fails with 730 instead of
// exhausting memory; no mail service accepts messages near this size.
inline constexpr std::int64_t kMaxMessageBytes = std::int64_t{256} << 20;

class Reader {
 public:
  // `filename`: the file's absolute path, as input discovery found it.
  explicit Reader(std::string filename, std::int64_t max_message_bytes = kMaxMessageBytes)
      : filename_(std::move(filename)), max_message_bytes_(max_message_bytes) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Starts the producer task. Call once.
  MessageStream Stream();

  // Parses one message's bytes (the producer calls it for every message):
  // the message with its labels, owner and thread, or catalog error 730
  // (unreadable, unparsable, holding an over-long line or larger than the
  // limit), 2100 (both sent and received), 2101 (no single
  // Delivered-To address) or 2102 (no usable originator).
  StatusOr<message::Message> Parse(const apps::security::cse::mbox::MessageReader& in) const;

 private:
  Status VisitAll(std::stop_token stop);

  std::string filename_;
  std::int64_t max_message_bytes_;
  // Declared before group_: the group is destroyed first and joins the
  // producer, which may still be closing the queue.
  Channel<message::OrError> ch_;
  TaskGroup group_;
};

// Steps of Parse, exposed for tests.
namespace internal {

// Empties the message's system and custom labels and fills them from the
// export's label names: ignored names add nothing, system names their label,
// "Deleted" the deleted flag, any other name a custom label (normalized).
void SetLabels(message::Message& m, const set::Set<std::string>& names);

// The name with runs of white space collapsed to one blank and trimmed.
std::string NormalizeLabel(std::string_view name);

// Whether the message was received (it has a Delivered-To or Received field)
// rather than sent; 2100 when it also carries a sent or draft label.
StatusOr<bool> IsReceivedMessage(const message::Message& m);

// The owner of a received message (the single Delivered-To address) or of a
// sent one (the first originator field present), normalized.
StatusOr<std::string> Recipient(const message::Message& m);
StatusOr<std::string> Sender(const message::Message& m);

// The export's thread number in lower-case hexadecimal, or "" when the value
// does not begin with a signed 64-bit decimal integer.
std::string ThreadID(std::string_view value);

}  // namespace internal
}  // namespace qcm::migrate::mboxreader

#endif  // QCM_MIGRATE_MBOXREADER_MBOXREADER_H_
