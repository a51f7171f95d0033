// Message: a protocol-buffer message whose whole content is bytes already in
// wire form. Serializing writes the stored bytes unchanged and parsing stores
// the input without decoding it (malformed input is accepted), so a header
// that is sent many times is encoded once.
//
// Its descriptor (one message "Message" with no fields) lives in a private
// pool: the type cannot be found by name in the generated pool and no schema
// can refer to it.
//
// Reflection: GetReflection() is the runtime's reflection for a type without
// fields, and the stored bytes are the message's unknown fields, held as one
// length-delimited unknown field (number kRawField) whose payload is the
// bytes exactly (none when empty). So the runtime's generic algorithms work
// on it: MessageDifferencer compares the stored bytes, DiscardUnknownFields
// drops them, TextFormat shows them as that one field. View() is the
// package's own reflective view, which also turns every field or oneof
// access into a stop with a fixed text.
//
// A Message being changed belongs to one task; one that no task changes may
// be serialized by several tasks at once.
#ifndef QCM_NET_PROTO2_PROTORAW_PROTORAW_H_
#define QCM_NET_PROTO2_PROTORAW_PROTORAW_H_

#include <google/protobuf/message.h>

#include <memory>
#include <string>
#include <string_view>

namespace qcm::net::proto2::protoraw {

class View;

class Message final : public google::protobuf::Message {
 public:
  // The number of the unknown field that holds the stored bytes.
  static constexpr int kRawField = 1;

  Message() = default;
  explicit Message(std::string raw) { SetUnknown(std::move(raw)); }
  Message(const Message& other) : google::protobuf::Message() {
    if (!other.Bytes().empty()) MutableRaw()->assign(other.Bytes());
  }
  Message& operator=(const Message& other) {
    if (this != &other) SetUnknown(other.Bytes());
    return *this;
  }
  ~Message() override;

  // The descriptor of the type, from the private pool.
  static const google::protobuf::Descriptor* descriptor();

  // The stored bytes.
  const std::string& Bytes() const;
  // Drops the stored bytes.
  void Reset();
  // The bytes as unknown fields: the same as Bytes().
  const std::string& GetUnknown() const { return Bytes(); }
  // Replaces the stored bytes by `bytes`, taking over its buffer: pass an
  // rvalue (std::move) and nothing is copied.
  void SetUnknown(std::string bytes);

  // "" when the bytes are well-formed wire format (the type shows no
  // fields), else the bytes as a double-quoted literal with backslash escapes.
  std::string String() const;

  // The reflective view of this message (shares its bytes; copies nothing).
  View ProtoReflect();

  // google::protobuf::Message.
  Message* New(google::protobuf::Arena* arena) const override;
  std::string GetTypeName() const override;
  void Clear() override { Reset(); }
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(
      const google::protobuf::MessageLite& other) override;
  void MergeFrom(const google::protobuf::Message& from) override;
  const char* _InternalParse(
      const char* ptr, google::protobuf::internal::ParseContext* ctx) override;
  size_t ByteSizeLong() const override { return Bytes().size(); }
  uint8_t* _InternalSerialize(
      uint8_t* target,
      google::protobuf::io::EpsCopyOutputStream* stream) const override;
  int GetCachedSize() const override {
    return static_cast<int>(Bytes().size());
  }
  size_t SpaceUsedLong() const override;

 protected:
  google::protobuf::Metadata GetMetadata() const override;
  const ClassData* GetClassData() const override;

 private:
  void SetCachedSize(int) const override {}
  // The stored bytes for change, created empty when there are none.
  std::string* MutableRaw();
};

// The reflective view of a Message, or of an absent one (read-only, empty).
// Field and oneof queries are programming errors: the type has no fields,
// so they stop the process with "invalid field descriptor" or "invalid
// oneof descriptor".
class View {
 public:
  explicit View(Message* m) : m_(m) {}

  const google::protobuf::Descriptor* Descriptor() const {
    return Message::descriptor();
  }
  // The message itself; null for the view of an absent message.
  Message* Interface() const { return m_; }
  // A view of a new, empty message, owned by the caller through `*owner`.
  View New(std::unique_ptr<Message>* owner) const;
  // Visits the set fields: there are none.
  template <typename F>
  void Range(F&&) const {}
  bool IsValid() const { return true; }
  // The stored bytes (empty for an absent message).
  const std::string& GetUnknown() const;
  // Replaces the stored bytes, taking over `bytes`' buffer.
  void SetUnknown(std::string bytes);

  bool Has(const google::protobuf::FieldDescriptor*) const;
  void Clear(const google::protobuf::FieldDescriptor*);
  void Get(const google::protobuf::FieldDescriptor*) const;
  void Set(const google::protobuf::FieldDescriptor*);
  void Mutable(const google::protobuf::FieldDescriptor*);
  void NewField(const google::protobuf::FieldDescriptor*) const;
  void WhichOneof(const google::protobuf::OneofDescriptor*) const;

 private:
  Message* m_;
};

// Whether `bytes` is a well-formed sequence of wire-format fields (valid
// numbers and wire types, lengths inside the bytes, groups closed).
bool IsWellFormed(std::string_view bytes);

}  // namespace qcm::net::proto2::protoraw

#endif  // QCM_NET_PROTO2_PROTORAW_PROTORAW_H_
