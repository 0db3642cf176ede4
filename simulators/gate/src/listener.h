#pragma once
// Accept loop with one thread per connection; every thread is joined.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tp::sim {

class Listener {
 public:
  // Called on the connection's thread with the connected socket; the
  // listener closes the socket afterwards. `index` names the listening port.
  using Serve = std::function<void(int fd, int index)>;

  Listener() = default;
  ~Listener() { Stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Takes ownership of the listening sockets and starts accepting.
  void Start(std::vector<int> listen_fds, Serve serve);
  // Stops accepting, shuts every connection down and joins all threads.
  void Stop();
  std::size_t Accepted() const { return accepted_; }

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Reap(bool all);

  std::vector<int> listen_fds_;
  int wake_[2] = {-1, -1};
  Serve serve_;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::atomic<std::size_t> accepted_{0};
  bool running_ = false;
};

}  // namespace tp::sim
