// The PST library's shared error values. Each is one Status with a fixed
// text that callers compare by identity (Status::Is); errors made on each
// report ("block doesn't exist", attachment numbers, malformed structures)
// are compared by text or not at all.
#ifndef QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_ERRORS_H_
#define QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_ERRORS_H_

#include "util/task/status/status.h"

namespace qcm::testing::fennick::common::archive::pst {

// "format invalid: invalid header magic" (category 1 of package errs).
const Status& ErrInvalidHeaderMagic();
const Status& ErrUnsupportedFormatType();        // "unsupported format type"
const Status& ErrInvalidBlockType();             // "tree contains invalid block type"
const Status& ErrBlockNotFound();                // "blockBTreeNode not found"
const Status& ErrInvalidSubnodeSignature();      // "invalid subnode block signature"
const Status& ErrNodeNotFound();                 // "node not found"
const Status& ErrInvalidPCType();                // "invalid table type for property context"
const Status& ErrInvalidTCType();                // "invalid table type, must be table context"
const Status& ErrUnsupportedColumnSize();        // "unsupported column data size"
const Status& ErrPropertyNotFound();             // "could not find property entry"
const Status& ErrSubnodeNotFound();              // "failed to find subnode leaf block entry"
const Status& ErrNameNotFound();                 // "failed to find key in Name-To-ID Map"
const Status& ErrRootNotFound();                 // "could not locate root node"
const Status& ErrStoreNotFound();                // "could not locate message store node"
const Status& ErrInvalidNIDType();               // "invalid NID type"
const Status& ErrNoAttachments();                // "no attachments"

}  // namespace qcm::testing::fennick::common::archive::pst

#endif  // QCM_TESTING_FENNICK_COMMON_ARCHIVE_PST_ERRORS_H_
