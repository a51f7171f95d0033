/*
 * Builds one process-wide description of the Echo service on first use and hands out mutable
 * pointers into it. EchoService owns the object; FindMethod and FindStream search its vectors by
 * name, and RegisterEcho publishes the same object. Handlers start unset here, so a server must
 * assign them through the Find functions before calls can reach them.
 */
#include "net/rpc/testecho/testecho.h"

#include <mutex>
#include <string>

#include "util/nodestructor/no_destructor.h"

namespace qcm::net::rpc::testecho {
namespace {

constexpr std::string_view kPackage = "rpc.testecho";
constexpr std::string_view kNone = "NONE";

// The message types are given as default instances, which live as long as the process, so the raw
// pointers in the description stay valid.
MethodDesc Method(std::string_view name) {
  MethodDesc m;
  m.method_name = std::string(name);
  m.package_name = std::string(kPackage);
  m.argument_type = &::rpc::testecho::EchoRequest::default_instance();
  m.result_type = &::rpc::testecho::EchoResponse::default_instance();
  m.security_level = std::string(kNone);
  m.server_required_security_level = std::string(kNone);
  return m;
}

// Client and server start with the same number of tokens. The unit and the server's required level
// each also need their bit in optional_fields.
StreamDesc Stream(std::string_view name, std::string_view unit, int64_t tokens) {
  StreamDesc s;
  s.stream_name = std::string(name);
  s.package_name = std::string(kPackage);
  s.client_message_type = &::rpc::testecho::EchoRequest::default_instance();
  s.server_message_type = &::rpc::testecho::EchoResponse::default_instance();
  s.client_initial_tokens = tokens;
  s.server_initial_tokens = tokens;
  s.token_unit = std::string(unit);
  s.optional_fields |= StreamDesc::kTokenUnitBit;
  s.security_level = std::string(kNone);
  s.server_required_security_level = std::string(kNone);
  s.optional_fields |= StreamDesc::kServerRequiredSecurityLevelBit;
  return s;
}

}  // namespace

ServiceDesc& EchoService() {
  // The function-local static makes the first call build the description exactly once, even with
  // several threads, and NoDestructor keeps it usable during process exit.
  static util::nodestructor::NoDestructor<ServiceDesc> desc([] {
    ServiceDesc d;
    d.filename = std::string(kFilename);
    d.service_name = std::string(kServiceName);
    d.full_name = std::string(kPackage) + "." + std::string(kServiceName);
    d.handler_type = "(*testecho.EchoServer)(nil)";
    d.grpc_handler_type = "(*testecho.GRPCEchoServer)(nil)";
    d.methods.push_back(Method(kEcho));
    MethodDesc stream = Method(kEchoStream);
    stream.optional_fields |= MethodDesc::kLegacyStreamingBit;
    stream.stream_type = &::rpc::testecho::EchoResponse::default_instance();
    d.methods.push_back(std::move(stream));
    d.methods.push_back(Method(kSecure));
    MethodDesc count = Method(kCount);
    count.duplicate_suppression = true;
    d.methods.push_back(std::move(count));
    // Tokens count in the stream's own unit: 16 whole messages here, but 65536 bytes for the two
    // byte-based streams.
    d.streams.push_back(Stream(kBidiMessage, "MESSAGE", 16));
    d.streams.push_back(Stream(kBidiByte, "BYTE", 64 * 1024));
    d.streams.push_back(Stream(kBidiByteGrace, "BYTEGRACE", 64 * 1024));
    return d;
  }());
  return *desc;
}

// The pointer leads into the shared vector, so adding methods later could invalidate it. An
// unknown name gives null.
MethodDesc* FindMethod(std::string_view name) {
  for (MethodDesc& m : EchoService().methods) {
    if (m.method_name == name) return &m;
  }
  return nullptr;
}

StreamDesc* FindStream(std::string_view name) {
  for (StreamDesc& s : EchoService().streams) {
    if (s.stream_name == name) return &s;
  }
  return nullptr;
}

void RegisterEcho() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterServiceDesc(kServiceName, &EchoService()); });
}

}  // namespace qcm::net::rpc::testecho
