// The tool's message catalog: every message the tool logs or reports is a
// numbered entry (a four-digit code and a fixed format text).
//
// Use an entry through one of three operations, which format the text with
// the caller's arguments and log it with the code in front, the caller's file
// and line as the call site:
//
//   namespace msg = qcm::apps::security::cse::decrypter::msg;
//   msg::Infof(msg::M2001, path);                       // INFO, returns
//   nothing msg::Warningf(msg::M1134, decode_error);            // WARNING
//   return msg::Errorf(msg::M1101, path, os_error);     // ERROR, a Status
//
// Errorf formats with the error-wrapping formatter (a %w argument stays
// reachable through Status::Is/As) and yields a Status whose record is a
// msg::Error; read the code back with
//   if (const msg::Error* e = status.As<msg::Error>()) e->code();
// and test "is this a catalog error" the same way. A catalog error is logged
// where it is made; callers that receive one pass it on or drop it.
//
// Secrets never go into catalog arguments. The service-account key parser
// (migrate/quilvexapi) already returns fixed texts of its own ("invalid JSON
// in key file", "key file has no private_key", ...) that never quote the
// file, so its errors go into 505 and 507 as they are. Code that has an
// outside error which may quote secret input (a third-party parser's
// message, a token) replaces it by a fixed description first:
//   msg::Errorf(msg::M507, path, user,
//               msg::FixedDescription(parse_error, "invalid JSON in key
//               file"));
// FixedDescription keeps the original reachable through Status::Is only.
//
// Entries are constants, safe to use from any thread; the operations may be
// called concurrently.
#ifndef QCM_APPS_SECURITY_CSE_DECRYPTER_MSG_MSG_H_
#define QCM_APPS_SECURITY_CSE_DECRYPTER_MSG_MSG_H_

#include <iosfwd>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/gofmt/format.h"
#include "util/task/status/status.h"

