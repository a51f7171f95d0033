/*
 * Builds PST archives in memory and returns each one as a string. Both functions take the same
 * path: a MailboxWriter is set up from Options, folders are added from the root down, messages are
 * filled in as property lists and added to a folder by its id, and Finish comes last and yields
 * the archive. Text properties are made through the PstWriter inside that same MailboxWriter.
 * Mailbox lays out a fixed set of special cases, while Bulk repeats one plain message shape as
 * often as asked.
 */
#include "migrate/pstreader/testarchive.h"

#include <vector>

namespace qcm::migrate::pstreader::testarchive {
namespace {

namespace pw = ::qcm::testing::pstwriter;
using pw::Int32;
using pw::Prop;

// 2021-03-05 03:07:30 UTC as a FILETIME.
constexpr int64_t kT1 = 132593872500000000;

}  // namespace

std::string Mailbox(pw::Format format, uint8_t crypt) {
  pw::Options o;
  o.format = format;
  o.crypt = crypt;
  pw::MailboxWriter mb(o);
  pw::PstWriter& w = mb.pst();
  // Text properties need the archive's own PstWriter, unlike Int32, Time and Binary. The capture
  // is by reference, so the lambda must not outlive mb.
  auto text = [&](uint16_t id, std::string_view v) {
    return pw::Text(w, id, v);
  };
  // The type follows MAPI: 1 is To, 2 is Cc, 3 is Bcc.
  auto recipient = [&](uint32_t type, std::string_view name,
                       std::string_view addr) {
    return std::vector<Prop>{Int32(0x0C15, type), text(0x3001, name),
                             text(0x3002, "SMTP"), text(0x3003, addr)};
  };

  // A parent is added before its children because each call takes the parent's id. Both owners
  // have an Inbox, so the id, not the name, decides where a message goes.
  uint32_t personal =
      mb.AddFolder(pw::MailboxWriter::kRoot, "Top of Personal Folders");
  uint32_t alice = mb.AddFolder(personal, "Alice <Alice@Example.com>");
  uint32_t store = mb.AddFolder(alice, "Top of Information Store");
  uint32_t inbox = mb.AddFolder(store, "Inbox");
  uint32_t projects = mb.AddFolder(inbox, "Projects");
  uint32_t alpha = mb.AddFolder(projects, "Alpha");
  uint32_t sent = mb.AddFolder(store, "Sent Items");
  uint32_t drafts = mb.AddFolder(store, "Drafts");
  uint32_t deleted = mb.AddFolder(store, "Deleted Items");
  // The two inner blanks and the trailing one belong to the name; tidying the literal would remove
  // the case.
  uint32_t archive = mb.AddFolder(store, "Archive  Old ");
  uint32_t bob = mb.AddFolder(personal, "bob@example.com");
  uint32_t bob_store = mb.AddFolder(bob, "Top of Information Store");
  uint32_t bob_inbox = mb.AddFolder(bob_store, "Inbox");
  mb.AddFolder(pw::MailboxWriter::kRoot, "Search Root");

  // 1: plain body, recipients, explicit sender, thread; read.
  pw::MessageSpec m1;
  m1.props = {text(0x001A, "IPM.Note"),
              text(0x0037, "Quarterly numbers"),
              pw::Time(0x0039, kT1),
              text(0x1035, "<m1@example.com>"),
              text(0x1000, "Hello Bob,\nthe numbers are in.\n"),
              text(0x5D01, "carol@example.com"),
              pw::Binary(0x3013, std::string("\x01\xAB\xff\x10", 4)),
              Int32(0x0E07, 0x01)};
  // Bob's address appears twice as a To recipient under different names.
  m1.recipients = {recipient(1, "Bob", "bob@example.com"),
                   recipient(2, "Dan", "dan@example.com"),
                   recipient(1, "Bob again", "bob@example.com"),
                   recipient(3, "Eve", "eve@example.com")};
  mb.AddMessage(inbox, m1);
  // 2: a contact, skipped in both passes.
  pw::MessageSpec contact;
  contact.props = {text(0x001A, "IPM.Contact"), text(0x3001, "Some Contact")};
  mb.AddMessage(inbox, contact);
  // 3 and 4: neither Message-ID nor submit time: two messages.
  for (const char* subject : {"No id one", "No id two"}) {
    pw::MessageSpec n;
    n.props = {text(0x001A, "IPM.Note"), text(0x0037, subject),
               text(0x1000, subject)};
    mb.AddMessage(inbox, n);
  }
  // The low five bits of a PST node id hold its type, and 4 is a normal message, so this lists
  // 0xEEEE4: a well-formed id with no message behind it.
  mb.AddContentsRow(inbox, (0x7777u << 5) | 4);
  // 5: the first message again, in Inbox/Projects/Alpha: merged labels.
  pw::MessageSpec dup = m1;
  // back() reaches the flags only because 0x0E07 is the last entry of m1.props; keep it last. This
  // copy is unread while the one in Inbox is read.
  dup.props.back() = Int32(0x0E07, 0x00);
  mb.AddMessage(alpha, dup);

  // 6: sent, both bodies and two attachments; From is the owner.
  pw::MessageSpec m2;
  // A FILETIME counts 100 ns steps, so 600000000 is one minute and this message is dated 03:08:30.
  m2.props = {text(0x001A, "IPM.Note"),
              text(0x0037, "Résumé attached"),
              pw::Time(0x0039, kT1 + 600000000),
              text(0x1035, "<m2@example.com>"),
              text(0x1000, "See attached.\r\n"),
              text(0x1013, "<p>See <b>attached</b>.</p>"),
              Int32(0x0E07, 0x21)};
  m2.recipients = {recipient(1, "Bob", "bob@example.com")};
  // 57 bytes fill exactly one 76-character Base64 line; 58 bytes encode to 80 characters and spill
  // onto a second line. Only the first attachment has a content id.
  m2.attachments = {
      {{text(0x3707, "notes.txt"), text(0x370E, "text/plain"),
        text(0x3712, "cid-1")},
       std::string(57, 'n')},
      {{text(0x3707, "Résumé.pdf"), text(0x370E, "application/pdf")},
       std::string(58, 'r')}};
  mb.AddMessage(sent, m2);

  // 7: draft, HTML only, no recipients.
  pw::MessageSpec m3;
  m3.props = {text(0x001A, "IPM.Note.SMIME"), text(0x0037, "Draft"),
              text(0x1035, "<m3@example.com>"),
              text(0x1013, "<p>unfinished</p>"), Int32(0x0E07, 0x09)};
  mb.AddMessage(drafts, m3);

  // 8: deleted, stored transport header, one attachment and no text body.
  pw::MessageSpec m4;
  // The header block and the property disagree on the subject: the folded header line unfolds to
  // "Stored header", while 0x0037 says "ignored".
  m4.props = {
      text(0x001A, "IPM.Note"),
      text(0x0037, "ignored"),
      pw::Time(0x0039, kT1),
      text(0x1035, "<m4@example.com>"),
      text(0x007D,
           "Received: from a by b; Fri, 5 Mar 2021 14:00:00 +0000\r\n"
           "From: Frank <frank@example.com>\r\nTo: alice@example.com\r\n"
           "Subject: Stored\r\n header\r\nMessage-ID: <m4@example.com>\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
           "boundary=x\r\n\r\n"),
      Int32(0x0E07, 0x01)};
  // The explicit length is needed: the data starts with a zero byte, at which a plain literal
  // would end.
  m4.attachments = {
      {{text(0x3707, "my file.bin"), text(0x370E, "application/octet-stream")},
       std::string("\x00\x01\x02\xff", 4)}};
  mb.AddMessage(deleted, m4);

  // 9: a custom folder; same Message-ID and minute as 1 under Bob: its own.
  pw::MessageSpec m5;
  m5.props = {text(0x001A, "IPM.Note"), text(0x0037, "Old"),
              pw::Time(0x0039, kT1),    text(0x1035, "<m5@example.com>"),
              text(0x1000, "old"),      Int32(0x0E07, 0x01)};
  mb.AddMessage(archive, m5);
  // m1 itself was never changed, only its copy dup, so Bob gets the read version.
  pw::MessageSpec m1_bob = m1;
  mb.AddMessage(bob_inbox, m1_bob);
  return mb.Finish("Test archive");
}

std::string Bulk(int messages, int attach_every, uint8_t crypt) {
  // The format stays at the default of Options; only crypt is passed on.
  pw::Options o;
  o.crypt = crypt;
  pw::MailboxWriter mb(o);
  pw::PstWriter& w = mb.pst();
  uint32_t personal =
      mb.AddFolder(pw::MailboxWriter::kRoot, "Top of Personal Folders");
  uint32_t owner = mb.AddFolder(personal, "owner@example.com");
  uint32_t store = mb.AddFolder(owner, "Top of Information Store");
  uint32_t inbox = mb.AddFolder(store, "Inbox");
  std::vector<uint32_t> folders = {inbox};
  for (int i = 0; i < 9; ++i)
    folders.push_back(mb.AddFolder(inbox, "Folder " + std::to_string(i)));
  std::string body;
  // The check comes before each append, so the body ends on a whole line just past the limit: 56
  // lines, 2006 bytes.
  for (int i = 0; body.size() < 2000; ++i)
    body += "Line " + std::to_string(i) + " of a typical message body.\r\n";
  for (int i = 0; i < messages; ++i) {
    pw::MessageSpec m;
    std::string n = std::to_string(i);
    // Messages lie one minute apart. Widening i first matters, as the product would overflow a
    // 32-bit int from i = 4 on.
    m.props = {pw::Text(w, 0x001A, "IPM.Note"),
               pw::Text(w, 0x0037, "Message " + n),
               pw::Time(0x0039, kT1 + int64_t{i} * 600000000),
               pw::Text(w, 0x1035, "<bulk" + n + "@example.com>"),
               pw::Text(w, 0x1000, body),
               pw::Text(w, 0x5D01, "sender@example.com"),
               Int32(0x0E07, 0x01)};
    m.recipients = {{Int32(0x0C15, 1), pw::Text(w, 0x3001, "Owner"),
                     pw::Text(w, 0x3002, "SMTP"),
                     pw::Text(w, 0x3003, "owner@example.com")}};
    // Testing for a positive value first also avoids a modulo by zero. With 25 messages and
    // attach_every 10, messages 0, 10 and 20 get an attachment.
    if (attach_every > 0 && i % attach_every == 0) {
      // Size and fill vary with i: message 30 carries 4030 bytes of 'e'.
      m.attachments = {
          {{pw::Text(w, 0x3707, "file" + n + ".bin"),
            pw::Text(w, 0x370E, "application/octet-stream")},
           std::string(4000 + i % 1000, static_cast<char>('a' + i % 26))}};
    }
    // Round robin over ten folders: message 0 goes to Inbox, 1 to "Folder 0", 10 to Inbox again.
    mb.AddMessage(folders[static_cast<size_t>(i) % folders.size()], m);
  }
  return mb.Finish("Bulk archive");
}

}  // namespace qcm::migrate::pstreader::testarchive
