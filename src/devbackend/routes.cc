/*
 * Turns HTTP requests into calls on one shared Store and turns the results into JSON, HTML or
 * plain text. Routes builds the table from groups of handlers that hold the store, and where
 * needed the clock, by reference. A node starts a pairing and polls it until a developer
 * authorizes the code; it then uses the token it was given for heartbeats, its queue and job
 * callbacks. The object routes check a signed URL instead of that token. What has to last between
 * requests is kept in the Store.
 */
#include "devbackend/routes.h"

#include <cstdlib>

#include <kainjow/mustache.hpp>

#include "http/respond.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/version.h"
#include "devbackend/pairing_page.h"
#include "devbackend/register_page.h"
#include "devbackend/signing.h"
#include "sys/sha256.h"

namespace zavik::devbackend {

namespace {

// Largest object one upload may store.
constexpr int64_t kMaxObjectBytes = 64 << 20;
// Largest pairing form read.
constexpr size_t kMaxFormBytes = 10 << 20;
// Passed to SetContent for both the pages and the pairing form; the charset agrees with the meta
// tag in the templates.
constexpr char kHTML[] = "text/html; charset=utf-8";

// {"error": message}
void refuse(http::Response& res, int status, std::string_view message) {
  http::WriteJSON(res, status, Json{{"error", std::string(message)}});
}

// A refusal of the store in JSON: unknown server 400, unauthorized 401,
// unknown job or code 404, no randomness 500.
void refuse(http::Response& res, const StoreError& e) {
  using Kind = StoreError::Kind;
  // There is no default case: a kind added to StoreError without a case here would leave the
  // switch with no response written. kRefused and kNoRandom pass on the store's detail, while the
  // other kinds have fixed texts.
  switch (e.kind) {
    case Kind::kUnknownServer: return refuse(res, 400, "unknown server_id");
    case Kind::kUnauthorized: return refuse(res, 401, "unauthorized");
    case Kind::kUnknownJob: return refuse(res, 404, "job not found");
    case Kind::kUnknownCode: return refuse(res, 404, "code not found");
    case Kind::kRefused: return refuse(res, 400, e.detail);
    case Kind::kNoRandom: return refuse(res, 500, e.detail);
  }
}

// The bearer token: what follows "Bearer " (exact case), trimmed.
std::string bearer(const http::Request& req) {
  std::string h = req.Header("Authorization");
  // A missing header or another scheme gives an empty token, which the store then compares like
  // any other.
  if (!HasPrefix(h, "Bearer ")) return "";
  // "Bearer " is 7 characters long, so "Bearer abc " gives "abc".
  return std::string(TrimSpace(std::string_view(h).substr(7)));
}

// Reads at most limit bytes of the body; more fails.
Result<std::string> readBody(http::Request& req, size_t limit) {
  std::string body;
  // A declared length within the limit is taken at its word, so the body
  // is read into place without regrowing.
  if (auto declared = std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
      declared > 0 && declared <= limit) {
    // A missing or unreadable length parses as 0 and reserves nothing. A length above the limit is
    // not reserved either; the loop below finds out how much really arrives.
    body.reserve(declared);
  }
  char buf[64 << 10];
  for (;;) {
    auto n = req.body->Read(buf, sizeof buf);
    if (!n) return Unexpected(n.error());
    // A read of 0 bytes is the end of the body, so an empty body is a success with an empty
    // string.
    if (*n == 0) return body;
    // Checked before appending, so the string does not grow past limit. With a limit of 10 bytes
    // and 8 already read, 2 more are accepted and 3 fail.
    if (body.size() + *n > limit) return Fail("body too large");
    body.append(buf, *n);
  }
}

// Decodes the body as one record; false when it does not decode.
template <class T>
bool decodeBody(http::Request& req, T& out) {
  auto doc = http::ReadJSON(req);
  // The test of doc comes first because *doc may be read only when the JSON parsed. On false, out
  // may not hold a usable record, so callers other than the job creation route refuse the request.
  return doc && DecodeValue(*doc, out, "");
}

// The value 0 to 15 of a hexadecimal digit in either case, or -1 for any other character;
// formUnescape relies on the negative value to spot a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One form-encoded value; fails on a malformed escape.
Result<std::string> formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text. In "%4" the size is 2 and i + 2 is 2, so it fails;
      // in "%41" the size is 3 and it passes.
      if (i + 2 >= s.size()) return Fail("invalid URL escape");
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail("invalid URL escape");
      // "%2F" gives 2 * 16 + 15 = 47, the character "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step then moves past the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A form-encoded text as its first value per key.
Result<std::map<std::string, std::string>> parseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  // The text is split before anything is unescaped, so "%26" and "%3D" inside a value become "&"
  // and "=" without splitting it.
  for (const auto& pair : Split(text, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair as the key, with an empty value:
    // "gpu" gives key "gpu". Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c".
    auto key = formUnescape(std::string_view(pair).substr(0, eq));
    if (!key) return Unexpected(key.error());
    auto value = formUnescape(eq == std::string::npos ? "" : std::string_view(pair).substr(eq + 1));
    if (!value) return Unexpected(value.error());
    out.emplace(std::move(*key), std::move(*value));  // the first value wins
  }
  return out;
}

// Fills a page with the version and at most one further value; an empty key means the page needs
// no other. The template is parsed anew on each call, so no parsed state is shared between
// requests.
std::string render(const char* page, const std::string& key, const std::string& value) {
  kainjow::mustache::mustache tmpl{std::string(page)};
  kainjow::mustache::data data;
  data.set("version", kVersion);
  if (!key.empty()) data.set(key, value);
  return tmpl.render(data);
}


std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 127 can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The JSON body of POST /dev/authorize, the counterpart of the pairing form for scripts.
// ResourcePolicy stays empty when no policy is meant to reach the node.
struct AuthorizeRequest {
  std::string Code;
  std::string Mode;
  std::string OrganizationID;
  std::optional<resources::Policy> ResourcePolicy;
};
// Ties the JSON keys to the members; the keys are what clients send, so renaming a member is
// harmless but changing a key is not.
constexpr RecordFields kAuthorizeRequestFields{
    "authorizeRequest",
    Field{"code", &AuthorizeRequest::Code},
    Field{"mode", &AuthorizeRequest::Mode},
    Field{"organization_id", &AuthorizeRequest::OrganizationID},
    Field{"resource_policy", &AuthorizeRequest::ResourcePolicy},
};

Result<void> FromJson(const Json& j, AuthorizeRequest& r) {
  return kAuthorizeRequestFields.Decode(j, r);
}

// The pairing a node starts and polls.
void addPairing(http::Router& r, Store& store) {
  r.Handle("POST", "/v1/servers/register/start", [&store](http::Request& req, http::Response& res) {
    backend::RegisterStartRequest start;
    // An empty device ID is refused because the status route looks up a missing device_id as an
    // empty string, which would match a pairing stored without one.
    if (!decodeBody(req, start) || start.DeviceID.empty()) return refuse(res, 400, "invalid request");
    auto code = store.StartRegistration(start.DeviceID, start.Hardware);
    if (!code) return refuse(res, code.error());
    Logf("registration created device={} code={}", start.DeviceID, *code);
    backend::RegisterStartResponse out{
        .PairingCode = *code,
        .VerificationURI = store.Origin() + "/dev/register?code=" + *code,
        .ExpiresIn = 600,
        .PollInterval = 2};
    http::WriteJSON(res, 200, backend::ToJson(out));
  });

  r.Handle("GET", "/v1/servers/register/status", [&store](http::Request& req, http::Response& res) {
    // The code and the device ID must both match. An unknown code and a wrong device get the same
    // 404, so the answer does not tell them apart.
    auto p = store.Registration(req.Query("pairing_code").value_or(""),
                                req.Query("device_id").value_or(""));
    if (!p) return refuse(res, 404, "registration not found");
    backend::RegisterStatusResponse out{.Status = "pending"};
    // p is a copy taken under the store's lock, so the flag and the token, server ID and policy
    // read below belong to the same moment. Until the code is authorized the node gets "pending"
    // without them.
    if (p->Authorized) {
      out = backend::RegisterStatusResponse{.Status = "authorized",
                                               .ServerID = p->ServerID,
                                               .AccessToken = p->Token,
                                               .Mode = p->Mode,
                                               .OrganizationID = p->Org,
                                               .ResourcePolicy = p->Policy};
    }
    http::WriteJSON(res, 200, backend::ToJson(out));
  });
}

// What a paired node calls: heartbeats, its queue and the callbacks of its
// jobs.
void addServerCalls(http::Router& r, Store& store, sys::Clock& clock) {
  r.Handle("POST", "/v1/servers/heartbeat", [&store, &clock](http::Request& req, http::Response& res) {
    std::string token = bearer(req);
    backend::HeartbeatRequest beat;
    if (!decodeBody(req, beat)) return refuse(res, 400, "invalid heartbeat");
    // The store compares the token with the one issued to this server ID and records the time on
    // success. The log line and the OK answer follow only then.
    if (auto ok = store.Heartbeat(beat.ServerID, token, clock.Now()); !ok) {
      return refuse(res, ok.error());
    }
    Logf("heartbeat server={} device={} cpu={} ram={} storage={}", beat.ServerID, beat.DeviceID,
         beat.ResourcePolicy.CPUThreads, beat.ResourcePolicy.MemoryBytes,
         beat.ResourcePolicy.StorageBytes);
    http::WriteJSON(res, 200, backend::ToJson(backend::HeartbeatResponse{.OK = true}));
  });

  r.Handle("GET", "/v1/servers/{server}/jobs", [&store](http::Request& req, http::Response& res) {
    // Reading the queue does not change it: a job is offered again on the next poll until a
    // callback gives it another status.
    auto queued = store.Queue(req.PathValue("server"), bearer(req));
    if (!queued) return refuse(res, queued.error());
    http::WriteJSON(res, 200, EncodeValue(*queued));
  });

  // One route per action, all with the same handler body. Store::Callback tells the actions apart
  // by text and treats what is not accept, progress or complete as a failure, so a new action
  // needs a branch there as well.
  for (const char* action : {"accept", "progress", "complete", "fail"}) {
    r.Handle("POST", std::string("/v1/jobs/{job}/") + action,
             [&store, &clock, action = std::string(action)](http::Request& req, http::Response& res) {
               std::string token = bearer(req);
               backend::RemoteJobUpdate update;
               if (!decodeBody(req, update)) return refuse(res, 400, "invalid update");
               std::string job = req.PathValue("job");
               auto status = store.Callback(job, action, token, update, clock.Now());
               if (!status) return refuse(res, status.error());
               http::WriteJSON(
                   res, 200,
                   ObjectWriter().Add("ok", true).Add("job_id", job).Add("status", *status).Take());
             });
  }
}

// The objects behind the signed URLs, and their listing.
void addObjects(http::Router& r, Store& store, sys::Clock& clock) {
  r.Handle("GET", "/dev/object/{job}/{name}", [&store, &clock](http::Request& req, http::Response& res) {
    std::string job = req.PathValue("job"), name = req.PathValue("name");
    // The method is part of what is signed, so a download URL does not verify for an upload.
    // Missing parameters become empty strings, and an empty expiry does not pass the check.
    if (!VerifyObjectSignature(store.Key(), "GET", job, name, req.Query("expires").value_or(""),
                               req.Query("sig").value_or(""), clock.Now())) {
      return refuse(res, 403, "invalid or expired signed URL");
    }
    // Only the sample input of a known job is served here; any other name gets 404, even with a
    // valid signature and even if an object of that name was uploaded.
    if (name == kSampleName && store.HasJob(job)) {
      return res.SetContent(SampleFastq(), "application/octet-stream");
    }
    http::WritePlainText(res, 404, "404 page not found\n");
  });

  r.Handle("PUT", "/dev/object/{job}/{name}", [&store, &clock](http::Request& req, http::Response& res) {
    std::string job = req.PathValue("job"), name = req.PathValue("name");
    // Checked before the body is read, so a request with a bad or expired signature does not cost
    // up to 64 MiB of memory.
    if (!VerifyObjectSignature(store.Key(), "PUT", job, name, req.Query("expires").value_or(""),
                               req.Query("sig").value_or(""), clock.Now())) {
      return refuse(res, 403, "invalid or expired signed URL");
    }
    auto body = readBody(req, kMaxObjectBytes);
    if (!body) return refuse(res, 413, "object too large");
    std::string digest = sys::SHA256Hex(*body);
    std::string declared(TrimSpace(req.Header("X-ZAVIK-SHA256")));
    // The header is optional: without it the object is stored unchecked, and the client can still
    // compare the digest in the answer. The declared value is lowered first, so upper-case digits
    // match too.
    if (!declared.empty() && lower(declared) != digest) {
      return refuse(res, 400, "SHA-256 mismatch");
    }
    // Taken before the body is moved into the stored object, because the answer below still needs
    // the size.
    int64_t size = static_cast<int64_t>(body->size());
    // A job the store does not know ends in 404 and nothing is kept.
    if (auto put = store.PutObject(job, StoredObject{.Name = name,
                                                     .SizeBytes = size,
                                                     .SHA256 = digest,
                                                     .StoredAt = clock.Now(),
                                                     .Data = std::move(*body)});
        !put) {
      return refuse(res, put.error());
    }
    http::WriteJSON(res, 200,
                   ObjectWriter()
                       .Add("ok", true)
                       .Add("name", name)
                       .Add("size_bytes", size)
                       .Add("sha256", digest)
                       .Take());
  });

  r.Handle("GET", "/dev/objects/{job}", [&store](http::Request& req, http::Response& res) {
    http::WriteJSON(res, 200, EncodeValue(store.Objects(req.PathValue("job"))));
  });
}

// The pairing form: a page to show, a form to post. Answers in plain text
// and HTML.
void registerPage(Store& store, http::Request& req, http::Response& res) {
  // The route accepts any method, so the method is sorted out here and 405 is answered in plain
  // text like the other refusals of this page.
  if (req.method == "GET" || req.method == "HEAD") {
    std::string code = req.Query("code").value_or("");
    // An unknown code is no error here: Pairing returns nothing, and the page is still drawn with
    // the code as entered.
    return res.SetContent(RenderPairingPage(code, store.Pairing(code)), kHTML);
  }
  if (req.method != "POST") return http::WritePlainText(res, 405, "method not allowed\n");
  auto body = readBody(req, kMaxFormBytes);
  // A body that could not be read and a form that could not be parsed both end up as an error in
  // form, and both get the same 400.
  auto form = body ? parseForm(*body) : Unexpected(body.error());
  if (!form) return http::WritePlainText(res, 400, "invalid form\n");
  // A field missing from the form reads as empty, the same as one sent blank.
  auto field = [&](const char* name) {
    auto it = form->find(name);
    return it == form->end() ? std::string() : it->second;
  };
  // Nothing is sent when the admin keeps the node's own policy; a form
  // without the choice (a script's) follows the fields alone.
  std::string choice = field("policy");
  if (!choice.empty() && choice != "none" && choice != "send") {
    return http::WritePlainText(res, 400, "invalid form: policy must be none or send\n");
  }
  PolicyForm entered = ReadPolicyForm(*form);
  std::optional<resources::Policy> policy;
  // With "none" the grid values are ignored even if the form carried some. Both "send" and a
  // missing choice leave it to FormPolicy to build the policy from the fields.
  if (choice != "none") policy = FormPolicy(entered);
  // A policy the node would refuse once it has paired (beyond its
  // hardware, say) is refused here instead, before anything changes.
  auto fits = [&](const Pending& p) -> std::optional<std::string> {
    // Without a policy there is nothing to compare with the hardware, so the pairing goes ahead.
    // Otherwise the text from Unfit becomes the detail of a kRefused error. Authorize calls this
    // with its lock held, which is why it works on the Pending it is given and does not ask the
    // store.
    if (!policy) return std::nullopt;
    return Unfit(entered, p.Hardware);
  };
  auto server =
      store.Authorize(field("code"), field("mode"), field("organization_id"), policy, fits);
  if (!server) {
    // Authorize can fail in three ways: an unknown code, a refusal by fits, or missing randomness,
    // which is what remains for the 500 below.
    if (server.error().Is(StoreError::Kind::kUnknownCode)) {
      return http::WritePlainText(res, 404, "pairing code not found\n");
    }
    if (server.error().Is(StoreError::Kind::kRefused)) {
      return http::WritePlainText(
          res, 400,
          "resource policy not sent: " + server.error().detail + "; nothing was authorized\n");
    }
    return http::WritePlainText(res, 500, server.error().detail + "\n");
  }
  res.SetContent(render(kAuthorizedPage, "server_id", *server), kHTML);
}

// What the developer uses: jobs made and listed, servers listed, pairings
// authorized.
void addConsole(http::Router& r, Store& store, sys::Clock& clock) {
  r.Handle("POST", "/dev/jobs/fastp", [&store, &clock](http::Request& req, http::Response& res) {
    FastpJobRequest create;
    (void)decodeBody(req, create);  // a missing or malformed body is an empty request
    // The store fills in whatever the request left empty, so a post without a body works when
    // exactly one server is paired.
    auto job = store.CreateFastpJob(std::move(create), clock.Now());
    if (!job) return refuse(res, job.error());
    http::WriteJSON(res, 201, ToJson(*job));
  });

  r.Handle("GET", "/dev/jobs", [&store](http::Request&, http::Response& res) {
    http::WriteJSON(res, 200, EncodeValue(store.Jobs()));
  });

  r.Handle("GET", "/dev/servers", [&store](http::Request&, http::Response& res) {
    http::WriteJSON(res, 200, EncodeValue(store.Servers()));
  });

  r.Handle("POST", "/dev/authorize", [&store](http::Request& req, http::Response& res) {
    AuthorizeRequest a;
    if (!decodeBody(req, a)) return refuse(res, 400, "invalid request");
    // No check is passed, so a policy sent here is not compared with the node's hardware as the
    // form's is.
    auto server = store.Authorize(a.Code, a.Mode, a.OrganizationID, a.ResourcePolicy);
    if (!server) return refuse(res, server.error());
    http::WriteJSON(res, 200,
                   ObjectWriter().Add("ok", true).Add("server_id", *server).Add("code", a.Code).Take());
  });

  // Any method is routed here because registerPage answers the unsupported ones itself.
  r.Handle(http::kAnyMethod, "/dev/register", [&store](http::Request& req, http::Response& res) {
    registerPage(store, req, res);
  });
}

}  // namespace

http::Router Routes(Store& store, sys::Clock& clock) {
  http::Router r;
  r.Handle("GET", "/dev", [](http::Request&, http::Response& res) {
    // The index page uses only the version, so no key is given.
    res.SetContent(render(kIndexPage, "", ""), kHTML);
  });
  addPairing(r, store);
  addServerCalls(r, store, clock);
  addObjects(r, store, clock);
  addConsole(r, store, clock);
  return r;
}

}  // namespace zavik::devbackend