namespace qcm::apps::security::cse::decrypter::msg {

// One catalog entry: a code in 1..9999 and a printf-style format text.
struct Message {
  int code;
  std::string_view text;
};

// The entries this program emits, named after their codes. The comment gives
// the operation the entry is used with.
//
// Entries 505 and 507 carry the error of loading the service-account key
// file: only fixed texts that never quote the file (see above).
inline constexpr Message M3{3, "Command-line arguments:"};  // INFO
inline constexpr Message M4{4, "  argv[%d]: %q\n"};         // INFO
inline constexpr Message M5{
    5, "Status information\n[Counters]\n%s[Timers]\n%s"};  // INFO
inline constexpr Message M400{400, "Result:\n%s"};         // INFO
inline constexpr Message M500{
    500, "Input directory traversal failed. System error: %v\n\n"};  // ERROR
inline constexpr Message M504{
    504,
    "A problem occurred when normalizing email address %s: %v"};  // WARNING
inline constexpr Message M505{
    505, "An error occurred when preparing a Quilvex API client: %v"};  // ERROR
inline constexpr Message M507{
    507,
    "Unable to use the service account credential from file %q for user %q. "
    "System error: %v"};  // ERROR
inline constexpr Message M600{600,
                              "An error occurred while printing final results: "
                              "%v\n\nSee log file: %s"};    // ERROR
inline constexpr Message M601{601, "Unhandled error: %w"};  // ERROR
inline constexpr Message M711{
    711, "%s: Invalid or corrupt input file. Parse error: %v"};  // ERROR
inline constexpr Message M730{
    730, "%s: Can't parse a mail message. System error: %v"};  // ERROR; WARNING
inline constexpr Message M732{
    732,
    "%s: Can't parse S/MIME message content. System error: %v"};   // WARNING
inline constexpr Message M1001{1001, "Flag -input is required."};  // ERROR
inline constexpr Message M1008{1008,
                               "Flag -api-credential is required."};  // ERROR
inline constexpr Message M1101{
    1101, "Can't read file %q. System error: %w"};  // ERROR; WARNING
inline constexpr Message M1102{
    1102, "Can't create directories %q. System error: %w"};  // WARNING
inline constexpr Message M1103{
    1103,
    "Can't create temp file in directory %q. System error: %w"};  // WARNING
inline constexpr Message M1110{
    1110, "Can't resolve file path %q. System error: %w"};  // ERROR
inline constexpr Message M1112{
    1112, "Can't open file %q. System error: %w"};  // ERROR
inline constexpr Message M1134{
    1134, "Base64 decode failed. System error: %w"};          // WARNING
inline constexpr Message M2000{2000, "Found PST file: %q"};   // INFO
inline constexpr Message M2001{2001, "Found Mbox file: %q"};  // INFO
inline constexpr Message M2004{2004, "File parse started; File: %q"};   // INFO
inline constexpr Message M2005{2005, "File parse finished; File: %q"};  // INFO
inline constexpr Message M2007{2007,
                               "Message parse started; File: %q"};  // INFO
inline constexpr Message M2008{
    2008, "Message parse started; File: %q; Message-ID: %s"};  // INFO
inline constexpr Message M2009{2009,
                               "Message parsed successfully; File: %q; "
                               "Message-ID: %s; Owner: %s"};  // INFO
inline constexpr Message M2010{
    2010,
    "Message parse skipped, as the message is a duplicate; File: %q; "
    "Message-ID: %s; Owner: %s"};  // INFO
inline constexpr Message M2011{2011,
                               "Entering PST folder: %q; File: %q"};  // INFO
inline constexpr Message M2012{
    2012, "Finished processing PST folder: %q; File: %q"};  // INFO
inline constexpr Message M2013{
    2013, "Generating headers for message; File: %q; Message-ID: %s"};  // INFO
inline constexpr Message M2014{
    2014, "Skipped message type: %q; File: %q; Message-ID: %s"};  // INFO
inline constexpr Message M2020{2020,
                               "Message migration started; File: %s; User "
                               "account: %s; Message-ID: %s"};  // INFO
inline constexpr Message M2021{
    2021,
    "Message migration skipped, as the message was already migrated; File: %s; "
    "User account: %s; Message-ID: %s"};  // INFO
inline constexpr Message M2022{2022,
                               "Message migration succeeded; File: %s; User "
                               "account: %s; Message-ID: %s"};  // INFO
inline constexpr Message M2023{2023,
                               "Message migration failed; File: %s; User "
                               "account: %s; Message-ID: %s"};  // ERROR
inline constexpr Message M2026{
    2026, "Encrypted message; File: %q; Owner: %s; Message-ID: %s"};  // INFO
inline constexpr Message M2030{
    2030, "Opened API connection for user: %s; Scope: %s"};  // INFO
inline constexpr Message M2032{
    2032,
    "Message inserted successfully; User account: %s; Quilvex ID: %s"};  // INFO
inline constexpr Message M2034{
    2034,
    "Identity fetched successfully; User account: %s; Preferred encryption key "
    "pair ID: %s"};  // INFO
inline constexpr Message M2035{
    2035,
    "Preferred encryption key pair fetched successfully; User account: %s; Key "
    "pair ID: %s"};  // INFO
inline constexpr Message M2036{
    2036,
    "Preferred encryption cert for user: %s; Subject: %q; Issuer: %q; Serial "
    "number: %q"};  // INFO
inline constexpr Message M2037{2037,
                               "Custom labels fetched successfully; User "
                               "account: %s; Label count: %d"};  // INFO
inline constexpr Message M2038{
    2038, "Created custom label; user account: %s; Text: %q; ID: %s"};  // INFO
inline constexpr Message M2039{
    2039,
    "Learned thread ID mapping; User account: %s; Migration thread ID: %s; "
    "Storage thread ID: %s"};  // INFO
inline constexpr Message M2100{
    2100,
    "Can't categorize email message as inbound or outbound; File: %q; "
    "Message-ID: %s; Sender labels: %q; Recipient headers: %q"};  // ERROR
inline constexpr Message M2101{
    2101,
    "Can't identify email message recipient; File: %q; Message-ID: %s; "
    "Delivered-to: %q; Error: %v"};  // ERROR
inline constexpr Message M2102{
    2102,
    "Can't identify email message sender; File: %q; Message-ID: %s; "
    "Resent-Sender: %q; Sender: %q; Resent-From: %q; From: %q; Error: "
    "%v"};  // ERROR
inline constexpr Message M2103{2103,
                               "Unable to determine message owner; File: %q; "
                               "Message ID: %s; Container: %q"};  // ERROR
inline constexpr Message M2110{
    2110, "Can't parse a PST file; File: %q; Error: %v"};  // ERROR
inline constexpr Message M2111{2111,
                               "Can't parse a PST folder; File: %q; Folder: "
                               "%q; Failed action: %s; Error: %v"};  // ERROR
inline constexpr Message M2112{
    2112,
    "Can't parse a PST message; File: %q; Message-ID: %s; Failed action: %s; "
    "Error: %v"};  // ERROR
inline constexpr Message M2113{2113,
                               "Can't create a PST message body; File: %q; "
                               "Failed action: %s; Error: %v"};  // ERROR
inline constexpr Message M2114{
    2114,
    "Can't process a PST attachment; File: %q; Message-ID: %s; Failed action: "
    "%s; Error: %v"};  // ERROR
inline constexpr Message M2115{
    2115,
    "Can't parse an owner address from the personal folders name: %q; File: "
    "%q; Message-ID: %s; Containing folder: %q; Error: %v"};  // ERROR
inline constexpr Message M2116{
    2116,
    "Message recipient missing an SMTP address; File: %q; Message-ID: %s; "
    "Recipient: %q"};  // ERROR
inline constexpr Message M2117{2117,
                               "Unsupported recipient type: %d; File: %q; "
                               "Message-ID: %s; Recipient: %q"};  // ERROR
inline constexpr Message M2118{
    2118,
    "Unsupported attachment method: %d; File: %q; Message-ID: %s"};  // ERROR
inline constexpr Message M2140{2140,
                               "Can't fetch a key pair from the Quilvex API; "
                               "User account: %s; API error: %v"};  // ERROR
inline constexpr Message M2141{
    2141,
    "Can't fetch a user's CSE configuration from the Quilvex API; User "
    "account: %s; API error: %v"};  // ERROR
inline constexpr Message M2142{
    2142,
    "Can't encrypt messages for user %q because their encryption key pair is "
    "not enabled"};  // ERROR
inline constexpr Message M2143{
    2143, "Message insert failed; User account: %s; API error: %v"};  // ERROR
inline constexpr Message M2145{
    2145, "Label creation failed; User account: %s; API error: %v"};  // ERROR
inline constexpr Message M2146{
    2146, "List labels failed; User account: %s; API error: %v"};  // ERROR
inline constexpr Message M2147{2147,
                               "Rate limiting prohibits Quilvex API call; User "
                               "account: %s; Cost: %d; Limit: %d"};  // ERROR
inline constexpr Message M2148{
    2148, "List messages failed; User account: %s; API error: %v"};  // ERROR
inline constexpr Message M2149{2149,
                               "Get message failed; User account: %s; API ID: "
                               "%s; API error: %v"};  // ERROR
inline constexpr Message M2150{
    2150,
    "Modify message failed; User account: %s; Message ID: %s; Label ID: %s; "
    "API error: %v"};  // ERROR
inline constexpr Message M2152{
    2152,
    "Can't parse a user's PEM certificates. User: %s; Error: %v"};  // ERROR
inline constexpr Message M2153{
    2153, "No encryption certificate for user: %s"};  // ERROR
inline constexpr Message M2154{
    2154,
    "Can't encrypt message; File: %q; Message-ID: %s; Error: %v"};  // ERROR
inline constexpr Message M2155{
    2155,
    "Abandoning message due to prior failures fetching the message owner's "
    "encryption certificate; File: %q; Message-ID: %s; Owner: %s"};  // ERROR
inline constexpr Message M2160{
    2160,
    "Abandoning message upload due to prior problems connecting to the Quilvex "
    "API as this user: %v"};  // ERROR
inline constexpr Message M2170{2170,
                               "Content-Type header parse error; File: %q; "
                               "Message-ID: %s; Error: %v"};  // WARNING
inline constexpr Message M2171{2171,
                               "Content-Disposition header parse error; File: "
                               "%q; Message-ID: %s; Error: %v"};  // WARNING
inline constexpr Message M2172{2172,
                               "Unexpected S/MIME Content-Disposition type: "
                               "%q; File: %q: Message-ID: %s"};  // WARNING
inline constexpr Message M2173{2173,
                               "Unsupported Content-Transfer-Encoding: %q; "
                               "File: %q; Message-ID: %s"};  // WARNING
inline constexpr Message M2174{
    2174,
    "Message not uploaded because it is already encrypted; File: %q; "
    "Message-ID: %s"};  // WARNING
inline constexpr Message M2175{2175,
                               "Internal error: Unhandled S/MIME type: %v; "
                               "File: %q; Message-ID: %s"};  // ERROR
inline constexpr Message M2176{
    2176, "Unhandled key pair configuration for user: %s"};  // ERROR
// The 94 codes reserved for the sibling tool's messages; never emitted here,
// but registered so that no new entry can take them.
inline constexpr int kReservedCodes[] = {
    6,    51,   52,   53,   54,   99,   100,  101,  102,  103,  104,  105,
    106,  107,  108,  109,  501,  502,  503,  506,  602,  700,  701,  702,
    703,  704,  705,  706,  707,  708,  709,  710,  731,  733,  800,  801,
    802,  803,  804,  805,  806,  807,  825,  900,  901,  910,  1000, 1002,
    1003, 1004, 1005, 1006, 1007, 1009, 1100, 1104, 1105, 1106, 1107, 1108,
    1109, 1111, 1113, 1114, 1130, 1131, 1132, 1133, 1135, 1136, 1200, 1201,
    1202, 1203, 1204, 1205, 1206, 1207, 1208, 1209, 1210, 1211, 1212, 1213,
    1214, 1215, 1216, 1220, 2033, 2080, 2133, 2144, 2180, 2181,
};

// Every entry, reserved ones included, in ascending code order.
std::span<const Message> All();

// Registers `code` in the code registry and returns the entry. A code outside
// 1..9999 or one already registered prints "Message code not in range
// 1-9999: %d\n" or "Reused message code: %d\n" on standard output and ends
// the process with status 1.
Message Build(int code, std::string_view text);

// Builds the catalog (every entry through Build, in ascending code order),
// adds the log-file sink to the log library's structured sinks and presets
// the flags disable_log_to_disk=true, silent_init=true and
// stderrthreshold=fatal, so that the command line can still override them.
// Idempotent.
void RegisterMsg();

// The catalog error: the entry's text formatted with the caller's arguments
// (an error value that keeps a %w cause reachable) and the entry's code.
class Error final : public ErrorRep {
 public:
  Error(int code, Status err) : code_(code), err_(std::move(err)) {}

