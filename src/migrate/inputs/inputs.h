// Input discovery: walks the paths given with the flag `input` and collects
// the archive files to migrate.
//
// PST files (extension .pst) and mbox files (.mbox) are inputs; manifest
// files (manifest.xml) are counted but never read. Extensions and the
// manifest name match in any letter case. Symbolic links, given directly or
// met in a tree, are skipped and never followed. Paths are kept absolute and
// cleaned, each file once however often it is reached.
//
// Walk runs in the main task before the parse task starts; afterwards the
// sets are only read. No lock.
#ifndef QCM_MIGRATE_INPUTS_INPUTS_H_
#define QCM_MIGRATE_INPUTS_INPUTS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "migrate/set/set.h"
#include "util/task/status/status.h"

namespace qcm::migrate::inputs {

class Inputs {
 public:
  // Walks each path in order (depth first, entries of a directory in byte
  // order of their names) and adds the inputs found. Counts
  // `directories-traversed`, `files-visited` (every regular file reached),
  // `pst-inputs`, `mbox-inputs` and `manifest-inputs` (each distinct file
  // once), and logs 2000/2001 for each new PST/mbox file. Errors (logged
  // where made): catalog 1110 when a path cannot be made absolute, 500 when
  // a path does not exist or a directory cannot be read; the remaining
  // paths are then not walked.
  Status Walk(std::span<const std::string> paths);

  // Every file Walk would take from `paths` (PST, mbox and manifest files,
  // each once, in ascending byte order), found without counting or logging
  // anything. A path or directory that cannot be read is passed over and
  // the walk goes on, so that everything readable is found.
  static std::vector<std::string> Find(std::span<const std::string> paths);

  // The sets as lists in ascending byte order.
  std::vector<std::string> PSTs() const { return psts_.All(); }
  std::vector<std::string> Mboxes() const { return mboxes_.All(); }
  std::vector<std::string> Manifests() const { return manifests_.All(); }

 private:
  enum class Kind { kDirectory, kRegular, kOther };
  Status Visit(const std::string& path, Kind kind);
  Status WalkDir(const std::string& path, Kind kind);

  // Find's walk: nothing counted or logged, unreadable paths passed over.
  bool quiet_ = false;
  set::Set<std::string> psts_;
  set::Set<std::string> mboxes_;
  set::Set<std::string> manifests_;
};

// Whether the extension of `path`'s last element (from its last "." on,
// "" when it has none) equals `ext` regardless of letter case (Unicode
// simple case folding; `ext` is ASCII).
bool HasExtension(std::string_view path, std::string_view ext);

// Whether `path`'s last element equals `name` regardless of letter case.
bool IsNamed(std::string_view path, std::string_view name);

// `path` made lexically clean: repeated and trailing slashes, "." elements
// and ".." elements with what they undo removed; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace qcm::migrate::inputs

#endif  // QCM_MIGRATE_INPUTS_INPUTS_H_
