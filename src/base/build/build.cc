/*
 * Turns raw build stamps into values with defaults, derives times, numbers and summary text from
 * them, and reads the GNU build id out of an ELF file. The stamps are filled in once, under a
 * mutex, at first use; the accessors then go through that one shared set. The ELF part keeps no
 * state: it reads the header, collects the section headers and walks the note sections until the
 * id turns up.
 */
#include "base/build/build.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/time/time.h"
#include "util/gofmt/format.h"

namespace qcm::base::build {
namespace {

// Only empty fields are filled. The build label and the two changelists get no default, so code
// using them must cope with empty text.
Stamps WithDefaults(Stamps s) {
  auto def = [](std::string& v, const char* d) {
    if (v.empty()) v = d;
  };
  def(s.build_location, "redacted@redacted:.");
  def(s.build_tool, "unknown");
  def(s.build_directory, ".");
  def(s.client, "redacted");
  def(s.timestamp, "0");
  def(s.client_status, "unknown");
  def(s.depot_path, "redacted");
  def(s.build_target, "unknown");
  def(s.build_id, "unknown");
  def(s.pgo_profile, "unknown");
  def(s.snapshot, "unknown");
  return s;
}

std::mutex values_mu;
std::unique_ptr<Stamps>& Current() {
  // The holder is allocated once and never deleted, so the stamps stay usable while static objects
  // are being destroyed. Callers hold values_mu around each use.
  static auto* p = new std::unique_ptr<Stamps>();
  return *p;
}

// A decimal integer; 0 when the text does not parse.
int64_t Atoi(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // Overflow gives 0, not a clamped number. The digits are gathered as a positive value and the
    // sign is applied last.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, s[i] - '0', &v)) return 0;
  }
  return s[0] == '-' ? -v : v;
}

}  // namespace

// The reference outlives the lock. That holds because the stamps are not modified once built, and
// a replacement leaves the old object allocated.
const Stamps& Values() {
  std::lock_guard lock(values_mu);
  std::unique_ptr<Stamps>& cur = Current();
  if (!cur) cur = std::make_unique<Stamps>(WithDefaults(internal::RawStamps()));
  return *cur;
}

void SetValuesForTest(Stamps raw) {
  std::lock_guard lock(values_mu);
  // The old values stay alive: callers may still hold references.
  Current().release();  // NOLINT: deliberately leaked
  Current() = std::make_unique<Stamps>(WithDefaults(std::move(raw)));
}

std::string_view CompilerName() {
#if defined(__clang__)
  return "clang++";
#else
  return "g++";
#endif
}

std::string_view CompilerVersion() { return __VERSION__; }

int64_t TimeUnix() { return Atoi(Values().timestamp); }

std::chrono::system_clock::time_point Time() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(TimeUnix()));
}

std::string TimePST() {
  absl::TimeZone tz;
  if (!absl::LoadTimeZone("America/Los_Angeles", &tz)) tz = absl::LocalTimeZone();
  return absl::FormatTime("%b %e %Y %H:%M:%S %z", absl::FromUnixSeconds(TimeUnix()), tz);
}

int64_t Changelist() { return Atoi(Values().changelist); }

std::string ClientInfo() {
  const Stamps& s = Values();
  std::string workspace;
  // "unknown" is the default snapshot and so marks a build without one; the workspace part is then
  // left out.
  if (s.snapshot != "unknown") {
    workspace = fmt::Sprintf(" in Wendal workspace %s at snapshot %s", s.client, s.snapshot);
  }
  std::string baseline;
  // Compared as numbers, so an empty stamp and "0" are equal and add no baseline text.
  if (Atoi(s.changelist) != Atoi(s.baseline_changelist)) {
    baseline = fmt::Sprintf("with baseline %d ", Atoi(s.baseline_changelist));
  }
  std::string state = s.client_status == "0" ? "modified" : s.client_status == "1" ? "mint" : "unknown";
  // `baseline` ends with a blank and `workspace` begins with one, so leaving either out keeps the
  // spacing right. With nothing stamped the result is "changelist 0 in a unknown client based on
  // redacted".
  return fmt::Sprintf("changelist %d %sin a %s client based on %s%s", Atoi(s.changelist), baseline,
                      state, s.depot_path, workspace);
}

