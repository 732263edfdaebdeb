// The HTTP endpoint that a Prometheus server scrapes: "GET /metrics" on one
// TCP address answers the page that a render function builds.
//
// It is a side door of a filesystem program, so it must never hold the
// program up: one thread serves every client with non-blocking sockets and
// poll, each client has a few seconds to send its request and take the
// answer, a request longer than a few KiB is cut off, and at most a few
// clients are served at once (a new one pushes out the oldest). A client that
// connects and sends nothing therefore delays no other scrape. Anything but
// GET is answered 405, any other path 404; a request that is not HTTP is
// closed without an answer. Every answer closes its connection.
//
// Thread-safe: Start and Stop are called from one thread (the program's
// main); the render function runs on the listener's thread.
#ifndef ZELKFS_COMMON_METRICS_LISTENER_H_
#define ZELKFS_COMMON_METRICS_LISTENER_H_

#include <functional>
#include <string>
#include <thread>

#include "common/owners.h"

namespace zelkfs {

class MetricsListener {
 public:
  // Bytes of a request up to its blank line; more and it is closed.
  static constexpr size_t kMaxRequest = 8192;
  // Clients served at once.
  static constexpr size_t kMaxClients = 16;
  // How long a client has to send its request and take the answer.
  static constexpr int kClientSeconds = 5;

  explicit MetricsListener(std::function<std::string()> render);
  // Stops the thread.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Listens on `address`, "HOST:PORT" ("[V6ADDR]:PORT" for IPv6; port 0
  // picks a free one), and starts the thread. 0, or a negated errno value
  // with *error saying why (-EINVAL: a malformed address). REQUIRES: called
  // at most once.
  int Start(const std::string& address, std::string* error);
  // The port listened on; 0 before Start.
  int Port() const { return port; }
  // Stops the thread and closes every socket; done by the destructor too.
  void Stop();

 private:
  struct Client;

  void serve();
  // Reads what `c` sent; false when it is to be closed now.
  bool receive(Client* c);
  // The answer to a whole request; empty when the connection is to be
  // closed without one.
  std::string answer(const std::string& request);

  const std::function<std::string()> render;
  UniqueFd listen_fd;
  UniqueFd wake_read;  // the stop pipe: Stop writes, the thread polls
  UniqueFd wake_write;
  int port = 0;
  std::thread thread;
};

}  // namespace zelkfs

#endif  // ZELKFS_COMMON_METRICS_LISTENER_H_
