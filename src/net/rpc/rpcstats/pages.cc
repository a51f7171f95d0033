/*
 * Turns recorded call statistics and connection statuses into HTML pages, and server connections
 * also into a short text report. A page method first takes copies of the data, then fills template
 * dictionaries with formatted text, renders them into one string between header and footer, and
 * sends that string in a single write. The templates are parsed once and shared by all requests.
 * Column order is fixed by position in several places, so headings, row templates and the code
 * that adds cells have to change together.
 */
#include "net/rpc/rpcstats/pages.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/flag/value.h"
#include "base/log/log.h"
#include "ctemplate/template_dictionary.h"
#include "net/rpc/rpcstats/manager.h"
#include "net/rpc/rpctrace/monitor.h"
#include "stats/request/dolmarz/page.h"
#include "tech/env/client/envaddr/envaddr.h"
#include "util/nodestructor/no_destructor.h"
#include "webutil/htmltemplate/htmltemplate.h"

namespace qcm::net::rpc::rpcstats {
namespace {

using webutil::htmltemplate::Template;
using Dict = ctemplate::TemplateDictionary;

// ---- Templates

constexpr char kHeader[] =
    "<!DOCTYPE html>\n<html><head><title>{{TITLE}}</title>\n"
    "<style>table { border-collapse: collapse; } td, th { border: 1px solid "
    "#aaa; "
    "padding: 1px 4px; } td.num { text-align: right; }</style></head>\n<body>\n"
    "<h1>{{TITLE}}</h1>\n"
    "{{#INSTRUMENTATION_DISABLED}}<p><b style=\"color: red\">RPC "
    "instrumentation is "
    "disabled.</b></p>\n{{/INSTRUMENTATION_DISABLED}}";

// Has no placeholders, which is why WriteFooter renders it with an empty dictionary.
constexpr char kFooter[] =
    "<h2>Specific channels</h2>\n"
    "<p><a href=\"/vonnerz/client\">clients</a> <a "
    "href=\"/vonnerz/server\">servers</a></p>\n"
    "<p><a href=\"/channelz/channels\">gRPC clients</a> "
    "<a href=\"/channelz/servers\">gRPC servers</a></p>\n</body></html>\n";

// Each heading spans three cells: minute, hour and total. The order must match the eight cells()
// calls in AddRow, or values end up under the wrong heading.
constexpr const char* kColumnGroups[] = {
    "Count",         "Avg latency (ms)", "Max latency (ms)", "Rate (rpc/s)",
    "Input (MiB/s)", "Output (MiB/s)",   "RPC errors",       "App errors"};

// Builds the two heading rows side by side: the first holds the group names, each three columns
// wide, and the second the three window names under each. The Service cell spans both rows, so the
// second row starts directly with the windows. Eight groups give 24 value columns.
std::string StatsTemplateText() {
  std::string head1 = "<tr><th rowspan=\"2\">Service</th>";
  std::string head2 = "<tr>";
  for (const char* g : kColumnGroups) {
    absl::StrAppend(&head1, "<th colspan=\"3\">", g, "</th>");
    absl::StrAppend(&head2, "<th>Min.</th><th>Hr.</th><th>Tot.</th>");
  }
  absl::StrAppend(&head1, "</tr>\n");
  absl::StrAppend(&head2, "</tr>\n");
  // A GROUP is one table. Its HEADING is a section of its own, so the single channel page can
  // leave the title out. A ROW holds either a SERVICE_ROW or a METHOD_ROW, followed by its CELL
  // entries.
  return absl::StrCat(
      "{{STATUS_TABLE:x-safehtml}}\n{{#GROUP}}"
      "{{#HEADING}}<h2>{{DIRECTION}}</h2>\n{{/HEADING}}<table>\n",
      head1, head2,
      "{{#ROW}}<tr>{{#SERVICE_ROW}}<td><b><a "
      "href=\"{{DOLMARZ_LINK}}\">{{SERVICE}}</a></b></td>"
      "{{/SERVICE_ROW}}{{#METHOD_ROW}}<td>&nbsp;&nbsp;&nbsp;&nbsp;{{METHOD}}</"
      "td>"
      "{{/METHOD_ROW}}{{#CELL}}<td "
      "class=\"num\">{{VALUE}}</td>{{/CELL}}</tr>\n{{/ROW}}"
      "</table>\n{{/GROUP}}");
}

constexpr char kServerConnLimits[] =
    "<p>Channel limits:</p>\n<p>{{#LIMIT}}<b>{{USER}}</b>: "
    "{{LIMIT}}<br>\n{{/LIMIT}}</p>\n";

// The four three-column headings stand for request types 0 to 3 in that order. RenderStatusTable
// adds its twelve cells by type number, so moving a heading here would mislabel them.
constexpr char kServerConnList[] =
    "<p>{{COUNT}} server channel{{PLURAL}}:</p>\n<table>\n"
    "<tr><th rowspan=\"2\">Client Name</th><th rowspan=\"2\">Client "
    "Address</th>"
    "<th rowspan=\"2\">QOS</th><th rowspan=\"2\">Pending</th>"
    "<th colspan=\"3\">Request</th><th colspan=\"3\">Health Checks</th>"
    "<th colspan=\"3\">Cancel</th><th colspan=\"3\">Channel "
    "Options</th></tr>\n<tr>"
    "<th>Received</th><th>Bytes</th><th>Last received (seconds)</th>"
    "<th>Received</th><th>Bytes</th><th>Last received (seconds)</th>"
    "<th>Received</th><th>Bytes</th><th>Last received (seconds)</th>"
    "<th>Received</th><th>Bytes</th><th>Last received (seconds)</th></tr>\n"
    "{{#ROW}}<tr><td><a "
    "href=\"{{CHANNEL_LINK}}\">{{ZQV}}</a></td><td>{{RADDR}}</td>"
    "<td>{{QOS}}</td><td class=\"num\">{{ACTIVE}}</td>"
    "{{#CELL}}<td "
    "class=\"num\">{{VALUE}}</td>{{/CELL}}</tr>\n{{/ROW}}</table>\n";

// The headings come from kColumns at run time, but the order of the row cells is fixed here. Both
// must list name, state, pending, socket state, local address and peer address in the same
// sequence.
constexpr char kClientConnList[] =
    "<p>{{COUNT}} client channel{{PLURAL}}:</p>\n<table>\n"
    "<tr>{{#HEAD}}<th><a href=\"{{LINK}}\">{{NAME}}</a></th>{{/HEAD}}</tr>\n"
    "{{#ROW}}<tr><td><a "
    "href=\"{{CHANNEL_LINK}}\">{{ZQV}}</a></td><td>{{STATE}}</td>"
    "<td class=\"num\">{{ACTIVE}}</td><td>{{SOCK_STATE}}</td><td>{{LADDR}}</td>"
    "<td><a href=\"{{REMOTE_LINK}}\">{{RADDR}}</a> "
    "<a "
    "href=\"{{REMOTE_VONNERZ_LINK}}\">vonnerz</a></td></tr>\n{{/ROW}}</"
    "table>\n";

// Only the target address is printed unconditionally. The other items are sections that appear
// when the caller has a value for them.
constexpr char kSingleConnView[] =
    "<h2>Detailed Channel State</h2>\n<ul>\n<li>Target Address: "
    "{{RADDR}}</li>\n"
    "{{#STATE}}<li>{{VALUE}}</li>\n{{/STATE}}"
    "{{#SOCK_STATE}}<li>{{VALUE}}</li>\n{{/SOCK_STATE}}"
    "{{#TCP}}<li>Kernel TCP "
    "Stats:<br>\n{{#LINE}}{{TEXT}}<br>\n{{/LINE}}</li>\n{{/TCP}}"
    "{{#QOS}}<li>TCP type of service: {{VALUE}}</li>\n{{/QOS}}</ul>\n";

// The parsed templates are const, so concurrent requests can render from the same set.
struct Templates {
  std::shared_ptr<const Template> header, footer, stats, limits, server_list,
      client_list, single_view;
};

// Stops the process when a template doesn't parse. The texts are built into the program, so a
// failure means a mistake in the text and not bad input.
std::shared_ptr<const Template> MustParse(std::string_view name,
                                          std::string_view text) {
  auto t = Template::Parse(name, text);
  CHECK(t.ok()) << "rpcstats: " << t.status().Text();
  return *t;
}

// The first call parses all templates; the language makes initialization of a local static happen
// once even with concurrent callers. The initializers are matched to the fields by position, and
// since all fields have the same type, a swapped pair would compile and render the wrong page.
const Templates& T() {
  static ::qcm::util::nodestructor::NoDestructor<Templates> t(Templates{
      MustParse("vonnerzHeader", kHeader), MustParse("vonnerzFooter", kFooter),
      MustParse("vonnerz", StatsTemplateText()),
      MustParse("vonnerzServerConnLimits", kServerConnLimits),
      MustParse("vonnerzServerConnList", kServerConnList),
      MustParse("vonnerzClientConnList", kClientConnList),
      MustParse("vonnerzSingleConnView", kSingleConnView)});
  return *t;
}

// Appends the rendering to `out`; a failure leaves what was rendered.
Status Render(const Template& t, const Dict& d, std::string& out) {
  return t.Execute(d, out);
}

// Appends to the output, so it has to be called before any other part of the page. The title fills
// both the title element and the top heading.
void WriteHeader(std::string& out, const std::string& title,
                 bool enable_instrumentation) {
  Dict d("header");
  d.SetValue("TITLE", title);
  if (!enable_instrumentation) d.ShowSection("INSTRUMENTATION_DISABLED");
  (void)Render(*T().header, d, out);
}

void WriteFooter(std::string& out) {
  Dict d("footer");
  (void)Render(*T().footer, d, out);
}

// The response header is added before the body is written, since in HTTP headers go out ahead of
// the body.
void Send(httpbase::ResponseWriter& w, const std::string& page) {
  w.Header()[std::string(webutil::htmltemplate::kSecuritySignalsHeader)]
      .push_back(std::string(webutil::htmltemplate::kSecuritySignal));
  w.Write(page);
}

// ---- Statistics tables

// Which keys make rows, and how a row is labelled.
class AggregationHierarchy {
 public:
  virtual ~AggregationHierarchy() = default;
  virtual bool IsInterestingKey(const Key& k) const = 0;
  // Service row (true) or method row.
  static bool IsServiceRow(const Key& k) { return k.Command == kAny; }
};

// Picks keys that name a service but sum over all peers and roles. Sent Echo/Ping with peer "*"
// makes a row, while the "*"/Ping aggregate does not. Command is left open, so both service rows
// and method rows pass.
class ByServiceByCommand final : public AggregationHierarchy {
 public:
  bool IsInterestingKey(const Key& k) const override {
    return k.ServiceName != kAny && k.PeerAddress == kAny && k.Role == kAny;
  }
};

// Picks keys recorded for one peer address. Role isn't looked at, so keys that differ only in role
// each get a row.
class ByPeer final : public AggregationHierarchy {
 public:
  explicit ByPeer(std::string addr) : addr_(std::move(addr)) {}
  bool IsInterestingKey(const Key& k) const override {
    return k.PeerAddress == addr_ && k.ServiceName != kAny;
  }

