// Hand-written protocol-buffer wire bytes for schema tests: what other
// software writes, including fields a schema does not declare.
#ifndef QCM_TESTING_SCHEMACENSUS_WIRE_H_
#define QCM_TESTING_SCHEMACENSUS_WIRE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qcm::testing::schemacensus {

// Appends fields in the order called; not thread-safe.
class Wire {
 public:
  Wire& Varint(int field, uint64_t v) {
    Tag(field, 0);
    Raw(v);
    return *this;
  }
  Wire& Fixed64(int field, uint64_t v) {
    Tag(field, 1);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Wire& Bytes(int field, const std::string& b) {
    Tag(field, 2);
    Raw(b.size());
    out_ += b;
    return *this;
  }
  Wire& Bytes(int field, const Wire& w) { return Bytes(field, w.out_); }
  Wire& Group(int field, const Wire& body) {
    Tag(field, 3);
    out_ += body.out_;
    Tag(field, 4);
    return *this;
  }
  Wire& Packed(int field, const std::vector<uint64_t>& vs) {
    Wire body;
    for (uint64_t v : vs) body.Raw(v);
    return Bytes(field, body);
  }
  const std::string& str() const { return out_; }

 private:
  void Tag(int field, int type) {
    Raw((static_cast<uint64_t>(field) << 3) | type);
  }
  void Raw(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

}  // namespace qcm::testing::schemacensus

#endif  // QCM_TESTING_SCHEMACENSUS_WIRE_H_
