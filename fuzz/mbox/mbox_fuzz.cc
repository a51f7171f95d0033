// libFuzzer target: the input is an mbox file. Splits it, parses every
// message as the mbox reader does (labels, owner, thread), and runs the
// shared mail parsers over each field of the message. Any crash, sanitizer
// report or hang is a finding; parse errors are expected.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/security/cse/mbox/mbox.h"
#include "migrate/mboxreader/mboxreader.h"
#include "util/mail/address.h"
#include "util/mail/date.h"
#include "util/mail/mediatype.h"
#include "util/mail/message.h"

namespace mbox = ::qcm::apps::security::cse::mbox;
namespace mail = ::qcm::util::mail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("mbox_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  qcm::migrate::mboxreader::Reader reader(path);
  auto parser = mbox::Parser::Open(path);
  if (parser.ok()) {
    (*parser)
        ->Walk([&](const mbox::MessageReader& in, std::string_view separator) {
          reader.Parse(in).status().IgnoreError();
          auto bytes = in.ReadAll();
          if (!bytes.ok()) return qcm::Status();
          auto parsed = mail::ReadMessage(*bytes);
          if (!parsed.ok()) return qcm::Status();
          for (const auto& [name, values] : parsed->header.fields()) {
            for (const std::string& v : values) {
              mail::ParseAddressList(v).status().IgnoreError();
              mail::ParseAddress(v).status().IgnoreError();
              mail::ParseDate(v).status().IgnoreError();
              auto mt = mail::ParseMediaType(v);
              if (mt.ok()) mail::FormatMediaType(mt->type, mt->params);
            }
          }
          return qcm::Status();
        })
        .IgnoreError();
  }
  ::close(fd);
  return 0;
}
