// kavlud-test-service: the local stand-in for the Kavlud service as a
// program, for whole-program tests.
//
//   kavlud-test-service [--port N] [--cert-dir DIR] [--plain] [--relay] [--downloads DIR]
//
// Listens on 127.0.0.1 (an ephemeral port unless --port is given; 8090 is
// refused). With TLS it makes a new authority and server certificate, writes
// them into DIR (default: a new temporary folder) as ca.pem, server.pem and
// server-key.pem, and prints the lines "url <base url>" and "ca <path>".
// With --relay it runs its relay node too, which the sessions' relays name.
// With --downloads it is also the update host: GET /download/<name> answers
// the file <name> of DIR (the update manifest, the packages).
// Runs until SIGINT or SIGTERM. Requests to /__test/requests and
// /__test/sessions (GET: every session's id, status, mode and end reason),
// /__test/reset, /__test/relay/drop (every relay pair closed),
// /__test/relay/pairing ({"paired": false} stops pairing new lanes, true
// resumes) and /__test/script (POST) inspect and script it; a script is
// {"method", "path", "status", "body", "headers": {name: value},
// "delay_ms", "fault": "drop_connection" | "partial_body_and_close" |
// "partial_body_and_hold", "times"} (times -1: every matching request).

#include "service.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  using namespace kavlud::test_service;
  ServiceOptions options;
  std::filesystem::path cert_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const long port = std::strtol(argv[++i], nullptr, 10);
      if (port < 0 || port > 65535) {
        std::cerr << "kavlud-test-service: bad port\n";
        return 2;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--cert-dir" && i + 1 < argc) {
      cert_dir = argv[++i];
    } else if (arg == "--plain") {
      options.tls = false;
    } else if (arg == "--relay") {
      options.relay_node = true;
    } else if (arg == "--downloads" && i + 1 < argc) {
      options.downloads = argv[++i];
    } else {
      std::cerr << "usage: kavlud-test-service [--port N] [--cert-dir DIR] [--plain] [--relay] [--downloads DIR]\n";
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // threads started below inherit the mask

  auto service = TestService::start(options);
  if (!service) {
    std::cerr << "kavlud-test-service: " << service.error() << "\n";
    return 1;
  }
  if (options.tls) {
    if (cert_dir.empty()) {
      char pattern[] = "/tmp/kavlud-test-service-XXXXXX";
      if (mkdtemp(pattern) == nullptr) {
        std::cerr << "kavlud-test-service: cannot create a temporary folder\n";
        return 1;
      }
      cert_dir = pattern;
    }
    if (auto written = write_test_certificates((*service)->certificates(), cert_dir); !written) {
      std::cerr << "kavlud-test-service: " << written.error() << "\n";
      return 1;
    }
  }
  std::cout << "url " << (*service)->base_url() << "\n";
  if (options.tls) std::cout << "ca " << (cert_dir / "ca.pem").string() << "\n";
  std::cout.flush();

  int received = 0;
  sigwait(&signals, &received);
  (*service)->stop();
  return 0;
}
