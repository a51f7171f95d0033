// The PST adapter: turns one PST file into pipeline messages.
//
// Stream() starts one producer task that opens the file and walks its folder
// tree twice. The first pass determines each mail item's owner, labels and
// de-duplication key and merges the labels of items that share a key (it
// sends only error results); the second pass rebuilds the first item of every
// key as a Message (RFC 5322 header, MIME body, owner, labels, thread id) and
// sends it; later items of the key are skipped as duplicates. Every result
// goes over an unbuffered queue as an OrError, in walk order; the task closes
// the queue when it is done and returns the file's error (1112, 2110, 2111)
// or OK to the task group.
//
// The walk itself only lists each folder's items and cuts the list into
// jobs of a few items, which a few worker threads open and work on (the
// first pass's owner, labels and key; the second pass's message, built
// before it is known to be a duplicate, which is rare). A forwarding thread
// takes the jobs' outcomes strictly in walk order: it fills the cache,
// decides the duplicates, logs the catalog lines the walk and the workers
// logged for each item (held back meanwhile), draws each message's multipart
// boundaries from the boundary source and hands the results to the queue, a
// batch per hand-off (Channel::Put: it readies the next batch while the
// consumer takes the last one by one). Results, lines and boundaries come
// out exactly as if one thread had done all in turn; the second pass's jobs
// are worked on while the first pass's are still being merged, and nothing
// of the second pass is decided before the first is merged whole.
//
// The archive is laid out as "Top of Personal Folders" / <owner address> /
// "Top of Information Store" / mail folders. Owners come from folder names:
// they are data here, normalized addresses, and never used to build a path.
//
// A Reader is made and streamed by one task; of its threads the walk alone
// lists folders, the workers touch only the items of their jobs, and the
// forwarder alone the cache, the queue and the boundary source. The Reader
// must outlive the consumption of its queue; destroying it stops and joins
// the producer task.
//
// Counters raised: pstreader.Files, ParsedFiles, FailedFiles,
// SkippedNonMailMessage, Dedupe.{Attempts,Successes,Errors,UniqueMessages,
// DuplicateMessages}, Messages, ParsedMessages, FailedMessages,
// DuplicateMessages.
#ifndef QCM_MIGRATE_PSTREADER_PSTREADER_H_
#define QCM_MIGRATE_PSTREADER_PSTREADER_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/security/cse/decrypter/msg/msg.h"
#include "migrate/mboxreader/mboxreader.h"
#include "migrate/message/message.h"
#include "migrate/pstreader/cache.h"
#include "migrate/pstreader/mime.h"
#include "migrate/set/set.h"
#include "testing/fennick/common/archive/pst/pst.h"
#include "util/sync/channel.h"
#include "util/sync/task_group.h"
#include "util/task/status/status.h"

namespace qcm::migrate::pstreader {

namespace pst = ::qcm::testing::fennick::common::archive::pst;
namespace msg = ::qcm::apps::security::cse::decrypter::msg;

// The receiving end of the queue and the group to wait on once it closed;
// the same type the mbox reader returns.
using MessageStream = mboxreader::MessageStream;

namespace internal {
struct Labels {
  set::Set<message::SystemLabel> system;
  set::Set<std::string> custom;
};
}  // namespace internal

class Reader {
 public:
  // `filename`: the file's path as input discovery found it; `cache`: the
  // file's de-duplication cache, normally empty.
  explicit Reader(std::string filename, DedupeCache cache = DedupeCache());
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Starts the producer task. Call once.
  MessageStream Stream();

  // Replaces the random source of multipart boundaries (tests). Call before
  // Stream.
  void SetBoundarySource(BoundarySource random) { random_ = std::move(random); }

  // Sets the number of worker threads (at least 1; default DefaultWorkers).
  // Call before Stream.
  void SetWorkers(int n) { workers_ = std::max(n, 1); }
  // A few, fewer on a machine with few processors.
  static int DefaultWorkers();

  // Sets the bytes of built messages that may wait for the consumer beyond
  // the first job's (default kPendingBytes; tests). Call before Stream.
  void SetPendingLimit(uint64_t bytes) { pending_limit_ = bytes; }

  // The cache; read it only after the group's Wait.
  const DedupeCache& cache() const { return cache_; }

 private:
  enum class Pass { kDedupe, kParse };

