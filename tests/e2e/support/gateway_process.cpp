/*
 * Runs the gateway program as a child process in a temporary folder and talks to it over HTTP.
 * Launching only builds the command line and environment and starts the process. Waiting for
 * readiness then finds the port by matching the process's socket inodes against the kernel's TCP
 * tables, and polls "/healthz" until it answers 200. The port stays 0 until that search succeeds,
 * so requests and connections must come after it. Two helpers for tests stand beside this: a
 * socket that occupies a port, and a maker of self-signed certificates.
 */
#include "support/gateway_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/paths.h"

namespace bellwick::e2e {

std::string GatewayPath() { return BinDir() + "/gateway"; }

rt::Result<std::unique_ptr<GatewayProcess>> GatewayProcess::Launch(GatewayOptions options) {
  std::unique_ptr<GatewayProcess> gw(new GatewayProcess());
  // The options move into the object first, and o refers to that copy, because Client, Bearer and
  // tls read them long after this call.
  gw->options_ = std::move(options);
  const GatewayOptions& o = gw->options_;

  std::vector<std::string> args;
  if (!o.http_addr.empty()) args.insert(args.end(), {"-http-addr", o.http_addr});
  // With "-" no option is passed and db_path_ stays empty. An empty value selects gateway.db in
  // the temporary folder, and any other value is passed on unchanged.
  if (o.agent_db != "-") {
    gw->db_path_ = o.agent_db.empty() ? gw->dir_.Join("gateway.db") : o.agent_db;
    args.insert(args.end(), {"-agent-db", gw->db_path_});
  }
  if (!o.tls_cert.empty()) args.insert(args.end(), {"-tls-cert", o.tls_cert});
  if (!o.tls_key.empty()) args.insert(args.end(), {"-tls-key", o.tls_key});
  args.insert(args.end(), o.args.begin(), o.args.end());

  // The user's configuration folder points into the data folder, so default
  // paths never touch the real one.
  std::vector<std::string> env = {"HOME=" + gw->dir_.path(),
                                  "XDG_CONFIG_HOME=" + gw->dir_.Join("config")};
  if (!o.token.empty()) env.push_back("BELLWICK_GATEWAY_TOKEN=" + o.token);
  env.insert(env.end(), o.env.begin(), o.env.end());

  std::string path = GatewayPath();
  if (!o.launcher.empty()) {
    // With {"/usr/bin/prlimit", "--nofile=1024"} the program becomes prlimit and its arguments
    // "--nofile=1024", the gateway's path, then the gateway's own arguments. The launcher must
    // exec the gateway rather than fork it, or the port search would look at the wrong pid.
    std::vector<std::string> launched(o.launcher.begin() + 1, o.launcher.end());
    launched.push_back(path);
    launched.insert(launched.end(), args.begin(), args.end());
    path = o.launcher.front();
    args = std::move(launched);
  }
  rt::Result<std::unique_ptr<Process>> p = Process::Start(
      {.path = path, .args = std::move(args), .env = TestEnv(env), .cwd = gw->dir_.path()});
  if (!p) return p.error();
  gw->process_ = std::move(*p);
  return gw;
}

rt::Result<std::unique_ptr<GatewayProcess>> GatewayProcess::Start(GatewayOptions options,
                                                                  Millis timeout) {
  rt::Result<std::unique_ptr<GatewayProcess>> gw = Launch(std::move(options));
  if (!gw) return gw.error();
  // On failure the gateway object is destroyed with this return, so the error text has to carry
  // the captured output.
  if (rt::Error e = (*gw)->WaitReady(timeout)) return e;
  return gw;
}

rt::Error GatewayProcess::WaitReady(Millis timeout) {
  // One deadline covers both the port search and the health polling.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The status is negative for a signal: exit code 1 reads as 1, death by SIGKILL as -9.
  auto ended = [&]() -> rt::Error {
    if (std::optional<ExitStatus> st = process_->Exited()) {
      process_->WaitExit(Millis(2000));
      return rt::NewError("gateway ended (status " +
                          std::to_string(st->exited ? st->code : -st->signal) +
                          ") before it was ready; its output:\n" + process_->Stderr());
    }
    return {};
  };
  // Each pause is a wait on the program's exit, so an early end is seen at once.
  auto pause = [&] { process_->WaitExit(Millis(10)); };

  // Skipped when the port is already known, so a repeated call goes straight to the health check.
  while (port_ == 0) {
    if (rt::Error e = ended()) return e;
    if (std::chrono::steady_clock::now() > deadline) {
      return rt::NewError("gateway did not listen in time; its output:\n" + process_->Stderr());
    }
    if (std::optional<uint16_t> p = FindListeningPort(process_->pid())) {
      port_ = *p;
    } else {
      pause();
    }
  }
  std::string last;
  for (;;) {
    if (rt::Error e = ended()) return e;
    // A listening socket does not yet mean a working server, so failed requests and other statuses
    // are retried, and the latest reason is kept for the timeout message. The deadline is checked
    // after the request, so a port found at the last moment still gets one try.
    rt::Result<HttpResponse> r = Fetch({.target = "/healthz"});
    if (r && r->status == 200) return {};
    last = r ? "status " + std::to_string(r->status) : r.error().Message();
    if (std::chrono::steady_clock::now() > deadline) {
      return rt::NewError("gateway /healthz not ready (" + last + "); its output:\n" +
                          process_->Stderr());
    }
    pause();
  }
}

ClientOptions GatewayProcess::Client() const {
  return ClientOptions{.tls = tls(), .ca_file = options_.ca_file};
}

std::pair<std::string, std::string> GatewayProcess::Bearer() const {
  return {"Authorization", "Bearer " + options_.token};
}

rt::Result<HttpResponse> GatewayProcess::Fetch(const HttpRequest& request) const {
  // The qualifier is needed: inside the class, the member Fetch hides the namespace's function of
  // the same name.
  return e2e::Fetch(port_, request, Client());
}

rt::Result<std::unique_ptr<HttpConnection>> GatewayProcess::Dial() const {
  return HttpConnection::Dial(port_, Client());
}

std::optional<ExitStatus> GatewayProcess::Stop(int sig, Millis timeout) {
  process_->Signal(sig);
  return process_->WaitExit(timeout);
}

namespace {

// Descriptors of sockets are links such as "socket:[48213]", which yields 48213. Duplicated
// descriptors of one socket collapse in the set. An unreadable folder, for instance when the
// process is gone, gives an empty set.
std::set<unsigned long> SocketInodes(pid_t pid) {
  std::set<unsigned long> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char target[128];
    // readlink adds no terminator, so one byte is held back for it. The entries "." and ".." are
    // not links, fail here and are skipped.
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
  }
  closedir(d);
  return out;
}

}  // namespace

