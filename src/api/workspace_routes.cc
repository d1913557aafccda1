// Routes that manage workspaces and projects and attach jobs to them.
#include "api/respond.h"
#include "api/routes.h"
#include "workspace/workspace.h"

namespace zavik::api {

namespace {

// Writes the value on success, else 400 with the operation's error; with
// notFound set, a missing object answers 404 with that text instead.
template <class T>
void answer(Response& res, const Result<T>& r, const char* notFound = nullptr) {
  if (r) return writeJSON(res, 200, EncodeValue(*r));
  if (notFound != nullptr && r.error().IsNotFound()) return writeError(res, 404, notFound);
  writeError(res, 400, r.error().message());
}

}  // namespace

void listWorkspaces(const Server& s, Request&, Response& res) {
  answer(res, workspace::List(s.Config.DataDir, s.Env));
}

void putWorkspace(const Server& s, Request& req, Response& res) {
  answer(res, workspace::EnsureWorkspace(s.Config.DataDir, req.PathValue("id"), s.Env));
}

void getWorkspace(const Server& s, Request& req, Response& res) {
  answer(res, workspace::Get(s.Config.DataDir, req.PathValue("id"), s.Env), "workspace not found");
}

void listProjects(const Server& s, Request& req, Response& res) {
  answer(res, workspace::ListProjects(s.Config.DataDir, req.PathValue("id"), s.Env));
}

void putProject(const Server& s, Request& req, Response& res) {
  answer(res, workspace::EnsureProject(s.Config.DataDir, req.PathValue("id"),
                                       req.PathValue("project"), s.Env));
}

void listProjectJobs(const Server& s, Request& req, Response& res) {
  answer(res, workspace::ListJobs(s.Config.DataDir, req.PathValue("id"), req.PathValue("project"),
                                  s.Env));
}

void getProjectJob(const Server& s, Request& req, Response& res) {
  answer(res,
         workspace::GetJob(s.Config.DataDir, req.PathValue("id"), req.PathValue("project"),
                           req.PathValue("job"), s.Env),
         "workspace job not found");
}

void attachJob(const Server& s, Request& req, Response& res) {
  if (s.Jobs == nullptr) return writeError(res, 503, "job engine is unavailable");
  auto r = s.Jobs->AttachWorkspace(req.PathValue("job"), req.PathValue("id"),
                                   req.PathValue("project"));
  if (r.error) {
    return writeJSON(res, 409,
                     ObjectWriter()
                         .Add("error", r.error->message())
                         .Add("job", r.record ? *r.record : jobengine::Metadata{})
                         .Take());
  }
  writeJSON(res, 200, EncodeValue(*r.record));
}

}  // namespace zavik::api