 private:
  std::string addr_;
};

// Keys in byte order of their text form.
std::vector<Key> KeysByStatType(std::vector<Key> keys) {
  std::vector<std::pair<std::string, Key>> sorted;
  sorted.reserve(keys.size());
  // The text is made once per key rather than in each comparison. std::move is only a cast here,
  // so String() still reads the intact key before the pair takes it over.
  for (auto& k : keys) sorted.emplace_back(k.String(), std::move(k));
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Key> out;
  out.reserve(sorted.size());
  for (auto& [s, k] : sorted) out.push_back(std::move(k));
  return out;
}

// Adds one row to a table that the caller has already placed. The received flag affects only the
// link's family prefix; choosing the right table is up to the caller.
void AddRow(Dict& group, const Key& k, bool received,
            const RpcStatsSnapshot& snap, absl::Duration uptime) {
  Dict* row = group.AddSectionDictionary("ROW");
  if (AggregationHierarchy::IsServiceRow(k)) {
    Dict* s = row->AddSectionDictionary("SERVICE_ROW");
    s->SetValue("SERVICE", k.ServiceName);
    // A sent Echo row links to /dolmarz?fam=Sent.Echo&b=0, a received one to fam=Recv.Echo.
    s->SetValue("DOLMARZ_LINK",
                absl::StrCat("/dolmarz?fam=", received ? "Recv" : "Sent", ".",
                             k.ServiceName, "&b=0"));
  } else {
    row->AddSectionDictionary("METHOD_ROW")->SetValue("METHOD", k.Command);
  }
  const auto w = NewStatSnapshot(snap.minute, snap.hour, snap.total, uptime);
  // Each use adds three cells for one column group, in the minute, hour, total order that
  // NewStatSnapshot returns.
  auto cells = [&](auto text) {
    for (const WindowStats& s : w)
      row->AddSectionDictionary("CELL")->SetValue("VALUE", text(s));
  };
  cells([](const WindowStats& s) { return CountText(s.Count); });
  cells([](const WindowStats& s) { return MsText(s.AvgLatency); });
  cells([](const WindowStats& s) { return MsText(s.MaxLatency); });
  cells([](const WindowStats& s) { return RateText(s.RpcRate); });
  cells([](const WindowStats& s) { return RateText(s.InputRate); });
  cells([](const WindowStats& s) { return RateText(s.OutputRate); });
  cells([](const WindowStats& s) { return CountText(s.RpcErrors); });
  cells([](const WindowStats& s) { return CountText(s.AppErrors); });
}

// ---- Connections

std::string ClientState(const ClientConnFields& f, std::string_view ok) {
  // The order decides when several flags are set: an unreachable channel that is also draining
  // shows as "Unreachable". The caller supplies the word for a channel with none of these
  // conditions, as the list and the single view use different ones.
  if (!f.Reachable) return "Unreachable";
  if (f.Draining) return "Draining";
  if (f.Lameduck) return "Lameduck";
  return std::string(ok);
}

std::string SockState(const ClientConnFields& f) {
  return f.SockConnected ? "Connected" : "Closed";
}

// Keeps the derived texts next to the copied fields, so sorting compares exactly what the row will
// show and can return references to it.
struct ClientRow {
  ClientConnFields f;
  std::string State;
  std::string SockState;
};

// The three parts are read one after another with no lock held across them here, so a request that
// arrives in between may show in one part only.
ServerConnStatusSnapshot SnapshotServer(const ServerConnStatus& s) {
  return {s.Fields(), s.CreationTime(), s.RequestStats()};
}

// Returns copies with the oldest connection first. ServerConnDebugInfo depends on this order to
// find the newest entries at the end. Connections with equal creation times stay in the order the
// registry gave them.
std::vector<ServerConnStatusSnapshot> SnapshotServers(Manager& m) {
  std::vector<ServerConnStatusSnapshot> rows;
  for (const auto& s : m.ServerConnStatuses())
    rows.push_back(SnapshotServer(*s));
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.CreationTime < b.CreationTime;
  });
  return rows;
}

