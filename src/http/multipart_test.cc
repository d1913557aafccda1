// The multipart reader against bodies cut into pieces of every size, with
// boundary look-alikes inside the content. Built with AddressSanitizer and
// UndefinedBehaviorSanitizer.
#include "http/multipart.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace zavik::http {
namespace {

// Hands out a body in pieces whose sizes come from a generator.
class PieceBody : public BodyReader {
 public:
  // Keeps a reference to rng, so the generator must outlive the body and moves on with every Read.
  // max_piece must be at least 1, the lower end of the range drawn from.
  PieceBody(std::string data, std::mt19937& rng, size_t max_piece)
      : data_(std::move(data)), rng_(rng), max_piece_(max_piece) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Never 0, so a caller that asks for at least one byte gets 0 only at the end of the data.
    size_t piece = std::uniform_int_distribution<size_t>(1, max_piece_)(rng_);
    // With 10 bytes of data, offset_ at 8 and a piece of 7, take is 2; the next call takes 0,
    // which ends the body.
    size_t take = std::min({n, piece, data_.size() - offset_});
    std::copy_n(data_.data() + offset_, take, buf);
    offset_ += take;
    return take;
  }

 private:
  std::string data_;
  std::mt19937& rng_;
  size_t max_piece_;
  size_t offset_ = 0;
};

struct Part {
  std::string name, filename, content;
  bool operator==(const Part&) const = default;
};

// Joins the parts into one form body. Names and filenames go between the quotes unescaped, so they
// must hold no quote or backslash. With no parts, the body is just the closing boundary after any
// preamble.
std::string encode(const std::vector<Part>& parts, const std::string& boundary,
                   const std::string& preamble, const std::string& epilogue) {
  std::string body = preamble.empty() ? "" : preamble + "\r\n";
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    // The CRLF after the content belongs to the next boundary line; the reader must not hand it
    // out as content.
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + boundary + "--" + epilogue;
}

// Everything the reader hands out, reading with buffers of random sizes.
Result<std::vector<Part>> decode(BodyReader& body, const std::string& boundary,
                                 std::mt19937& rng, size_t max_read) {
  MultipartReader reader(body, boundary);
  std::vector<Part> out;
  std::vector<char> buf(max_read);
  for (;;) {
    auto part = reader.NextPart();
    if (!part) return Unexpected(part.error());
    // An empty optional means the closing boundary was reached, as opposed to an error above.
    if (!*part) return out;
    Part got{(*part)->name, (*part)->filename, ""};
    // Some parts are left unread, or read only in part: NextPart skips.
    int mode = std::uniform_int_distribution<int>(0, 9)(rng);
    for (;;) {
      // At least 1, so that a result of 0 can only mean the end of the part.
      size_t n = std::uniform_int_distribution<size_t>(1, max_read)(rng);
      auto r = reader.Read(buf.data(), n);
      if (!r) return Unexpected(r.error());
      if (*r == 0) break;
      got.content.append(buf.data(), *r);
      // Mode 0, about one part in ten, stops after the first non-empty piece and leaves the rest
      // for NextPart to skip.
      if (mode == 0) break;
    }
    out.push_back(std::move(got));
    // How much was read depends on the random sizes, so a fixed marker replaces the content, even
    // if the part happened to be read whole.
    if (mode == 0) out.back().content = "<partly read>";
  }
}

// Content full of what a careless scanner would take for a boundary.
std::string trickyContent(const std::string& boundary, std::mt19937& rng, size_t size) {
  // size is a lower bound except that 0 gives an empty string: the last append may run past it.
  const std::string delim = "\r\n--" + boundary;
  std::string out;
  std::uniform_int_distribution<int> pick(0, 9);
  while (out.size() < size) {
    switch (pick(rng)) {
      case 0:  // a proper prefix of the delimiter
        // One byte short of the delimiter at most: for boundary "b" it has 5 bytes, and the prefix
        // has 1 to 4.
        out += delim.substr(0, std::uniform_int_distribution<size_t>(1, delim.size() - 1)(rng));
        break;
      case 1:  // the whole delimiter, followed by what makes it content
        // None of the four characters is a blank, a tab, a CR or a dash, so the line can't become
        // a boundary line.
        out += delim + std::string(1, "xA\n+"[pick(rng) % 4]);
        break;
      case 2:
        // A scanner that has matched one CRLF meets another CR here and must start matching again
        // from it.
        out += "\r\n\r\n--";
        break;
      case 3:
        out += std::string(1, static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng)));
        break;
      default:
        out += std::string(std::uniform_int_distribution<size_t>(1, 3000)(rng), 'A' + pick(rng));
    }
  }
  // Random bytes may still have spelled a real boundary line: break it.
  for (size_t at = out.find(delim); at != std::string::npos; at = out.find(delim, at + 1)) {
    size_t j = at + delim.size();
    while (j < out.size() && (out[j] == ' ' || out[j] == '\t')) ++j;
    // The end of the content counts as well, because encode puts a CRLF right after it and would
    // complete the boundary line.
    if (j == out.size() || out[j] == '\r' || out.compare(at + delim.size(), 2, "--") == 0) {
      out.insert(at + delim.size(), "x");
    }
  }
  return out;
}

