/*
 * Parses protobuf text format into a message, after a separate scan has counted the field names
 * followed by a special run of blanks. The scanner walks the raw text with a stack of open
 * messages and lists, and uses descriptors to know which type each name belongs to. Hits go to a
 * Config, which counts them under a lock. The scan reports no syntax errors; accepting or refusing
 * the text is left to TextFormat.
 */
#include "net/proto2/prototext_detection/prototextdetection/prototextdetection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <string>
#include <vector>

#include "util/nodestructor/no_destructor.h"

namespace qcm::net::proto2::prototext_detection::prototextdetection {
namespace {

constexpr auto kWindow = std::chrono::seconds(5);

// Written out for ASCII, so the result does not depend on the locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// The dot keeps a dotted name together as one token.
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.'; }

// Exactly a space, a TAB and a space, then something that is not blank.
bool MarkerAt(std::string_view text, size_t pos) {
  // `pos` may equal the text's length, where substr gives an empty view; beyond that it would
  // throw. A marker at the very end of the text does not count.
  return text.substr(pos, 3) == " \t " && pos + 3 < text.size() && !IsSpace(text[pos + 3]);
}

// Walks text-format input far enough to find the field-name tokens and the
// message each belongs to.
class Scanner {
 public:
  Scanner(std::string_view text, const google::protobuf::Descriptor* top, Config* config)
      : t_(text), top_(top), config_(config) {
    // This bottom frame is never popped, so `frames_.back()` is valid throughout the scan.
    frames_.push_back({top, false});
  }

  // Each turn consumes at least one character, so the loop ends on malformed input too.
  void Run() {
    while (true) {
      SkipBlank();
      if (p_ >= t_.size()) return;
      const char c = t_[p_];
      if (c == '}' || c == '>' || c == ']') {
        ++p_;
        // Closers are not matched by kind, and a surplus one is stepped over without touching the
        // bottom frame.
        if (frames_.size() > 1) frames_.pop_back();
        continue;
      }
      if (c == ',' || c == ';') {
        ++p_;
        continue;
      }
      if (frames_.back().list) {
        ListElement();
        continue;
      }
      Field();
    }
  }

 private:
  struct Frame {
    const google::protobuf::Descriptor* type;  // null while skipping an unknown value
    // Elements of a list have no names, so they are not read as fields.
    bool list;
  };

  void Field() {
    const size_t start = p_;
    if (t_[p_] == '[') {
      while (p_ < t_.size() && t_[p_] != ']') ++p_;
      if (p_ < t_.size()) ++p_;
    } else if (IsNameStart(t_[p_])) {
      while (p_ < t_.size() && IsNameChar(t_[p_])) ++p_;
    } else {
      ++p_;  // not a name: step over it
      return;
    }
    const std::string_view name = t_.substr(start, p_ - start);
    const google::protobuf::Descriptor* type = frames_.back().type;
    const bool colon = p_ < t_.size() && t_[p_] == ':';
    // Must come before SkipBlank, which would consume the very blanks being tested. In `name: \t
    // 1` the marker starts after the colon, in `name \t {` right after the name.
    if (MarkerAt(t_, colon ? p_ + 1 : p_)) {
      const std::string& top_name = top_->full_name();
      // Inside a value of unknown type the top-level type is reported in its place.
      config_->ReportSilentMarker(top_name, type != nullptr ? type->full_name() : top_name, name);
    }
    const google::protobuf::FieldDescriptor* field = nullptr;
    if (type != nullptr) {
      if (name.front() == '[') {
        // Searches the pool that the type itself came from, with the brackets cut off: `[a.b]`
        // becomes `a.b`.
        field = type->file()->pool()->FindExtensionByName(
            std::string(name.substr(1, name.size() - 2)));
      } else {
        field = type->FindFieldByName(std::string(name));
        // Lets a name written in lower case match a field declared with capitals, as `foobar` does
        // for `fooBar`.
        if (field == nullptr) field = type->FindFieldByLowercaseName(std::string(name));
      }
    }
    // Stays null for unknown and scalar fields; their nested names are still scanned, but without
    // a type.
    const google::protobuf::Descriptor* value_type =
        field != nullptr && field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE
            ? field->message_type()
            : nullptr;
    SkipBlank();
    if (colon) {
      ++p_;
      SkipBlank();
    }
    if (p_ >= t_.size()) return;
    if (t_[p_] == '{' || t_[p_] == '<') {
      ++p_;
      frames_.push_back({value_type, false});
    } else if (t_[p_] == '[') {
      ++p_;
      // The list frame keeps the element type, and ListElement passes it on to the frame of each
      // message in the list.
      frames_.push_back({value_type, true});
    } else {
      Scalar();
    }
  }