// Gives one "name=value" text per line in display order. Most values are plain numbers; the four
// last_* fields are ages in milliseconds and are shown relative to now.
std::vector<std::string> TCPLines(const TCPInfo& t, absl::Time now) {
  auto u = [](const char* name, uint64_t v) {
    return absl::StrCat(name, "=", v);
  };
  auto rel = [&](const char* name, uint32_t v) {
    return absl::StrCat(name, "=", RelativeTimeText(v, now));
  };
  return {u("state", t.State),
          absl::StrFormat("ca_state=0x%x", t.Ca_state),
          u("retransmits", t.Retransmits),
          u("probes", t.Probes),
          u("backoff", t.Backoff),
          u("options", t.Options),
          u("rto", t.Rto),
          u("ato", t.Ato),
          u("snd_mss", t.Snd_mss),
          u("rcv_mss", t.Rcv_mss),
          u("unacked", t.Unacked),
          u("sacked", t.Sacked),
          u("lost", t.Lost),
          u("retrans", t.Retrans),
          u("packets", t.Fackets),
          rel("last_data_sent", t.Last_data_sent),
          rel("last_ack_sent", t.Last_ack_sent),
          rel("last_data_recv", t.Last_data_recv),
          rel("last_ack_recv", t.Last_ack_recv),
          u("pmtu", t.Pmtu),
          u("rcv_ssthresh", t.Rcv_ssthresh),
          u("rtt", t.Rtt),
          u("rttvar", t.Rttvar),
          u("snd_ssthresh", t.Snd_ssthresh),
          u("snd_cwnd", t.Snd_cwnd),
          u("advmss", t.Advmss),
          u("reordering", t.Reordering),
          u("rcv_rtt", t.Rcv_rtt),
          u("rcv_space", t.Rcv_space),
          u("total_retrans", t.Total_retrans),
          absl::StrCat("tcp_congestion_control=\"", t.Congestion, "\"")};
}

}  // namespace

