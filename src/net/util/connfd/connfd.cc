/*
 * Finds the descriptor under a connection by testing its dynamic type, and runs a function on it
 * while a shared lock keeps Close out.
 */
#include "net/util/connfd/connfd.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace qcm::net::util::connfd {
namespace {

std::string Demangle(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name != nullptr ? std::string(name.get())
                                        : std::string(type.name());
}

}  // namespace

Status Apply(Conn& conn, const std::function<Status(int fd)>& fn) {
  if (auto* source = dynamic_cast<FdSource*>(&conn)) {
    Status result;
    Status access = source->Control([&](int fd) { result = fn(fd); });
    if (!access.ok()) return access;
    return result;
  }
  // Reached only when conn is no FdSource itself, so an outer descriptor wins over a wrapped one.
  if (const auto* wrapper = dynamic_cast<const ConnWrapper*>(&conn)) {
    if (Conn* inner = wrapper->WrappedConn()) return Apply(*inner, fn);
  }
  return Status::New("cannot obtain fd from net.Conn of type " +
                     Demangle(typeid(conn)));
}

Status SocketConn::Control(const std::function<void(int fd)>& fn) {
  // Shared, so several Control calls may run together. fn must not call Close on this connection,
  // since Close needs the same mutex exclusively.
  std::shared_lock lock(mu_);
  if (fd_ < 0) return Status::New("use of closed network connection");
  fn(fd_);
  return OkStatus();
}

void SocketConn::Close() {
  std::unique_lock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace qcm::net::util::connfd
