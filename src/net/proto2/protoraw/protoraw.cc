#include "net/proto2/protoraw/protoraw.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/implicit_weak_message.h>
#include <google/protobuf/io/coded_stream.h>

#include <vector>

#include "base/exit/exit.h"
#include "util/gofmt/format.h"
#include "util/nodestructor/no_destructor.h"

namespace qcm::net::proto2::protoraw {
namespace {

[[noreturn]] void Fatal(const char* text) { base::exit::Panic(text); }

struct Private {
  google::protobuf::DescriptorPool pool;
  const google::protobuf::Descriptor* descriptor = nullptr;
};

const Private& GetPrivate() {
  // Built once; never destroyed (messages may be used until exit).
  static util::nodestructor::NoDestructor<Private> storage;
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
    return priv;
  }();
  return *p;
}

bool ReadVarint(std::string_view b, size_t* pos, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*pos >= b.size()) return false;
    const uint8_t c = static_cast<uint8_t>(b[(*pos)++]);
    *v |= uint64_t{c & 0x7fu} << shift;
    if (c < 0x80) return true;
  }
  return false;
}

}  // namespace

const google::protobuf::Descriptor* Message::descriptor() { return GetPrivate().descriptor; }

google::protobuf::Metadata Message::GetMetadata() const {
  return google::protobuf::Metadata{descriptor(), nullptr};
}

const google::protobuf::Message::ClassData* Message::GetClassData() const {
  static const ClassData data = {
      [](google::protobuf::Message& to, const google::protobuf::Message& from) {
        auto& dst = static_cast<Message&>(to);
        dst.raw_ = static_cast<const Message&>(from).raw_;
      },
      [](google::protobuf::Message& to, const google::protobuf::Message& from) {
        static_cast<Message&>(to).CheckTypeAndMergeFrom(from);
      },
  };
  return &data;
}

Message* Message::New(google::protobuf::Arena* arena) const {
  if (arena != nullptr) return google::protobuf::Arena::Create<Message>(arena);
  return new Message();  // NOLINT: ownership passes to the caller (protobuf API)
}

std::string Message::GetTypeName() const { return descriptor()->full_name(); }

void Message::CheckTypeAndMergeFrom(const google::protobuf::MessageLite& other) {
  const auto* m = dynamic_cast<const Message*>(&other);
  if (m == nullptr) Fatal("protoraw: type mismatch");
  raw_.append(m->raw_);
}

void Message::MergeFrom(const google::protobuf::Message& from) { CheckTypeAndMergeFrom(from); }

const char* Message::_InternalParse(const char* ptr, google::protobuf::internal::ParseContext* ctx) {
  // The runtime's raw-bytes holder reads everything up to the current limit.
  google::protobuf::internal::ImplicitWeakMessage holder;
  ptr = holder._InternalParse(ptr, ctx);
  if (ptr != nullptr) raw_.append(holder.SerializeAsString());
  return ptr;
}

uint8_t* Message::_InternalSerialize(uint8_t* target,
                                     google::protobuf::io::EpsCopyOutputStream* stream) const {
  return stream->WriteRaw(raw_.data(), static_cast<int>(raw_.size()), target);
}

bool IsWellFormed(std::string_view b) {
  std::vector<uint64_t> groups;
  size_t pos = 0;
  while (pos < b.size()) {
    uint64_t tag;
    if (!ReadVarint(b, &pos, &tag)) return false;
    const uint64_t number = tag >> 3;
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
        if (!ReadVarint(b, &pos, &v) || v > b.size() - pos) return false;
        pos += v;
        break;
      case 3:
        groups.push_back(number);
        break;
      case 4:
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
  if (IsWellFormed(raw_)) return "";
  return qcm::fmt::Quote(raw_);
}

}  // namespace qcm::net::proto2::protoraw
