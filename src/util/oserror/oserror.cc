#include "util/oserror/oserror.h"

#include <cctype>
#include <cstring>

namespace qcm::util::oserror {

std::string Text(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Status New(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  return Status::New(text + ": " + Text(err));
}

}  // namespace qcm::util::oserror
