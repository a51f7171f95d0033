// A writer-made archive in the layout the PST adapter reads, shared by the
// adapter's tests, its fuzzer seeds and its benchmark.
#ifndef QCM_MIGRATE_PSTREADER_TESTARCHIVE_H_
#define QCM_MIGRATE_PSTREADER_TESTARCHIVE_H_

#include <cstdint>
#include <string>

#include "testing/pstwriter/mailbox.h"

namespace qcm::migrate::pstreader::testarchive {

// Root / "Top of Personal Folders" / "Alice <Alice@Example.com>" /
// "Top of Information Store" / Inbox (with Projects/Alpha below it), Sent
// Items, Drafts, Deleted Items and "Archive  Old ", plus a second owner
// bob@example.com. Holds duplicates across folders and owners, items
// without Message-ID or submit time, HTML and plain bodies, attachments, a
// stored transport header, a contact and a row naming no item.
std::string Mailbox(
    testing::pstwriter::Format format = testing::pstwriter::Format::kUnicode,
    uint8_t crypt = 1);

// A flat archive of `messages` mail items of one owner spread over Inbox
// folders, every `attach_every`-th with an attachment (0: none).
std::string Bulk(int messages, int attach_every, uint8_t crypt = 1);

}  // namespace qcm::migrate::pstreader::testarchive

#endif  // QCM_MIGRATE_PSTREADER_TESTARCHIVE_H_
