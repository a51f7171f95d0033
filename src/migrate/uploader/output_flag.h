// The uploader's debug-dump flag -output.
#ifndef QCM_MIGRATE_UPLOADER_OUTPUT_FLAG_H_
#define QCM_MIGRATE_UPLOADER_OUTPUT_FLAG_H_

#include "base/flag/value.h"

namespace qcm::migrate::uploader {

// Declares -output on the process flag set; idempotent.
void RegisterUploader();

// The directory where uploaded messages are dumped as text; empty means no
// dump. Valid after RegisterUploader.
const base::flag::StringValue& OutputFlag();

}  // namespace qcm::migrate::uploader

#endif  // QCM_MIGRATE_UPLOADER_OUTPUT_FLAG_H_
