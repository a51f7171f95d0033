/*
 * Searches files and directory trees for regular files ending in .pst or .mbox or named
 * manifest.xml, and gathers their paths in three sets. Walk makes each input absolute, WalkDir
 * recurses through directories, and Visit sorts each file into its set. Symbolic links are not
 * followed. In quiet mode, which Find uses, unreadable places are skipped and no counters or
 * messages are produced; otherwise the first error ends the walk.
 */
#include "migrate/inputs/inputs.h"

#include "util/path/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "apps/security/cse/counters/counters.h"
#include "apps/security/cse/decrypter/msg/msg.h"
#include "util/oserror/oserror.h"

namespace qcm::migrate::inputs {
namespace {

namespace counters = ::qcm::apps::security::cse::counters;
namespace msg = ::qcm::apps::security::cse::decrypter::msg;

Status SystemError(std::string_view op, std::string_view path, int err) {
  return util::oserror::PathError(op, path, err);
}

// Trailing slashes are dropped first, so "/a/b//" gives "b". The root "/" gives an empty string.
std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Decodes one UTF-8 rune; invalid bytes decode as themselves with size 1 and
// match nothing but an equal byte.
char32_t DecodeRune(std::string_view s, std::size_t* size) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The lead byte tells how many bytes the rune should take.
  int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || s.size() < static_cast<std::size_t>(n)) {
    *size = 1;
    // A stray or cut-off multi-byte lead becomes 0xFFFD, which no ASCII target character can
    // match.
    return c < 0x80 ? c : 0xFFFD;
  }
  // The shift strips the length bits from the lead byte, and each later byte adds six bits. For E2
  // 84 AA, n is 3 and the mask 0x0F leaves 2; adding 04 gives 0x84, and adding 2A gives 0x212A,
  // the Kelvin sign.
  char32_t r = c & (0x7F >> n);
  for (int i = 1; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      *size = 1;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  *size = static_cast<std::size_t>(n);
  return r;
}

// Case-insensitive comparison with an ASCII `target` under Unicode simple
// case folding: besides the other ASCII case, 'k' also matches the Kelvin
// sign (U+212A) and 's' the long s (U+017F).
bool EqualFoldAscii(std::string_view s, std::string_view target) {
  std::size_t i = 0;
  for (char t : target) {
    if (i >= s.size()) return false;
    std::size_t size = 1;
    char32_t r = DecodeRune(s.substr(i), &size);
    i += size;
    char lt = (t >= 'A' && t <= 'Z') ? static_cast<char>(t - 'A' + 'a') : t;
    if (r < 0x80) {
      char lr = static_cast<char>(r);
      if (lr >= 'A' && lr <= 'Z') lr = static_cast<char>(lr - 'A' + 'a');
      if (lr != lt) return false;
    } else if (!((r == 0x212A && lt == 'k') || (r == 0x17F && lt == 's'))) {
      return false;
    }
  }
  // Leftover input means no match: ".pstx" runs through all of ".pst" but still has an "x".
  return i == s.size();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::string CleanPath(std::string_view path) { return util::path::Clean(path); }

// Only the last dot of the last path element counts: "/a.pst/readme" has no extension, and
// "mail.mbox.bak" has ".bak". A file named just ".pst" does match ".pst".
bool HasExtension(std::string_view path, std::string_view ext) {
  std::string_view last = LastElement(path);
  std::size_t dot = last.rfind('.');
  std::string_view got = dot == std::string_view::npos ? std::string_view() : last.substr(dot);
  return EqualFoldAscii(got, ext);
}

bool IsNamed(std::string_view path, std::string_view name) { return EqualFoldAscii(LastElement(path), name); }

Status Inputs::Walk(std::span<const std::string> paths) {
  for (const std::string& input : paths) {
    std::string abs = input;
    if (input.empty() || input.front() != '/') {
      // With a null buffer, getcwd allocates the result with malloc, hence the free deleter.
      std::unique_ptr<char, decltype(&std::free)> wd(::getcwd(nullptr, 0), &std::free);
      if (wd == nullptr) {
        if (quiet_) continue;
        return msg::Errorf(msg::M1110, input, SystemError("getwd", "", errno));
      }
      abs = std::string(wd.get()) + "/" + input;
    }
    abs = CleanPath(abs);
    struct stat st;
    Status err;
    // lstat describes a link itself, so an input that is a symbolic link becomes kOther and adds
    // nothing.
    if (::lstat(abs.c_str(), &st) != 0) {
      err = SystemError("lstat", abs, errno);
    } else {
      Kind kind = S_ISDIR(st.st_mode) ? Kind::kDirectory : S_ISREG(st.st_mode) ? Kind::kRegular : Kind::kOther;
      err = WalkDir(abs, kind);
    }
    if (!err.ok()) {
      if (quiet_) continue;
      return msg::Errorf(msg::M500, err);
    }
  }
  return Status();
}

// Returns the three sets merged into one list. It works on its own Inputs object, and quiet mode
// lets one bad path be passed over without losing the others.
std::vector<std::string> Inputs::Find(std::span<const std::string> paths) {
  Inputs in;
  in.quiet_ = true;
  in.Walk(paths).IgnoreError();
  set::Set<std::string> all = in.psts_;
  all.AddAll(in.Mboxes());
  all.AddAll(in.Manifests());
  return all.All();
}

Status Inputs::WalkDir(const std::string& path, Kind kind) {
  // Visiting comes before opening, so a directory is counted even when it can't be read.
  RETURN_IF_ERROR(Visit(path, kind));
  if (kind != Kind::kDirectory) return Status();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (dir == nullptr)
    return quiet_ ? Status() : SystemError("open", path, errno);
  struct Entry {
    std::string name;
    Kind kind;
  };
  std::vector<Entry> entries;
  while (true) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0)
        return quiet_ ? Status() : SystemError("readdirent", path, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Kind k = Kind::kOther;
    unsigned char type = e->d_type;
    // Some file systems don't report an entry's type, so it is looked up here, again without
    // following links.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (quiet_) continue;
        return SystemError("lstat", path + "/" + e->d_name, errno);
      }
      k = S_ISDIR(st.st_mode) ? Kind::kDirectory : S_ISREG(st.st_mode) ? Kind::kRegular : Kind::kOther;
    } else {
      k = type == DT_DIR ? Kind::kDirectory : type == DT_REG ? Kind::kRegular : Kind::kOther;
    }
    entries.push_back({std::string(name), k});
  }
  // Closing before the recursion keeps the number of open directories from growing with the depth
  // of the tree.
  dir.reset();
  // readdir promises no order. Sorting by byte value makes the walk repeatable, with "B" before
  // "a".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : entries) {
    // The root already ends in a slash, so joining it the usual way would give "//etc".
    RETURN_IF_ERROR(WalkDir(path == "/" ? "/" + e.name : path + "/" + e.name, e.kind));
  }
  return Status();
}

Status Inputs::Visit(const std::string& path, Kind kind) {
  switch (kind) {
    case Kind::kDirectory:
      if (!quiet_) counters::Up("directories-traversed");
      return Status();
    case Kind::kOther:
      return Status();  // links, devices, pipes, sockets
    case Kind::kRegular:
      break;
  }
  // Counts each regular file reached, whether or not it matches a type below.
  if (!quiet_) counters::Up("files-visited");
  if (HasExtension(path, ".pst")) {
    // Overlapping inputs can reach the same file twice, so the counter and the message depend on
    // the result of Add.
    if (psts_.Add(path) && !quiet_) {
      counters::Up("pst-inputs");
      msg::Infof(msg::M2000, path);
    }
  } else if (HasExtension(path, ".mbox")) {
    if (mboxes_.Add(path) && !quiet_) {
      counters::Up("mbox-inputs");
      msg::Infof(msg::M2001, path);
    }
  } else if (IsNamed(path, "manifest.xml")) {
    // The whole name must match, ignoring case, so "old-manifest.xml" is passed over. Manifests
    // are counted but not announced with a message.
    if (manifests_.Add(path) && !quiet_) counters::Up("manifest-inputs");
  }
  return Status();
}

}  // namespace qcm::migrate::inputs
