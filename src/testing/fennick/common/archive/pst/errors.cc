/*
 * Defines the PST library's error values as functions that each build one Status on first use and
 * return that same object ever after, which is what makes comparison by identity work.
 */
#include "testing/fennick/common/archive/pst/errors.h"

#include "testing/fennick/common/errors/errs/errs.h"

namespace qcm::testing::fennick::common::archive::pst {

// The local static is initialised once even if threads race on the first call. The Status is never
// deleted, so references to it stay valid while other statics are destroyed at exit.
#define QCM_PST_ERROR(name, text)                          \
  const Status& name() {                                   \
    static const Status* s = new Status(Status::New(text)); \
    return *s;                                             \
  }

// Written out because it is made with a category from errs, which the macro's plain Status::New
// does not take.
const Status& ErrInvalidHeaderMagic() {
  static const Status* s = new Status(
      errors::errs::New(errors::errs::kFormatInvalid, "invalid header magic"));
  return *s;
}
QCM_PST_ERROR(ErrUnsupportedFormatType, "unsupported format type")
QCM_PST_ERROR(ErrInvalidBlockType, "tree contains invalid block type")
QCM_PST_ERROR(ErrBlockNotFound, "blockBTreeNode not found")
QCM_PST_ERROR(ErrInvalidSubnodeSignature, "invalid subnode block signature")
QCM_PST_ERROR(ErrNodeNotFound, "node not found")
QCM_PST_ERROR(ErrInvalidPCType, "invalid table type for property context")
QCM_PST_ERROR(ErrInvalidTCType, "invalid table type, must be table context")
QCM_PST_ERROR(ErrUnsupportedColumnSize, "unsupported column data size")
QCM_PST_ERROR(ErrPropertyNotFound, "could not find property entry")
QCM_PST_ERROR(ErrSubnodeNotFound, "failed to find subnode leaf block entry")
QCM_PST_ERROR(ErrNameNotFound, "failed to find key in Name-To-ID Map")
QCM_PST_ERROR(ErrRootNotFound, "could not locate root node")
QCM_PST_ERROR(ErrStoreNotFound, "could not locate message store node")
QCM_PST_ERROR(ErrInvalidNIDType, "invalid NID type")
QCM_PST_ERROR(ErrNoAttachments, "no attachments")

#undef QCM_PST_ERROR

}  // namespace qcm::testing::fennick::common::archive::pst
