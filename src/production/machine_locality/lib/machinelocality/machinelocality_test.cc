/*
 * Drives a lookup client against data files in a temporary directory, with a fake clock and a log
 * recorder in place of real time and real log sinks. The usual path is WriteData, then NewClient,
 * then Lookup, whose result Text flattens to one comparable string. Reload tests change a file,
 * wait for its event with WaitForEvents and then move the clock with Tick, in that order, because
 * the client applies a change at a tick and not at the event. The fixture swaps out the
 * process-wide sink lists and startup state around each test and puts them back afterwards.
 */
#include "production/machine_locality/lib/machinelocality/machinelocality.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/korvane/korvane.h"
#include "base/log/log.h"
#include "base/logsink/logsink.h"
#include "production/machine_locality/lib/clientconfig/clientconfig.h"
#include "util/testutil/returns_within.h"
#include "util/testutil/subprocess.h"

namespace qcm::production::machine_locality::lib::machinelocality {
namespace {

namespace ml = ::production::machine_locality;
namespace logsink = ::qcm::base::logsink;
using util::time::clock::FakeClock;

// Structured log sink that keeps each line as severity and formatted text, so a test can look for
// a message by its exact wording. It locks because the client's watch task may log while the test
// body is searching.
class Recorder : public logsink::Structured {
 public:
  // Formats at once, under the lock, since the format view and argument span belong to the caller
  // and are not kept. Reports zero and an OK status.
  logsink::PrintResult Printf(const logsink::Meta& meta,
                              std::string_view format,
                              std::span<const fmt::Arg> args) override {
    std::lock_guard lock(mu);
    lines.push_back({meta.severity, fmt::Format(format, args)});
    return {0, Status()};
  }
  // Matches the whole text and the severity, not a substring; a message that gains a word no
  // longer matches.
  bool Has(logsink::Severity sev, const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& [s, t] : lines) {
      if (s == sev && t == text) return true;
    }
    return false;
  }
  // Guards lines, which Printf appends to and Has walks.
  std::mutex mu;
  std::vector<std::pair<logsink::Severity, std::string>> lines;
};

// One data file: entries of prefix and string value ("" for no value).
void WriteData(const std::string& path, Kind kind, int64_t gen,
               std::vector<std::pair<std::string, std::string>> entries) {
  ml::LocalityMap m;
  m.set_kind(kind);
  // A generation of 0 leaves the field unset rather than storing a zero time.
  if (gen != 0) m.mutable_generation_time()->set_seconds(gen);
  for (const auto& [prefix, value] : entries) {
    ml::PrefixMap* e = m.add_entry();
    e->set_prefix(prefix);
    // An entry with an empty value keeps its prefix but has no value field. A lookup that lands on
    // it yields "absent", which differs from finding no entry.
    if (!value.empty()) e->mutable_value()->set_stringval(value);
  }
  // Written beside and renamed over, as the data's producer does.
  std::ofstream(path + ".tmp", std::ios::binary | std::ios::trunc)
      << m.SerializeAsString();
  // The rename puts a complete file in place in one step, so a reload cannot read a half-written
  // one. The assertion leaves this helper only; the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
}

// Gives the three outcomes distinct forms: "error: ..." for a failed lookup, "absent" for an entry
// without a value, and otherwise the value's debug string, such as stringval: "v1".
std::string Text(const StatusOr<std::optional<Value>>& v) {
  if (!v.ok()) return "error: " + v.status().Text();
  if (!v->has_value()) return "absent";
  return (*v)->ShortDebugString();
}

// Fixture with one temporary directory, one fake clock and at most one current client per test.
class MachinelocalityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The flag and registration calls act on process-wide state, so the once flag holds them to a
    // single run even if the suite is set up again in the same process.
    static std::once_flag once;
    std::call_once(once, [] {
      base::flag::SetOSArgs({"machinelocality_test"});
      base::log::RegisterLog();
      clientconfig::RegisterClientconfig();
    });
  }
  void SetUp() override {
    // Both saved vectors start empty, so each swap stores the process's sinks and leaves an empty
    // list behind. The recorder must be registered after the swap, or it would land in the saved
    // list.
    saved_text_.swap(logsink::TextSinkList());
    saved_structured_.swap(logsink::StructuredSinkList());
    logsink::RegisterStructuredSink(&rec_);
    base::korvane::SetStartupStateForTest(1);
    dir_ = util::testutil::MakeTempDir();
  }
  // The client goes first, while the recorder is still registered and the clock still exists.
  // Swapping back then restores the original sinks and drops the pointer to rec_ before that
  // member is destroyed.
  void TearDown() override {
    client_.reset();
    saved_text_.swap(logsink::TextSinkList());
    saved_structured_.swap(logsink::StructuredSinkList());
    base::korvane::SetStartupStateForTest(0);
  }
  // Builds a client on dir_ and the fake clock. The reference holds until the next NewClient or
  // TearDown, since client_ owns the object. dir_ is read here, so data directories must be chosen
  // before the call.
  Client& NewClient() {
    client_ = Client::New({[this](Client::Options& o) {
      o.datadir = dir_;
      o.clock = &clock_;
    }});
    return *client_;
  }
  std::string Path(const char* kind) { return dir_ + "/" + kind + ".pb"; }
  // Moves the fake clock on by one 5-second tick and waits until the watch
  // task has handled it.
  void Tick() {
    // A wait whose condition is already true just reads the current counters. The target has to be
    // taken before the clock moves; taken later, it might already include the new tick and the
    // wait would ask for one too many.
    const int64_t want =
        client_->WaitForLoop([](const auto&) { return true; }).ticks5 + 1;
    clock_.Advance(std::chrono::seconds(5));
    // Equality, not "at least", checks that one 5-second step is handled as exactly one tick.
    EXPECT_EQ(
        client_->WaitForLoop([&](const auto& c) { return c.ticks5 >= want; })
            .ticks5,
        want);
  }
  // Waits for a total event count, not for n further events. A test that has already seen events
  // must add to the count it read. More than n is accepted, since one file change can raise
  // several events.
  void WaitForEvents(int64_t n) {
    EXPECT_GE(client_->WaitForLoop([&](const auto& c) { return c.events >= n; })
                  .events,
              n);
  }

  // Members are destroyed in reverse order, so client_ stays below the recorder and clock it uses.
  Recorder rec_;
  std::string dir_;
  FakeClock clock_;
  std::unique_ptr<Client> client_;

 private:
  std::vector<logsink::Text*> saved_text_;
  std::vector<logsink::Structured*> saved_structured_;
};

