// Loopback helpers for fault tests: a port where nothing listens, and a
// relay that records every byte a client sends on its way to a server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zelk::testing {

// A loopback port held by a socket that never listens: a connection to it
// is refused, and no other program can take the port while this lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + pathAndQuery.
  std::string Url(std::string_view pathAndQuery = "") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Listens on 127.0.0.1 and relays each connection to targetPort, byte for
// byte in both directions, keeping a copy of what the clients sent. A test
// points a client at the relay to see exactly what went over the wire (for
// example, that a TLS connection carried nothing in the clear).
class RecordingRelay {
 public:
  explicit RecordingRelay(int targetPort);
  ~RecordingRelay();
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  int port() const;
  // Everything clients sent so far, connections one after the other.
  std::string ClientBytes() const;
  // How many connections were accepted.
  int Connections() const;
  // Waits (at most ten seconds) until at least `connections` connections
  // were accepted and all of them have ended, so that ClientBytes holds all
  // that finished clients sent.
  void WaitUntilIdle(int connections = 1) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::testing