// ---- Formatters

std::string CountText(int64_t n) {
  // Zero becomes a space so that idle cells look blank in the table. The largest unit is tried
  // first, in steps of 1000: 999 stays "999", 1500 gives "1.500K" and 1234567 gives "1.235M". A
  // negative number passes all the thresholds and is printed as it is.
  if (n == 0) return " ";
  const double v = static_cast<double>(n);
  if (n >= 1'000'000'000) return absl::StrFormat("%1.3f%s", v / 1e9, "G");
  if (n >= 1'000'000) return absl::StrFormat("%1.3f%s", v / 1e6, "M");
  if (n >= 1000) return absl::StrFormat("%1.3f%s", v / 1e3, "K");
  return absl::StrCat(n);
}

// Cuts to whole milliseconds without rounding: 1.9 ms shows as "1", and a call under a millisecond
// as "0".
std::string MsText(absl::Duration d) {
  return absl::StrCat(absl::ToInt64Milliseconds(d));
}

// Rates below 0.0005 show as "0.000", so unlike an empty count cell a rate cell always has digits.
std::string RateText(double r) { return absl::StrFormat("%1.3f", r); }

// For 1500 ms the text starts with "1.500000 second(s) ago", followed by that moment in local
// time. The caller passes now, so lines rendered together count back from the same instant.
std::string RelativeTimeText(uint32_t ms, absl::Time now) {
  const absl::Time then = now - absl::Milliseconds(ms);
  return absl::StrFormat("%f second(s) ago (%s)",
                         static_cast<double>(ms) / 1000,
                         absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", then,
                                          absl::LocalTimeZone()));
}

