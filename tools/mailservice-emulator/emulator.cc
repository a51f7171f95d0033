#include "mailservice-emulator/emulator.h"

#include "util/base64url/base64url.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "mailservice-emulator/pki.h"

namespace qcm::tools::mailservice_emulator {
namespace {

using json = nlohmann::json;

// Start gives these to each mailbox with the id equal to the name, so a client can use them in
// labelIds without creating them.
constexpr const char* kSystemLabels[] = {"INBOX",   "SENT",      "DRAFT",
                                         "STARRED", "SPAM",      "TRASH",
                                         "UNREAD",  "IMPORTANT", "CHAT"};

std::optional<std::string> Base64UrlDecode(std::string_view in) {
  return util::base64url::Decode(in);
}

// A bytes field as the service's JSON reader takes it: either base64
// alphabet, padded or not (one alphabet per value). Sets `form` to what was
// received: "base64" or "base64url", then " padded" or " unpadded".
std::optional<std::string> DecodeBytesField(std::string_view in,
                                            std::string* form) {
  bool standard = in.find_first_of("+/") != std::string_view::npos;
  bool url = in.find_first_of("-_") != std::string_view::npos;
  // A value that mixes the two alphabets is refused, for example one with both '+' and '_'.
  if (standard && url) return std::nullopt;
  std::string text(in);
  if (standard) {
    // The decoder is given the URL alphabet, so "+/8=" becomes "-_8=" before decoding, while
    // `form` still reports "base64 padded" from the original text.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  std::optional<std::string> out = util::base64url::Decode(text);
  if (!out) return std::nullopt;
  // Without a character of either alphabet's own the value is valid in
  // both; count it as the standard one.
  *form = std::string(url ? "base64url" : "base64") +
          (in.ends_with('=') || in.size() % 4 == 0 ? " padded" : " unpadded");
  return out;
}

// JSON text of `j` (indented by `indent` when not negative) with every
// invalid UTF-8 byte sequence of its strings replaced by U+FFFD, as the
// service answers archive bytes that are no UTF-8.
std::string JsonText(const json& j, int indent = -1) {
  // The replace handler matters because dump otherwise throws on invalid UTF-8, and stored mail
  // can contain any bytes.
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

// `text` as the service holds text: invalid UTF-8 replaced by U+FFFD, the
// form its answers carry.
std::string ServiceText(const std::string& text) {
  // Writing the text as JSON and reading it back applies the same replacement as an answer does.
  // Parsing with exceptions off yields a discarded value on failure, which the next line turns
  // into an empty string.
  json j = json::parse(JsonText(json(text)), nullptr, false);
  return j.is_string() ? j.get<std::string>() : std::string();
}

std::string Base64UrlEncode(std::string_view in) { return util::base64url::Encode(in); }

// The slot of an SSL_CTX that holds its handshake counter.
int HandshakeCounterIndex() {
  // The index is allocated once per process, and the static initialisation is thread-safe. Start
  // and CountHandshake must use the same index, or the counter would not be found.
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this for many state changes of a connection, so those without the handshake-done
// bit are ignored. It can run on several connection threads without `mu`, which is why the counter
// is atomic.
void CountHandshake(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  auto* n = static_cast<std::atomic<int>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), HandshakeCounterIndex()));
  if (n != nullptr) ++*n;
}

// Turns %XX into its byte, so "a%40b" gives "a@b". A '%' without two hex digits after it stays as
// it is, and so does '+', which is not read as a blank in a path.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both following characters must exist and be hex digits before stoi sees them, since stoi
    // throws on text it cannot convert.
    if (s[i] == '%' && i + 2 < s.size() + 0 &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(
          std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The result has two characters per byte: 24 bytes give 48 characters, and a byte 0xA7 is written
// as "a7".
std::string RandomHex(int bytes) {
  std::vector<unsigned char> b(static_cast<size_t>(bytes));
  RAND_bytes(b.data(), bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * b.size());
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Builds the JSON error object that API failures and injected faults without a body of their own
// share.
std::string ErrorBody(int code, const std::string& message,
                      const std::string& status) {
  return JsonText(json{
      {"error", {{"code", code}, {"message", message}, {"status", status}}}});
}

// Maps an HTTP status to the status word of the error body; codes not listed, such as 500, give
// INTERNAL.
std::string StatusName(int code) {
  switch (code) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "ALREADY_EXISTS";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 503:
      return "UNAVAILABLE";
    default:
      return "INTERNAL";
  }
}

// The top-level header fields of a raw message, unfolded, in order. As the
// service answers them, a value has no leading blanks or tabs, also when
// its first line is empty and it goes on in a folded one; trailing ones
// stay.
std::vector<std::pair<std::string, std::string>> ParseHeaders(
    const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t eol = raw.find('\n', pos);
    // A last line without a newline runs to the end of the text; `pos` then passes the end and the
    // loop stops.
    if (eol == std::string::npos) eol = raw.size();
    std::string line = raw.substr(pos, eol - pos);
    pos = eol + 1;
    // Dropping the carriage return here lets messages with CRLF and with bare LF line ends parse
    // alike.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first empty line ends the header, so body lines that look like fields are not read.
    if (line.empty()) break;
    // A folded line is appended with its leading blanks, so "Subject: a" followed by " b" gives "a
    // b" once the loop below has trimmed the front.
    if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back().second += line;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  for (auto& field : out) {
    std::string& value = field.second;
    // For a value of blanks alone the search returns npos, and min turns that into the full
    // length, so the value becomes empty.
    value.erase(0, std::min(value.size(), value.find_first_not_of(" \t")));
  }
  return out;
}

// Compares ASCII text without regard to case, as header names and label names need; the casts keep
// tolower defined for bytes above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// `s` without leading and trailing blanks and tabs.
std::string TrimBlanks(std::string_view s) {
  size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return "";
  size_t end = s.find_last_not_of(" \t");
  return std::string(s.substr(start, end + 1 - start));
}

// The value of the first Message-ID field of `raw`, trimmed; "" when none.
std::string FirstMessageID(const std::string& raw) {
  for (const auto& [name, value] : ParseHeaders(raw)) {
    if (EqualFold(name, "Message-ID")) return TrimBlanks(value);
  }
  return "";
}

// Parses the engine's query: one or more `rfc822msgid:"..."` terms joined by
// " OR " (a backslash escapes the next character inside the quotes).
std::optional<std::vector<std::string>> ParseQuery(const std::string& q) {
  std::vector<std::string> ids;
  size_t i = 0;
  const std::string key = "rfc822msgid:\"";
  while (true) {
    // Nothing but the exact term is accepted here, so an empty query, another operator or extra
    // blanks give nullopt, which the caller answers with 400.
    if (q.compare(i, key.size(), key) != 0) return std::nullopt;
    i += key.size();
    std::string id;
    bool closed = false;
    while (i < q.size()) {
      char c = q[i++];
      // An escaped quote does not end the term: "a\"b" inside the quotes yields the id a"b. A
      // backslash that is the very last character is kept, but the term is then unclosed and
      // refused.
      if (c == '\\' && i < q.size()) {
        id.push_back(q[i++]);
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        id.push_back(c);
      }
    }
    if (!closed) return std::nullopt;
    ids.push_back(id);
    // The text may end only after a closed term; a trailing " OR " sends the loop round again and
    // fails at the key comparison.
    if (i == q.size()) return ids;
    if (q.compare(i, 4, " OR ") != 0) return std::nullopt;
    i += 4;
  }
}

// Holds one user's data. Messages are only appended, which keeps the positions in `by_message_id`
// valid; removing or reordering them would require rebuilding that index. `threads` maps a thread
// id to its message ids in insertion order.
struct Mailbox {
  std::vector<StoredLabel> labels;
  std::vector<StoredMessage> messages;
  std::map<std::string, std::vector<std::string>> threads;
  // Message-ID (the first such field's value, trimmed, in the service's
  // form) -> positions in `messages`, in insertion order.
  std::map<std::string, std::vector<size_t>> by_message_id;
  std::optional<Identity> identity;
  std::map<std::string, KeyPair> key_pairs;
  // Checked when a token is requested, not on API calls.
  bool refuse_delegation = false;
};

// Adds `m` to the mailbox, its thread and the Message-ID index.
void Store(Mailbox& box, StoredMessage m) {
  // The index entry takes the vector's size before the append, which is the position the message
  // is about to get. The move comes last because the lines before it still read `m`. A message
  // without a Message-ID is filed under the empty key, which searches skip.
  box.threads[m.thread_id].push_back(m.id);
  box.by_message_id[ServiceText(FirstMessageID(m.raw))].push_back(
      box.messages.size());
  box.messages.push_back(std::move(m));
}

// What an access token grants: the user it acts for, the scopes and the moment from which it is
// refused.
struct Token {
  std::string subject;
  std::set<std::string> scopes;
  std::chrono::system_clock::time_point expiry;
};

// Joins the scopes with blanks for the log. The set makes the order alphabetical, whatever order
// the client sent.
std::string ScopeText(const std::set<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

}  // namespace

// Start fills in the files, key, port and server before the server thread exists, and those are
// then read without a lock. The data that changes while serving is guarded by `mu`, including the
// page size and token lifetime inside `options`. The object must stay at one address, because the
// handlers and the TLS context hold pointers into it.
struct Emulator::Impl {
  Options options;
  GeneratedFiles files;
  std::map<std::string, UserFiles> user_files;
  std::string client_email =
      "migrator@emulated-project.iam.quilvexapis.example";
  std::string private_key_id;
  PkeyPtr service_account_key;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::map<std::string, Mailbox> mailboxes;
  std::map<std::string, Token> tokens;
  std::vector<Fault> faults;
  // Keyed by endpoint and user; the entry with an empty user counts the endpoint's calls by
  // everyone.
  std::map<std::pair<std::string, std::string>, int> call_counts;
  std::vector<LoggedRequest> log;
  // Counts routed POST calls before faults and authorisation are considered, so refused attempts
  // are included.
  int mutating_calls = 0;
  int readonly_denied = 0;
  std::atomic<int> tls_handshakes{0};  // kept by the TLS layer, not `mu`
  // Assertions whose signature verified, whole; at most
  // kMaxVerifiedAssertions.
  static constexpr size_t kMaxVerifiedAssertions = 256;
  std::set<std::string> verified_assertions;
  int next_id = 1;
  int next_label = 1;

  // Written into the key file and also compared with the assertion's audience, so both uses have
  // to give the same text.
  std::string token_uri() const {
    return "https://127.0.0.1:" + std::to_string(port) + "/token";
  }

  // Returns null for an unknown user. The pointer leads into the map and is meant for use while
  // `mu` is held.
  Mailbox* FindMailbox(const std::string& user) {
    auto it = mailboxes.find(user);
    return it == mailboxes.end() ? nullptr : &it->second;
  }

  // Ids are 16 hex digits and count upwards, so the first one is 18c0000000000001. Needs `mu` for
  // the counter.
  std::string NewMessageId() {
    char buf[32];
    std::snprintf(
        buf, sizeof buf, "%016llx",
        static_cast<unsigned long long>(0x18c0000000000000ULL + next_id++));
    return buf;
  }

  // Returns a matching fault (and counts the call); needs `mu`.
  std::optional<Fault> TakeFault(const std::string& endpoint,
                                 const std::string& user) {
    // Both counters advance before the faults are examined, so a call that is made to fail still
    // counts towards later ones.
    int any = ++call_counts[{endpoint, ""}];
    int mine = user.empty() ? any : ++call_counts[{endpoint, user}];
    for (const Fault& f : faults) {
      if (f.endpoint != endpoint) continue;
      if (!f.user.empty() && f.user != user) continue;
      // A fault bound to a user counts that user's calls alone. If a calls, b calls and a calls
      // again, a fault for a with nth 2 hits the third call, and one for no user with nth 2 hits
      // b's.
      int n = f.user.empty() ? any : mine;
      // An nth of 0 matches every call. The fault is copied and stays in the list, and the first
      // match in insertion order wins.
      if (f.nth == 0 || f.nth == n) return f;
    }
    return std::nullopt;
  }

  // Text is sent as it stands, which lets an injected fault answer with a body that is not JSON.
  void Reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json; charset=UTF-8");
  }
  void Reply(httplib::Response& res, int status, const json& body) {
    Reply(res, status, JsonText(body));
  }
  void ReplyError(httplib::Response& res, int status,
                  const std::string& message) {
    Reply(res, status, ErrorBody(status, message, StatusName(status)));
  }
  void ApplyFault(httplib::Response& res, const Fault& f) {
    // A negative value means no header, whereas 0 is sent as "0".
    if (f.retry_after >= 0)
      res.set_header("Retry-After", std::to_string(f.retry_after));
    Reply(res, f.status,
          f.body.empty()
              ? ErrorBody(f.status, "Injected fault", StatusName(f.status))
              : f.body);
  }

  void HandleToken(const httplib::Request& req, httplib::Response& res);
  void HandleApi(const httplib::Request& req, httplib::Response& res);
  // Runs one routed API call; needs `mu`.
  void Serve(const std::string& endpoint, const std::vector<std::string>& seg,
             Mailbox& box, const std::string& user, const httplib::Request& req,
             httplib::Response& res);
  // Checks form, signature and claims in that order. `token` is filled in only on success and
  // without an expiry, which the caller sets; on failure `error` holds the text for the client.
  Status VerifyAssertion(const std::string& jwt, Token* token,
                         std::string* error);
  json MessageJson(const StoredMessage& m, const std::string& format) const;
};

Status Emulator::Impl::VerifyAssertion(const std::string& jwt, Token* token,
                                       std::string* error) {
  auto fail = [&](const std::string& e) {
    *error = e;
    return Status::New(e);
  };
  size_t d1 = jwt.find('.');
  size_t d2 = d1 == std::string::npos ? d1 : jwt.find('.', d1 + 1);
  // There must be exactly two dots: header, claims and signature.
  if (d2 == std::string::npos || jwt.find('.', d2 + 1) != std::string::npos) {
    return fail("malformed assertion");
  }
  auto header_text = Base64UrlDecode(jwt.substr(0, d1));
  auto claims_text = Base64UrlDecode(jwt.substr(d1 + 1, d2 - d1 - 1));
  auto sig = Base64UrlDecode(jwt.substr(d2 + 1));
  if (!header_text || !claims_text || !sig)
    return fail("malformed assertion encoding");
  json header = json::parse(*header_text, nullptr, false);
  json claims = json::parse(*claims_text, nullptr, false);
  if (!header.is_object() || !claims.is_object())
    return fail("malformed assertion JSON");
  if (header.value("alg", "") != "RS256") return fail("unsupported alg");
  // The key id is optional, but one that is present must be that of the generated key file.
  if (header.contains("kid") && header.value("kid", "") != private_key_id) {
    return fail("unknown key id");
  }
  // A client may present the same assertion again while it is valid; its
  // signature, checked once, is checked by comparison from then on.
  if (verified_assertions.count(jwt) == 0) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The signature covers the encoded header and claims with the dot between them, exactly as
    // received, so the decoded texts cannot be used here.
    std::string signed_part = jwt.substr(0, d2);
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr,
                                   service_account_key.get()) == 1 &&
              EVP_DigestVerify(
                  ctx, reinterpret_cast<const unsigned char*>(sig->data()),
                  sig->size(),
                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                  signed_part.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return fail("invalid signature");
    // The whole set is dropped once it holds 256 entries. That bounds its memory and costs no more
    // than verifying a repeated assertion again.
    if (verified_assertions.size() >= kMaxVerifiedAssertions)
      verified_assertions.clear();
    verified_assertions.insert(jwt);
  }
  // The claims are checked on each request, also for a remembered assertion, because it can expire
  // between two uses.
  if (claims.value("iss", "") != client_email) return fail("invalid issuer");
  if (claims.value("aud", "") != token_uri()) return fail("invalid audience");
  if (!claims.contains("exp") || !claims["exp"].is_number_integer() ||
      !claims.contains("iat") || !claims["iat"].is_number_integer()) {
    return fail("missing exp or iat");
  }
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t exp = claims["exp"].get<int64_t>(),
          iat = claims["iat"].get<int64_t>();
  if (exp <= now) return fail("assertion expired");
  // Allows a client clock to run up to 60 seconds ahead and a validity of at most one hour: an
  // `iat` of now + 61 is refused, and so is an `exp` 3601 seconds after `iat`.
  if (iat > now + 60 || exp - iat > 3600) return fail("invalid iat or exp");
  std::set<std::string> scopes;
  std::string scope_text = claims.value("scope", "");
  // Splits at blanks; the length check skips the empty pieces that doubled blanks leave, and the
  // set drops repeated scopes.
  for (size_t p = 0; p < scope_text.size();) {
    size_t sp = scope_text.find(' ', p);
    if (sp == std::string::npos) sp = scope_text.size();
    if (sp > p) scopes.insert(scope_text.substr(p, sp - p));
    p = sp + 1;
  }
  if (scopes.empty()) return fail("no scope");
  // One unknown scope refuses the whole request rather than being left out of the grant.
  for (const auto& s : scopes) {
    if (s != kReadonlyScope && s != kModifyScope) return fail("unknown scope");
  }
  // The subject may be empty here; the mailbox lookup in HandleToken then decides.
  token->subject = claims.value("sub", "");
  token->scopes = scopes;
  return Status();
}

void Emulator::Impl::HandleToken(const httplib::Request& req,
                                 httplib::Response& res) {
  // Held for the whole exchange, so the fault counters, the remembered assertions, the tokens and
  // the log change together.
  std::lock_guard<std::mutex> lock(mu);
  LoggedRequest entry{req.method, "token", "", req.path, {}, "", 0, false};
  // Ends the request with an OAuth error. It moves `entry` into the log, so it can be called just
  // once and the handler must return after it.
  auto finish = [&](int status, const std::string& err,
                    const std::string& desc) {
    entry.status = status;
    log.push_back(std::move(entry));
    Reply(res, status,
          json{{"error", err}, {"error_description", desc}});
  };
  // Faults come before the parameters are read. No user is known yet, so the call is counted
  // without one and a fault that names a user does not match.
  if (auto f = TakeFault("token", "")) {
    ApplyFault(res, *f);
    entry.status = f->status;
    log.push_back(std::move(entry));
    return;
  }
  if (req.get_param_value("grant_type") !=
      "urn:ietf:params:oauth:grant-type:jwt-bearer") {
    return finish(400, "unsupported_grant_type", "Invalid grant_type");
  }
  Token token;
  std::string error;
  if (!VerifyAssertion(req.get_param_value("assertion"), &token, &error).ok()) {
    return finish(400, "invalid_grant", error);
  }
  // Filled in before the mailbox check, so the log shows who was refused.
  entry.user = token.subject;
  entry.scope = ScopeText(token.scopes);
  Mailbox* box = FindMailbox(token.subject);
  // An unknown user and a refused delegation get the same answer.
  if (box == nullptr || box->refuse_delegation) {
    return finish(401, "unauthorized_client",
                  "Client is unauthorized to retrieve access tokens using this "
                  "method, or "
                  "client not authorized for any of the scopes requested.");
  }
  // A lifetime beyond the clock's range never ends: the sum would overflow.
  const auto now = std::chrono::system_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::time_point::max() - now);
  // The lifetime is compared with the room left on the clock before adding. For example,
  // seconds::max() takes the first branch and gives a token that does not expire.
  token.expiry = options.token_lifetime >= room
                     ? std::chrono::system_clock::time_point::max()
                     : now + options.token_lifetime;
  std::string access = "emu." + RandomHex(24);
  // HandleApi looks tokens up by this exact text.
  tokens[access] = token;
  entry.status = 200;
  log.push_back(std::move(entry));
  Reply(
      res, 200,
      json{{"access_token", access},
           {"token_type", "Bearer"},
           {"expires_in", static_cast<int64_t>(options.token_lifetime.count())}}
          );
}

// "minimal" gives the ids and labels, "raw" adds the whole message in base64url, and any other
// format is answered as the full form with the parsed header fields.
json Emulator::Impl::MessageJson(const StoredMessage& m,
                                 const std::string& format) const {
  json j{{"id", m.id},
         {"threadId", m.thread_id},
         {"labelIds", m.label_ids},
         {"sizeEstimate", m.raw.size()},
         {"historyId", "1"},
         {"internalDate", "0"}};
  if (format == "minimal") return j;
  if (format == "raw") {
    j["raw"] = Base64UrlEncode(m.raw);
    return j;
  }
  json headers = json::array();
  std::string mime_type = "text/plain";
  for (const auto& [name, value] : ParseHeaders(m.raw)) {
    headers.push_back({{"name", name}, {"value", value}});
    // The type is cut at the first ';', so "text/html; charset=utf-8" gives "text/html". Without a
    // Content-Type field it stays text/plain, and with several the last one counts.
    if (EqualFold(name, "Content-Type"))
      mime_type = value.substr(0, value.find(';'));
  }
  j["snippet"] = "";
  j["payload"] = {{"partId", ""},
                  {"mimeType", mime_type},
                  {"filename", ""},
                  {"headers", headers}};
  return j;
}

void Emulator::Impl::HandleApi(const httplib::Request& req,
                               httplib::Response& res) {
  // API calls run one at a time, which lets Serve hold references into the mailbox without further
  // locking.
  std::lock_guard<std::mutex> lock(mu);
  // Taken from the undecoded target, because splitting has to come before decoding: an encoded
  // slash (%2F) then stays inside its segment.
  std::string raw_path = req.target.substr(0, req.target.find('?'));
  std::vector<std::string> seg;
  // The loop also runs when `p` equals the length, so a trailing slash adds an empty last segment
  // and the route no longer matches by count.
  for (size_t p = 1; p <= raw_path.size();) {
    size_t slash = raw_path.find('/', p);
    if (slash == std::string::npos) slash = raw_path.size();
    seg.push_back(PercentDecode(raw_path.substr(p, slash - p)));
    p = slash + 1;
  }
  LoggedRequest entry{req.method, "unknown", "", raw_path,
                      {},         "",        0,  req.method == "POST"};
  for (const auto& [k, v] : req.params) {
    // An access token passed as a parameter is kept out of the log.
    if (k != "access_token") entry.params[k] = v;
  }
  if (options.log_bodies && entry.mutating) entry.body = req.body;
  // Logs the status that was finally set. It moves `entry` away, and `ep` refers to a field of it,
  // so nothing may use either afterwards.
  auto done = [&] {
    entry.status = res.status;
    log.push_back(std::move(entry));
  };
  bool get = req.method == "GET", post = req.method == "POST";
  size_t n = seg.size();
  // The shortest route has five segments, as in quilvex/v1/users/USER/labels; the check also
  // protects the reads of seg[3] and seg[4] below.
  if (n < 5 || seg[0] != "quilvex" || seg[1] != "v1" || seg[2] != "users") {
    ReplyError(res, 404, "Not Found");
    return done();
  }
  const std::string& user = seg[3];
  entry.user = user;
  std::string& ep = entry.endpoint;
  const std::string& r = seg[4];
  // Method and segment count are both part of a route. GET messages with five segments lists,
  // while six segments fetch one message. Reads of seg[5] and beyond come after the count test
  // that makes them valid.
  if (r == "settings" && n == 8 && seg[5] == "cse" && get &&
      seg[6] == "identities") {
    ep = "users.settings.cse.identities.get";
  } else if (r == "settings" && n == 8 && seg[5] == "cse" && get &&
             seg[6] == "keypairs") {
    ep = "users.settings.cse.keypairs.get";
  } else if (r == "labels" && n == 5 && get) {
    ep = "users.labels.list";
  } else if (r == "labels" && n == 5 && post) {
    ep = "users.labels.create";
  } else if (r == "messages" && n == 5 && get) {
    ep = "users.messages.list";
  } else if (r == "messages" && n == 5 && post) {
    ep = "users.messages.insert";
  } else if (r == "messages" && n == 6 && get) {
    ep = "users.messages.get";
  } else if (r == "messages" && n == 7 && seg[6] == "modify" && post) {
    ep = "users.messages.modify";
  } else if (r == "threads" && n == 6 && get) {
    ep = "users.threads.get";
  } else {
    ep = "unknown";
    ReplyError(res, 404, "Not Found");
    return done();
  }
  if (entry.mutating) ++mutating_calls;
  // Faults apply before authentication, so a test can make a call fail whatever token it carries.
  // Unrouted paths have already returned and are not counted.
  if (auto f = TakeFault(ep, user)) {
    ApplyFault(res, *f);
    return done();
  }
  std::string auth = req.get_header_value("Authorization");
  // The scheme must match exactly, including the single blank; a missing or different header is
  // treated like an unknown token.
  auto it = auth.rfind("Bearer ", 0) == 0 ? tokens.find(auth.substr(7))
                                          : tokens.end();
  if (it == tokens.end() ||
      it->second.expiry <= std::chrono::system_clock::now()) {
    ReplyError(res, 401, "Request had invalid authentication credentials.");
    return done();
  }
  entry.scope = ScopeText(it->second.scopes);
  // A token acts for its own subject, so the user in the path has to be written exactly as in the
  // assertion.
  if (it->second.subject != user) {
    ReplyError(res, 403, "Delegation denied for " + it->second.subject);
    return done();
  }
  // POST calls need the modify scope; read calls accept either scope, as VerifyAssertion admits no
  // others.
  if (entry.mutating && !it->second.scopes.count(kModifyScope)) {
    ++readonly_denied;
    ReplyError(res, 403, "Request had insufficient authentication scopes.");
    return done();
  }
  Mailbox* box = FindMailbox(user);
  if (box == nullptr) {
    ReplyError(res, 400, "Mail service not enabled");
    return done();
  }
  Serve(ep, seg, *box, user, req, res);
  done();
}

// Runs with the token already checked and `mu` held by the caller. The first branch that matches
// `ep` answers and returns, and the segment indexes rely on the counts tested during routing.
void Emulator::Impl::Serve(const std::string& ep,
                           const std::vector<std::string>& seg, Mailbox& box,
                           const std::string& user, const httplib::Request& req,
                           httplib::Response& res) {
  // Searches linearly and returns null when absent. The pointer is valid until a message is added,
  // since the vector may then move its elements.
  auto find_message = [&](const std::string& id) -> StoredMessage* {
    for (auto& m : box.messages) {
      if (m.id == id) return &m;
    }
    return nullptr;
  };
  auto has_label = [&](const std::string& id) {
    return std::any_of(box.labels.begin(), box.labels.end(),
                       [&](const StoredLabel& l) { return l.id == id; });
  };
  json body;
  if (req.method == "POST") {
    // Parsing without exceptions gives a discarded value for bad JSON, which is no object and so
    // gets the same 400 as an array or a number.
    body = json::parse(req.body, nullptr, false);
    if (!body.is_object())
      return ReplyError(res, 400, "Invalid JSON payload received.");
  }
  if (ep == "users.settings.cse.identities.get") {
    // A user can ask for the identity of their own address alone; another address is answered as
    // not found.
    if (seg[7] != user || !box.identity)
      return ReplyError(res, 404, "Requested entity was not found.");
    json j{{"emailAddress", user}};
    if (!box.identity->primary_key_pair_id.empty()) {
      j["primaryKeyPairId"] = box.identity->primary_key_pair_id;
    }
    // Both roles name the same key pair, as the identity stores a single id for signing and
    // encrypting.
    if (box.identity->sign_and_encrypt) {
      j["signAndEncryptKeyPairs"] = {
          {"encryptionKeyPairId", *box.identity->sign_and_encrypt},
          {"signingKeyPairId", *box.identity->sign_and_encrypt}};
    }
    return Reply(res, 200, j);
  }
  if (ep == "users.settings.cse.keypairs.get") {
    auto it = box.key_pairs.find(seg[7]);
    if (it == box.key_pairs.end())
      return ReplyError(res, 404, "Requested entity was not found.");
    return Reply(res, 200,
                 json{{"keyPairId", it->second.key_pair_id},
                      {"enablementState", it->second.enablement_state},
                      {"pem", it->second.pem},
                      {"subjectEmailAddresses", {user}}}
                     );
  }
  if (ep == "users.labels.list") {
    json labels = json::array();
    for (const auto& l : box.labels) {
      labels.push_back({{"id", l.id}, {"name", l.name}, {"type", l.type}});
    }
    return Reply(res, 200, json{{"labels", labels}});
  }
  if (ep == "users.labels.create") {
    if (!body.contains("name") || !body["name"].is_string() ||
        body["name"].get<std::string>().empty()) {
      return ReplyError(res, 400, "Invalid label name");
    }
    std::string name = body["name"];
    for (const auto& l : box.labels) {
      // Names conflict without regard to case, and system labels count too: creating "inbox" fails
      // because INBOX exists.
      if (EqualFold(l.name, name))
        return ReplyError(res, 409, "Label name exists or conflicts");
    }
    StoredLabel l{"Label_" + std::to_string(next_label++), name, "user"};
    box.labels.push_back(l);
    return Reply(res, 201,
                 json{{"id", l.id}, {"name", l.name}, {"type", l.type}});
  }
  if (ep == "users.messages.list") {
    std::vector<const StoredMessage*> hits;
    if (req.has_param("q")) {
      // The service reads the query as Unicode text, and finds an 8-bit id
      // by the text it made of it: both sides in that form.
      auto ids = ParseQuery(ServiceText(req.get_param_value("q")));
      if (!ids) return ReplyError(res, 400, "Invalid query");
      // The service matches the field's whole value, angle brackets
      // included. A message matching two ids is listed once.
      std::set<size_t> positions;
      for (const std::string& id : *ids) {
        auto it = box.by_message_id.find(TrimBlanks(id));
        // An empty id is skipped, otherwise it would find the messages that have no Message-ID.
        if (it == box.by_message_id.end() || it->first.empty()) continue;
        positions.insert(it->second.begin(), it->second.end());
      }
      // The positions are sorted, so hits come in insertion order whatever the order of the ids in
      // the query.
      for (size_t i : positions) hits.push_back(&box.messages[i]);
    } else {
      for (const auto& m : box.messages) hits.push_back(&m);
    }
    size_t offset = 0;
    if (req.has_param("pageToken")) {
      const std::string t = req.get_param_value("pageToken");
      // A token is "page-" and one to ten digits. The length limit keeps the number within a
      // 64-bit unsigned long, and the checks for digits and for the bare prefix keep stoul from
      // throwing.
      if (t.rfind("page-", 0) != 0 || t.size() > 15 ||
          t.find_first_not_of("0123456789", 5) != std::string::npos ||
          t.size() == 5) {
        return ReplyError(res, 400, "Invalid pageToken");
      }
      offset = std::stoul(t.substr(5));
    }
    // At least one message per page, so a page size of 0 or less cannot make the client loop on
    // the same token.
    size_t page = static_cast<size_t>(std::max(1, options.page_size));
    if (req.has_param("maxResults")) {
      // The client can lower the page size but not raise it. Text that is no number reads as 0 and
      // becomes 1.
      page = std::min(
          page, static_cast<size_t>(std::max(
                    1, std::atoi(req.get_param_value("maxResults").c_str()))));
    }
    json j{{"resultSizeEstimate", hits.size()}};
    // With 5 hits and pages of 2, the first answer holds hits 0 and 1 and the token page-2; page-4
    // holds the last hit and no token. An offset past the end gives neither messages nor a token.
    if (offset < hits.size()) {
      json msgs = json::array();
      for (size_t i = offset; i < hits.size() && i < offset + page; ++i) {
        msgs.push_back({{"id", hits[i]->id}, {"threadId", hits[i]->thread_id}});
      }
      j["messages"] = msgs;
      if (offset + page < hits.size())
        j["nextPageToken"] = "page-" + std::to_string(offset + page);
    }
    return Reply(res, 200, j);
  }
  if (ep == "users.messages.get") {
    StoredMessage* m = find_message(seg[5]);
    if (m == nullptr)
      return ReplyError(res, 404, "Requested entity was not found.");
    std::string format =
        req.has_param("format") ? req.get_param_value("format") : "full";
    return Reply(res, 200, MessageJson(*m, format));
  }
  if (ep == "users.messages.modify") {
    StoredMessage* m = find_message(seg[5]);
    if (m == nullptr)
      return ReplyError(res, 404, "Requested entity was not found.");
    // The labels are collected and checked first and applied afterwards, so one unknown label
    // leaves the message unchanged.
    std::vector<std::string> add;
    if (body.contains("addLabelIds")) {
      if (!body["addLabelIds"].is_array())
        return ReplyError(res, 400, "Invalid addLabelIds");
      for (const auto& l : body["addLabelIds"]) {
        if (!l.is_string() || !has_label(l.get<std::string>())) {
          return ReplyError(
              res, 400,
              "Invalid label: " + (l.is_string() ? l.get<std::string>() : ""));
        }
        add.push_back(l.get<std::string>());
      }
    }
    for (const auto& l : add) {
      // Skips labels the message already has, which makes repeating the call harmless and also
      // handles a label named twice in one request.
      if (std::find(m->label_ids.begin(), m->label_ids.end(), l) ==
          m->label_ids.end()) {
        m->label_ids.push_back(l);
      }
    }
    return Reply(res, 200, MessageJson(*m, "minimal"));
  }
  if (ep == "users.threads.get") {
    auto it = box.threads.find(seg[5]);
    if (it == box.threads.end())
      return ReplyError(res, 404, "Requested entity was not found.");
    json msgs = json::array();
    // The lookup cannot be null here: Store records a thread entry together with its message, and
    // messages are not removed.
    for (const auto& id : it->second)
      msgs.push_back(MessageJson(*find_message(id), "minimal"));
    return Reply(
        res, 200,
        json{{"id", it->first}, {"historyId", "1"}, {"messages", msgs}});
  }
  if (ep == "users.messages.insert") {
    if (!body.contains("raw") || !body["raw"].is_string()) {
      return ReplyError(res, 400, "Missing raw message");
    }
    StoredMessage m;
    auto raw = DecodeBytesField(body["raw"].get<std::string>(), &m.raw_form);
    // An empty message is refused as well as undecodable text.
    if (!raw || raw->empty())
      return ReplyError(res, 400, "Invalid raw message: not base64");
    if (body.contains("labelIds")) {
      if (!body["labelIds"].is_array())
        return ReplyError(res, 400, "Invalid labelIds");
      for (const auto& l : body["labelIds"]) {
        if (!l.is_string() || !has_label(l.get<std::string>())) {
          return ReplyError(
              res, 400,
              "Invalid label: " + (l.is_string() ? l.get<std::string>() : ""));
        }
        m.label_ids.push_back(l.get<std::string>());
      }
    }
    std::string thread_id =
        body.contains("threadId") && body["threadId"].is_string()
            ? body["threadId"].get<std::string>()
            : "";
    // A given thread must already exist in this mailbox; without one the message starts a thread
    // of its own.
    if (!thread_id.empty() && !box.threads.count(thread_id)) {
      return ReplyError(res, 404, "Requested entity was not found.");
    }
    // The id is drawn after all the checks, so a refused insert uses up no id and stores nothing.
    m.id = NewMessageId();
    m.thread_id = thread_id.empty() ? m.id : thread_id;
    m.raw = std::move(*raw);
    m.internal_date_source = req.get_param_value("internalDateSource");
    // Built before Store takes the message over, because `m` is moved from afterwards.
    json answer{
        {"id", m.id}, {"threadId", m.thread_id}, {"labelIds", m.label_ids}};
    Store(box, std::move(m));
    return Reply(res, 200, answer);
  }
  ReplyError(res, 404, "Not Found");
}

Emulator::Emulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server thread must have ended before Impl is freed, since its handlers use Impl through a
// plain pointer.
Emulator::~Emulator() { Stop(); }

void Emulator::Stop() {
  if (impl_->server) impl_->server->stop();
  // After the join the thread is no longer joinable, so a second Stop, such as the destructor's
  // after an explicit one, does not join again.
  if (impl_->thread.joinable()) impl_->thread.join();
}

// The server thread is started after the last step that can return an error. An early return
// therefore destroys an Impl without a running thread, which would otherwise end the process.
StatusOr<std::unique_ptr<Emulator>> Emulator::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) return Status::New("create " + options.dir + ": " + ec.message());
  const std::string dir = options.dir + "/";
  ASSIGN_OR_RETURN(KeyAndCert ca, NewCA("Mail service emulator test CA"));
  ASSIGN_OR_RETURN(KeyAndCert server, NewServerCert(ca));
  GeneratedFiles& f = impl->files;
  f.ca_cert = dir + "ca.pem";
  f.server_cert = dir + "server.cert.pem";
  f.server_key = dir + "server.key.pem";
  f.service_account_key = dir + "service-account.json";
  RETURN_IF_ERROR(WriteFile(f.ca_cert, CertPem(ca.cert.get())));
  RETURN_IF_ERROR(WriteFile(f.server_cert, CertPem(server.cert.get())));
  RETURN_IF_ERROR(WriteFile(f.server_key, PrivateKeyPem(server.key.get())));

  std::string ca_pem = CertPem(ca.cert.get());
  // Users take key numbers from 1 in list order, and number 0 is the service account's, so the
  // same list asks the cache for the same keys in each run.
  int key_index = 0;
  for (const std::string& user : options.users) {
    Mailbox& box = impl->mailboxes[user];
    for (const char* l : kSystemLabels) box.labels.push_back({l, l, "system"});
    UserFiles& uf = impl->user_files[user];
    // File names keep only safe characters of the address.
    std::string base = dir;
    for (char c : user) {
      bool safe = std::isalnum(static_cast<unsigned char>(c)) || c == '@' ||
                  c == '.' || c == '-' || c == '_';
      base += safe ? c : '_';
    }
    ASSIGN_OR_RETURN(PkeyPtr user_key,
                     CachedRsaKey(options.key_cache, ++key_index));
    ASSIGN_OR_RETURN(KeyAndCert rsa,
                     NewUserCertForKey(ca, user, std::move(user_key)));
    uf.cert = base + ".cert.pem";
    uf.key = base + ".key.pem";
    RETURN_IF_ERROR(WriteFile(uf.cert, CertPem(rsa.cert.get())));
    RETURN_IF_ERROR(WriteFile(uf.key, PrivateKeyPem(rsa.key.get())));
    std::string id = "kp-rsa-" + user;
    // The PEM text is the chain, the user's certificate first and the CA's after it.
    box.key_pairs[id] = {id, "enabled", CertPem(rsa.cert.get()) + ca_pem};
    box.identity = Identity{id, std::nullopt};
    // Such a user gets a second key pair, while the identity keeps naming the RSA one until
    // SetIdentity changes it.
    if (std::find(options.ec_users.begin(), options.ec_users.end(), user) !=
        options.ec_users.end()) {
      ASSIGN_OR_RETURN(KeyAndCert ecc, NewUserCert(ca, user, KeyType::kEcP256));
      uf.ec_cert = base + ".ec.cert.pem";
      uf.ec_key = base + ".ec.key.pem";
      RETURN_IF_ERROR(WriteFile(uf.ec_cert, CertPem(ecc.cert.get())));
      RETURN_IF_ERROR(WriteFile(uf.ec_key, PrivateKeyPem(ecc.key.get())));
      std::string ec_id = "kp-ec-" + user;
      box.key_pairs[ec_id] = {ec_id, "enabled",
                              CertPem(ecc.cert.get()) + ca_pem};
    }
  }

  impl->server = std::make_unique<httplib::SSLServer>(f.server_cert.c_str(),
                                                      f.server_key.c_str());
  if (!impl->server->is_valid()) return Status::New("TLS server set-up failed");
  // The counter must be attached before the callback can run; CountHandshake finds it through the
  // connection's context.
  SSL_CTX_set_ex_data(impl->server->ssl_context(), HandshakeCounterIndex(),
                      &impl->tls_handshakes);
  SSL_CTX_set_info_callback(impl->server->ssl_context(), CountHandshake);
  // Moving the unique_ptr into the Emulator later does not move the Impl, so this pointer stays
  // valid in the handlers.
  Impl* p = impl.get();
  impl->server->Post("/token",
                     [p](const httplib::Request& req, httplib::Response& res) {
                       p->HandleToken(req, res);
                     });
  auto api = [p](const httplib::Request& req, httplib::Response& res) {
    p->HandleApi(req, res);
  };
  impl->server->Get("/quilvex/.*", api);
  impl->server->Post("/quilvex/.*", api);
  impl->server->set_keep_alive_max_count(1000);
  // Stop() waits for idle kept-alive connections; keep that wait short.
  impl->server->set_keep_alive_timeout(2);
  // Without it the response's separate writes meet the peer's delayed ACK.
  impl->server->set_tcp_nodelay(true);
  // Binding is separate from listening so that the port is known before the key file is written. A
  // requested port that is taken gives -1 and fails below.
  impl->port = options.port == 0
                   ? impl->server->bind_to_any_port("127.0.0.1")
                   : (impl->server->bind_to_port("127.0.0.1", options.port)
                          ? options.port
                          : -1);
  if (impl->port <= 0) return Status::New("cannot bind 127.0.0.1");

  // The key file needs the port for its token_uri.
  ASSIGN_OR_RETURN(impl->service_account_key,
                   CachedRsaKey(options.key_cache, 0));
  impl->private_key_id = RandomHex(20);
  json key{{"type", "service_account"},
           {"project_id", "emulated-project"},
           {"private_key_id", impl->private_key_id},
           {"private_key", PrivateKeyPem(impl->service_account_key.get())},
           {"client_email", impl->client_email},
           {"client_id", "100000000000000000001"},
           {"token_uri", impl->token_uri()}};
  RETURN_IF_ERROR(WriteFile(f.service_account_key, key.dump(2) + "\n"));

  // The options are moved once Start no longer reads them, and before the thread starts, because
  // the handlers read them.
  impl->options = std::move(options);
  impl->thread = std::thread([p] { p->server->listen_after_bind(); });
  // Returning after the loop has started means a caller can connect, or call Stop, at once.
  while (!impl->server->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<Emulator>(new Emulator(std::move(impl)));
}

