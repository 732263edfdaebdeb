/*
 * Serves the rendered metrics page over HTTP from a single thread. Start resolves and binds the
 * address, makes the wake pipe and only then starts the thread on serve(); Stop writes to the
 * pipe, joins the thread and then closes the descriptors. serve() polls the pipe, the listening
 * socket and the clients: a client is polled for input until receive() has a whole request and
 * answer() has built the reply, then for output until the reply is sent. The clients are local to
 * serve(), so they need no lock.
 */
#include "common/metrics_listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "common/metrics.h"

namespace zelkfs {

namespace {

using Clock = std::chrono::steady_clock;

// Splits "HOST:PORT" or "[HOST]:PORT"; false when malformed.
bool split_address(const std::string& address, std::string* host, std::string* port) {
  // The last colon, so that the ones inside an IPv6 host stay in it: "[::1]:9100" gives "[::1]"
  // and "9100".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->front() == '[') {
    if (host->size() < 3 || host->back() != ']') return false;
    *host = host->substr(1, host->size() - 2);
  }
  // At most five digits keeps atoi far from overflow; 99999 still fits an int and fails the range
  // check below.
  if (port->size() > 5) return false;
  for (char c : *port) {
    if (c < '0' || c > '9') return false;
  }
  return atoi(port->c_str()) <= 65535;
}

// `extra_headers` is empty or whole header lines, each with its own CRLF. The body is the status
// and a newline, so "404 Not Found" has a Content-Length of 14.
std::string status_answer(const char* status, const char* extra_headers) {
  const std::string body = std::string(status) + "\n";
  return std::string("HTTP/1.1 ") + status + "\r\n" + extra_headers +
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

// Whether `reply` is empty tells the two phases apart: receiving, then sending. One deadline
// covers both.
struct MetricsListener::Client {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string request;  // received so far
  std::string reply;    // to send; empty while the request is incomplete
  size_t sent = 0;
};

MetricsListener::MetricsListener(std::function<std::string()> render) : render(std::move(render)) {}

MetricsListener::~MetricsListener() { Stop(); }

int MetricsListener::Start(const std::string& address, std::string* error) {
  std::string host, service;
  if (!split_address(address, &host, &service)) {
    *error = "malformed address \"" + address + "\" (HOST:PORT expected)";
    return -EINVAL;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* found = nullptr;
  const int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) {
    *error = "cannot resolve \"" + host + "\": " + gai_strerror(gai);
    return -EINVAL;
  }
  // Frees the address list on every way out of Start.
  std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> owner(found, freeaddrinfo);
  // Holds the error of the last address tried; the first one that can be listened on sets it to 0.
  int r = -EADDRNOTAVAIL;
  for (struct addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, because serve() accepts until nothing is left, and a blocking accept would
    // hold up every client there.
    UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      r = -errno;
      continue;
    }
    // A restarted program gets its port back at once; a port that another
    // process listens on is still refused.
    const int one = 1;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd.get(), 16) != 0) {
      r = -errno;
      continue;
    }
    struct sockaddr_storage bound;
    socklen_t length = sizeof(bound);
    // Asks the kernel for the port, which for a requested port 0 is known only after bind.
    if (getsockname(fd.get(), reinterpret_cast<struct sockaddr*>(&bound), &length) != 0) {
      r = -errno;
      continue;
    }
    port = ntohs(bound.ss_family == AF_INET6
                     ? reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port
                     : reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
    listen_fd = std::move(fd);
    r = 0;
    break;
  }
  if (r != 0) {
    *error = "cannot listen on " + address + ": " + strerror(-r);
    return r;
  }
  int fds[2];
  // Non-blocking, so that the write in Stop cannot hang.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    r = -errno;
    *error = std::string("pipe: ") + strerror(-r);
    listen_fd.Reset();
    return r;
  }
  wake_read.Reset(fds[0]);
  wake_write.Reset(fds[1]);
  // Last, since the thread reads the descriptors set above without a lock.
  thread = std::thread(&MetricsListener::serve, this);
  return 0;
}

void MetricsListener::Stop() {
  // False when Start failed or an earlier Stop has joined, so Stop may be called again.
  if (thread.joinable()) {
    // A full pipe already wakes the thread.
    ssize_t ignored = write(wake_write.get(), "x", 1);
    (void)ignored;
    thread.join();
  }
  // Only after the join: the thread polls these descriptors until it ends.
  listen_fd.Reset();
  wake_read.Reset();
  wake_write.Reset();
}

