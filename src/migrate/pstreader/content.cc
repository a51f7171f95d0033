// What an item is made of: its content digest for the de-duplication key,
// the memory budget of one item, and the subject as a header carries it.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <span>

#include "migrate/pstreader/pstreader.h"
#include "testing/fennick/common/archive/pst/errors.h"
#include "util/gofmt/format.h"

namespace qcm::migrate::pstreader::internal {
namespace {

// Hashes length-framed fields, so that no two different field lists give
// the same byte stream.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void Raw(std::string_view b) {
    EVP_DigestUpdate(ctx_.get(), b.data(), b.size());
  }
  void Field(std::string_view b) {
    const uint64_t n = b.size();
    Raw(std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
    Raw(b);
  }
  // A property's bytes, or the reason it has none.
  void Prop(const StatusOr<std::string>& v) {
    if (v.ok()) {
      Field("v");
      Field(*v);
    } else {
      Field("e");
      Field(v.status().Text());
    }
  }
  Digest Finish() {
    Digest d;
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &n);
    return d;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

void HashAttachment(Hasher& h, const pst::Attachment& a) {
  for (uint16_t id : {uint16_t{0x3705}, uint16_t{0x370E}, uint16_t{0x3707},
                      uint16_t{0x3704}, uint16_t{0x3712}}) {
    h.Prop(pst::GetPropBytes(a.pst->reader(), a.property_context,
                             a.subnode_descriptors, id));
  }
  StatusOr<std::unique_ptr<pst::ioutils::View>> data = a.NewReadSeeker();
  if (!data.ok()) {
    h.Prop(data.status());
    return;
  }
  const int64_t size = (*data)->Size();
  h.Field(fmt::Sprintf("data %d", size));
  std::string chunk(64 << 10, '\0');
  for (int64_t at = 0; at < size;) {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(size - at, chunk.size()));
    Status err = pst::ioutils::ReadFullAt(
        **data, std::span(reinterpret_cast<uint8_t*>(chunk.data()), n), at);
    if (!err.ok()) {
      h.Prop(err);
      return;
    }
    h.Raw(std::string_view(chunk.data(), n));
    at += static_cast<int64_t>(n);
  }
}

}  // namespace

Status ItemBudget::Take(uint64_t n, std::string_view what) {
  if (n > limit_ - used_) {
    return fmt::Errorf(
        "%s needs %d bytes, more than the %d bytes left of the %d-byte limit "
        "of one item",
        std::string(what), n, limit_ - used_, limit_);
  }
  used_ += n;
  return Status();
}

Digest ContentDigest(const pst::Message& item) {
  Hasher h;
  // Raw property bytes: nothing here decodes text, so nothing is logged.
  for (uint16_t id : {uint16_t{0x007D}, uint16_t{0x0037}, uint16_t{0x0039},
                      uint16_t{0x5D01}, uint16_t{0x0C1F}, uint16_t{0x0E07},
                      uint16_t{0x1000}, uint16_t{0x1013}, uint16_t{0x1009}}) {
    h.Field(fmt::Sprintf("%04x", id));
    h.Prop(item.GetMessageBytes(id));
  }
  StatusOr<std::vector<pst::Row>> recipients = item.GetRecipientsTableContext();
  if (recipients.ok()) {
    for (const pst::Row& row : *recipients) {
      h.Field("recipient");
      for (uint16_t id : {uint16_t{0x0C15}, uint16_t{0x3001}, uint16_t{0x3002},
                          uint16_t{0x3003}, uint16_t{0x39FE}}) {
        const pst::ContextItem* cell = pst::FindItem(row, id);
        if (cell == nullptr) {
          h.Field("-");
        } else {
          h.Field(fmt::Sprintf("%x", cell->value_hnid));
          h.Field(cell->data);
        }
      }
    }
  } else if (!recipients.status().Is(pst::ErrSubnodeNotFound())) {
    h.Prop(recipients.status());
  }
  StatusOr<std::vector<pst::Attachment>> atts = item.GetAttachments();
  if (!atts.ok()) {
    h.Prop(atts.status());
  } else {
    for (const pst::Attachment& a : *atts) {
      h.Field("attachment");
      HashAttachment(h, a);
    }
  }
  return h.Finish();
}

std::string HeaderSubject(std::string_view subject) {
  if (subject.size() < 2 || subject[0] != '\x01') return std::string(subject);
  // The marker's second character counts the prefix; it is one UTF-8
  // sequence (of one byte in practice).
  size_t n = 1;
  const auto b = static_cast<unsigned char>(subject[1]);
  if (b >= 0xF0) {
    n = 4;
  } else if (b >= 0xE0) {
    n = 3;
  } else if (b >= 0xC0) {
    n = 2;
  }
  return std::string(subject.substr(std::min(subject.size(), 1 + n)));
}

}  // namespace qcm::migrate::pstreader::internal