int Emulator::port() const { return impl_->port; }
std::string Emulator::api_root() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + "/";
}
std::string Emulator::token_uri() const { return impl_->token_uri(); }
const GeneratedFiles& Emulator::files() const { return impl_->files; }
// An unknown user gets a UserFiles with empty paths.
UserFiles Emulator::user_files(const std::string& user) const {
  auto it = impl_->user_files.find(user);
  return it == impl_->user_files.end() ? UserFiles{} : it->second;
}
std::string Emulator::client_email() const { return impl_->client_email; }

// Applies from the next list call. Page tokens hold offsets, so a listing already under way
// continues at the right message.
void Emulator::SetPageSize(int n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->options.page_size = n;
}
// Tokens already issued keep their expiry.
void Emulator::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->options.token_lifetime = lifetime;
}
void Emulator::RefuseDelegation(const std::string& user, bool refuse) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Tokens the user already holds go on working until they expire or RevokeTokens drops them.
  if (Mailbox* b = impl_->FindMailbox(user)) b->refuse_delegation = refuse;
}
void Emulator::InjectFault(Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Calls are counted from the start or the last ClearLog, not from here: after three calls, a
  // fault with nth 1 does not fire.
  impl_->faults.push_back(std::move(fault));
}
void Emulator::RevokeTokens() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The next call with an old token gets 401; a client can request a new one, even with the same
  // assertion while that is valid.
  impl_->tokens.clear();
}
void Emulator::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The call counts stay, so faults added later still count the earlier calls.
  impl_->faults.clear();
}

