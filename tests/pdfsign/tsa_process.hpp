// The test time-stamp service (tools/tsa) as a child process: started on a
// free loopback port in one of its modes, killed at destruction.
#pragma once

#include <string>
#include <sys/types.h>

#include "support/temp_dir.hpp"

namespace quelvar::pdftest {

class TsaProcess {
 public:
  // mode: "" (normal), "--refuse", "--garbage", "--hang", "--hold", "--wrong-nonce".
  // `identity_dir`, when given, holds the service's ca.pem, tsa.pem and
  // tsa.key (otherwise it makes its own).
  explicit TsaProcess(const std::string& mode = "", const std::string& identity_dir = "");
  ~TsaProcess();
  TsaProcess(const TsaProcess&) = delete;
  TsaProcess& operator=(const TsaProcess&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tsa"; }
  int port() const { return port_; }
  // The CA that issued the service's certificate (PEM).
  std::string ca_file() const { return dir_.file("ca.pem"); }
  // --hold: a request has arrived and waits; release() lets it (and every
  // later one) be answered.
  bool holds_a_request() const;
  void release() const;

 private:
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback port nobody listens on (bound, then released).
int unused_port();

}  // namespace quelvar::pdftest