// Chooses the host to link to for a peer: the monitor when one is configured and the address is a
// Brascot one, otherwise the peer itself. The result has no scheme or path; the caller adds both.
std::string RemoteURL(const std::string& raddr) {
  const std::string monitor = rpctrace::MonitorAddress();
  // The agent is asked about only when there is a monitor to link to.
  if (!monitor.empty() && tech::env::client::envaddr::IsBrascotAddress(raddr))
    return monitor;
  return raddr;
}

// Derives averages, rates and error counts for the three windows, returned in the order minute,
// hour, total.
std::array<WindowStats, 3> NewStatSnapshot(const Stat& minute, const Stat& hour,
                                           const Stat& total,
                                           absl::Duration uptime) {
  double u = absl::ToDoubleSeconds(uptime);
  // A zero or negative uptime would make the rate divisions meaningless, so it is taken as one
  // second.
  if (u <= 0) u = 1;
  const Stat* stats[3] = {&minute, &hour, &total};
  // A window can't be longer than the process has run. After 30 seconds all three lengths are 30,
  // so 15 calls give 0.5 per second in each; after two hours they are 60, 3600 and 7200.
  const double lengths[3] = {std::min(u, 60.0), std::min(u, 3600.0), u};
  std::array<WindowStats, 3> out;
  for (int i = 0; i < 3; ++i) {
    const Stat& s = *stats[i];
    // A record without slots reads as no calls, which also leads to the zero average below.
    Counts c{};
    if (s.Counts) c = *s.Counts;
    WindowStats& w = out[i];
    w.Count = c[kCallCountSlot];
    // Dividing by the count needs the zero check. The division is on whole nanoseconds, so 10 ns
    // over 3 calls gives 3 ns.
    w.AvgLatency =
        w.Count == 0
            ? absl::ZeroDuration()
            : absl::Nanoseconds(absl::ToInt64Nanoseconds(s.Elapsed) / w.Count);
    w.MaxLatency = s.MaxElapsed;
    w.RpcRate = static_cast<double>(w.Count) / lengths[i];
    w.InputRate = static_cast<double>(s.RequestBytes) / (1e6 * lengths[i]);
    w.OutputRate = static_cast<double>(s.ResponseBytes) / (1e6 * lengths[i]);
    // RPC errors are what remains of all calls after the OK slot, slot 1 and application errors
    // are taken off. With 10 calls, 7 OK, 1 in slot 1 and 1 application error, one is left. A call
    // whose status has no slot raises only the call count, so it ends up here as well.
    w.RpcErrors = c[kCallCountSlot] - c[kOKSlot] - c[1] - c[kAppErrorSlot];
    w.AppErrors = c[kAppErrorSlot];
  }
  return out;
}

std::string ServerConnStatusSnapshot::String(absl::Time now) const {
  std::string from = fields.ZQV;
  // The address is added only when it tells more than the name; an unnamed connection already uses
  // its address as the name.
  if (fields.ZQV != fields.Raddr)
    absl::StrAppend(&from, " with addr ", fields.Raddr);
  // absl formats a zero duration as "0" without a unit, hence the special case in the text below.
  absl::Duration age = now - CreationTime;
  return absl::StrCat(
      "<ServerConn ", ConnIDString(fields.ID), " from ", from, "; age ",
      age == absl::ZeroDuration() ? "0s" : absl::FormatDuration(age), ">");
}

// ---- Pages

