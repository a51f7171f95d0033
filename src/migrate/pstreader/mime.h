// The MIME writers of the PST adapter: quoted-printable text parts, base64
// attachment parts, multipart containers, RFC 2047 Q-encoded words and the
// cleaning of header values built from archive strings.
//
// Everything here writes into memory and is byte-exact: the same input and
// the same boundary source give the same bytes. Not thread-safe only where a
// BoundarySource is shared; the functions themselves keep no state.
#ifndef QCM_MIGRATE_PSTREADER_MIME_H_
#define QCM_MIGRATE_PSTREADER_MIME_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/message/message.h"

namespace qcm::migrate::pstreader {

// Fills its argument with random bytes; multipart boundaries are drawn from
// it. Tests inject a deterministic one.
using BoundarySource = std::function<void(std::span<uint8_t>)>;

// A source backed by a generator seeded from the system's entropy.
BoundarySource DefaultBoundarySource();

// The header value cleaner the mbox reader shares.
using message::CleanFieldValue;

// Quoted-printable text mode (RFC 2045): lines of at most 76 characters with
// soft breaks, every line break of the text (CRLF, LF or a lone CR) written
// as CRLF, a blank or tab before a line break encoded.
std::string QuotedPrintable(std::string_view text);

// `text` as RFC 2047 Q-encoded words in charset utf-8, or unchanged when it
// holds only printable ASCII and tabs. Words are at most 75 characters,
// separated by a blank, and never split a UTF-8 sequence.
std::string QEncode(std::string_view text);

// The base64 of `data` in lines of 76 characters joined by CRLF, with a final
// CRLF; CRLF alone for no data.
std::string Base64Lines(std::string_view data);

// The size of Base64Lines of `n` bytes.
uint64_t Base64LinesSize(uint64_t n);
// The size of QuotedPrintable(text), within a few bytes per line.
uint64_t QuotedPrintableSize(std::string_view text);

// A text part: the quoted-printable text and a final CRLF, with the content
// fields "Content-Type: <media_type>; charset=utf-8" and
// "Content-Transfer-Encoding: quoted-printable".
message::Body PrintableContent(std::string_view media_type,
                               std::string_view text);
// The same part of text already encoded: `encoded` is QuotedPrintable(text).
message::Body EncodedPrintableContent(std::string_view media_type,
                                      std::string encoded);

// A multipart part over `parts` (RFC 2046 layout, no preamble or epilogue)
// with "Content-Type: <media_type>; boundary=<60 hex digits>" drawn from
// `random`.
message::Body MultipartBody(std::span<const message::Body> parts,
                            std::string_view media_type,
                            const BoundarySource& random);

// The stored MIME type when it reads as "type/subtype[; params]" (after
// CleanFieldValue), else "application/octet-stream".
std::string SafeMediaType(std::string_view stored);

// The Content-Disposition value of an attachment named `name`:
// "attachment; filename=<Q-encoded name>", the name written as a quoted
// string when it holds a double quote, a semicolon, a backslash or a
// control character.
std::string AttachmentDisposition(std::string_view name);

}  // namespace qcm::migrate::pstreader

#endif  // QCM_MIGRATE_PSTREADER_MIME_H_
