/*
 * Accepts connections on several listening sockets from one thread and serves each connection on
 * its own thread, passing the socket's position in the list as the index. A self-pipe in the poll
 * set lets Stop wake the acceptor. Finished connection threads are joined and their sockets closed
 * at the next accept, and Stop shuts down and joins the rest.
 */
#include "listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tp::sim {

void Listener::Start(std::vector<int> listen_fds, Serve serve) {
  // The read end is polled with the listening sockets, so one byte from Stop ends the loop.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listen_fds_ = std::move(listen_fds);
  serve_ = std::move(serve);
  running_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void Listener::AcceptLoop() {
  std::vector<pollfd> fds;
  for (int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
  fds.push_back({wake_[0], POLLIN, 0});
  for (;;) {
    for (auto& p : fds) p.revents = 0;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is the last entry; any event on it ends the loop before further accepts.
    if (fds.back().revents) return;
    for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ++accepted_;
      std::lock_guard lock(mu_);
      // Joining finished threads here keeps the list from growing over a long run.
      Reap(false);
      auto conn = std::make_unique<Conn>();
      Conn* c = conn.get();
      c->fd = fd;
      const int index = static_cast<int>(i);
      c->thread = std::thread([this, c, index] {
        // A peer that goes away mid-reply must not end the process: TLS
        // writes go through write(), so SIGPIPE is held off on this thread.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        serve_(c->fd, index);
        ::shutdown(c->fd, SHUT_RDWR);  // the peer sees the end now; the socket is closed when reaped
        c->done = true;
      });
      conns_.push_back(std::move(conn));
    }
  }
}

// Joins finished connections (all of them when stopping).
void Listener::Reap(bool all) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn& c = **it;
    if (all || c.done) {
      // The socket is closed only after the join, so its number cannot be reused while the thread
      // still uses it.
      c.thread.join();
      ::close(c.fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void Listener::Stop() {
  if (!running_) return;
  running_ = false;
  const char b = 1;
  (void)!::write(wake_[1], &b, 1);
  acceptor_.join();
  std::lock_guard lock(mu_);
  // Shutting the sockets down unblocks their reads, so the joins below can finish.
  for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  Reap(true);
  for (int fd : listen_fds_) ::close(fd);
  listen_fds_.clear();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

}  // namespace tp::sim