TEST(MultipartTest, RandomBodiesInRandomPieces) {
  std::mt19937 rng(20260101);
  for (int round = 0; round < 200; ++round) {
    // The one-letter boundary makes the delimiter only 5 bytes long; the others are longer and
    // differ from round to round.
    std::string boundary = round % 3 == 0 ? "b" : "----zavik" + std::to_string(rng());
    std::vector<Part> parts;
    int count = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < count; ++i) {
      // Rounds ending in 4 get parts of at least 300000 bytes, far larger than a piece, which is
      // at most 65536 bytes in those rounds.
      size_t size = round % 10 == 4 ? 300000 : std::uniform_int_distribution<size_t>(0, 5000)(rng);
      parts.push_back({"f" + std::to_string(i), i % 2 ? "x" + std::to_string(i) + ".fq" : "",
                       trickyContent(boundary, rng, size)});
    }
    // The preamble itself holds a boundary look-alike at the start of a line, which has to be
    // skipped with the rest.
    std::string preamble = round % 4 == 0 ? "a preamble\r\n--" + boundary + "x" : "";
    std::string body = encode(parts, boundary, preamble, round % 5 == 0 ? "\r\nepilogue" : "");
    size_t max_piece = std::vector<size_t>{1, 7, 100, 4096, 65536}[round % 5];
    // The two indexes run through all 25 pairs of limits every 25 rounds: round 7 has pieces of up
    // to 100 bytes and reads of up to 3.
    size_t max_read = std::vector<size_t>{1, 3, 512, 65536, 1 << 20}[(round / 5) % 5];
    PieceBody reader(body, rng, max_piece);
    std::mt19937 read_rng(round);
    auto got = decode(reader, boundary, read_rng, max_read);
    ASSERT_TRUE(got) << "round " << round << ": " << got.error().message();
    // Stops the test on a mismatch, since the loop below indexes got by the positions in parts.
    ASSERT_EQ(got->size(), parts.size()) << "round " << round;
    std::mt19937 replay(round);
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ((*got)[i].name, parts[i].name);
      EXPECT_EQ((*got)[i].filename, parts[i].filename);
      // For a partly read part only the names are compared; the parts after it show whether the
      // skipping stopped at the right place.
      if ((*got)[i].content != "<partly read>") {
        ASSERT_EQ((*got)[i].content, parts[i].content) << "round " << round << " part " << i;
      }
    }
  }
}

// The first two bodies never show a boundary, and the third breaks off inside the content. Both
// X-Big lines pass the header limit, the first with 7 + 16384 bytes against 16384; the second
// never ends its line, so the reader has to fail on size before it finds an end.
TEST(MultipartTest, MalformedBodiesFailWithTheirReason) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "unexpected EOF"},
      {"no boundary at all", "unexpected EOF"},
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunfinished", "unexpected EOF"},
      {"--b\r\nno colon here\r\n\r\nx\r\n--b--", "malformed MIME header: missing colon: \"no colon here\""},
      {"--b\r\nX-Big: " + std::string(MultipartReader::kMaxPartHeaderBytes, 'h') + "\r\n\r\n",
       "part headers too large"},
      {"--b\r\nX-Big: " + std::string(MultipartReader::kMaxPartHeaderBytes * 2, 'h'),
       "part headers too large"},
  };
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    PieceBody body(c.body, rng, 4096);
    auto got = decode(body, "b", rng, 4096);
    ASSERT_FALSE(got) << c.body.substr(0, 60);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Pieces of at most 3 bytes split every 5-byte delimiter over several reads. The part after
// "--b--" is well formed up to its content, yet must not be handed out.
TEST(MultipartTest, HeadersBlanksAfterBoundariesAndTheCloseBoundary) {
  std::string body =
      "--b  \t\r\nContent-Disposition: form-data; name=\"in\\\"put\"; filename=\"dir/a b.fq\"\r\n"
      "content-type: text/plain\r\n\r\nAB\r\n--b--ignored \r\n--b\r\n\r\nnever read";
  std::mt19937 rng(1);
  PieceBody reader(body, rng, 3);
  MultipartReader r(reader, "b");
  auto part = r.NextPart();
  ASSERT_TRUE(part && *part);
  EXPECT_EQ((*part)->name, "in\"put");
  EXPECT_EQ((*part)->filename, "dir/a b.fq");
  EXPECT_EQ((*part)->content_type, "text/plain");
  std::string content;
  char buf[8];
  // The loop ends on an error as well as at the end of the part; the checks after it tell the two
  // apart.
  for (auto n = r.Read(buf, sizeof buf); n && *n > 0; n = r.Read(buf, sizeof buf)) {
    content.append(buf, *n);
  }
  EXPECT_EQ(content, "AB");
  auto end = r.NextPart();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// The type and the parameter name match in any case, and a quoted value may hold a space and a
// semicolon. The last boundary, of 71 characters, is one over kMaxBoundaryBytes.
TEST(MultipartTest, BoundaryOfTheContentType) {
  struct Case {
    std::string content_type;
    std::string want;  // the boundary, or the error
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"application/json", "request Content-Type isn't multipart/form-data"},
      {"", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"" + std::string(71, 'x') + "\"",
       "invalid multipart boundary param in Content-Type"},
  };
  for (const auto& c : cases) {
    auto got = MultipartBoundary(c.content_type);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.content_type;
  }
}

}  // namespace
}  // namespace zavik::http