void Manager::RenderStatsPage(httpbase::ResponseWriter& w,
                              bool enable_instrumentation) {
  Dict page("vonnerz");
  // This value is ready-made HTML, so it goes in as such; set as a plain value, its markup would
  // be escaped and shown as text.
  webutil::htmltemplate::SetHtml(page, "STATUS_TABLE",
                                 stats::request::dolmarz::StatusTableHTML());
  // Both groups are added before any row, which fixes Sent above Received and keeps each table and
  // its heading even when it has no rows.
  Dict* sent = page.AddSectionDictionary("GROUP");
  sent->AddSectionDictionary("HEADING")->SetValue("DIRECTION", "Sent");
  Dict* received = page.AddSectionDictionary("GROUP");
  received->AddSectionDictionary("HEADING")->SetValue("DIRECTION", "Received");

  // Read once, so every row on the page divides by the same window lengths.
  const absl::Duration uptime = clock_->Time() - options_.start_time;
  const ByServiceByCommand h;
  // Keys() gives a list of its own and each Snapshot is a separate read, so rows can be from
  // slightly different moments. A key removed by a reset in between yields a cleared record and
  // thus a row of blanks and zeros.
  for (const Key& k : KeysByStatType(Keys())) {
    if (!h.IsInterestingKey(k)) continue;
    // Any type other than sent goes to the Received table.
    const bool is_sent = k.StatType == kStatSent;
    AddRow(is_sent ? *sent : *received, k, !is_sent, Snapshot(k), uptime);
  }

  std::string out;
  WriteHeader(out, "RPC Stats", enable_instrumentation);
  // After a failure the rows rendered so far stay in the buffer, and the footer is still added and
  // the page sent.
  if (Status s = Render(*T().stats, page, out); !s.ok()) {
    // The output is a buffer that cannot fail, so a failure is the
    // template's own.
    LOG(ERROR) << "rpc: Failed executing vonnerz template: " << s.Text();
  }
  WriteFooter(out);
  Send(w, out);
}