  void ListElement() {
    if (t_[p_] == '{' || t_[p_] == '<') {
      ++p_;
      frames_.push_back({frames_.back().type, false});
    } else {
      Scalar();
    }
  }

  // Steps over one value. Quoted text is passed as a whole, so braces or `#` inside it do not
  // disturb the stack.
  void Scalar() {
    if (t_[p_] == '"' || t_[p_] == '\'') {
      // Adjacent string literals form one value.
      while (p_ < t_.size() && (t_[p_] == '"' || t_[p_] == '\'')) {
        // An escape advances by two, so a text ending in a backslash leaves `p_` one past the end;
        // this is why the bounds are tested with `<` and `>=`.
        const char q = t_[p_++];
        while (p_ < t_.size() && t_[p_] != q) p_ += t_[p_] == '\\' ? 2 : 1;
        if (p_ < t_.size()) ++p_;
        SkipBlank();
      }
      return;
    }
    const size_t start = p_;
    while (p_ < t_.size() && !IsSpace(t_[p_]) && t_[p_] != ',' && t_[p_] != ';' &&
           t_[p_] != '}' && t_[p_] != '>' && t_[p_] != ']' && t_[p_] != '#') {
      ++p_;
    }
    // A value that starts with a stop character, as in `a: ,`, still has to move the scan forward.
    if (p_ == start) ++p_;
  }

  void SkipBlank() {
    while (p_ < t_.size()) {
      if (IsSpace(t_[p_])) {
        ++p_;
      } else if (t_[p_] == '#') {
        while (p_ < t_.size() && t_[p_] != '\n') ++p_;
      } else {
        return;
      }
    }
  }

  std::string_view t_;
  size_t p_ = 0;
  const google::protobuf::Descriptor* top_;
  Config* config_;
  std::vector<Frame> frames_;
};

}  // namespace

void Config::ReportSilentMarker(std::string_view, std::string_view, std::string_view) {
  // The clock is read before the lock is taken, so a slow `now_` holds up no other caller.
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  ++marker_count_;
  // Each hit is counted, but the window moves at most once in five seconds: a hit at 10 s sets it
  // to 15 s, one at 12 s leaves it, and one at 15 s sets 20 s.
  if (now < next_report_) return;
  next_report_ = now + kWindow;
}

int Config::marker_count() const {
  std::lock_guard lock(mu_);
  return marker_count_;
}

std::chrono::system_clock::time_point Config::next_report() const {
  std::lock_guard lock(mu_);
  return next_report_;
}

Config& DefaultConfig() {
  static util::nodestructor::NoDestructor<Config> c;  // never destroyed
  return *c;
}

// `config` must not be null here, as the scanner uses it directly; ParseText puts in the default
// one first.
void ScanSilentMarkers(std::string_view text, const google::protobuf::Descriptor* type,
                       Config* config) {
  Scanner(text, type, config).Run();
}

Status ParseText(std::string_view text, google::protobuf::Message* msg, Config* config) {
  if (config == nullptr) config = &DefaultConfig();
  config->CountParse();
  // Scans before parsing, so markers are counted even in text that the parser then refuses.
  ScanSilentMarkers(text, msg->GetDescriptor(), config);
  if (!google::protobuf::TextFormat::ParseFromString(std::string(text), msg)) {
    return Status::New("prototext: cannot parse " + msg->GetDescriptor()->full_name());
  }
  return Status();
}

}  // namespace qcm::net::proto2::prototext_detection::prototextdetection
