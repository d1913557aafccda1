// A read-only view of the "jobs" storage for people: every directory in it
// is a job, whether the engine made it, a container self-test made it, or
// neither. Whatever "zavik-job.json" a directory holds is read loosely as a
// JSON object; a missing or unreadable record never hides the directory.
//
// Nothing is kept in memory and nothing is locked: every call reads the disk
// afresh and may run on any thread, beside the engine. Because the engine
// replaces records by rename, a call sees either a record's old or its new
// contents.
//
// Every operation first asks for the storage role statuses and fails with
// "jobs storage is not ready/verified" unless the "jobs" role is both ready
// and verified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "sys/env.h"
#include "sys/file.h"

namespace zavik::jobs {

// The record file every job directory may hold.
inline constexpr char kRecordFile[] = "zavik-job.json";
// A record is a few hundred bytes; anything beyond this is not read.
inline constexpr uint64_t kMaxRecordBytes = 1 << 20;
// A job directory being made is named with this prefix, then renamed to its
// job ID once its record exists; the listing never shows such a name, and
// the engine removes leftovers at start.
inline constexpr char kPartialPrefix[] = ".partial-";
// The node's own directory at the top of the jobs storage, for what it keeps
// there out of every container's reach (a job sees only its own directory):
// it is never a job, neither listed nor scanned as one.
inline constexpr char kNodeDir[] = ".zavik-node";
// The log ReadLog returns; the record's "log_file" is not consulted.
inline constexpr char kLogFile[] = "fastp.log";
// The tail ReadLog returns when asked for less than one byte.
inline constexpr int64_t kDefaultLogTail = 65536;

// What a job used, written by the daemon when the job ends where its limits
// are enforced; a job's container writes in the same directory, so the
// file is read bounded and never through a symbolic link.
inline constexpr char kUsageFile[] = "usage.json";
inline constexpr uint64_t kMaxUsageBytes = 4096;

struct Usage {
  // The most memory charged to the job at once, page cache included; unset
  // where the kernel does not keep it.
  std::optional<uint64_t> PeakMemoryBytes{};
  double CPUSeconds = 0;   // user and system time of all its processes
  double WallSeconds = 0;  // from the start of its program to its end
  uint64_t OOMKills = 0;   // processes killed for the memory limit
};

Json ToJson(const Usage& u);
Result<void> FromJson(const Json& j, Usage& u);

// The job's usage.json, read with sys::ReadFile (never through a link,
// never from a FIFO or other non-regular file). Errors: "invalid job id";
// Root's; the open error, which answers IsNotFound() for a missing job
// (kNodeDir included) or file, and reads "open PATH: not a regular file"
// for a FIFO; a file too large or not a usage record, naming the file.
Result<Usage> ReadUsage(const std::string& dataDir, const std::string& id, const sys::Env& env);

// One file of a job directory.
struct File {
  std::string Name;
  int64_t Size = 0;
  Time ModTime = kZeroTime;  // UTC
};

// One job directory and what its record tells about it.
struct Job {
  std::string ID;            // the directory's name
  std::string Path;          // the directory's full path
  Time ModTime = kZeroTime;  // the directory's modification time, UTC
  std::string Status;        // the record's string fields, when strings
  std::string Tool;
  int64_t Threads = 0;       // "resources"."threads", else top-level "threads"
  // The record's "created_at", else its "started_at"; the zero time when
  // neither parses as RFC 3339. Kept with the offset it was written with,
  // so "2097-06-01T10:00:00+02:00" is shown as such; ordering compares
  // instants.
  OffsetTime CreatedAt;
  std::string WorkspaceID;
  std::string ProjectID;
  std::vector<File> Files;   // filled by Get only
  Json Metadata;             // the whole record as read; null without one
  // Why the record could not be read, naming the file; empty when it was
  // read or does not exist. A job directory that is a symbolic link is
  // listed with this set and never followed. Never encoded: the entry then
  // carries no status or metadata, and the reason goes to the log
  // (LogUnreadableRecords).
  std::string RecordError;
};

// Keys "name", "size_bytes", "modified_at", all always written.
Json ToJson(const File& f);
Result<void> FromJson(const Json& j, File& f);
// Keys "id", "path", "modified_at", "status", "tool", "threads",
// "created_at" (always, the zero time as "0001-01-01T00:00:00Z"),
// "workspace_id", "project_id", "files", "metadata"; the others are left
// out when empty.
Json ToJson(const Job& j);
Result<void> FromJson(const Json& j, Job& job);

// The "jobs" role directory in dataDir. Errors: those of RoleStatuses,
// returned unchanged, and "jobs storage is not ready/verified".
Result<std::string> Root(const std::string& dataDir, const sys::Env& env);

// True when id may name a job directory: not empty, not "." or "..", and
// holding neither "/" nor a NUL byte.
bool ValidID(std::string_view id);

// The job directory id (a valid ID) in the jobs root, opened without
// following a link. kNodeDir answers as a missing job: "open ROOT/ID: no
// such file or directory", IsNotFound(). Errors otherwise as
// sys::Directory::Open.
Result<sys::Directory> OpenJob(const std::string& root, const std::string& id);

// Removes what a daemon killed while it replaced one of its own files in a
// job directory left there: the temporaries (sys::WriteFileAtomic's
// "NAME.tmp.XXXXXXXX") of kRecordFile and kUsageFile only. Every other
// file is the job's own and is never touched, even one named like a
// temporary. Call only while nothing writes either file of that job.
// Returns how many were removed; fails only when jobDir cannot be read.
Result<int> RemoveStaleTemporaries(const sys::Directory& jobDir);

// The record in a job directory decoded as a JSON object, read without
// following a symbolic link and at most kMaxRecordBytes long. Nothing, and
// no error, when there is no record; otherwise every failure names the file
// ("decode PATH: ...", "open PATH: is a symbolic link", "open PATH: not a
// regular file" for a FIFO, which is never waited on, ...).
struct RecordRead {
  std::optional<Json> record;
  std::optional<Error> error;
};
RecordRead ReadRecord(const sys::Directory& jobDir);

// Every directory in the jobs storage, newest first by CreatedAt, or by
// ModTime for a job without one; equal times in no fixed order. Entries that
// are neither directories nor symbolic links, that vanish while being read,
// that are directories still being made (kPartialPrefix), or that are the
// node's own (kNodeDir), are left out; a record that is not a regular file
// (a FIFO, say) is never waited on and gives the entry its RecordError;
// a symbolic link is listed, not followed, with RecordError saying so. Files
// stays empty. Errors: Root's, and the reading of the jobs directory.
Result<std::vector<Job>> List(const std::string& dataDir, const sys::Env& env);

// Logs the RecordError of each entry of list that has one, once per entry
// and reason for the life of the process, so a listing polled every second
// does not repeat it. Safe for concurrent use.
void LogUnreadableRecords(const std::vector<Job>& list);

// One job with its Files: the regular files and other non-directories of its
// directory (symbolic links described, not followed), sorted by name in
// byte order. Errors: "invalid job id"; Root's; the directory's stat error,
// which answers IsNotFound() for a missing job (and for kNodeDir,
// "lstat ROOT/.zavik-node: no such file or directory"); "open PATH: is a symbolic
// link" for a job directory that is one; "job is not a directory"; the
// reading of the directory.
Result<Job> Get(const std::string& dataDir, const std::string& id, const sys::Env& env);

// The last tailBytes bytes of the job's "fastp.log", the whole log when it
// is shorter; a tailBytes below 1 means kDefaultLogTail. Reads only the
// tail, however large the log. Neither the job directory nor the log is
// followed when it is a symbolic link, and a log that is not a regular file
// is never waited on. Errors: "invalid job id"; Root's; the open error,
// which answers IsNotFound() for a missing job (kNodeDir included) or log
// and reads "open PATH: is a symbolic link" for a link, "open PATH: not a
// regular file" for a FIFO; a read error when no byte could be read.
Result<std::string> ReadLog(const std::string& dataDir, const std::string& id, int64_t tailBytes,
                            const sys::Env& env);

// ReadLog for the file at rel, a relative path below the job directory
// (a task's log or one of its steps' outputs): no directory on the way nor
// the file followed when it is a link; the errors of ReadLog, and those of
// sys::Directory::Open for a component.
Result<std::string> ReadTailOf(const std::string& dataDir, const std::string& id,
                               std::string_view rel, int64_t tailBytes, const sys::Env& env);

}  // namespace zavik::jobs