void Manager::RenderStatusTable(httpbase::ResponseWriter& w,
                                const httpbase::HttpRequest& r,
                                std::string_view kind,
                                bool enable_instrumentation) {
  // Any kind other than "server" is handled as the client side.
  const bool server = kind == "server";
  // One reading serves the whole page, so uptime and the TCP ages agree with each other.
  const absl::Time now = clock_->Time();
  std::string out;
  const std::string channel = r.FormValue("channel");

  // A channel parameter selects the view of one connection and ends with its own return; without
  // it the method goes on to the list of all connections.
  if (!channel.empty()) {
    // The identity is only ever a key of the registry, never an address.
    const ConnID id = base::flag::ParseUint(channel).value;
    // This title stands when the registry has no such channel. It is replaced below once a
    // connection is found.
    std::string title =
        absl::StrCat("No statistics for Channel ID: ", ConnIDString(id));
    // These stay empty for an unknown channel. A server channel leaves the two state texts empty
    // too, which later hides their lines.
    ConnFields f;
    std::string state, sock_state;
    std::optional<TCPInfo> tcp;
    // Holding a reference lets the status be used after the lock is released, even if another
    // thread removes it from the registry meanwhile.
    std::shared_ptr<ConnStatus> conn;
    {
      // The registry's lock is held while the one status is read, so the
      // view shows a status that was filed at that moment.
      ReaderLock l(&mu_);
      if (server) {
        auto it = server_.find(id);
        if (it != server_.end()) {
          conn = it->second;
          f = it->second->Fields();
        }
      } else {
        auto it = client_.find(id);
        if (it != client_.end()) {
          conn = it->second;
          // The state texts need the client-only flags, so they are made before the assignment
          // below keeps just the fields common to both kinds.
          ClientConnFields cf = it->second->ClientFields();
          state = ClientState(cf, "Reachable");
          sock_state = SockState(cf);
          f = cf;
        }
      }
    }
    if (conn) {
      title = absl::StrCat(f.ZQV, ": Channel Stats");
      // Kernel figures are available only when the active counter is also a TCPListener. For any
      // other counter, or none, the cast gives null and the TCP section is left out.
      if (auto* l = dynamic_cast<TCPListener*>(conn->active_counter().get()))
        tcp = l->Listen();
    }
    WriteHeader(out, title, enable_instrumentation);
    if (conn) {
      Dict page("vonnerz");
      // Reuses the statistics template with one group and no heading, so sent and received rows
      // for this peer share a single table.
      Dict* group = page.AddSectionDictionary("GROUP");
      const ByPeer h(f.Raddr);
      const absl::Duration uptime = now - options_.start_time;
      // Prevents a table with headings but no rows when nothing was recorded for this peer
      // address.
      bool any = false;
      for (const Key& k : KeysByStatType(Keys())) {
        if (!h.IsInterestingKey(k)) continue;
        AddRow(*group, k, k.StatType != kStatSent, Snapshot(k), uptime);
        any = true;
      }
      if (any) (void)Render(*T().stats, page, out);
    }
    // Rendered for an unknown channel as well; the target address is then blank and the optional
    // lines are missing.
    Dict view("vonnerzSingleConnView");
    view.SetValue("RADDR", f.Raddr);
    if (!state.empty())
      view.AddSectionDictionary("STATE")->SetValue("VALUE", state);
    if (!sock_state.empty()) {
      view.AddSectionDictionary("SOCK_STATE")->SetValue("VALUE", sock_state);
    }
    if (tcp) {
      Dict* t = view.AddSectionDictionary("TCP");
      for (const std::string& line : TCPLines(*tcp, now)) {
        t->AddSectionDictionary("LINE")->SetValue("TEXT", line);
      }
    }
    if (!f.QOS.empty())
      view.AddSectionDictionary("QOS")->SetValue("VALUE", f.QOS);
    (void)Render(*T().single_view, view, out);
    WriteFooter(out);
    Send(w, out);
    return;
  }

  WriteHeader(out, absl::StrCat("RPC ", std::string(kind), " channel summary"),
              enable_instrumentation);
  if (server) {
    // A limits function in the options takes the place of the configured user limits. A null or
    // empty result leaves the whole section out.
    auto limits_ptr = options_.limits
                          ? options_.limits()
                          : userconnectionlimitconfig::Limits().UserLimits();
    if (limits_ptr && !limits_ptr->empty()) {
      // A std::map is already in byte order of its keys; the engine escapes
      // each name once.
      Dict d("vonnerzServerConnLimits");
      for (const auto& [user, limit] : *limits_ptr) {
        Dict* row = d.AddSectionDictionary("LIMIT");
        row->SetValue("USER", user);
        row->SetIntValue("LIMIT", limit);
      }
      (void)Render(*T().limits, d, out);
    }
    const auto rows = SnapshotServers(*this);
    Dict d("vonnerzServerConnList");
    d.SetIntValue("COUNT", static_cast<long>(rows.size()));
    // Only exactly one is singular: "1 server channel", but "0 server channels".
    d.SetValue("PLURAL", rows.size() == 1 ? "" : "s");
    for (const auto& s : rows) {
      Dict* row = d.AddSectionDictionary("ROW");
      row->SetValue("CHANNEL_LINK", absl::StrCat("/vonnerz/server?channel=",
                                                 ConnIDString(s.fields.ID)));
      row->SetValue("ZQV", s.fields.ZQV);
      row->SetValue("RADDR", s.fields.Raddr);
      row->SetValue("QOS", s.fields.QOS);
      row->SetValue("ACTIVE", absl::StrCat(s.fields.ActiveCount));
      // Four request types with count, bytes and seconds since the last request fill the twelve
      // columns of the server table.
      for (int t = 0; t < 4; ++t) {
        const RequestStatsSnapshot& rs = s.RequestStats[t];
        // The list of temporary strings lives until the loop ends, so the references stay valid
        // through the three cells.
        for (const std::string& v :
             {absl::StrCat(rs.Count), absl::StrCat(rs.NumBytes),
              absl::StrCat(rs.Last)}) {
          row->AddSectionDictionary("CELL")->SetValue("VALUE", v);
        }
      }
    }
    (void)Render(*T().server_list, d, out);
  } else {
    // All fields are copied before sorting, so a status that changes meanwhile can't upset the
    // order or make a cell disagree with its place.
    std::vector<ClientRow> rows;
    for (const auto& s : ClientConnStatuses()) {
      ClientConnFields f = s->ClientFields();
      // Both texts must be made before f is moved into the row.
      std::string st = ClientState(f, "OK");
      std::string sock = SockState(f);
      rows.push_back({std::move(f), std::move(st), std::move(sock)});
    }
    const std::string sortby = r.FormValue("sortby");
    const bool desc = r.FormValue("desc") == "true";
    struct Column {
      const char* param;
      const char* name;
    };
    // The index ties several things together: sorted_by, the cases in text_of, the numeric case 2
    // in the comparison and the cell order in kClientConnList. Reordering the entries means
    // changing all of them.
    static constexpr Column kColumns[] = {
        {"zqv", "Server"},          {"state", "State"},
        {"activecount", "Pending"}, {"sockstate", "Socket State"},
        {"laddr", "My Addr"},       {"raddr", "Peer Addr"}};
    // An empty or unknown sortby leaves 0, the name column, so the search can start at 1.
    int sorted_by = 0;
    for (int i = 1; i < 6; ++i) {
      if (sortby == kColumns[i].param) sorted_by = i;
    }
    // Returns a reference into the row, so comparisons copy no strings. Column 2 is a number and
    // is dealt with before this is called.
    auto text_of = [sorted_by](const ClientRow& c) -> const std::string& {
      switch (sorted_by) {
        case 1:
          return c.State;
        case 3:
          return c.SockState;
        case 4:
          return c.f.Laddr;
        case 5:
          return c.f.Raddr;
        default:
          return c.f.ZQV;
      }
    };
    // Rows with equal values keep the registry's order in both directions. Descending swaps the
    // two sides instead of negating the result, because a negated "less" would be true for equal
    // rows, and the sort requires a strict order.
    std::stable_sort(
        rows.begin(), rows.end(), [&](const ClientRow& a, const ClientRow& b) {
          // Pending counts compare as numbers; as text, "10" would come before "9".
          if (sorted_by == 2) {
            return desc ? a.f.ActiveCount > b.f.ActiveCount
                        : a.f.ActiveCount < b.f.ActiveCount;
          }
          return desc ? text_of(b) < text_of(a) : text_of(a) < text_of(b);
        });
    Dict d("vonnerzClientConnList");
    d.SetIntValue("COUNT", static_cast<long>(rows.size()));
    d.SetValue("PLURAL", rows.size() == 1 ? "" : "s");
    for (int i = 0; i < 6; ++i) {
      Dict* head = d.AddSectionDictionary("HEAD");
      head->SetValue("NAME", kColumns[i].name);
      // Clicking a heading toggles its direction. The column now sorted ascending gets a link with
      // desc=true; the others, and a column already descending, get a plain link that sorts
      // ascending.
      head->SetValue("LINK",
                     absl::StrCat("/vonnerz/client?sortby=", kColumns[i].param,
                                  i == sorted_by && !desc ? "&desc=true" : ""));
    }
    for (const ClientRow& c : rows) {
      Dict* row = d.AddSectionDictionary("ROW");
      row->SetValue("CHANNEL_LINK", absl::StrCat("/vonnerz/client?channel=",
                                                 ConnIDString(c.f.ID)));
      row->SetValue("ZQV", c.f.ZQV);
      row->SetValue("STATE", c.State);
      row->SetValue("ACTIVE", absl::StrCat(c.f.ActiveCount));
      row->SetValue("SOCK_STATE", c.SockState);
      row->SetValue("LADDR", c.f.Laddr);
      row->SetValue("RADDR", c.f.Raddr);
      // Both links use the same host: its root page and its /vonnerz page. They go to the monitor
      // when RemoteURL puts it in the peer's place.
      const std::string remote = RemoteURL(c.f.Raddr);
      row->SetValue("REMOTE_LINK", absl::StrCat("http://", remote, "/"));
      row->SetValue("REMOTE_VONNERZ_LINK",
                    absl::StrCat("http://", remote, "/vonnerz"));
    }
    (void)Render(*T().client_list, d, out);
  }
  WriteFooter(out);
  Send(w, out);
}

