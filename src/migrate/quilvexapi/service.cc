/*
 * Builds REST requests, sends them and turns the JSON answers into plain structs. Each public API
 * method hands its path, query, body and call kind to Call, which adds the token, sends through
 * WithRetries and gives back a JSON object or an error. The methods then pick out fields with
 * readers that yield empty values instead of failing, so an absent field is not reported as an
 * error. New must come first: it checks the root address and makes the connection that, with the
 * token source, all later calls on the handle share.
 */
#include "migrate/quilvexapi/service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "apps/security/cse/decrypter/timers/timers.h"

namespace qcm::migrate::quilvexapi {
namespace {

using json = nlohmann::json;
namespace timers = apps::security::cse::decrypter::timers;

// Field readers that never throw: a missing or mistyped field reads empty.
std::string Str(const json& j, const char* name) {
  // find returns end() when j is not an object, so that case reads empty too.
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::string> Strings(const json& j, const char* name) {
  std::vector<std::string> out;
  auto it = j.find(name);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // Elements of other types are dropped, so the result can be shorter than the array.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

RestMessage ParseMessage(const json& j) {
  RestMessage m;
  // Not an error: the caller gets a message with every field empty.
  if (!j.is_object()) return m;
  m.id = Str(j, "id");
  m.thread_id = Str(j, "threadId");
  m.label_ids = Strings(j, "labelIds");
  auto payload = j.find("payload");
  if (payload != j.end() && payload->is_object()) {
    auto headers = payload->find("headers");
    if (headers != payload->end() && headers->is_array()) {
      std::vector<MessagePartHeader> hs;
      for (const auto& h : *headers) {
        if (h.is_object()) hs.push_back({Str(h, "name"), Str(h, "value")});
      }
      // Set even when the list is empty, so an empty headers array differs from an absent one,
      // which leaves the optional unset.
      m.headers = std::move(hs);
    }
  }
  return m;
}

// The service's error message of an error answer, bounded, or the status
// alone when the body is not the service's error form.
Status ErrorFromResponse(const HttpResponse& res) {
  // With exceptions turned off, a parse failure gives a discarded value, which is not an object
  // and so leaves the message empty.
  json j = json::parse(res.body, nullptr, false);
  std::string message;
  if (j.is_object()) {
    auto e = j.find("error");
    // The error field may be an object with a message inside or a plain string; both forms are
    // read.
    if (e != j.end() && e->is_object()) message = Str(*e, "message");
    if (e != j.end() && e->is_string()) message = e->get<std::string>();
  }
  if (message.size() > 300) message.resize(300);
  return Status(std::make_shared<ApiError>(res.status, message));
}

std::string Dump(const json& j) {
  // Indent -1 keeps the output on one line. The replace handler substitutes U+FFFD for invalid
  // UTF-8, where the default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Appends the standard base64 form of `in`, with padding and no line
// breaks, to `out`, which must have room reserved for it.
void AppendBase64(std::string_view in, std::string& out) {
  // Whole 3-byte groups per chunk, so only the last chunk is padded.
  constexpr size_t kChunk = 3 << 20;
  size_t at = out.size();
  // Every started group of 3 bytes becomes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.resize(at + (in.size() + 2) / 3 * 4);
  for (size_t pos = 0; pos < in.size(); pos += kChunk) {
    // EVP_EncodeBlock takes its length as an int, so large input goes in pieces. A full chunk of 3
    // MiB yields 4 MiB of characters.
    size_t n = std::min(kChunk, in.size() - pos);
    // EVP_EncodeBlock also writes a NUL that its result does not count. The next chunk overwrites
    // it, and after the last chunk it lands on the string's own terminator.
    at += static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                        reinterpret_cast<const unsigned char*>(in.data() + pos),
                        static_cast<int>(n)));
  }
}

// The insert body {"raw":...,"labelIds":[...],"threadId":...}, built in
// one allocation.
std::string InsertBody(const RestMessage& m) {
  // Labels and thread id go through Dump for JSON escaping. The raw part needs none, as base64 has
  // no character that JSON escapes.
  std::string labels = Dump(json(m.label_ids));
  std::string thread =
      m.thread_id.empty() ? "" : ",\"threadId\":" + Dump(json(m.thread_id));
  static constexpr std::string_view kHead = "{\"raw\":\"";
  static constexpr std::string_view kLabels = "\",\"labelIds\":";
  std::string body;
  // The sum must match what is appended below, the final 1 being the closing brace; a smaller
  // figure could make a large body reallocate and be copied.
  body.reserve(kHead.size() + (m.raw.size() + 2) / 3 * 4 + kLabels.size() +
               labels.size() + thread.size() + 1);
  body += kHead;
  AppendBase64(m.raw, body);
  body += kLabels;
  body += labels;
  body += thread;
  body += '}';
  return body;
}

}  // namespace

std::string ApiError::Text() const {
  std::string t = "HTTP " + std::to_string(http_status_);
  // Without a message the text is just the status, such as "HTTP 500".
  if (!message_.empty()) t += ": " + message_;
  return t;
}

StatusOr<std::unique_ptr<Service>> Service::New(
    std::shared_ptr<const ServiceAccountKey> key, std::string scope,
    std::string user, ServiceSettings settings,
    std::shared_ptr<ConnectionPool> pool) {
  if (!IsHttpsUrl(settings.api_root)) {
    return Status::New("the mail service's REST root is not an https address");
  }
  // Call appends its path without a leading slash, so the root has to end in one.
  if (settings.api_root.back() != '/') settings.api_root += '/';
  ASSIGN_OR_RETURN(std::unique_ptr<HttpsClient> http,
                   HttpsClient::New(settings.transport, std::move(pool)));
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Service>(
      new Service(std::move(key), std::move(scope), std::move(user),
                  std::move(settings), std::move(http)));
}

// user and scope are copied into their fields and then moved into token_. Members are initialised
// in declaration order, so token_ must stay declared after user_ and scope_, or they would copy
// moved-from strings.
Service::Service(std::shared_ptr<const ServiceAccountKey> key,
                 std::string scope, std::string user, ServiceSettings settings,
                 std::unique_ptr<HttpsClient> http)
    : user_(user),
      scope_(scope),
      settings_(std::move(settings)),
      http_(std::move(http)),
      token_(std::move(key), std::move(scope), std::move(user)) {}

StatusOr<json> Service::Call(
    Context ctx, const char* api_method, CallKind kind,
    const std::vector<std::string>& path,
    const std::vector<std::pair<std::string, std::string>>& query,
    std::optional<std::string> body, const Charge& charge) {
  std::string url = settings_.api_root + "quilvex/v1/users";
  for (const std::string& segment : path)
    url += "/" + EscapePathSegment(segment);
  char sep = '?';
  // Only values are escaped, so names must be plain already. Two pairs come out as
  // ?q=...&pageToken=...
  for (const auto& [name, value] : query) {
    url += sep + name + "=" + EscapePathSegment(value);
    sep = '&';
  }
  // Read before the body is moved out and reset, as it also decides the method and content type.
  const bool post = body.has_value();
  HttpRequest req{post ? "POST" : "GET",
                  url,
                  {},
                  post ? std::move(*body) : std::string(),
                  post ? "application/json" : ""};
  body.reset();

  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration charging{};
  auto pay = [&]() -> Status {
    // An empty std::function would throw when called, so no charge means the attempt is free.
    if (!charge) return Status();
    auto t = std::chrono::steady_clock::now();
    Status s = charge();
    charging += std::chrono::steady_clock::now() - t;
    return s;
  };
  // The token is requested for each send and the headers are replaced whole, so a retry never
  // carries an earlier token next to the current one.
  auto send = [&]() -> StatusOr<HttpResponse> {
    ASSIGN_OR_RETURN(std::string token,
                     token_.Token(*http_, settings_.retry, ctx));
    // The request is reused as it is: an insert body is not copied.
    req.headers = {"Authorization: Bearer " + token,
                   "Accept: application/json"};
    return http_->Send(req, ctx);
  };
  int attempts = 0;
  StatusOr<HttpResponse> result =
      WithRetries(kind, settings_.retry, [&]() -> StatusOr<HttpResponse> {
        // attempts counts runs of this lambda, not sends; the resend after a 401 pays for itself
        // below.
        if (attempts++ > 0) RETURN_IF_ERROR(pay());
        StatusOr<HttpResponse> r = send();
        if (r.ok() && r->status == 401) {
          // The service no longer takes the token: the call did nothing, so
          // fetch a new token and send it once more.
          token_.Invalidate();
          RETURN_IF_ERROR(pay());
          // A second 401 gets no further token here and is returned as the answer.
          r = send();
        }
        return r;
      });
  // Recorded before the result is checked, so failed calls count too. A call that lasted 900 ms
  // with 600 ms spent in charges adds 300 ms; token fetches and pauses between retries stay in.
  timers::Increase(api_method,
                   std::chrono::steady_clock::now() - start - charging);
  if (!result.ok()) return result.status();
  // An HTTP error answer arrives as an ok result, since the transfer itself worked, so the status
  // needs its own check.
  if (result->status < 200 || result->status >= 300)
    return ErrorFromResponse(*result);
  // A success without a body becomes an empty object, whose fields all read empty.
  if (result->body.empty()) return json::object();
  json j = json::parse(result->body, nullptr, false);
  // Arrays and scalars are refused as well, so callers can rely on getting an object.
  if (j.is_discarded() || !j.is_object()) {
    return Status::New(std::string("unreadable answer to ") + api_method);
  }
  return j;
}

StatusOr<CseIdentity> Service::GetCseIdentity(Context ctx,
                                              const std::string& user_id,
                                              const std::string& cse_email,
                                              const Charge& charge) {
  ASSIGN_OR_RETURN(
      json j, Call(ctx, "users.settings.cse.identities.get", CallKind::kRead,
                   {user_id, "settings", "cse", "identities", cse_email}, {},
                   std::nullopt, charge));
  // The optional id stays unset unless the nested record is an object. If that record lacks the
  // id, the field is set but empty.
  CseIdentity id{Str(j, "emailAddress"), Str(j, "primaryKeyPairId"),
                 std::nullopt};
  auto sae = j.find("signAndEncryptKeyPairs");
  if (sae != j.end() && sae->is_object())
    id.encryption_key_pair_id = Str(*sae, "encryptionKeyPairId");
  return id;
}

StatusOr<CseKeyPair> Service::GetCseKeyPair(Context ctx,
                                            const std::string& user_id,
                                            const std::string& key_pair_id,
                                            const Charge& charge) {
  ASSIGN_OR_RETURN(
      json j, Call(ctx, "users.settings.cse.keypairs.get", CallKind::kRead,
                   {user_id, "settings", "cse", "keypairs", key_pair_id}, {},
                   std::nullopt, charge));
  return CseKeyPair{Str(j, "keyPairId"), Str(j, "enablementState"),
                    Str(j, "pem")};
}

StatusOr<std::vector<Label>> Service::ListLabels(Context ctx,
                                                 const std::string& user_id,
                                                 const Charge& charge) {
  ASSIGN_OR_RETURN(json j, Call(ctx, "users.labels.list", CallKind::kRead,
                                {user_id, "labels"}, {}, std::nullopt, charge));
  std::vector<Label> out;
  auto labels = j.find("labels");
  if (labels != j.end() && labels->is_array()) {
    for (const auto& l : *labels) {
      if (l.is_object()) out.push_back({Str(l, "id"), Str(l, "name")});
    }
  }
  return out;
}

StatusOr<Label> Service::CreateLabel(Context ctx, const std::string& user_id,
                                     const std::string& name,
                                     const Charge& charge) {
  // Marked kMutating, unlike ListLabels on the same path, because WithRetries is told the kind of
  // call and repeating a create can change the mailbox again.
  ASSIGN_OR_RETURN(json j, Call(ctx, "users.labels.create", CallKind::kMutating,
                                {user_id, "labels"}, {},
                                Dump(json{{"name", name}}), charge));
  return Label{Str(j, "id"), Str(j, "name")};
}

StatusOr<MessageList> Service::ListMessages(Context ctx,
                                            const std::string& user_id,
                                            const std::string& query,
                                            const std::string& page_token,
                                            const Charge& charge) {
  std::vector<std::pair<std::string, std::string>> params{{"q", query}};
  // An empty token asks for the first page.
  if (!page_token.empty()) params.emplace_back("pageToken", page_token);
  ASSIGN_OR_RETURN(json j,
                   Call(ctx, "users.messages.list", CallKind::kRead,
                        {user_id, "messages"}, params, std::nullopt, charge));
  MessageList out;
  auto msgs = j.find("messages");
  if (msgs != j.end() && msgs->is_array()) {
    // An element that is not an object still adds an entry, with empty fields.
    for (const auto& m : *msgs) out.messages.push_back(ParseMessage(m));
  }
  // Reads empty when the answer has no token. Passing that back would fetch the first page again,
  // so a paging loop has to stop here.
  out.next_page_token = Str(j, "nextPageToken");
  return out;
}

StatusOr<RestMessage> Service::GetMessageMetadata(Context ctx,
                                                  const std::string& user_id,
                                                  const std::string& id,
                                                  const Charge& charge) {
  ASSIGN_OR_RETURN(json j,
                   Call(ctx, "users.messages.get", CallKind::kRead,
                        {user_id, "messages", id}, {{"format", "metadata"}},
                        std::nullopt, charge));
  return ParseMessage(j);
}

Status Service::AddLabel(Context ctx, const std::string& user_id,
                         const std::string& id, const std::string& label_id,
                         const Charge& charge) {
  // The answer is parsed and then dropped; only success or the error is passed on.
  return Call(ctx, "users.messages.modify", CallKind::kMutating,
              {user_id, "messages", id, "modify"}, {},
              Dump(json{{"addLabelIds", {label_id}}}), charge)
      .status();
}

Status Service::GetThread(Context ctx, const std::string& user_id,
                          const std::string& id, const Charge& charge) {
  // Although the thread's content is discarded, a non-empty answer that is not a JSON object still
  // makes this fail.
  return Call(ctx, "users.threads.get", CallKind::kRead,
              {user_id, "threads", id}, {{"format", "minimal"}}, std::nullopt,
              charge)
      .status();
}

StatusOr<RestMessage> Service::InsertMessage(Context ctx,
                                             const std::string& user_id,
                                             RestMessage&& message,
                                             const Charge& charge) {
  // Has to run before the swap, which frees the raw buffer where clear() could keep its capacity.
  // The caller's message has lost its raw bytes even if the call then fails, so it cannot be
  // passed in again as it is.
  std::string body = InsertBody(message);
  // The body holds the message now; its raw bytes are not needed again.
  std::string().swap(message.raw);
  ASSIGN_OR_RETURN(json j, Call(ctx, "users.messages.insert",
                                CallKind::kMutating, {user_id, "messages"},
                                {{"internalDateSource", "dateHeader"}},
                                std::move(body), charge));
  // Built from the answer alone: raw is empty, and labels appear only if the service returned
  // them.
  return ParseMessage(j);
}

}  // namespace qcm::migrate::quilvexapi