TEST_F(MachinelocalityTest, LookupsOnDataFiles) {
  // Two nested prefixes test that the longest match wins: "xy1-long-name" matches both "xy1" and
  // "xy1-long" and must give "longer", while "xy1-other" gives "matched". The empty prefix would
  // match every key if it were honoured, so the cases below that fall through to the key's own
  // cluster show that it is not.
  WriteData(Path("cluster"), ml::CLUSTER, 1,
            {{"xy1", "matched"},
             {"xy1-long", "longer"},
             {"nov", ""},
             {"", "empty prefix"}});
  // Loads with no entries, so METRO lookups are answered from the key alone: "dcabcdef-x" yields
  // "abc", and "abc12-foo" ends in not found.
  WriteData(Path("metro"), ml::METRO, 1, {});
  // The IP keys are a '4' and then address bits as text. 00001010 00000001 00000001 is 10.1.1,
  // inside both ranges, and the longer one wins. 00001010 111 leaves 10.1 but stays in 10/8, and
  // 00001011 is 11, outside both. The mapped /112 equals an IPv4 /16, as 112 - 96 = 16, whereas
  // /64 ends before the IPv4 part begins.
  WriteData(Path("ip_cluster"), ml::IP_CLUSTER, 1,
            {{"10.0.0.0/8", "ten"},
             {"::ffff:10.1.0.0/112", "ten-one"},
             {"bad", "x"},
             {"::ffff:0.0.0.0/64", "too short"}});
  Client& c = NewClient();
  struct Case {
    const char* key;
    Kind kind;
    const char* want;
  } cases[] = {
      {"xy1-long-name", ml::CLUSTER, "stringval: \"longer\""},
      {"xy1-other", ml::CLUSTER, "stringval: \"matched\""},
      {"nov", ml::CLUSTER, "absent"},
      // No entry: the cluster of the key; abc12 is no cluster name but a
      // production name whose cluster is ab.
      {"abc12-foo", ml::CLUSTER, "stringval: \"ab\""},
      {"dcabcdef-x", ml::CLUSTER, "stringval: \"dcabcdef\""},
      {"dcabcdef-x", ml::METRO, "stringval: \"abc\""},
      {"abc12-foo", ml::METRO, "error: generic::not_found: key not found"},
      {"4000010100000000100000001", ml::IP_CLUSTER, "stringval: \"ten-one\""},
      {"400001010111", ml::IP_CLUSTER, "stringval: \"ten\""},
      {"400001011", ml::IP_CLUSTER, "error: generic::not_found: key not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(Text(c.Lookup(k.key, k.kind)), k.want);
  }
  // An unparsable prefix costs its own entry and an info line; the IP lookups above show that the
  // rest of the file is still loaded.
  EXPECT_TRUE(rec_.Has(logsink::Severity::kInfo,
                       "prefix \"bad\" parse error: generic::invalid_argument: "
                       "invalid address"));
  EXPECT_TRUE(rec_.Has(
      logsink::Severity::kInfo,
      "prefix \"::ffff:0.0.0.0/64\" parse error: generic::invalid_argument: "
      "invalid address"));
}

// Each kind's file fails in its own way, and no failure falls back to the name in the key. The key
// "dcabcdef-x" is one that gives a cluster and a metro when the files load, so a fallback would
// show up as a value.
TEST_F(MachinelocalityTest, FailedLoads) {
  // A well-formed map whose own kind is CLUSTER, stored at the METRO path: the mismatch lies
  // between content and path.
  WriteData(Path("metro"), ml::CLUSTER, 1, {{"a", "b"}});
  // Three bytes with the continuation bit set form a varint that never ends, so decoding fails at
  // the first tag.
  std::ofstream(Path("continent")) << "\xff\xff\xff";
  Client& c = NewClient();
  const std::string bad_kind =
      "error: generic::invalid_argument: invalid locality kind for host kind";
  struct Case {
    const char* name;
    Kind kind;
    std::string want;
  } cases[] = {
      // The read error itself: the CLUSTER fallback follows a load only.
      {"missing file", ml::CLUSTER,
       "error: open " + Path("cluster") + ": no such file or directory"},
      {"file of another kind", ml::METRO, bad_kind},
      {"undecodable file", ml::CONTINENT,
       "error: proto: cannot parse invalid wire-format data"},
      {"kind 0", ml::UNKNOWN, bad_kind},
      {"kind 4 names no kind", static_cast<Kind>(4), bad_kind},
      {"kind 99 is past the table", static_cast<Kind>(99), bad_kind},
      {"negative kind", static_cast<Kind>(-1), bad_kind},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Text(c.Lookup("dcabcdef-x", k.kind)), k.want);
  }
  // The caller gets the general kind error; the path of the offending file appears in the log
  // alone.
  EXPECT_TRUE(rec_.Has(logsink::Severity::kError,
                       "wrong kind, ignoring: \"" + Path("metro") + "\""));
  EXPECT_TRUE(rec_.Has(
      logsink::Severity::kError,
      Path("continent") + ": proto: cannot parse invalid wire-format data"));
}

