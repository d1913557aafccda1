// A streaming multipart/form-data reader: parts are handed out one after
// the other while the body arrives, and a part's content is read in pieces
// of the caller's size, never held whole in memory.
//
// What it accepts: the first boundary line may open the body or follow a
// preamble, which is skipped; a boundary line is CRLF "--" boundary, then
// optional blanks or tabs and CRLF, or "--" for the closing one (whatever
// follows it is never read). A boundary that is followed by anything else is
// content. Part headers are "Name: value" lines up to an empty line, at most
// kMaxPartHeaderBytes in all.
//
// Not safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "base/error.h"

namespace zavik::http {

// The boundary parameter of a multipart/form-data Content-Type. Errors, with
// the texts the submission route shows: "request Content-Type isn't
// multipart/form-data", "no multipart boundary param in Content-Type",
// "mime: invalid media parameter".
Result<std::string> MultipartBoundary(std::string_view content_type);

struct PartHeader {
  std::string name;      // form field name of Content-Disposition
  std::string filename;  // its file name, as sent; "" when none
  std::string content_type;
};

class MultipartReader {
 public:
  static constexpr size_t kMaxPartHeaderBytes = 16 << 10;
  static constexpr size_t kMaxBoundaryBytes = 70;

  // Reads from body; body must outlive the reader.
  MultipartReader(BodyReader& body, std::string boundary);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Skips what is left of the current part and returns the next part's
  // header, or nullopt after the closing boundary. Errors: the body's read
  // error, "unexpected EOF" when the body ends before the closing boundary,
  // "malformed MIME header: ..." and "part headers too large". After an
  // error every call fails.
  Result<std::optional<PartHeader>> NextPart();

  // Up to n bytes of the current part's content; 0 at its end. Errors are
  // those of NextPart.
  Result<size_t> Read(char* buf, size_t n);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zavik::http