std::string Emulator::AddLabel(const std::string& user, const std::string& name,
                               const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Mailbox* b = impl_->FindMailbox(user);
  if (b == nullptr) return "";
  std::string lid =
      id.empty() ? "Label_" + std::to_string(impl_->next_label++) : id;
  b->labels.push_back({lid, name, "user"});
  return lid;
}

std::string Emulator::AddMessage(const std::string& user,
                                 const std::string& raw,
                                 const std::vector<std::string>& label_ids,
                                 const std::string& thread_id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Mailbox* b = impl_->FindMailbox(user);
  if (b == nullptr) return "";
  StoredMessage m{impl_->NewMessageId(), "", label_ids, raw, "", ""};
  // Unlike the API's insert, a thread id that does not exist yet is accepted, and Store creates
  // the thread. The label ids are taken as given.
  m.thread_id = thread_id.empty() ? m.id : thread_id;
  std::string id = m.id;
  Store(*b, std::move(m));
  return id;
}

void Emulator::SetIdentity(const std::string& user,
                           std::optional<Identity> identity) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Passing nullopt removes the identity, after which the API answers 404 for it.
  if (Mailbox* b = impl_->FindMailbox(user)) b->identity = std::move(identity);
}

void Emulator::PutKeyPair(const std::string& user, KeyPair key_pair) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A key pair with the same id is replaced.
  if (Mailbox* b = impl_->FindMailbox(user))
    b->key_pairs[key_pair.key_pair_id] = key_pair;
}