// What may lie at a data file's path: links to a data file are read; a
// FIFO, a device, a directory or a file past the cap fail the lookup with
// their error, at once, also for the watch task that reloads the kind.
TEST_F(MachinelocalityTest, DataFileOfAnotherKindFailsWithoutWaiting) {
  // The real data sits in a directory of its own, because dir_ is replaced for each case and must
  // hold nothing but the entry under test.
  const std::string data = util::testutil::MakeTempDir() + "/data.pb";
  WriteData(data, ml::CLUSTER, 1, {{"k", "v"}});
  using Make = std::function<int(const std::string&)>;
  struct Case {
    const char* name;
    Make make;
    std::string error;  // empty: the data is read
  } cases[] = {
      {"hard link",
       [&](const std::string& p) { return ::link(data.c_str(), p.c_str()); },
       ""},
      {"symbolic link",
       [&](const std::string& p) { return ::symlink(data.c_str(), p.c_str()); },
       ""},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); },
       ": not a regular file"},
      {"link to /dev/zero",
       [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); },
       ": not a regular file"},
      {"directory",
       [](const std::string& p) { return ::mkdir(p.c_str(), 0700); },
       ": is a directory"},
      {"past the cap",
       [](const std::string& p) {  // sparse: nothing is written
         // truncate needs an existing file, so an empty one is created first. It then grows to
         // 67108864 + 1 bytes, one past the cap, without taking that space on disk.
         std::ofstream(p).close();
         return ::truncate(p.c_str(), kMaxDataFileBytes + 1);
       },
       ": file is larger than 67108864 bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh directory per case, as link, mkfifo and mkdir fail when the path already exists. It
    // must be set before Path and NewClient use it.
    dir_ = util::testutil::MakeTempDir();
    ASSERT_EQ(k.make(Path("cluster")), 0);
    Client& c = NewClient();
    std::string got;
    // Opening a FIFO for reading can block until a writer appears, so the lookup runs under a time
    // limit. Opening both ends of the path is what frees a reader stuck there.
    EXPECT_TRUE(util::testutil::ReturnsWithin(
        std::chrono::seconds(20),
        [&] { got = Text(c.Lookup("k-1", ml::CLUSTER)); },
        [&] { util::testutil::OpenBothEnds(Path("cluster")); }));
    EXPECT_EQ(got, k.error.empty()
                       ? "stringval: \"v\""
                       : "error: read " + Path("cluster") + k.error);
  }
}

