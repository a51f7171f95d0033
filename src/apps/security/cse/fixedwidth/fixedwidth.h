// Fixed-width line breaking for text streams (base64 bodies and attachments).
//
// ByteSink is the byte-sink interface of the package; StringSink collects
// into a std::string. Writer is a ByteSink that breaks what passes through it
// into lines of a fixed width: it writes the line break only when a further
// byte follows, so the output never ends with a break of its own. Its cursor
// carries over between calls. Base64Encoder is a streaming standard-alphabet
// base64 encoder with "=" padding that feeds another ByteSink; the usual
// layout is a Base64Encoder into a Writer of width 76 with the break "\r\n".
//
// None of these types is thread-safe; each belongs to the task that encodes.
#ifndef QCM_APPS_SECURITY_CSE_FIXEDWIDTH_FIXEDWIDTH_H_
#define QCM_APPS_SECURITY_CSE_FIXEDWIDTH_FIXEDWIDTH_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "util/task/status/status.h"

namespace qcm::apps::security::cse::fixedwidth {

// What one Write did: the bytes written and, when the write stopped early,
// the error that stopped it.
struct WriteResult {
  size_t n = 0;
  Status error;
};

// A destination for bytes.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes `p`. n is p.size() unless `error` is set.
  virtual WriteResult Write(std::string_view p) = 0;
};

// Appends everything written to a string. `out` must outlive the sink.
class StringSink : public ByteSink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  WriteResult Write(std::string_view p) override {
    out_->append(p);
    return {p.size(), Status()};
  }

 private:
  std::string* out_;
};

// Breaks the bytes written to it into lines of `width` bytes separated by
// `newline`. `w` must outlive the writer.
class Writer : public ByteSink {
 public:
  // A width below 1 is taken as 1: no line could ever take a byte otherwise.
  Writer(ByteSink* w, int width, std::string newline);

  // Writes `p` with the line breaks it needs. The count is the bytes written
  // to the sink, inserted breaks included, so it can exceed p.size(). The
  // sink's first error ends the call with the count so far.
  WriteResult Write(std::string_view p) override;

 private:
  ByteSink* w_;
  size_t width_;
  size_t cursor_ = 0;  // bytes already on the current line
  std::string newline_;
};

// A Writer with its cursor at 0.
inline Writer NewWriter(ByteSink* w, int width, std::string newline) {
  return Writer(w, width, std::move(newline));
}

// Streams standard base64 with "=" padding into `w`, which must outlive the
// encoder. Up to two input bytes wait for their group until Close, which
// writes the last group with its padding. Nothing may be written after Close.
class Base64Encoder : public ByteSink {
 public:
  explicit Base64Encoder(ByteSink* w) : w_(w) {}

  // Consumes all of `p` (n is p.size()) unless the sink fails, in which case
  // the sink's error is returned and the encoder must not be used further.
  WriteResult Write(std::string_view p) override;
  // Writes the pending partial group with its padding; returns the sink's
  // error, if any.
  Status Close();

 private:
  Status Emit(const unsigned char* in, size_t len);

  ByteSink* w_;
  unsigned char pending_[3] = {0, 0, 0};
  size_t pending_len_ = 0;
  std::string buf_;  // encoded output of one chunk, reused
};

// The length of what AppendBase64Lines appends for `n` input bytes.
size_t Base64LinesSize(size_t n, int width, std::string_view newline);

// Appends to `out` the base64 of `data` broken into lines, byte for byte what
// a closed Base64Encoder feeding a fresh Writer(width, newline) would write:
// no break after the last line. `out` grows once; whole lines are encoded
// straight into it when `width` is a multiple of 4, the usual case.
void AppendBase64Lines(std::string_view data, int width,
                       std::string_view newline, std::string* out);

}  // namespace qcm::apps::security::cse::fixedwidth

#endif  // QCM_APPS_SECURITY_CSE_FIXEDWIDTH_FIXEDWIDTH_H_
