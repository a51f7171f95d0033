// The description of the Echo test service (schema net/rpc/testecho/
// echo.proto): what the RPC test peer serves and what the probe and the
// tests call. The descriptions carry no handlers; a server fills them in
// before it registers the service.
#ifndef QCM_NET_RPC_TESTECHO_TESTECHO_H_
#define QCM_NET_RPC_TESTECHO_TESTECHO_H_

#include <string_view>

#include "net/rpc/desc.h"
#include "net/rpc/testecho/echo.pb.h"

namespace qcm::net::rpc::testecho {

inline constexpr std::string_view kServiceName = "Echo";
inline constexpr std::string_view kFilename = "net/rpc/testecho/echo.proto";

// Methods: unary echo; a legacy stream of `responses` responses; unary echo
// kept for security-level tests (its state may be raised); a counting
// method with duplicate suppression.
inline constexpr std::string_view kEcho = "Echo";
inline constexpr std::string_view kEchoStream = "EchoStream";
inline constexpr std::string_view kSecure = "Secure";
inline constexpr std::string_view kCount = "Count";
// Bidirectional streams, one per token unit.
inline constexpr std::string_view kBidiMessage = "BidiMessage";
inline constexpr std::string_view kBidiByte = "BidiByte";
inline constexpr std::string_view kBidiByteGrace = "BidiByteGrace";

// The process's Echo description (security level "NONE" everywhere, since
// test connections run without security).
ServiceDesc& EchoService();
MethodDesc* FindMethod(std::string_view name);
StreamDesc* FindStream(std::string_view name);

// Registers the description under "Echo" (once).
void RegisterEcho();

}  // namespace qcm::net::rpc::testecho

#endif  // QCM_NET_RPC_TESTECHO_TESTECHO_H_