// Reports the server connections as text: a line of totals, then three lists of the most recent
// ones. A connection is established once a channel options request has arrived on it, and pending
// until then.
std::string Manager::ServerConnDebugInfo() {
  const absl::Time now = clock_->Time();
  const auto rows = SnapshotServers(*this);
  // The lists point into rows, which is const and outlives them, so the entries keep the
  // oldest-first order without being copied.
  std::vector<const ServerConnStatusSnapshot*> pending, without_requests,
      with_requests;
  int64_t established = 0, had_requests = 0;
  for (const auto& s : rows) {
    const bool is_established =
        s.RequestStats[kRequestTypeChannelOptions].Count > 0;
    const bool requests = s.RequestStats[kRequestTypeRequest].Count > 0;
    if (!is_established) pending.push_back(&s);
    if (is_established) ++established;
    // Counts established connections only. A pending connection that has already sent requests is
    // not included here, yet it appears both in the pending list and in the list of those with
    // requests.
    if (is_established && requests) ++had_requests;
    if (is_established && !requests) without_requests.push_back(&s);
    if (requests) with_requests.push_back(&s);
  }
  std::string out = absl::StrFormat(
      "%d pending and %d established connections (of which %d had requests).\n",
      pending.size(), established, had_requests);
  // Walks from the end, where the newest connections are, and stops after five. Of seven entries
  // it prints the seventh down to the third. The heading is written even when the list is empty.
  auto newest = [&](const char* heading,
                    const std::vector<const ServerConnStatusSnapshot*>& v) {
    absl::StrAppend(&out, heading);
    int n = 0;
    for (auto it = v.rbegin(); it != v.rend() && n < 5; ++it, ++n) {
      absl::StrAppend(&out, (*it)->String(now), "\n");
    }
  };
  newest("Most recent pending connections:\n", pending);
  newest("Most recent established connections without requests:\n",
         without_requests);
  newest("Most recent connections with requests:\n", with_requests);
  return out;
}

// Creates the default manager and parses the templates ahead of the first page request. A template
// that fails to parse therefore stops the process during this call and not while a page is being
// served.
void RegisterRpcstats() {
  (void)DefaultManager();
  (void)T();
}

}  // namespace qcm::net::rpc::rpcstats