  int code() const { return code_; }
  // "[%04d] %s" with the code and the formatted text.
  std::string Text() const override;
  // The formatted error (Go's Unwrap), from which a %w cause is reachable.
  Status Cause() const override { return err_; }
  // Prints the formatted text, without the code, and a line feed on Console().
  void Println() const;

 private:
  int code_;
  Status err_;
};

// The catalog code of `s` (the first catalog error in its cause chain), or 0.
int CodeOf(const Status& s);

// The writer for user-facing messages: standard output unless replaced.
std::ostream& Console();
// Replaces the console writer (tests); null restores standard output.
void SetConsole(std::ostream* out);

// A Status whose text is `description` and that claims to be `err` for
// Status::Is, without exposing err's text or records. Use it for outside
// errors that may quote secret input (key files, tokens) before they reach a
// catalog argument.
Status FixedDescription(Status err, std::string description);

namespace internal {
enum class Level { kInfo, kWarning, kError };
}  // namespace internal

// One catalog line held back by a LineHold: its level, code, finished text
// and call site.
struct HeldLine {
  internal::Level level;
  int code;
  std::string text;
  std::source_location loc;
};

namespace internal {
// Logs `line`, or keeps it in the calling thread's innermost hold.
void Hold(HeldLine line);
}  // namespace internal

// Holds back the catalog lines the calling thread logs (Infof, Warningf,
// Errorf) while it lives, so that work done out of order can log its lines
// in order: Take them and give them to Replay where they belong. Holds nest:
// the innermost one holds. Lines still held when the hold ends are logged
// then, so none is lost. A hold belongs to the thread that made it.
class LineHold {
 public:
  LineHold();
  ~LineHold();
  LineHold(const LineHold&) = delete;
  LineHold& operator=(const LineHold&) = delete;