std::string Summary(std::string_view prefix) {
  const Stamps& s = Values();
  std::string out;
  out += fmt::Sprintf("%vBuilt on %s (%d)\n", prefix, TimePST(), TimeUnix());
  out += fmt::Sprintf("%v at %s\n", prefix, s.build_location);
  out += fmt::Sprintf("%v as %s\n", prefix, s.build_target);
  out += fmt::Sprintf("%v with %s %s for %s/%s\n", prefix, CompilerName(), CompilerVersion(), kOS, kArch);
  out += fmt::Sprintf("%v from %s\n", prefix, ClientInfo());
  // The label has no default, so its line appears only when one was stamped.
  if (!s.build_label.empty()) out += fmt::Sprintf("%vBuild label: %s\n", prefix, s.build_label);
  out += fmt::Sprintf("%vBuild tool: %s\n", prefix, s.build_tool);
  out += fmt::Sprintf("%vBuild target: %s\n", prefix, s.build_target);
  out += fmt::Sprintf("%vBuild id: %s\n", prefix, s.build_id);
  out += fmt::Sprintf("%vBuilt with PGO profile: %s\n", prefix, s.pgo_profile);
  return out;
}

// ---- ELF build id ----

namespace {

// Closes the descriptor on every return path of the function that holds it; -1 means there is
// nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Succeeds only when all `n` bytes were read: short reads continue where they stopped, interrupted
// ones are repeated, and the end of the file is an error. Reading by position leaves the
// descriptor's own offset alone.
Status ReadAt(int fd, void* buf, size_t n, uint64_t off, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fmt::Errorf("read %s: %s", path, std::strerror(errno));
    if (r == 0) return Status::New("unexpected EOF");
    done += static_cast<size_t>(r);
  }
  return Status();
}

// Builds the number from single bytes, so it depends on neither the host's byte order nor the
// alignment of `p`.
uint32_t Word(const unsigned char* p, bool big_endian) {
  if (big_endian) return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

template <typename T>
T Swap(T v, bool swap) {
  if (!swap) return v;
  T out;
  auto* a = reinterpret_cast<unsigned char*>(&v);
  auto* b = reinterpret_cast<unsigned char*>(&out);
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = a[sizeof(T) - 1 - i];
  return out;
}

// Rounds up to a multiple of 4: 5 becomes 8, and 4 stays 4.
uint64_t Align4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// The fields needed from a section header, widened so that 32-bit and 64-bit files share the note
// walk, and already in host byte order.
struct Section {
  uint32_t type;
  uint64_t offset;
  uint64_t size;
};

}  // namespace

