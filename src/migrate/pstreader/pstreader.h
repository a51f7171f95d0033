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
// or OK to the task group. So that the walk does not stand still for every
// hand-off, results pass through a short outbox (at most kOutboxLimit) that a
// forwarding thread of the producer task empties into the queue, a batch per
// hand-off (Channel::SendAll): the consumer still takes them one at a time.
//
// In the second pass the walk decides, in walk order, which items are built
// (de-duplication stays with the walk); the building itself runs on a few
// builder threads. The outbox keeps walk order: the forwarding thread hands
// an item on once it is built, and only then logs the catalog lines the walk
// and the builder logged for it (held back meanwhile) and draws the item's
// multipart boundaries from the boundary source, so the lines, the
// boundaries and the results come out exactly as if one thread had built
// every item in turn.
//
// The archive is laid out as "Top of Personal Folders" / <owner address> /
// "Top of Information Store" / mail folders. Owners come from folder names:
// they are data here, normalized addresses, and never used to build a path.
//
// A Reader is made and streamed by one task; the producer task alone touches
// the cache, its builders only the items handed to them, its forwarding
// thread the outbox, the queue and the boundary source. The Reader must
// outlive the consumption of its queue; destroying it stops and joins the
// producer task.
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
#include <thread>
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
// An item's plain text body (0x1000), decoded and encoded ahead of the
// build by the item opener.
struct PlainBody {
  std::string text;     // as GetMessageString gives it
  std::string encoded;  // QuotedPrintable(text)
};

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

  // Sets the number of builder threads (at least 1; default DefaultBuilders).
  // Call before Stream.
  void SetBuilders(int n) { builders_ = std::max(n, 1); }
  // A few, fewer on a machine with few processors.
  static int DefaultBuilders();

  // The cache; read it only after the group's Wait.
  const DedupeCache& cache() const { return cache_; }

 private:
  enum class Pass { kDedupe, kParse };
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
  // An item of the second pass on its way to a builder, and its result.
  struct Build {
    pst::Message item;
    std::optional<internal::PlainBody> plain;
    CachedLabels entry;
    // Set by the builder: the result, the catalog lines logged while
    // building, and the byte counts of the boundary draws with the
    // stand-in boundaries (hex) the body was written with.
    std::optional<message::OrError> result;
    std::vector<msg::HeldLine> lines;
    std::vector<std::pair<size_t, std::string>> draws;
    bool done = false;  // guarded by out_mu_
  };
  // One outbox entry: catalog lines to log, then a result to send (none
  // for lines alone), or the build that gives the result.
  struct Slot {
    std::vector<msg::HeldLine> lines;
    std::optional<message::OrError> result;
    std::unique_ptr<Build> build;
  };
  // Queues `v` for the consumer (after the lines the walk holds), waiting
  // while the outbox is full; false when the consumer is gone.
  bool Send(message::OrError v, std::stop_token stop);
  bool Hand(Slot slot, std::stop_token stop);
  // Whether the first `n` entries of the outbox are ready to hand on (fewer
  // when the outbox holds fewer). Call with out_mu_ held.
  bool Ready(size_t n) const;
  // The forwarding thread: hands the outbox's results to ch_ in order until
  // the walk is done and the outbox empty; once the consumer is gone it
  // still logs the held lines.
  void Forward(std::stop_token stop);
  // Logs one slot's lines and puts its result, with its real boundaries,
  // in `out`.
  void HandOn(Slot& slot, std::deque<message::OrError>& out);
  // A builder thread: builds queued items until the walk is done.
  void BuildLoop();
  void BuildMail(Build& b);
  // `plain`: the item's plain text body when the opener prepared it.
  void Process(pst::Message item, Pass pass, std::stop_token stop,
               std::optional<internal::PlainBody> plain = std::nullopt);
  // internal::Owner of the item. A found owner depends on the folder path
  // alone, so it is kept for the next items of the same folder.
  StatusOr<std::string> OwnerOf(const pst::Message& item);
  // internal::PathLabels of the item, kept for the next items of the same
  // folder.
  const internal::Labels& PathLabelsOf(const pst::Message& item);
  Status Encache(const pst::Message& item);
  // The walk's part of the second pass: the duplicate test, or a build.
  void ParseMail(pst::Message item, std::optional<internal::PlainBody> plain,
                 std::stop_token stop);

  std::string filename_;
  DedupeCache cache_;
  BoundarySource random_;
  int builders_ = DefaultBuilders();
  std::unique_ptr<pst::File> file_;
  // The folder whose items' owner is owner_ (held, so that its address is
  // not reused by another folder while kept).
  pst::FolderPtr owner_folder_;
  std::string owner_;
  // Likewise the folder whose path labels are path_labels_.
  pst::FolderPtr labels_folder_;
  internal::Labels path_labels_;
  // The walk's lines during the second pass; null otherwise.
  msg::LineHold* hold_ = nullptr;
  // Set once a hand-off failed (the consumer stopped reading); the walk
  // then ends early.
  std::atomic<bool> abandoned_{false};
  // Results in walk order waiting for the forwarding thread.
  static constexpr size_t kOutboxLimit = 32;
  static constexpr size_t kOutboxBatch = 8;
  static constexpr size_t kBuildBatch = 4;
  std::mutex out_mu_;
  std::condition_variable_any out_cv_;
  std::condition_variable build_cv_;
  std::deque<Slot> outbox_;          // guarded by out_mu_
  std::deque<Build*> todo_;          // guarded by out_mu_
  bool walk_done_ = false;           // guarded by out_mu_
  bool walk_waiting_ = false;        // guarded by out_mu_
  bool forwarder_waiting_ = false;   // guarded by out_mu_
  int idle_builders_ = 0;            // guarded by out_mu_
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
  // QuotedPrintable(GetBody()) when it is known already, else null.
  virtual const std::string* EncodedBody() const { return nullptr; }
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
// `plain`, when given, is the item's plain text body as the opener read it.
StatusOr<message::Body> BodyOf(const pst::Message& item, std::string_view file,
                               const BoundarySource& random,
                               ItemBudget budget = ItemBudget(),
                               const PlainBody* plain = nullptr);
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

