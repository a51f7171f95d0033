/*
 * Stores a message's content as one length-delimited unknown field in the protobuf runtime's own
 * metadata record. Parsing, merging, copying and assignment change that field through MutableRaw,
 * and serializing reads it through Bytes, so the runtime's reflection sees the same storage. The
 * descriptor and the reflection come from a private pool that is built on first use. View holds a
 * plain pointer to a message and forwards to it. A separate wire-format walk decides whether the
 * bytes print as nothing or as a quoted literal.
 */
#include "net/proto2/protoraw/protoraw.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/implicit_weak_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include <vector>

#include "base/exit/exit.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::proto2::protoraw {
namespace {

// Being noreturn, it lets the value-returning accessors of View end here without a return
// statement.
[[noreturn]] void Fatal(const char* text) { base::exit::Panic(text); }

// The pool owns the descriptor and the factory owns the reflection, so both pointers stay good
// just as long as this struct lives.
struct Private {
  google::protobuf::DescriptorPool pool;
  const google::protobuf::Descriptor* descriptor = nullptr;
  // The runtime's reflection for a type without fields. It touches nothing
  // of a message but the unknown fields in the runtime's own base-class
  // record, which every message type shares, so it serves Message too.
  google::protobuf::DynamicMessageFactory factory;
  const google::protobuf::Reflection* reflection = nullptr;
};

const Private& GetPrivate() {
  // Built once; never destroyed (messages may be used until exit).
  static util::nodestructor::NoDestructor<Private> storage;
  // C++ runs the initializer of a function-local static once even when several threads arrive
  // together, so the pool is never built twice or seen half built.
  static const Private* p = [] {
    Private* priv = storage.get();
    google::protobuf::FileDescriptorProto file;
    file.set_syntax("proto2");
    file.set_name("qcm/protoraw/protoraw.proto");
    file.set_package("qcm.protoraw");
    file.add_message_type()->set_name("Message");
    const google::protobuf::FileDescriptor* fd = priv->pool.BuildFile(file);
    if (fd == nullptr) Fatal("protoraw: cannot build descriptor");
    priv->descriptor = fd->message_type(0);
    priv->reflection =
        priv->factory.GetPrototype(priv->descriptor)->GetReflection();
    return priv;
  }();
  return *p;
}

// Reads one base-128 number at `*pos`, low seven bits first: 0x80 0x01 gives 0 + (1 << 7) = 128.
// It returns false when the input ends early or the tenth byte still asks for more. `*pos` has
// moved by then, so a caller must give up on failure.
bool ReadVarint(std::string_view b, size_t* pos, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*pos >= b.size()) return false;
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
    // the `c < 0x80` test.
    const uint8_t c = static_cast<uint8_t>(b[(*pos)++]);
    *v |= uint64_t{c & 0x7fu} << shift;
    if (c < 0x80) return true;
  }
  return false;
}

}  // namespace

using google::protobuf::UnknownFieldSet;

const google::protobuf::Descriptor* Message::descriptor() {
  return GetPrivate().descriptor;
}

// The metadata record does not know its container's type, so the set is freed here under the same
// type that the accessors use.
Message::~Message() { _internal_metadata_.Delete<UnknownFieldSet>(); }

const std::string& Message::Bytes() const {
  static const std::string* const kEmpty = new std::string();
  // A message without a set yields the shared default instance, so reading allocates nothing and
  // leaves the message unchanged.
  const UnknownFieldSet& set =
      _internal_metadata_.unknown_fields<UnknownFieldSet>(
          UnknownFieldSet::default_instance);
  // Anything else in the set was put there through reflection, which can
  // only add fields after ours or clear them all.
  if (set.field_count() == 0 || set.field(0).number() != kRawField ||
      set.field(0).type() !=
          google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
    return *kEmpty;
  }
  return set.field(0).length_delimited();
}

// When the first field is not the raw one, everything in the set is dropped and a new raw field is
// started. Fields that reflection added to an empty message therefore vanish at the first write.
std::string* Message::MutableRaw() {
  UnknownFieldSet* set =
      _internal_metadata_.mutable_unknown_fields<UnknownFieldSet>();
  if (set->field_count() == 0 || set->field(0).number() != kRawField ||
      set->field(0).type() !=
          google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
    set->Clear();
    return set->AddLengthDelimited(kRawField);
  }
  return set->mutable_field(0)->mutable_length_delimited();
}

void Message::Reset() { _internal_metadata_.Clear<UnknownFieldSet>(); }

void Message::SetUnknown(std::string bytes) {
  // Storing an empty field would make this message differ from a fresh one under reflection, so
  // empty input removes the field.
  if (bytes.empty()) {
    Reset();
    return;
  }
  // After the swap the parameter holds the old bytes and frees them on return.
  MutableRaw()->swap(bytes);
}

size_t Message::SpaceUsedLong() const {
  return sizeof(*this) + Bytes().capacity();
}

// The base class's GetDescriptor and GetReflection both take their answer from this pair.
google::protobuf::Metadata Message::GetMetadata() const {
  const Private& p = GetPrivate();
  return google::protobuf::Metadata{p.descriptor, p.reflection};
}

// The entries are positional: the first replaces the target's bytes, the second appends to them.
// Their static casts need both messages to be of this type.
const google::protobuf::Message::ClassData* Message::GetClassData() const {
  static const ClassData data = {
      [](google::protobuf::Message& to, const google::protobuf::Message& from) {
        static_cast<Message&>(to) = static_cast<const Message&>(from);
      },
      [](google::protobuf::Message& to, const google::protobuf::Message& from) {
        static_cast<Message&>(to).CheckTypeAndMergeFrom(from);
      },
  };
  return &data;
}

