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

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "mailservice-emulator/emulator.h"

namespace {

int Usage() {
  std::fprintf(stderr,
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
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    try {
      if (a == "--dir") options.dir = v;
      else if (a == "--user") options.users.push_back(v);
      else if (a == "--ec-user") options.ec_users.push_back(v);
      else if (a == "--port") options.port = std::stoi(v);
      else if (a == "--page-size") options.page_size = std::stoi(v);
      else if (a == "--token-lifetime") options.token_lifetime = std::chrono::seconds(std::stoi(v));
      else if (a == "--refuse-delegation") refused.push_back(v);
      else if (a == "--dump") dump = v;
      else return Usage();
    } catch (...) {
      return Usage();
    }
  }
  if (options.dir.empty() || options.users.empty()) return Usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto started = emu::Emulator::Start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "mailservice-emulator: %s\n", started.status().Text().c_str());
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
    if (!f.ec_cert.empty()) std::cout << " ec_cert " << f.ec_cert << " ec_key " << f.ec_key;
    std::cout << "\n";
  }
  std::cout << "ready" << std::endl;

  int sig = 0;
  sigwait(&signals, &sig);
  e.Stop();
  std::string text = e.Dump().dump(2) + "\n";
  if (dump.empty()) {
    std::cout << text;
  } else {
    std::ofstream out(dump, std::ios::trunc);
    out << text;
    if (!out) {
      std::fprintf(stderr, "mailservice-emulator: cannot write %s\n", dump.c_str());
      return 1;
    }
  }
  return 0;
}
