/*
 * Converts between bytes and base64url text through OpenSSL's block functions, which use the
 * standard alphabet and whole groups of four characters. Encode swaps the two differing characters
 * after the library call and Decode before it; each handles the padding itself.
 */
#include "util/base64url/base64url.h"

#include <openssl/evp.h>

#include <cctype>

namespace qcm::util::base64url {

std::string Encode(std::string_view in, bool pad) {
  // The extra byte takes the terminating NUL that EVP_EncodeBlock writes: one input byte needs 4 +
  // 1.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> Decode(std::string_view in) {
  std::string s(in);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!std::isalnum(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  if (s.size() % 4 == 1) return std::nullopt;
  size_t pad = (4 - s.size() % 4) % 4;
  s.append(pad, '=');
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "Zg==" yields 3, and dropping 2 leaves the one
  // real byte.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace qcm::util::base64url