void MetricsListener::serve() {
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<struct pollfd> polled;
  for (;;) {
    polled.clear();
    // The order is fixed: the pipe at 0, the listening socket at 1, clients[i] at i + 2.
    polled.push_back({wake_read.get(), POLLIN, 0});
    polled.push_back({listen_fd.get(), POLLIN, 0});
    const Clock::time_point now = Clock::now();
    int wait_ms = -1;
    for (const auto& c : clients) {
      polled.push_back({c->fd.get(), static_cast<short>(c->reply.empty() ? POLLIN : POLLOUT), 0});
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - now);
      // The cast drops the fraction, so one is added: 0.4 ms left waits 1 ms instead of spinning
      // on a zero timeout until the deadline.
      const int ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
      if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
    }
    // After EINTR the round goes on with no events and still checks the deadlines.
    if (poll(polled.data(), polled.size(), wait_ms) < 0 && errno != EINTR) return;
    if (polled[0].revents != 0) return;

    // Clients first: the accepted ones below are not in `polled` yet.
    const Clock::time_point after = Clock::now();
    std::vector<std::unique_ptr<Client>> kept;
    for (size_t i = 0; i < clients.size(); i++) {
      Client* c = clients[i].get();
      const short revents = polled[i + 2].revents;
      bool keep = after < c->deadline;
      if (keep && (revents & (POLLERR | POLLNVAL)) != 0) keep = false;
      // A hang-up is read too, as the request may have arrived before it.
      if (keep && c->reply.empty() && (revents & (POLLIN | POLLHUP)) != 0) keep = receive(c);
      // A reply made just above goes out after the next poll; this round asked only for POLLIN.
      if (keep && !c->reply.empty() && (revents & POLLOUT) != 0) {
        const ssize_t n =
            send(c->fd.get(), c->reply.data() + c->sent, c->reply.size() - c->sent, MSG_NOSIGNAL);
        // A client that has gone shows up here as an error; without MSG_NOSIGNAL it would raise
        // SIGPIPE, which by default ends the process.
        if (n < 0 && errno != EAGAIN && errno != EINTR) keep = false;
        if (n > 0) c->sent += static_cast<size_t>(n);
        if (c->sent == c->reply.size()) keep = false;
      }
      // Keeps the order of arrival, on which dropping the oldest from the front depends.
      if (keep) kept.push_back(std::move(clients[i]));
    }
    clients.swap(kept);

    if ((polled[1].revents & POLLIN) != 0) {
      for (;;) {
        UniqueFd fd(accept4(listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) break;  // EAGAIN: none left; anything else: tried again on the next poll
        // The oldest client makes way: a flood of idle connections cannot
        // lock out the scraper.
        if (clients.size() >= kMaxClients) clients.erase(clients.begin());
        std::unique_ptr<Client> c(new Client);
        c->fd = std::move(fd);
        // Set once, so a client cannot gain time by sending a byte now and then.
        c->deadline = Clock::now() + std::chrono::seconds(kClientSeconds);
        clients.push_back(std::move(c));
      }
    }
  }
}

bool MetricsListener::receive(Client* c) {
  char buf[2048];
  const ssize_t n = recv(c->fd.get(), buf, sizeof(buf), 0);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;  // closed before its request was whole
  c->request.append(buf, static_cast<size_t>(n));
  size_t end = c->request.find("\r\n\r\n");
  if (end == std::string::npos) end = c->request.find("\n\n");
  // Checked after each read, so an unfinished request holds at most 8192 + 2048 bytes.
  if (end == std::string::npos) return c->request.size() <= kMaxRequest;
  // The read that brings the blank line may also be the one that passes the limit.
  if (end > kMaxRequest) return false;
  c->reply = answer(c->request.substr(0, end));
  // Must close here: serve() would take an empty reply for a request still incomplete.
  if (c->reply.empty()) return false;
  // Whatever else it sends is not read: the answer closes the connection.
  (void)shutdown(c->fd.get(), SHUT_RD);
  return true;
}

std::string MetricsListener::answer(const std::string& request) {
  // The request line: METHOD SP TARGET SP HTTP/x.y
  const size_t line_end = request.find_first_of("\r\n");
  const std::string line = request.substr(0, line_end);
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
  // Needs exactly two spaces, with "HTTP/" right after the second.
  if (second == std::string::npos || line.compare(second + 1, 5, "HTTP/") != 0 ||
      line.find(' ', second + 1) != std::string::npos) {
    return "";
  }
  const std::string method = line.substr(0, first);
  std::string target = line.substr(first + 1, second - first - 1);
  target = target.substr(0, target.find('?'));  // a scraper may add parameters
  // The path is checked before the method, so a POST to another path gets 404, not 405.
  if (target != "/metrics") return status_answer("404 Not Found", "");
  if (method != "GET") return status_answer("405 Method Not Allowed", "Allow: GET\r\n");
  const std::string body = render();
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + MetricsRegistry::kContentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

}  // namespace zelkfs
