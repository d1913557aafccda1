/*
 * Converts a self-test result to JSON and back through one shared table, so encoding and decoding
 * use the same keys.
 */
#include "selftest/selftest.h"

namespace zavik::selftest {

// Fields are encoded in this order, and the test of the empty record compares the whole text, so
// reordering breaks it.
constexpr RecordFields kResultFields{
    "Result",
    Field{"tool", &Result::Tool},
    Field{"status", &Result::Status},
    Field{"started_at", &Result::StartedAt},
    Field{"finished_at", &Result::FinishedAt},
    Field{"threads", &Result::Threads},
    Field{"work_dir", &Result::WorkDir},
    Field{"image", &Result::Image},
    Field{"image_sha256", &Result::ImageSHA256},
    Field{"output_fastq", &Result::OutputFASTQ},
    Field{"json_report", &Result::JSONReport},
    Field{"html_report", &Result::HTMLReport},
    Field{"log", &Result::Log},
};

Json ToJson(const Result& r) { return kResultFields.Encode(r); }

zavik::Result<void> FromJson(const Json& j, Result& r) { return kResultFields.Decode(j, r); }

}  // namespace zavik::selftest