  // The lines held so far, in the order they were logged; the hold goes on.
  std::vector<HeldLine> Take();

 private:
  friend void internal::Hold(HeldLine line);
  LineHold* outer_;
  std::vector<HeldLine> lines_;
};

// Logs held lines as they would have been logged, at their call sites, in
// the order given (into a hold of the calling thread, if one is active).
void Replay(std::span<const HeldLine> lines);

namespace internal {

template <typename T>
fmt::Arg ToArg(const T& v) {
  if constexpr (std::is_base_of_v<Status, T>) {
    return fmt::Arg(static_cast<const Status&>(v));
  } else {
    return fmt::Arg(v);
  }
}

void Log(Level level, const Message& m, std::span<const fmt::Arg> args,
         const std::source_location& loc);
Status MakeError(const Message& m, std::span<const fmt::Arg> args,
                 const std::source_location& loc);

template <typename... A>
void LogArgs(Level level, const Message& m, const std::source_location& loc,
             const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    Log(level, m, {}, loc);
  } else {
    const fmt::Arg list[] = {ToArg(args)...};
    Log(level, m, list, loc);
  }
}

template <typename... A>
Status ErrorArgs(const Message& m, const std::source_location& loc,
                 const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return MakeError(m, {}, loc);
  } else {
    const fmt::Arg list[] = {ToArg(args)...};
    return MakeError(m, list, loc);
  }
}

}  // namespace internal

// An entry and the position of the code that uses it: converting an entry
// to a Site at a call of Infof, Warningf or Errorf captures the caller's
// file and line.
struct Site {
  Site(const Message& m,  // NOLINT: implicit on purpose
       const std::source_location& where = std::source_location::current())
      : entry(m), loc(where) {}
  Message entry;
  std::source_location loc;
};

// Logs the entry at INFO, formatted with `args`.
template <typename... A>
void Infof(Site site, const A&... args) {
  internal::LogArgs(internal::Level::kInfo, site.entry, site.loc, args...);
}

// Logs the entry at WARNING, formatted with `args`.
template <typename... A>
void Warningf(Site site, const A&... args) {
  internal::LogArgs(internal::Level::kWarning, site.entry, site.loc, args...);
}

// Logs the entry at ERROR, formatted with `args` (a %w argument stays the
// cause), and returns the catalog error (a Status holding a msg::Error).
template <typename... A>
Status Errorf(Site site, const A&... args) {
  return internal::ErrorArgs(site.entry, site.loc, args...);
}

}  // namespace qcm::apps::security::cse::decrypter::msg

#endif  // QCM_APPS_SECURITY_CSE_DECRYPTER_MSG_MSG_H_
