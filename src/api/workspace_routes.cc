// Routes that manage workspaces and projects and attach jobs to them.
#include "http/respond.h"
#include "api/routes.h"
#include "workspace/workspace.h"

namespace zavik::api {

namespace {

// Writes the value on success, else 400 with the operation's error; with
// notFound set, a missing object answers 404 with that text instead.
template <class T>
void answer(http::Response& res, const Result<T>& r, const char* notFound = nullptr) {
  if (r) return http::WriteJSON(res, 200, EncodeValue(*r));
  // Without a notFound text a missing object falls through to the 400 below, with the operation's
  // own message; getWorkspace and getProjectJob are the two that pass one.
  if (notFound != nullptr && r.error().IsNotFound()) return http::WriteError(res, 404, notFound);
  http::WriteError(res, 400, r.error().message());
}

}  // namespace

void listWorkspaces(const Server& s, http::Request&, http::Response& res) {
  answer(res, workspace::List(s.Config.DataDir, s.Env));
}

// The id in the path is the whole input; a request body is not looked at.
void putWorkspace(const Server& s, http::Request& req, http::Response& res) {
  answer(res, workspace::EnsureWorkspace(s.Config.DataDir, req.PathValue("id"), s.Env));
}

void getWorkspace(const Server& s, http::Request& req, http::Response& res) {
  answer(res, workspace::Get(s.Config.DataDir, req.PathValue("id"), s.Env), "workspace not found");
}

// Passes no notFound text, so a not-found error from ListProjects answers 400 here, where
// getWorkspace would answer 404.
void listProjects(const Server& s, http::Request& req, http::Response& res) {
  answer(res, workspace::ListProjects(s.Config.DataDir, req.PathValue("id"), s.Env));
}

void putProject(const Server& s, http::Request& req, http::Response& res) {
  answer(res, workspace::EnsureProject(s.Config.DataDir, req.PathValue("id"),
                                       req.PathValue("project"), s.Env));
}

void listProjectJobs(const Server& s, http::Request& req, http::Response& res) {
  answer(res, workspace::ListJobs(s.Config.DataDir, req.PathValue("id"), req.PathValue("project"),
                                  s.Env));
}

void getProjectJob(const Server& s, http::Request& req, http::Response& res) {
  answer(res,
         workspace::GetJob(s.Config.DataDir, req.PathValue("id"), req.PathValue("project"),
                           req.PathValue("job"), s.Env),
         "workspace job not found");
}

// Goes through the job engine, not the workspace functions, and so needs s.Jobs. The path names
// the workspace first, but AttachWorkspace takes the job first.
void attachJob(const Server& s, http::Request& req, http::Response& res) {
  if (s.Jobs == nullptr) return http::WriteError(res, 503, "job engine is unavailable");
  auto r = s.Jobs->AttachWorkspace(req.PathValue("job"), req.PathValue("id"),
                                   req.PathValue("project"));
  // A refusal carries the job's record beside the message. When the engine gave no record, an
  // empty Metadata stands in, so the "job" key is present either way.
  if (r.error) {
    return http::WriteJSON(res, 409,
                     ObjectWriter()
                         .Add("error", r.error->message())
                         .Add("job", r.record ? *r.record : jobengine::Metadata{})
                         .Take());
  }
  // Relies on the engine setting record whenever error is empty.
  http::WriteJSON(res, 200, EncodeValue(*r.record));
}

}  // namespace zavik::api
