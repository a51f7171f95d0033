#include "migrate/message/message.h"

#include <string>
#include <vector>

namespace qcm::migrate::message {
namespace {

void AppendField(std::string& out, const std::string& name,
                 const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    out.append(name).append(": ").append(v).append("\r\n");
  }
}

}  // namespace

std::string Raw(const Header& message_header, const Header& body_header,
                std::string_view text) {
  // Both maps iterate in ascending byte order of their names, so a merge walk
  // gives the sorted union without building it.
  const Header::Map& m = message_header.fields();
  const Header::Map& b = body_header.fields();
  std::string out;
  auto mi = m.begin();
  auto bi = b.begin();
  while (mi != m.end() || bi != b.end()) {
    if (bi == b.end() || (mi != m.end() && mi->first < bi->first)) {
      AppendField(out, mi->first, mi->second);
      ++mi;
    } else if (mi == m.end() || bi->first < mi->first) {
      AppendField(out, bi->first, bi->second);
      ++bi;
    } else {
      AppendField(out, mi->first, mi->second);
      AppendField(out, bi->first, bi->second);
      ++mi;
      ++bi;
    }
  }
  out.append("\r\n");
  out.append(text);
  return out;
}

std::string Body::Raw() const { return message::Raw(Header(), header, text); }

std::string Message::Raw() const {
  return message::Raw(header, body.header, body.text);
}

}  // namespace qcm::migrate::message
