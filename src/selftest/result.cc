#include "selftest/selftest.h"

namespace zavik::selftest {

Json ToJson(const Result& r) {
  return ObjectWriter()
      .Add("tool", r.Tool)
      .Add("status", r.Status)
      .Add("started_at", r.StartedAt)
      .Add("finished_at", r.FinishedAt)
      .Add("threads", r.Threads)
      .Add("work_dir", r.WorkDir)
      .Add("image", r.Image)
      .Add("image_sha256", r.ImageSHA256)
      .Add("output_fastq", r.OutputFASTQ)
      .Add("json_report", r.JSONReport)
      .Add("html_report", r.HTMLReport)
      .Add("log", r.Log)
      .Take();
}

zavik::Result<void> FromJson(const Json& j, Result& r) {
  return ObjectReader(j, "Result")
      .Read("tool", r.Tool)
      .Read("status", r.Status)
      .Read("started_at", r.StartedAt)
      .Read("finished_at", r.FinishedAt)
      .Read("threads", r.Threads)
      .Read("work_dir", r.WorkDir)
      .Read("image", r.Image)
      .Read("image_sha256", r.ImageSHA256)
      .Read("output_fastq", r.OutputFASTQ)
      .Read("json_report", r.JSONReport)
      .Read("html_report", r.HTMLReport)
      .Read("log", r.Log)
      .Done();
}

}  // namespace zavik::selftest
