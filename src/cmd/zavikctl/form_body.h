// A multipart/form-data body of text parts and whole files, with its length
// known before its first byte is sent. The files are read while the body is
// written, in small pieces: memory use does not grow with them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zavik::ctl {

struct FormPart {
  std::string name;          // the form field name
  std::string content_type;  // sent when not empty
  std::string text;          // a text part's content
  // A file part when fd >= 0: the name announced for it, the open regular
  // file (read from its current position, never closed here), how many of
  // its bytes the part holds, and its path for messages.
  std::string file_name;
  int fd = -1;
  uint64_t size = 0;
  std::string path;
};

class FormBody {
 public:
  // boundary must not occur in any part; a random one of 32 hexadecimal
  // digits does not in practice.
  FormBody(std::vector<FormPart> parts, std::string boundary);

  // "multipart/form-data; boundary=BOUNDARY".
  std::string ContentType() const;

  // The exact count of bytes WriteTo writes.
  uint64_t Length() const;

  // Writes the parts in order to the stream socket out (never raising
  // SIGPIPE): for each, its head (Content-Disposition with the name and,
  // for a file, the file name, '"' and '\\' escaped with a backslash and
  // line breaks as %0D and %0A; then Content-Type when set), its content,
  // and the closing boundary at the end. on_sent, when set, is called with
  // the count of file bytes written so far, all files together. Errors: a
  // file that ends before its size ("read PATH: file shrank while it was
  // sent"), its read error ("read PATH: ..."), or the write error ("send
  // form body: ..."); what was written then is a cut-short body. A file
  // that grew is sent up to its size.
  Result<void> WriteTo(int out, const std::function<void(uint64_t)>& on_sent) const;

 private:
  std::string head(const FormPart& part) const;

  std::vector<FormPart> parts_;
  std::string boundary_;
};

}  // namespace zavik::ctl