  // What the in-order stage needs of one item of a job.
  struct Outcome {
    enum class Kind {
      kNone,       // lines alone (a skipped item)
      kError,      // `error` goes to the consumer
      kEncache,    // first pass: `key`, `owner` and `labels` go to the cache
      kCandidate,  // second pass: `built` goes on when it takes `key`'s entry
    };
    Kind kind = Kind::kNone;
    // The item's catalog lines up to the decision: all of them in the first
    // pass; in the second its "parsing" line and any error's.
    std::vector<msg::HeldLine> lines;
    Status error;
    Digest key;
    std::string owner;
    internal::Labels labels;
    std::string id;  // the item's message id, for the duplicate's line
    // The message built ahead of the decision, the lines logged while
    // building it, and the byte counts of its boundary draws with the
    // stand-in boundaries (hex) it was written with.
    std::optional<message::OrError> built;
    std::vector<msg::HeldLine> build_lines;
    std::vector<std::pair<size_t, std::string>> draws;
    uint64_t bytes = 0;  // what `built` holds, roughly
  };
  // A run of items of one folder, in walk order, that one worker opens and
  // works on in turn.
  struct Job {
    Pass pass;
    pst::FolderPtr folder;
    std::string folder_path;
    std::vector<std::pair<size_t, uint64_t>> items;  // (row, node id)
    // One per item (sized by the walk); outcomes[i] is written by the
    // worker before `finished` passes i.
    std::vector<Outcome> outcomes;
    size_t finished = 0;   // guarded by mu_
    size_t forwarded = 0;  // guarded by mu_ while the job is in the outbox
  };
  // One outbox entry: the walk's catalog lines, then a result of its own
  // (none for lines alone) or a job's.
  struct Slot {
    std::vector<msg::HeldLine> lines;
    std::optional<message::OrError> result;
    std::unique_ptr<Job> job;
  };

  Status VisitAll(std::stop_token stop);
  // `visited`: the folders of this pass met so far; a folder listed under
  // several parents (or below itself) is walked once.
  Status Visit(const pst::FolderPtr& folder, Pass pass, int depth,
               std::set<uint32_t>& visited, std::stop_token stop);
  // The subtree below the depth cap: its mail items fail one by one (in the
  // second pass), without recursion.
  void FailTooDeep(const pst::FolderPtr& top, Pass pass,
                   std::set<uint32_t>& visited, std::stop_token stop);
  // Sends the error of an item that is not built, counted as a failed
  // message.
  void FailItem(Status err, std::stop_token stop);
  // Queues `v` for the consumer after the lines the walk holds; false when
  // the consumer is gone.
  bool Send(message::OrError v, std::stop_token stop);
  // Queues a slot (with the walk's held lines), waiting while the outbox is
  // full; false when the consumer is gone.
  bool Hand(Slot slot, std::stop_token stop);
  // Whether the forwarder has work: the first slot is the walk's own, or a
  // job with a few items (or its last) finished. Call with mu_ held.
  bool HeadReady() const;
  // The forwarding thread: takes the outbox's results in order (deciding
  // duplicates and filling the cache), logs their lines and hands them to
  // ch_ until the walk is done and the outbox empty; once the consumer is
  // gone it still logs the lines.
  void Forward(std::stop_token stop);
  // The in-order stage of one item: its lines, and its result (if any) to
  // `out`.
  void Decide(Outcome& o, std::deque<message::OrError>& out);
  // A worker thread: works on queued jobs until the walk is done.
  void WorkLoop();
  void Work(Job& job);
  // The worker's part of an item, by pass. `owner` and `labels` keep the
  // job's owner and path labels once worked out (they depend on the folder
  // alone).
  Outcome Dedupe(const pst::Message& item,
                 std::optional<StatusOr<std::string>>& owner,
                 std::optional<internal::Labels>& labels);
  Outcome Parse(const pst::Message& item,
                std::optional<StatusOr<std::string>>& owner);
  // Counts and logs an item that is not mail; false for mail.
  bool SkippedNonMail(const pst::Message& item) const;
  // `o` as the error `err`, counted under `counter`.
  static Outcome Failed(Outcome o, Status err, const char* counter);