// A message made on an arena belongs to the arena, and the caller must not delete it.
Message* Message::New(google::protobuf::Arena* arena) const {
  if (arena != nullptr) return google::protobuf::Arena::Create<Message>(arena);
  return new Message();  // NOLINT: ownership passes to the caller (protobuf
                         // API)
}

std::string Message::GetTypeName() const { return descriptor()->full_name(); }

// Appending is a correct merge because in wire format two encodings set end to end decode as the
// merged message. Another message type stops the process.
void Message::CheckTypeAndMergeFrom(
    const google::protobuf::MessageLite& other) {
  const auto* m = dynamic_cast<const Message*>(&other);
  if (m == nullptr) Fatal("protoraw: type mismatch");
  if (m == this) {
    std::string twice = Bytes();
    MutableRaw()->append(twice);
    return;
  }
  if (!m->Bytes().empty()) MutableRaw()->append(m->Bytes());
}

void Message::MergeFrom(const google::protobuf::Message& from) {
  CheckTypeAndMergeFrom(from);
}

// Appends, as a merging parse requires; the replacing parse calls clear the message beforehand. On
// a read error the null pointer is handed on and the stored bytes stay as they were.
const char* Message::_InternalParse(
    const char* ptr, google::protobuf::internal::ParseContext* ctx) {
  // The runtime's raw-bytes holder reads everything up to the current limit.
  google::protobuf::internal::ImplicitWeakMessage holder;
  ptr = holder._InternalParse(ptr, ctx);
  if (ptr != nullptr) {
    std::string bytes = holder.SerializeAsString();
    if (!bytes.empty()) MutableRaw()->append(bytes);
  }
  return ptr;
}

uint8_t* Message::_InternalSerialize(
    uint8_t* target, google::protobuf::io::EpsCopyOutputStream* stream) const {
  const std::string& raw = Bytes();
  return stream->WriteRaw(raw.data(), static_cast<int>(raw.size()), target);
}

View Message::ProtoReflect() { return View(this); }

// Uses nothing of this view, so it works for an absent message too. Whatever `*owner` held before
// is deleted, and views of it become invalid.
View View::New(std::unique_ptr<Message>* owner) const {
  *owner = std::make_unique<Message>();
  return View(owner->get());
}

const std::string& View::GetUnknown() const {
  static const std::string* const kEmpty = new std::string();
  return m_ == nullptr ? *kEmpty : m_->Bytes();
}

void View::SetUnknown(std::string bytes) {
  // An absent message has nowhere to keep the bytes, so the call stops rather than losing them.
  if (m_ == nullptr) Fatal("protoraw: SetUnknown on an absent message");
  m_->SetUnknown(std::move(bytes));
}

// The argument is not looked at in this or the following accessors, so a null descriptor ends in
// the same stop.
bool View::Has(const google::protobuf::FieldDescriptor*) const {
  Fatal("invalid field descriptor");
}
void View::Clear(const google::protobuf::FieldDescriptor*) {
  Fatal("invalid field descriptor");
}
void View::Get(const google::protobuf::FieldDescriptor*) const {
  Fatal("invalid field descriptor");
}
void View::Set(const google::protobuf::FieldDescriptor*) {
  Fatal("invalid field descriptor");
}
void View::Mutable(const google::protobuf::FieldDescriptor*) {
  Fatal("invalid field descriptor");
}
void View::NewField(const google::protobuf::FieldDescriptor*) const {
  Fatal("invalid field descriptor");
}
void View::WhichOneof(const google::protobuf::OneofDescriptor*) const {
  Fatal("invalid oneof descriptor");
}

// Open groups are kept on an explicit stack, so deep nesting costs heap and not call depth. For
// 0x0b 0x0c the first tag opens group 1 and the second closes it, which leaves the stack empty and
// the result true.
bool IsWellFormed(std::string_view b) {
  std::vector<uint64_t> groups;
  size_t pos = 0;
  while (pos < b.size()) {
    uint64_t tag;
    if (!ReadVarint(b, &pos, &tag)) return false;
    const uint64_t number = tag >> 3;
    // The number stays in 64 bits, so an oversized tag is refused instead of being cut down to a
    // valid one.
    if (number < 1 || number > (uint64_t{1} << 29) - 1) return false;
    uint64_t v;
    switch (tag & 7) {
      case 0:
        if (!ReadVarint(b, &pos, &v)) return false;
        break;
      case 1:
        if (b.size() - pos < 8) return false;
        pos += 8;
        break;
      case 2:
        // Compares with the bytes left, because `pos + v` could wrap around for a huge length;
        // `pos` never exceeds the size here, so the subtraction cannot.
        if (!ReadVarint(b, &pos, &v) || v > b.size() - pos) return false;
        pos += v;
        break;
      case 3:
        groups.push_back(number);
        break;
      case 4:
        // An end tag must match the innermost open group, so crossed groups fail as well as
        // unpaired ends.
        if (groups.empty() || groups.back() != number) return false;
        groups.pop_back();
        break;
      case 5:
        if (b.size() - pos < 4) return false;
        pos += 4;
        break;
      default:
        return false;
    }
  }
  return groups.empty();
}

std::string Message::String() const {
  if (IsWellFormed(Bytes())) return "";
  return qcm::fmt::Quote(Bytes());
}

}  // namespace qcm::net::proto2::protoraw