// The client is made without options, so its directory comes from the flag. The values carry the
// last letter of their directory, "cluster-a" against "cluster-b", which shows where an answer was
// read.
TEST_F(MachinelocalityTest, ChangedDataDirFlagIsReadOnEachKindsNextLookup) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  for (const std::string& d : {a, b}) {
    ASSERT_EQ(system(("mkdir -p " + d).c_str()), 0);
    WriteData(d + "/cluster.pb", ml::CLUSTER, 1,
              {{"k", "cluster-" + d.substr(d.size() - 1)}});
    WriteData(d + "/metro.pb", ml::METRO, 1,
              {{"k", "metro-" + d.substr(d.size() - 1)}});
  }
  ASSERT_TRUE(base::flag::Set("machine_locality_data_dir", a).ok());
  std::unique_ptr<Client> c = Client::New();
  EXPECT_EQ(Text(c->Lookup("k", ml::CLUSTER)), "stringval: \"cluster-a\"");
  EXPECT_EQ(Text(c->Lookup("k", ml::METRO)), "stringval: \"metro-a\"");
  ASSERT_TRUE(base::flag::Set("machine_locality_data_dir", b).ok());
  EXPECT_EQ(Text(c->Lookup("k", ml::CLUSTER)), "stringval: \"cluster-b\"");
  // The first lookup after the change must not leave other kinds on the
  // old directory's data.
  EXPECT_EQ(Text(c->Lookup("k", ml::METRO)), "stringval: \"metro-b\"");
  // The watches on the first directory must be gone, not just joined by the new ones.
  EXPECT_EQ(c->WatchesForTest(),
            (std::set<std::string>{b + "/cluster.pb", b + "/metro.pb"}));
  // The flag is process-wide, so the default goes back for the tests that follow.
  ASSERT_TRUE(base::flag::Set("machine_locality_data_dir",
                              clientconfig::kDefaultDataDir)
                  .ok());
}

