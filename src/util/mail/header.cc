/*
 * Stores and looks up header fields under one canonical spelling of the name. Each method that
 * takes a name passes it through CanonicalKey before touching fields_, so keys written directly
 * through mutable_fields() must already be canonical to be found.
 */
#include "util/mail/header.h"

namespace qcm::util::mail {
namespace {

bool ValidFieldByte(unsigned char c) {
  // RFC 5322 field names: printable US-ASCII except the colon.
  return c > 32 && c < 127 && c != ':';
}

const std::vector<std::string>& Empty() {
  static const auto* empty = new std::vector<std::string>();
  return *empty;
}

}  // namespace

// The name is checked in full before any letter changes, so one invalid byte leaves all of it as
// given.
std::string CanonicalKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!ValidFieldByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  auto it = fields_.find(CanonicalKey(name));
  if (it == fields_.end() || it->second.empty()) return "";
  return it->second.front();
}

// The reference points into the map or at the shared empty vector. Del of the same field makes it
// dangle, and Set changes what it shows.
const std::vector<std::string>& Header::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalKey(name));
  return it == fields_.end() ? Empty() : it->second;
}

bool Header::Has(std::string_view name) const { return fields_.count(CanonicalKey(name)) > 0; }

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  auto& v = fields_[CanonicalKey(name)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalKey(name)); }

}  // namespace qcm::util::mail
