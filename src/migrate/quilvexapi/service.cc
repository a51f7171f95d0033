#include "migrate/quilvexapi/service.h"

#include <nlohmann/json.hpp>

#include "apps/security/cse/decrypter/timers/timers.h"

namespace qcm::migrate::quilvexapi {
namespace {

using json = nlohmann::json;
namespace timers = apps::security::cse::decrypter::timers;

// Field readers that never throw: a missing or mistyped field reads empty.
std::string Str(const json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::string> Strings(const json& j, const char* name) {
  std::vector<std::string> out;
  auto it = j.find(name);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

RestMessage ParseMessage(const json& j) {
  RestMessage m;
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
      m.headers = std::move(hs);
    }
  }
  return m;
}

// The service's error message of an error answer, bounded, or the status
// alone when the body is not the service's error form.
Status ErrorFromResponse(const HttpResponse& res) {
  json j = json::parse(res.body, nullptr, false);
  std::string message;
  if (j.is_object()) {
    auto e = j.find("error");
    if (e != j.end() && e->is_object()) message = Str(*e, "message");
    if (e != j.end() && e->is_string()) message = e->get<std::string>();
  }
  if (message.size() > 300) message.resize(300);
  return Status(std::make_shared<ApiError>(res.status, message));
}

}  // namespace

std::string ApiError::Text() const {
  std::string t = "HTTP " + std::to_string(http_status_);
  if (!message_.empty()) t += ": " + message_;
  return t;
}

StatusOr<std::unique_ptr<Service>> Service::New(
    std::shared_ptr<const ServiceAccountKey> key, std::string scope,
    std::string user, ServiceSettings settings) {
  if (!IsHttpsUrl(settings.api_root)) {
    return Status::New("the mail service's REST root is not an https address");
  }
  if (settings.api_root.back() != '/') settings.api_root += '/';
  ASSIGN_OR_RETURN(std::unique_ptr<HttpsClient> http,
                   HttpsClient::New(settings.transport));
  return std::unique_ptr<Service>(
      new Service(std::move(key), std::move(scope), std::move(user),
                  std::move(settings), std::move(http)));
}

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
    const std::string* body, const Charge& charge) {
  std::string url = settings_.api_root + "quilvex/v1/users";
  for (const std::string& segment : path)
    url += "/" + EscapePathSegment(segment);
  char sep = '?';
  for (const auto& [name, value] : query) {
    url += sep + name + "=" + EscapePathSegment(value);
    sep = '&';
  }
  HttpRequest req{body ? "POST" : "GET",
                  url,
                  {},
                  body ? *body : "",
                  body ? "application/json" : ""};

  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration charging{};
  auto pay = [&]() -> Status {
    if (!charge) return Status();
    auto t = std::chrono::steady_clock::now();
    Status s = charge();
    charging += std::chrono::steady_clock::now() - t;
    return s;
  };
  auto send = [&]() -> StatusOr<HttpResponse> {
    ASSIGN_OR_RETURN(std::string token,
                     token_.Token(*http_, settings_.retry, ctx));
    HttpRequest r = req;
    r.headers = {"Authorization: Bearer " + token, "Accept: application/json"};
    return http_->Send(r, ctx);
  };
  int attempts = 0;
  StatusOr<HttpResponse> result =
      WithRetries(kind, settings_.retry, [&]() -> StatusOr<HttpResponse> {
        if (attempts++ > 0) RETURN_IF_ERROR(pay());
        StatusOr<HttpResponse> r = send();
        if (r.ok() && r->status == 401) {
          // The service no longer takes the token: the call did nothing, so
          // fetch a new token and send it once more.
          token_.Invalidate();
          RETURN_IF_ERROR(pay());
          r = send();
        }
        return r;
      });
  timers::Increase(api_method,
                   std::chrono::steady_clock::now() - start - charging);
  if (!result.ok()) return result.status();
  if (result->status < 200 || result->status >= 300)
    return ErrorFromResponse(*result);
  if (result->body.empty()) return json::object();
  json j = json::parse(result->body, nullptr, false);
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
                   nullptr, charge));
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
                   nullptr, charge));
  return CseKeyPair{Str(j, "keyPairId"), Str(j, "enablementState"),
                    Str(j, "pem")};
}

StatusOr<std::vector<Label>> Service::ListLabels(Context ctx,
                                                 const std::string& user_id,
                                                 const Charge& charge) {
  ASSIGN_OR_RETURN(json j, Call(ctx, "users.labels.list", CallKind::kRead,
                                {user_id, "labels"}, {}, nullptr, charge));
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
  const std::string body =
      json{{"name", name}}.dump(-1, ' ', false, json::error_handler_t::replace);
  ASSIGN_OR_RETURN(json j, Call(ctx, "users.labels.create", CallKind::kMutating,
                                {user_id, "labels"}, {}, &body, charge));
  return Label{Str(j, "id"), Str(j, "name")};
}

StatusOr<MessageList> Service::ListMessages(Context ctx,
                                            const std::string& user_id,
                                            const std::string& query,
                                            const std::string& page_token,
                                            const Charge& charge) {
  std::vector<std::pair<std::string, std::string>> params{{"q", query}};
  if (!page_token.empty()) params.emplace_back("pageToken", page_token);
  ASSIGN_OR_RETURN(json j,
                   Call(ctx, "users.messages.list", CallKind::kRead,
                        {user_id, "messages"}, params, nullptr, charge));
  MessageList out;
  auto msgs = j.find("messages");
  if (msgs != j.end() && msgs->is_array()) {
    for (const auto& m : *msgs) out.messages.push_back(ParseMessage(m));
  }
  out.next_page_token = Str(j, "nextPageToken");
  return out;
}

StatusOr<RestMessage> Service::GetMessageMetadata(Context ctx,
                                                  const std::string& user_id,
                                                  const std::string& id,
                                                  const Charge& charge) {
  ASSIGN_OR_RETURN(json j, Call(ctx, "users.messages.get", CallKind::kRead,
                                {user_id, "messages", id},
                                {{"format", "metadata"}}, nullptr, charge));
  return ParseMessage(j);
}

Status Service::AddLabel(Context ctx, const std::string& user_id,
                         const std::string& id, const std::string& label_id,
                         const Charge& charge) {
  const std::string body = json{{"addLabelIds", {label_id}}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
  return Call(ctx, "users.messages.modify", CallKind::kMutating,
              {user_id, "messages", id, "modify"}, {}, &body, charge)
      .status();
}

Status Service::GetThread(Context ctx, const std::string& user_id,
                          const std::string& id, const Charge& charge) {
  return Call(ctx, "users.threads.get", CallKind::kRead,
              {user_id, "threads", id}, {{"format", "minimal"}}, nullptr,
              charge)
      .status();
}

StatusOr<RestMessage> Service::InsertMessage(Context ctx,
                                             const std::string& user_id,
                                             const RestMessage& message,
                                             const Charge& charge) {
  json body{{"raw", Base64UrlEncode(message.raw)},
            {"labelIds", message.label_ids}};
  if (!message.thread_id.empty()) body["threadId"] = message.thread_id;
  const std::string text =
      body.dump(-1, ' ', false, json::error_handler_t::replace);
  ASSIGN_OR_RETURN(json j,
                   Call(ctx, "users.messages.insert", CallKind::kMutating,
                        {user_id, "messages"},
                        {{"internalDateSource", "dateHeader"}}, &text, charge));
  return ParseMessage(j);
}

}  // namespace qcm::migrate::quilvexapi
