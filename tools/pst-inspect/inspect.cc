/*
 * Walks the folder tree of a PST file and prints it as tab-separated lines, one folder at a time.
 * Inspect hands WalkFolders two callbacks, one for a folder and one for a problem of the walk
 * itself, and both write to the same stream and add to the same count. Names and texts from the
 * mailbox go through Clean on their way out, because a stray tab or line feed would break the
 * columns. A failure becomes text in the listing and the walk goes on, so a damaged mailbox still
 * gives a partial listing.
 */
#include "tools/pst-inspect/inspect.h"

#include <openssl/sha.h>

#include <cstdio>

#include "testing/fennick/common/archive/pst/errors.h"

namespace qcm::tools::pstinspect {
namespace {

namespace pst = ::qcm::testing::fennick::common::archive::pst;
namespace io = ::qcm::testing::fennick::userspacefs::common::ioutils;

std::string Clean(std::string s) {
  for (char& c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would turn into blanks. One byte becomes one blank, so the length stays the same.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return s;
}

std::string Hex(const unsigned char* d, size_t n) {
  std::string out;
  // Room for two digits and the terminating NUL that snprintf writes; 0x0a gives "0a".
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

// "size:sha256" of the attachment's data, or the read error.
std::string Digest(const pst::Attachment& a) {
  auto view = a.NewReadSeeker();
  if (!view.ok()) return "error: " + view.status().Text();
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  std::vector<uint8_t> buf(1 << 16);
  int64_t total = 0;
  for (int64_t at = 0; at < (*view)->Size();) {
    // Reads at most 64 KiB at a time, so memory use does not grow with the attachment: 93142 bytes
    // take one read of 65536 and one of 27606.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), (*view)->Size() - at));
    io::ReadResult r = (*view)->ReadAt(std::span(buf.data(), want), at);
    SHA256_Update(&ctx, buf.data(), r.n);
    at += static_cast<int64_t>(r.n);
    total += static_cast<int64_t>(r.n);
    // An error that comes with a full chunk is ignored, as a reader may report the end of the data
    // along with the last bytes. Only an error on a short read discards the digest.
    if (!r.err.ok() && r.n < want) return "error: " + r.err.Text();
  }
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256_Final(d, &ctx);
  return std::to_string(total) + ":" + Hex(d, sizeof d);
}

// The R line of an item whose only body is compressed RTF.
void WriteRTF(const pst::Message& m, std::ostream& out) {
  StatusOr<std::string> rtf = m.GetBodyRTF();
  // An item without the RTF property simply has no body, so it gets no R line.
  if (!rtf.ok() && rtf.status().Is(pst::ErrPropertyNotFound())) return;
  if (!rtf.ok()) {
    out << "R\terror\t" << Clean(rtf.status().Text()) << "\n";
    return;
  }
  pst::RTFBody inner = pst::DeEncapsulateRTF(*rtf);
  switch (inner.kind) {
    case pst::RTFKind::kHTML:
      out << "R\thtml\t" << Clean(inner.text) << "\n";
      return;
    case pst::RTFKind::kText:
      out << "R\ttext\t" << Clean(inner.text) << "\n";
      return;
    case pst::RTFKind::kRTF:
      // Nothing was wrapped in the RTF, so the RTF itself is printed and not inner.text.
      out << "R\trtf\t" << Clean(*rtf) << "\n";
      return;
  }
}

}  // namespace

int Inspect(const pst::File& file, std::ostream& out) {
  int problems = 0;
  pst::WalkFolders(
      file,
      [&](const pst::FolderPtr& f, int) {
        std::vector<pst::ItemProblem> item_problems;
        auto messages = f->GetMessages(&item_problems);
        if (!messages.ok()) {
          // The folder gets this E line in place of its F line, since there is no item count to
          // give.
          ++problems;
          out << "E\t" << Clean(f->Path()) << "\t-\t" << Clean(messages.status().Text()) << "\n";
          return;
        }
        out << "F\t" << Clean(f->Path()) << "\t" << messages->size() << "\n";
        for (const pst::Message& m : *messages) {
          pst::EmailInfo info = m.GetEmailInfo();
          // The M line is written in pieces up to the line feed below, so a failure in a later
          // column is written into that column and adds nothing to the problem count.
          out << "M\t" << Clean(m.GetMessageClass()) << "\t" << Clean(info.subject) << "\t"
              << (info.submit_time.IsZero() ? "-" : info.submit_time.String()) << "\t"
              << m.GetBody().size() << "\t" << m.GetBodyHTML().size() << "\t";
          auto recipients = m.GetRecipients();
          if (recipients.ok()) {
            for (size_t i = 0; i < recipients->size(); ++i) {
              const pst::Recipient& r = (*recipients)[i];
              auto addr = r.GetSMTPAddress();
              // Falls back step by step: a missing or empty SMTP address gives way to the e-mail
              // address, a failed e-mail address to the display name, and a failed display name to
              // "?".
              if (!addr.ok() || addr->empty()) addr = r.GetEmailAddress();
              if (!addr.ok()) addr = r.GetDisplayname();
              out << (i ? ", " : "") << Clean(addr.ok() ? *addr : "?");
            }
          } else {
            out << "error: " << Clean(recipients.status().Text());
          }
          out << "\t";
          auto attachments = m.GetAttachments();
          if (attachments.ok()) {
            for (size_t i = 0; i < attachments->size(); ++i) {
              const pst::Attachment& a = (*attachments)[i];
              out << (i ? "; " : "") << Clean(a.Name()) << ":" << Digest(a);
            }
          } else if (!attachments.status().Is(pst::ErrPropertyNotFound())) {
            out << "error: " << Clean(attachments.status().Text());
          }
          out << "\n";
          // Must come after the line feed above, or the R line would run into the item's M line.
          if (m.GetBody().empty() && m.GetBodyHTML().empty()) WriteRTF(m, out);
        }
        for (const pst::ItemProblem& p : item_problems) {
          // Single items that could not be read are listed after the folder's good ones, each with
          // its row number.
          ++problems;
          out << "E\t" << Clean(p.folder_path) << "\t" << p.row << "\t"
              << Clean(p.error.Text()) << "\n";
        }
      },
      [&](const pst::WalkProblem& p) {
        ++problems;
        out << "E\t" << Clean(p.path) << "\t-\t" << Clean(p.error.Text()) << "\n";
      });
  return problems;
}

}  // namespace qcm::tools::pstinspect