TEST_F(MachinelocalityTest, KindNames) {
  // Mixed case on purpose: names are matched without regard to case.
  EXPECT_EQ(*KindForString("Cloud_Zone"), ml::CLOUD_ZONE);
  // "unknown" is a listed name and gets its own error; a word outside the list, like a number
  // outside it below, gets the invalid-kind error.
  EXPECT_TRUE(KindForString("unknown").status().Is(ErrUnknownLocalityKind()));
  EXPECT_TRUE(KindForString("nothing").status().Is(ErrInvalidLocalityKind()));
  EXPECT_EQ(*StringForKind(ml::PROD_UNIVERSE), "prod_universe");
  EXPECT_TRUE(StringForKind(ml::UNKNOWN).status().Is(ErrUnknownLocalityKind()));
  EXPECT_TRUE(StringForKind(static_cast<Kind>(13))
                  .status()
                  .Is(ErrInvalidLocalityKind()));
  EXPECT_TRUE(LocalityIsValidForHostName("abc12", ml::METRO));
  EXPECT_FALSE(LocalityIsValidForHostName("abc12", ml::IP_CLUSTER));
  EXPECT_FALSE(LocalityIsValidForHostName("desk.corp.korvane.com", ml::METRO));
  // No time prints as the zero time of year 1. The pair below is seconds and nanoseconds:
  // 500000000 ns prints as ".5", with trailing zeros dropped.
  EXPECT_EQ(GenTimeString(std::nullopt), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(GenTimeString(std::make_pair(int64_t{1797279402}, 500000000)),
            "2026-12-14 20:16:42.5 +0000 UTC");
}

TEST_F(MachinelocalityTest, FileEventReloadsAtTheNextTick) {
  WriteData(Path("cluster"), ml::CLUSTER, 1, {{"k", "v1"}});
  Client& c = NewClient();
  EXPECT_EQ(Text(c.Lookup("k", ml::CLUSTER)), "stringval: \"v1\"");
  WriteData(Path("cluster"), ml::CLUSTER, 2, {{"k", "v2"}});
  // Waiting for the event first makes the next lookup meaningful: the client knows of the change
  // and still answers with the old data.
  WaitForEvents(1);
  EXPECT_EQ(Text(c.Lookup("k", ml::CLUSTER)),
            "stringval: \"v1\"");  // not before the tick
  Tick();
  EXPECT_EQ(Text(c.Lookup("k", ml::CLUSTER)), "stringval: \"v2\"");
  EXPECT_TRUE(rec_.Has(logsink::Severity::kInfo, "changed: cluster (CREATE)"));

  // The same generation time: the published trie stays.
  const auto before = c.TrieForTest(ml::CLUSTER);
  // The count is read afresh because the first replacement may have raised more than one event.
  const int64_t events = c.WaitForLoop([](const auto&) { return true; }).events;
  WriteData(Path("cluster"), ml::CLUSTER, 2, {{"k", "v3"}});
  WaitForEvents(events + 1);
  Tick();
  EXPECT_EQ(c.TrieForTest(ml::CLUSTER), before);
  EXPECT_EQ(Text(c.Lookup("k", ml::CLUSTER)), "stringval: \"v2\"");

  // A failed reload keeps the loaded data.
  std::ofstream(Path("cluster"), std::ios::trunc) << "\xff\xff";
  WaitForEvents(events + 2);
  Tick();
  EXPECT_EQ(Text(c.Lookup("k", ml::CLUSTER)), "stringval: \"v2\"");
}

// A FIFO put in place of a loaded data file fails the watch task's reload
// at once (the data stays); it must not stop the task.
TEST_F(MachinelocalityTest, ReloadOfAFifoNeitherWaitsNorDropsTheData) {
  WriteData(Path("cluster"), ml::CLUSTER, 1, {{"k", "v1"}});
  Client& c = NewClient();
  EXPECT_EQ(Text(c.Lookup("k", ml::CLUSTER)), "stringval: \"v1\"");
  // Made beside the data file and renamed over it, so the path is never missing and the watch task
  // meets the FIFO directly.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(std::rename(fifo.c_str(), Path("cluster").c_str()), 0);
  WaitForEvents(1);
  // Tick returns after the watch task has handled the tick, so a task blocked on the FIFO would
  // hang it; hence the time limit.
  EXPECT_TRUE(util::testutil::ReturnsWithin(
      std::chrono::seconds(20), [&] { Tick(); },
      [&] { util::testutil::OpenBothEnds(Path("cluster")); }));
  EXPECT_EQ(Text(c.Lookup("k", ml::CLUSTER)), "stringval: \"v1\"");
}

TEST_F(MachinelocalityTest, IdleDataIsDroppedAndDataInUseReread) {
  WriteData(Path("cluster"), ml::CLUSTER, 1, {{"k", "v1"}});
  Client& c = NewClient();
  c.SetUnloadDataIfIdle(true);
  EXPECT_EQ(Text(c.Lookup("k", ml::CLUSTER)), "stringval: \"v1\"");
  // The read count is the measure throughout: 1 for the first load, 2 after the reread, still 2
  // after the drop, 3 after the next load.
  EXPECT_EQ(c.FileReadsForTest(), 1);
  // The first 900 s saw a lookup: the data is read again at the next tick.
  for (int i = 0; i < 180; ++i) Tick();
  // 180 ticks of 5 s make the 900 s period. Its counter is separate from the one Tick waits for,
  // so it needs its own wait before the reads are checked.
  EXPECT_EQ(
      c.WaitForLoop([](const auto& n) { return n.ticks900 >= 1; }).ticks900, 1);
  EXPECT_EQ(c.FileReadsForTest(), 2);
  EXPECT_NE(c.TrieForTest(ml::CLUSTER), nullptr);
  // The next 900 s saw none: all data goes, and the watches with it.
  for (int i = 0; i < 180; ++i) Tick();
  EXPECT_EQ(c.TrieForTest(ml::CLUSTER), nullptr);
  EXPECT_TRUE(c.WatchesForTest().empty());
  // Dropping idle data reads no file.
  EXPECT_EQ(c.FileReadsForTest(), 2);
  // The next lookup loads again.
  EXPECT_EQ(Text(c.Lookup("k", ml::CLUSTER)), "stringval: \"v1\"");
  EXPECT_EQ(c.FileReadsForTest(), 3);
  EXPECT_EQ(c.WatchesForTest().size(), 1u);
}

TEST_F(MachinelocalityTest, WithoutUnloadIfIdleDataStays) {
  WriteData(Path("cluster"), ml::CLUSTER, 1, {{"k", "v1"}});
  Client& c = NewClient();
  EXPECT_EQ(Text(c.Lookup("k", ml::CLUSTER)), "stringval: \"v1\"");
  // 360 ticks are 1800 s, the same two periods after which the previous test finds its data gone.
  for (int i = 0; i < 360; ++i) Tick();
  EXPECT_NE(c.TrieForTest(ml::CLUSTER), nullptr);
  EXPECT_EQ(c.WatchesForTest().size(), 1u);
}

}  // namespace
}  // namespace qcm::production::machine_locality::lib::machinelocality
