// The Task Execution Service routes under /ga4gh/tes/v1: the node's tasks
// as TES clients see them (tes/tes.h does the mapping).
#include <algorithm>
#include <chrono>

#include "api/routes.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/respond.h"
#include "metrics/metrics.h"
#include "tes/tes.h"

namespace zavik::api {

namespace {

// How often a settling read looks at its task again.
constexpr std::chrono::milliseconds kSettlePoll{5};

// The error body TES clients read: GA4GH's {"msg", "status_code"}, with
// the local API's "error" beside it.
void writeTesError(http::Response& res, int status, const std::string& message) {
  http::WriteJSON(res, status,
                  ObjectWriter()
                      .Add("msg", message)
                      .Add("status_code", status)
                      .Add("error", message)
                      .Take());
}

std::string executorOf(const Server& s) { return s.Config.UsesSlurm() ? "slurm" : "local"; }

std::vector<std::pair<std::string, std::string>> queryOf(const http::Request& req) {
  auto q = req.target.find('?');
  if (q == std::string::npos) return {};
  return tes::QueryParams(std::string_view(req.target).substr(q + 1));
}

// The view the query asks for; an answer of 400 written when it is not one.
std::optional<tes::View> viewOf(const http::Request& req, http::Response& res) {
  auto view = tes::ParseView(req.Query("view").value_or(""));
  if (!view) {
    writeTesError(res, 400, view.error().message());
    return std::nullopt;
  }
  return *view;
}

std::string callerOf(const http::Peer& peer) {
  if (peer.unix_socket) return fmt::format("socket uid {} pid {}", peer.uid, peer.pid);
  return "tcp " + peer.address;
}

// The task record of id; nothing for an unknown job or one that is not a
// task.
std::optional<jobengine::Metadata> taskRecord(const Server& s, const std::string& id) {
  auto m = s.Jobs->Status(id);
  if (!m || !m->Task) return std::nullopt;
  return std::move(*m);
}

}  // namespace

void getTesServiceInfo(const Server& s, http::Request&, http::Response& res) {
  Json storage = Json::array();
  for (const auto& dir : s.Config.AllowedFileDirectories) storage.push_back("file://" + dir);
  Json params = Json::array();
  for (auto key : tes::kBackendParameters) params.push_back(std::string(key));
  const std::string node = s.Config.ServerName.empty() ? "node" : s.Config.ServerName;
  http::WriteJSON(
      res, 200,
      ObjectWriter()
          .Add("id", "io.zavik.node." + node)
          .Add("name", "zAvik node " + node)
          .Add("type", ObjectWriter()
                           .Add("group", "org.ga4gh")
                           .Add("artifact", "tes")
                           .Add("version", "1.1.0")
                           .Take())
          .Add("description", "Tasks of this node's tool catalog, run in its job engine")
          .Add("organization",
               ObjectWriter().Add("name", "zAvik").Add("url", "https://network.zavik.io").Take())
          .Add("version", s.Version)
          .Add("storage", storage)
          .Add("tesResources_backend_parameters", params)
          .Take());
}

void createTesTask(const Server& s, http::Request& req, http::Response& res) {
  if (s.Jobs == nullptr) return writeTesError(res, 503, "job engine is unavailable");
  // Every answer but the queued task's is a refusal, a rejected task's 200
  // too.
  struct Count {
    bool accepted = false;
    ~Count() {
      auto& c = metrics::Global();
      (accepted ? c.SubmissionsAccepted : c.SubmissionsRefused)
          .fetch_add(1, std::memory_order_relaxed);
    }
  } count;
  const std::string caller = callerOf(req.peer);
  const std::string origin = "TES API, " + caller;
  auto body = http::ReadJSON(req);
  if (!body) {
    Logf("TES task refused with HTTP 400: invalid JSON: {}; caller {}", body.error().message(),
         caller);
    return writeTesError(res, 400, "invalid JSON: " + body.error().message());
  }
  auto t = tes::ToSubmission(*body);
  if (!t) {
    Logf("TES task refused with HTTP 400: {}; caller {}", t.error().message(), caller);
    return writeTesError(res, 400, t.error().message());
  }
  for (const auto& w : t->warnings) Logf("warning: TES task from {}: {}", caller, w);
  // A task the node refuses is still recorded, so the client finds it
  // failed with the reason.
  auto reject = [&](jobengine::TaskSubmission sub, const Error& why) {
    auto m = s.Jobs->RejectTask(std::move(sub), jobengine::kAnyTool, why, origin);
    if (!m) {
      Logf("warning: TES task refused ({}) and not recorded: {}; caller {}", why.message(),
           m.error().message(), caller);
      return writeTesError(res, 503, "the task was refused (" + why.message() +
                                         ") and could not be recorded: " + m.error().message());
    }
    // The engine logged the rejected job with its reason.
    http::WriteJSON(res, 200, ObjectWriter().Add("id", m->ID).Take());
  };
  if (!t->refusal.empty()) {
    return reject(tes::RefusedSubmission(t->submission),
                  jobengine::Refused(jobengine::Refusal::kRequest, t->refusal));
  }
  auto sub = jobengine::ParseTaskSubmission(t->submission, "");
  if (!sub) return reject(tes::RefusedSubmission(t->submission), sub.error());
  jobengine::TaskSubmission kept = *sub;
  auto submitted = s.Jobs->SubmitTask(std::move(*sub), jobengine::kAnyTool, nullptr, origin);
  if (!submitted) {
    if (jobengine::RefusalOf(submitted.error()) == jobengine::Refusal::kUnavailable) {
      Logf("warning: TES task refused with HTTP 503: {}; caller {}", submitted.error().message(),
           caller);
      return writeTesError(res, 503, submitted.error().message());
    }
    return reject(std::move(kept), submitted.error());
  }
  count.accepted = true;
  http::WriteJSON(res, 200, ObjectWriter().Add("id", submitted->ID).Take());
}

void listTesTasks(const Server& s, http::Request& req, http::Response& res) {
  if (s.Jobs == nullptr) return writeTesError(res, 503, "job engine is unavailable");
  auto q = tes::ParseListQuery(queryOf(req));
  if (!q) return writeTesError(res, 400, q.error().message());
  auto sel = tes::SelectionOf(*q);
  if (!sel) return writeTesError(res, 400, sel.error().message());
  // The page is chosen in memory; only the views beyond MINIMAL read the
  // records of its tasks.
  auto selected = s.Jobs->Tasks().Select(sel->after, sel->keep, sel->limit);
  http::WriteJSON(res, 200,
                  tes::PageOf(selected, *q, executorOf(s), [&](const jobengine::Metadata& t) {
                    return taskRecord(s, t.ID);
                  }));
}

void getTesTask(const Server& s, http::Request& req, http::Response& res) {
  if (s.Jobs == nullptr) return writeTesError(res, 503, "job engine is unavailable");
  auto view = viewOf(req, res);
  if (!view) return;
  const std::string id = req.PathValue("id");
  // MINIMAL is answered from memory.
  auto m = *view == tes::View::kMinimal ? s.Jobs->Tasks().Find(id) : taskRecord(s, id);
  if (!m) return writeTesError(res, 404, "task " + Quote(id) + " not found");
  // A young task under way is read again until it ends or settles
  // (tes::SettleWait); each wait is short, and the daemon's stop ends it.
  sys::Clock& clock = *s.Env.clock;
  auto wait = tes::SettleWait(*m, *view, clock.Now());
  const auto deadline = clock.SteadyNow() + wait;
  while (wait.count() > 0) {
    const auto next = std::min(deadline, clock.SteadyNow() + kSettlePoll);
    if (!clock.SleepUntil(next, s.Stop)) break;
    auto again = taskRecord(s, id);
    if (!again) break;
    m = std::move(again);
    wait = jobengine::IsTerminal(m->Status) ? std::chrono::nanoseconds(0)
                                            : deadline - clock.SteadyNow();
  }
  http::WriteJSON(res, 200, tes::ToTask(*m, *view, executorOf(s)));
}

void cancelTesTask(const Server& s, http::Request& req, http::Response& res) {
  constexpr std::string_view kSuffix = ":cancel";
  std::string id = req.PathValue("idcancel");
  if (!id.ends_with(kSuffix)) return writeTesError(res, 404, "404 page not found");
  id.resize(id.size() - kSuffix.size());
  if (s.Jobs == nullptr) return writeTesError(res, 503, "job engine is unavailable");
  if (!taskRecord(s, id)) return writeTesError(res, 404, "task " + Quote(id) + " not found");
  // A task that has ended stays as it ended, and the answer is the same.
  auto r = s.Jobs->Cancel(id);
  if (r.error && !(r.record && jobengine::IsTerminal(r.record->Status))) {
    return writeTesError(res, 500, r.error->message());
  }
  http::WriteJSON(res, 200, Json::object());
}

}  // namespace zavik::api
