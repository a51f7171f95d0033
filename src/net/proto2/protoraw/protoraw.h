// Message: a protocol-buffer message whose whole content is bytes already in
// wire form. Serializing writes the stored bytes unchanged and parsing stores
// the input without decoding it (malformed input is accepted), so a header
// that is sent many times is encoded once.
//
// Its descriptor (one message "Message" with no fields) lives in a private
// pool: the type cannot be found by name in the generated pool and no schema
// can refer to it. The type has no reflection (GetReflection() is null):
// reflection-based helpers (TextFormat, DebugString, MessageDifferencer) do
// not apply; use Bytes() and String().
//
// A Message being changed belongs to one task; one that no task changes may
// be serialized by several tasks at once.
#ifndef QCM_NET_PROTO2_PROTORAW_PROTORAW_H_
#define QCM_NET_PROTO2_PROTORAW_PROTORAW_H_

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace qcm::net::proto2::protoraw {

class Message final : public google::protobuf::Message {
 public:
  Message() = default;
  explicit Message(std::string raw) : raw_(std::move(raw)) {}
  Message(const Message& other) : google::protobuf::Message(), raw_(other.raw_) {}
  Message& operator=(const Message& other) {
    raw_ = other.raw_;
    return *this;
  }

  // The descriptor of the type, from the private pool.
  static const google::protobuf::Descriptor* descriptor();

  // The stored bytes.
  const std::string& Bytes() const { return raw_; }
  // Drops the stored bytes.
  void Reset() { raw_.clear(); }
  // The bytes as unknown fields: the same as Bytes().
  const std::string& GetUnknown() const { return raw_; }
  // Replaces the stored bytes with a copy of `bytes`.
  void SetUnknown(std::string_view bytes) { raw_.assign(bytes); }

  // "" when the bytes are well-formed wire format (the type shows no
  // fields), else the bytes as a double-quoted literal with backslash escapes.
  std::string String() const;

  // google::protobuf::Message.
  Message* New(google::protobuf::Arena* arena) const override;
  std::string GetTypeName() const override;
  void Clear() override { raw_.clear(); }
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const google::protobuf::MessageLite& other) override;
  void MergeFrom(const google::protobuf::Message& from) override;
  const char* _InternalParse(const char* ptr, google::protobuf::internal::ParseContext* ctx) override;
  size_t ByteSizeLong() const override { return raw_.size(); }
  uint8_t* _InternalSerialize(uint8_t* target,
                              google::protobuf::io::EpsCopyOutputStream* stream) const override;
  int GetCachedSize() const override { return static_cast<int>(raw_.size()); }
  size_t SpaceUsedLong() const override { return sizeof(*this) + raw_.capacity(); }

 protected:
  google::protobuf::Metadata GetMetadata() const override;
  const ClassData* GetClassData() const override;

 private:
  void SetCachedSize(int) const override {}

  std::string raw_;
};

// Whether `bytes` is a well-formed sequence of wire-format fields (valid
// numbers and wire types, lengths inside the bytes, groups closed).
bool IsWellFormed(std::string_view bytes);

}  // namespace qcm::net::proto2::protoraw

#endif  // QCM_NET_PROTO2_PROTORAW_PROTORAW_H_