StatusOr<std::string> LinkerBuildIDFrom(const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fmt::Errorf("open %s: %s", path, std::strerror(errno));
  unsigned char ident[EI_NIDENT];
  // The identification bytes come first because they give the class and byte order, without which
  // the rest of the header cannot be interpreted.
  RETURN_IF_ERROR(ReadAt(f.fd, ident, sizeof ident, 0, path));
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return Status::New("bad magic number in ELF header");
  }
  bool big = ident[EI_DATA] == ELFDATA2MSB;
  // Header fields are read straight into structs, so they need swapping when the file's order
  // differs from the host's. Note words go through Word, which takes the file's order instead.
  bool swap = big != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
  std::vector<Section> sections;
  if (ident[EI_CLASS] == ELFCLASS64) {
    Elf64_Ehdr eh;
    RETURN_IF_ERROR(ReadAt(f.fd, &eh, sizeof eh, 0, path));
    uint64_t shoff = Swap(eh.e_shoff, swap);
    uint16_t shnum = Swap(eh.e_shnum, swap);
    uint16_t shentsize = Swap(eh.e_shentsize, swap);
    for (uint16_t i = 0; i < shnum; ++i) {
      Elf64_Shdr sh;
      // The step between headers is the size the file states, not sizeof. The 64-bit cast keeps
      // the product from being computed as int.
      RETURN_IF_ERROR(ReadAt(f.fd, &sh, sizeof sh, shoff + uint64_t{i} * shentsize, path));
      sections.push_back({Swap(sh.sh_type, swap), Swap(sh.sh_offset, swap), Swap(sh.sh_size, swap)});
    }
  } else if (ident[EI_CLASS] == ELFCLASS32) {
    Elf32_Ehdr eh;
    RETURN_IF_ERROR(ReadAt(f.fd, &eh, sizeof eh, 0, path));
    uint32_t shoff = Swap(eh.e_shoff, swap);
    uint16_t shnum = Swap(eh.e_shnum, swap);
    uint16_t shentsize = Swap(eh.e_shentsize, swap);
    for (uint16_t i = 0; i < shnum; ++i) {
      Elf32_Shdr sh;
      RETURN_IF_ERROR(ReadAt(f.fd, &sh, sizeof sh, shoff + uint64_t{i} * shentsize, path));
      sections.push_back({Swap(sh.sh_type, swap), Swap(sh.sh_offset, swap), Swap(sh.sh_size, swap)});
    }
  } else {
    return Status::New("unknown ELF class");
  }

  for (size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].type != SHT_NOTE) continue;
    // The size comes from the file, so it is bounded at 1 GiB before memory is allocated for it.
    if (sections[i].size > (uint64_t{1} << 30)) return Status::New("note section too large");
    std::vector<unsigned char> data(sections[i].size);
    RETURN_IF_ERROR(ReadAt(f.fd, data.data(), data.size(), sections[i].offset, path));
    uint64_t pos = 0;
    while (pos < data.size()) {
      uint64_t left = data.size() - pos;
      // A note starts with three 4-byte words: name size, descriptor size and type.
      if (left < 12) return fmt::Errorf("note section %d too short (%d<12)", i, left);
      uint64_t namesz = Word(&data[pos], big);
      uint64_t descsz = Word(&data[pos + 4], big);
      uint32_t type = Word(&data[pos + 8], big);
      // The sum is 64-bit, so two large 32-bit sizes cannot wrap past the check below. A 4-byte
      // name and a 20-byte descriptor give 12 + 4 + 20 = 36.
      uint64_t total = 12 + Align4(namesz) + Align4(descsz);
      if (left < total) {
        return fmt::Errorf("note section %d too short for header (%d < 12 + align(%d,4) + align(%d,4))",
                           i, left, namesz, descsz);
      }
      // The name size of 4 counts the zero byte after "GNU", which the comparison covers too. The
      // length check above must come first, since it ensures that these bytes exist.
      if (type == NT_GNU_BUILD_ID && namesz == 4 && std::memcmp(&data[pos + 12], "GNU", 4) == 0) {
        const unsigned char* d = &data[pos + 12 + Align4(namesz)];
        // The id is returned as raw bytes, not as hexadecimal text, and may contain zero bytes.
        return std::string(reinterpret_cast<const char*>(d), descsz);
      }
      // `total` is at least 12 and at most `left`, so the walk moves forward and does not pass the
      // end.
      pos += total;
    }
  }
  // An empty string with an OK status means that no build id note was found; unreadable or
  // malformed input returned an error earlier.
  return std::string();
}

// On Linux this path refers to the executable of the calling process.
StatusOr<std::string> LinkerBuildID() { return LinkerBuildIDFrom("/proc/self/exe"); }

}  // namespace qcm::base::build
