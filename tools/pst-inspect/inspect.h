// Listing of a PST file for people and for comparisons with other readers:
// one line per folder and one per item.
#ifndef QCM_TOOLS_PST_INSPECT_INSPECT_H_
#define QCM_TOOLS_PST_INSPECT_INSPECT_H_

#include <ostream>

#include "testing/fennick/common/archive/pst/pst.h"

namespace qcm::tools::pstinspect {

// Writes, tab-separated, for every folder (depth-first, table order):
//   F <path> <items>
// for every item of it:
//   M <class> <subject> <submit time> <plain body bytes> <HTML body bytes>
//     <recipient addresses, ", "-joined> <attachments: name:size:sha256, ";
//     "-joined>
// after an item whose only body is compressed RTF, its body:
//   R <html|text|rtf|error> <the HTML or text the RTF wraps, else the RTF,
//     else the error>
// and for every problem met:
//   E <folder path> <row or -> <error>
// CR, LF, tab and other control characters inside values (such as the
// subject-prefix marker) are shown as blanks. Returns the number of
// problems.
int Inspect(const testing::fennick::common::archive::pst::File& file, std::ostream& out);

}  // namespace qcm::tools::pstinspect

#endif  // QCM_TOOLS_PST_INSPECT_INSPECT_H_
