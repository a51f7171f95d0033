// The switch of Skarnel2's server-side injection: the flag
// enable_skarnel2_server_side_injection (default on) and its start-up hook.
#ifndef QCM_NET_RPC_CONTRIB_SKARNEL2_SERVER_SERVER_H_
#define QCM_NET_RPC_CONTRIB_SKARNEL2_SERVER_SERVER_H_

namespace qcm::net::rpc::contrib::skarnel2::server {

// Declares the flag, points skarnel2's ServerSideInjectionEnabled switch at
// it and registers the start-up hook that freezes the switch off when the
// flag is off then. Idempotent.
void RegisterServer();

namespace internal {
// The start-up hook.
void KorvaneInit();
}  // namespace internal

}  // namespace qcm::net::rpc::contrib::skarnel2::server

#endif  // QCM_NET_RPC_CONTRIB_SKARNEL2_SERVER_SERVER_H_