std::vector<StoredMessage> Emulator::Messages(const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Mailbox* b = impl_->FindMailbox(user);
  // A copy, so the caller can read it while the server goes on changing the mailbox.
  return b ? b->messages : std::vector<StoredMessage>{};
}
std::vector<StoredLabel> Emulator::Labels(const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Mailbox* b = impl_->FindMailbox(user);
  return b ? b->labels : std::vector<StoredLabel>{};
}
std::map<std::string, std::vector<std::string>> Emulator::Threads(
    const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Mailbox* b = impl_->FindMailbox(user);
  return b ? b->threads : std::map<std::string, std::vector<std::string>>{};
}
std::vector<LoggedRequest> Emulator::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}
int Emulator::CountRequests(const std::string& endpoint,
                            const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(std::count_if(
      impl_->log.begin(), impl_->log.end(), [&](const LoggedRequest& r) {
        // Counts calls whatever their outcome, including injected faults; an empty user counts
        // everybody's.
        return r.endpoint == endpoint && (user.empty() || r.user == user);
      }));
}
int Emulator::MutatingCalls() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->mutating_calls;
}
int Emulator::ReadonlyDenied() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->readonly_denied;
}
int Emulator::TokensIssued(const std::string& user) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Worked out from the log, so ClearLog brings it back to 0 although the tokens stay usable.
  return static_cast<int>(std::count_if(
      impl_->log.begin(), impl_->log.end(), [&](const LoggedRequest& r) {
        return r.endpoint == "token" && r.status == 200 &&
               (user.empty() || r.user == user);
      }));
}
// Needs no lock because the counter is atomic.
int Emulator::TlsHandshakes() const { return impl_->tls_handshakes.load(); }

