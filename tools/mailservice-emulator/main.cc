// mailservice-emulator: runs the local mail service emulator until SIGINT or
// SIGTERM, then writes its state as JSON.
//
//   mailservice-emulator --dir DIR --user ADDR [--user ADDR...]
//       [--ec-user ADDR] [--port N] [--page-size N] [--token-lifetime SECONDS]
//       [--refuse-delegation ADDR] [--dump FILE]
//
// On start it prints one line per setting a client needs (api_root,
// token_uri, ca_cert, service_account_key, and the CSE files of each user),
// then "ready". The state dump goes to FILE, or to standard output.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "mailservice-emulator/emulator.h"

namespace {

bool ParseInt(const std::string& s, int* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: mailservice-emulator --dir DIR --user ADDR [--user ADDR...] "
      "[--ec-user ADDR] [--port N] [--page-size N] [--token-lifetime SECONDS] "
      "[--refuse-delegation ADDR] [--dump FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace emu = qcm::tools::mailservice_emulator;
  emu::Options options;
  std::vector<std::string> refused;
  std::string dump;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const std::string v = argv[i + 1];
    int n = 0;
    bool is_number = ParseInt(v, &n);
    if (a == "--dir") {
      options.dir = v;
    } else if (a == "--user") {
      options.users.push_back(v);
    } else if (a == "--ec-user") {
      options.ec_users.push_back(v);
    } else if (a == "--port" && is_number) {
      options.port = n;
    } else if (a == "--page-size" && is_number) {
      options.page_size = n;
    } else if (a == "--token-lifetime" && is_number) {
      options.token_lifetime = std::chrono::seconds(n);
    } else if (a == "--refuse-delegation") {
      refused.push_back(v);
    } else if (a == "--dump") {
      dump = v;
    } else {
      return Usage();
    }
  }
  if (argc % 2 == 0) return Usage();
  if (options.dir.empty() || options.users.empty()) return Usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto started = emu::Emulator::Start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "mailservice-emulator: %s\n",
                 started.status().Text().c_str());
    return 1;
  }
  emu::Emulator& e = **started;
  for (const auto& u : refused) e.RefuseDelegation(u);
  std::cout << "api_root " << e.api_root() << "\n"
            << "token_uri " << e.token_uri() << "\n"
            << "ca_cert " << e.files().ca_cert << "\n"
            << "service_account_key " << e.files().service_account_key << "\n";
  for (const auto& u : options.users) {
    emu::UserFiles f = e.user_files(u);
    std::cout << "user " << u << " cert " << f.cert << " key " << f.key;
    if (!f.ec_cert.empty())
      std::cout << " ec_cert " << f.ec_cert << " ec_key " << f.ec_key;
    std::cout << "\n";
  }
  std::cout << "ready" << std::endl;

  int sig = 0;
  sigwait(&signals, &sig);
  e.Stop();
  std::string text = e.DumpText();
  if (dump.empty()) {
    std::cout << text;
  } else {
    std::ofstream out(dump, std::ios::trunc);
    out << text;
    if (!out) {
      std::fprintf(stderr, "mailservice-emulator: cannot write %s\n",
                   dump.c_str());
      return 1;
    }
  }
  return 0;
}
