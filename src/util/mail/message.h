// Reading an RFC 5322 message: the header block, then the body.
//
// The header parser is deliberately exact, since which messages are refused
// decides what the tool reports (a refused message is a failed message):
// - a line ends at a line feed; "\r\n" and "\n" are both line ends;
// - the first line may not begin with a blank or a tab
//   ("malformed initial line: <line>");
// - a line that begins with blanks or tabs continues the field before it: the
//   leading blanks and tabs go and one blank joins it to the field, also when
//   the continuation is otherwise empty;
// - every field line is stripped of blanks and tabs at both ends, must hold a
//   colon ("malformed header line: <line>"), and its name is stored in
//   canonical form; a field with an empty name is dropped; leading blanks and
//   tabs of the value go;
// - an empty line ends the header block and the body is every byte after it;
//   a header block that runs to the end of the input without an empty line is
//   accepted with an empty body, unless it holds no field at all ("EOF").
// Field names and values are otherwise taken as they are: no decoding, no
// validation of their bytes.
#ifndef QCM_UTIL_MAIL_MESSAGE_H_
#define QCM_UTIL_MAIL_MESSAGE_H_

#include <cstddef>
#include <string_view>

#include "util/mail/header.h"
#include "util/task/status/status.h"

namespace qcm::util::mail {

struct ParsedMessage {
  Header header;
  // The bytes after the header block's terminating empty line; a view into
  // the input given to ReadMessage.
  std::string_view body;
};

// Parses the header block at the start of `data` and returns it with the
// body that follows. Errors: "EOF" for input without any header field,
// "malformed initial line: ...", "malformed header line: ...".
StatusOr<ParsedMessage> ReadMessage(std::string_view data);

// Parses a header section alone; whatever follows its terminating empty line
// is ignored. Same errors as ReadMessage.
StatusOr<Header> ReadHeader(std::string_view data);

}  // namespace qcm::util::mail

#endif  // QCM_UTIL_MAIL_MESSAGE_H_