void Emulator::ClearLog() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
  // Clearing the counts makes nth start again at 1 for the faults still in place. Mailboxes,
  // tokens and the handshake count are kept.
  impl_->call_counts.clear();
  impl_->mutating_calls = 0;
  impl_->readonly_denied = 0;
}

// Takes no lock itself: Dump does, and locking this mutex twice in one thread is not allowed.
std::string Emulator::DumpText() const { return JsonText(Dump(), 2) + "\n"; }

nlohmann::json Emulator::Dump() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  json users = json::object();
  for (const auto& [user, box] : impl_->mailboxes) {
    json labels = json::array(), messages = json::array(),
         key_pairs = json::array();
    for (const auto& l : box.labels)
      labels.push_back({{"id", l.id}, {"name", l.name}, {"type", l.type}});
    for (const auto& m : box.messages) {
      messages.push_back({{"id", m.id},
                          {"threadId", m.thread_id},
                          {"labelIds", m.label_ids},
                          {"internalDateSource", m.internal_date_source},
                          {"rawForm", m.raw_form},
                          {"raw", Base64UrlEncode(m.raw)}});
    }
    for (const auto& [id, kp] : box.key_pairs) {
      key_pairs.push_back(
          {{"keyPairId", id}, {"enablementState", kp.enablement_state}});
    }
    users[user] = {{"labels", labels},
                   {"messages", messages},
                   {"threads", box.threads},
                   {"keyPairs", key_pairs},
                   {"refuseDelegation", box.refuse_delegation}};
  }
  json requests = json::array();
  // Request bodies are left out of the dump even when log_bodies has kept them; Requests returns
  // them.
  for (const auto& r : impl_->log) {
    requests.push_back({{"method", r.method},
                        {"endpoint", r.endpoint},
                        {"user", r.user},
                        {"path", r.path},
                        {"params", r.params},
                        {"scope", r.scope},
                        {"status", r.status},
                        {"mutating", r.mutating}});
  }
  return json{{"users", users},
              {"requests", requests},
              {"mutatingCalls", impl_->mutating_calls},
              {"readonlyDenied", impl_->readonly_denied}};
}

}  // namespace qcm::tools::mailservice_emulator