// Opens the listed items of `folder` in order on a helper thread, a few
// ahead of the walk, so that reading the file overlaps building messages.
// With `read_tables` each opened item has also read its recipient table,
// when it has attachments its attachment table, and its stored header and
// bodies when they are not large, and a plain text body of UTF-16 type
// that is not large is decoded and encoded too. Next is called by one task,
// at most once per item; destroying the opener stops and joins the helper.
class ItemOpener {
 public:
  ItemOpener(pst::FolderPtr folder,
             std::vector<std::pair<size_t, uint64_t>> items, bool read_tables);
  ~ItemOpener();
  ItemOpener(const ItemOpener&) = delete;
  ItemOpener& operator=(const ItemOpener&) = delete;

  // The next item in list order, as OpenItem returns it; `plain`, when
  // given, receives its plain text body if it was prepared.
  StatusOr<pst::Message> Next(std::optional<PlainBody>* plain = nullptr);

 private:
  static constexpr size_t kAhead = 16;
  // The largest value read ahead into an item; with kAhead items waiting,
  // what is read ahead stays within a few MiB.
  static constexpr uint64_t kPreloadBytes = 64 << 10;
  void Run(std::stop_token stop);

  const pst::FolderPtr folder_;
  const std::vector<std::pair<size_t, uint64_t>> items_;
  const bool read_tables_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  struct Opened {
    StatusOr<pst::Message> item;
    std::optional<PlainBody> plain;
  };
  std::deque<Opened> ready_;  // guarded by mu_
  size_t opened_ = 0;                         // guarded by mu_
  bool walk_waiting_ = false;                 // guarded by mu_
  bool worker_waiting_ = false;               // guarded by mu_
  // Last: started once everything it uses exists, joined first.
  std::jthread worker_;
};

}  // namespace internal
}  // namespace qcm::migrate::pstreader

#endif  // QCM_MIGRATE_PSTREADER_PSTREADER_H_