  std::string filename_;
  DedupeCache cache_;  // the forwarder's once streaming
  BoundarySource random_;
  int workers_ = DefaultWorkers();
  uint64_t pending_limit_ = kPendingBytes;
  std::unique_ptr<pst::File> file_;
  // The walk's held lines while it walks.
  msg::LineHold* hold_ = nullptr;
  // Set once a hand-off failed (the consumer stopped reading); the walk
  // then ends early and nothing more is built.
  std::atomic<bool> abandoned_{false};
  // Jobs (and the walk's own entries) in walk order, and the jobs no worker
  // has taken yet. The outbox holds at most kOutboxLimit slots; items of
  // kJobItems go to a job. Built messages may wait for the forwarder and
  // the consumer (finished, or handed on and not yet taken) up to
  // kPendingBytes, beyond which only the first job's worker goes on.
  static constexpr size_t kOutboxLimit = 16;
  static constexpr size_t kJobItems = 32;
  static constexpr size_t kForwardBatch = 8;
  static constexpr uint64_t kPendingBytes = uint64_t{64} << 20;
  std::mutex mu_;
  std::condition_variable_any walk_cv_;
  std::condition_variable forward_cv_;
  std::condition_variable work_cv_;
  std::deque<Slot> outbox_;         // guarded by mu_
  std::deque<Job*> todo_;           // guarded by mu_
  uint64_t pending_bytes_ = 0;      // guarded by mu_
  bool walk_done_ = false;          // guarded by mu_
  bool walk_waiting_ = false;       // guarded by mu_
  bool forwarder_waiting_ = false;  // guarded by mu_
  int waiting_workers_ = 0;         // guarded by mu_
  // Declared before group_: the group is destroyed first and joins the
  // producer, which may still be closing the queue.
  Channel<message::OrError> ch_;
  TaskGroup group_;
};

// The steps of the adapter, exposed for tests. `file` is the PST file's
// path, printed in catalog errors.
namespace internal {

// Plain text and HTML text of an item.
class BodyTextProvider {
 public:
  virtual ~BodyTextProvider() = default;
  virtual std::string GetBody() const = 0;
  virtual std::string GetBodyHTML() const = 0;
};

// The item's Internet message id (0x1035), "" when unreadable.
std::string MessageID(const pst::Message& item);

// The most bytes one item may hold in memory while it is built: the same
// limit as for one mbox message. A larger item fails alone.
inline constexpr uint64_t kMaxItemBytes = uint64_t{256} << 20;

// The bytes an item has left to materialize.
class ItemBudget {
 public:
  explicit ItemBudget(uint64_t limit = kMaxItemBytes) : limit_(limit) {}
  // Takes `n` bytes; an error naming `what` once the item would exceed its
  // limit.
  Status Take(uint64_t n, std::string_view what);
  uint64_t left() const { return limit_ - used_; }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
};

// A digest of what the item's message is built from: the stored header or
// the fields a header is generated from, the recipients, every body and
// every attachment with its data. Two items with different content get
// different digests; the same item always gets the same one. Read errors
// are part of the digest, so it never fails.
Digest ContentDigest(const pst::Message& item);

// The subject as a header carries it: without the leading prefix marker
// (U+0001 and the character after it) that archives store.
std::string HeaderSubject(std::string_view subject);

// The normalized address named by the folder below "Top of Personal
// Folders" on the item's path; 2103 without one, 2115 when it is not one
// address.
StatusOr<std::string> Owner(const pst::Message& item, std::string_view file);

// The labels from the message flags and the folder path; 2112
// "GetMessageFlags" without flags. `path_labels`, when given, is
// PathLabels(item), worked out before.
StatusOr<Labels> LabelsOf(const pst::Message& item, std::string_view file,
                          const Labels* path_labels = nullptr);
// The labels of the item's folder path alone; the same for every item of a
// folder.
Labels PathLabels(const pst::Message& item);
// Folder names from below "Top of Information Store" down to the item's.
std::vector<std::string> UserFolders(const pst::Message& item);
std::string NormalizeLabel(std::string_view text);
// Whether the owner wrote the item; 2112 "GetMessageFlags" without flags.
StatusOr<bool> IsOutbound(const pst::Message& item, std::string_view file);

// "02 Jan 06 15:04 +0000" of a UTC time.
std::string DateText(const pst::Time& t);
// The de-duplication key of an item of `owner`.
Digest CacheKey(const pst::Message& item, std::string_view owner);

// The item's header: its stored transport header without the content
// fields, or a generated one.
StatusOr<message::Header> Headers(const pst::Message& item,
                                  std::string_view file);
StatusOr<message::Header> GenerateHeaders(const pst::Message& item,
                                          std::string_view file);
std::string CommaList(const set::Set<std::string>& addresses);

// The MIME body of an item. Bodies that cannot be read fail the item
// (2112 "GetBody", "GetBodyHTML", "GetBodyRTF"); an item with neither a
// plain nor an HTML body carries its compressed RTF body: the HTML or text
// the RTF wraps, else a text/rtf part. More than `budget` allows fails the
// item.
StatusOr<message::Body> BodyOf(const pst::Message& item, std::string_view file,
                               const BoundarySource& random,
                               ItemBudget budget = ItemBudget());
std::optional<message::Body> BodyContent(const BodyTextProvider& p,
                                         const BoundarySource& random);
// An attachment part; the data is streamed into its base64 text, charged
// to `budget` before it is read. A missing MIME tag reads as
// application/octet-stream.
StatusOr<message::Body> AttachmentContent(const pst::Attachment& a,
                                          std::string_view file,
                                          std::string_view message_id,
                                          ItemBudget* budget = nullptr);

// The conversation id (0x3013) in lower-case hex, "" when unreadable.
std::string ThreadID(const pst::Message& item);

// Opens item `nid` of `folder`, listed in contents-table row `row`.
StatusOr<pst::Message> OpenItem(const pst::FolderPtr& folder, size_t row,
                                uint64_t nid);

}  // namespace internal
}  // namespace qcm::migrate::pstreader

#endif  // QCM_MIGRATE_PSTREADER_PSTREADER_H_