// The net tables list the sockets of the whole network namespace, not just this process's, so rows
// are matched by inode. With several listening sockets the first matching row wins, IPv4 before
// IPv6.
std::optional<uint16_t> FindListeningPort(pid_t pid) {
  std::set<unsigned long> inodes = SocketInodes(pid);
  if (inodes.empty()) return std::nullopt;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(f, line);  // column names
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, state, queues, timer, retrans;
      unsigned long uid = 0, tmo = 0, inode = 0;
      // Queue sizes and timer data are colon-joined pairs without spaces, so each reads as one
      // word and the inode is the tenth field.
      if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retrans >> uid >> tmo >>
            inode))
        continue;
      if (state != "0A" || !inodes.count(inode)) continue;  // 0A: listening
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is hexadecimal: "0100007F:1F90" gives 1F90, which is 8080.
      return static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
  }
  return std::nullopt;
}

PortBlocker::PortBlocker() {
  // Close-on-exec keeps programs started by the test from inheriting the socket, which would hold
  // the port after this object is gone.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd_, 1) != 0) {
    throw std::runtime_error(std::string("port blocker: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  // Binding to port 0 let the kernel choose, so the actual port has to be read back, in network
  // byte order.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

PortBlocker::~PortBlocker() {
  if (fd_ >= 0) close(fd_);
}

// The folder must exist, as openssl does not create it. The key is written without a passphrase so
// a server can load it unattended, and the address is also given as a subjectAltName because
// clients check IP addresses there.
rt::Result<TestCertificate> MakeTestCertificate(const std::string& dir) {
  TestCertificate c{dir + "/cert.pem", dir + "/key.pem"};
  rt::Result<std::unique_ptr<Process>> p = Process::Start(
      {.path = "/usr/bin/openssl",
       .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", c.key, "-out", c.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1"},
       .env = TestEnv({})});
  if (!p) return p.error();
  std::optional<ExitStatus> st = (*p)->WaitExit(Millis(30000));
  // Covers a timeout, death by a signal and a non-zero exit code.
  if (!st || !st->exited || st->code != 0) {
    return rt::NewError("openssl req failed: " + (*p)->Stderr());
  }
  return c;
}

}  // namespace bellwick::e2e
