/*
 * A test fiscal server that listens on a main port and a notification port, speaks a framed
 * protocol inside one continuous zlib stream per direction, records everything clients send and
 * files each protocol breach as a violation text. The accept thread starts one worker thread per
 * connection. A request worker reads a 4-byte big-endian point id, sends a greeting frame, reads
 * one 0x02-framed JSON request, applies the configured fault and answers through the handler. A
 * notification worker answers the handshake, may flood, then checks each answer byte against the
 * heartbeats and pushes the client owes. Shared state sits under mutex_, and cv_ is notified on
 * each change; a byte written to stop_pipe_ wakes every blocking poll.
 */
#include "fiscalsrv/fiscal_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tp::sim {

namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// Most significant byte first, with negative values keeping their two's-complement bits; for
// example 258 becomes 00 00 01 02.
std::string Int32BE(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}

// The caller must guarantee at + 4 <= b.size(). Each char is cast to uint8_t so that bytes of 0x80
// and above do not sign-extend into the higher bits.
std::int32_t FromBE(const std::string& b, std::size_t at) {
  std::uint32_t u = 0;
  for (std::size_t i = 0; i < 4; ++i) u = (u << 8) | static_cast<std::uint8_t>(b[at + i]);
  return static_cast<std::int32_t>(u);
}

// Accepts only an IPv4 dotted address. Port 0 lets the kernel choose the port, which BoundPort
// reads back. SO_REUSEADDR allows a new server to bind while sockets from an earlier one linger in
// TIME_WAIT.
int Listen(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("bad address " + address);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  }
  return fd;
}

// Gives the port the socket actually got, converted from network order, which matters when 0 was
// asked for.
int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

// One accepted connection: the client's stream inflated, ours deflated.
struct FiscalServer::Conn {
  // Level 9 with window 15 and the zlib wrapper means the server's own stream opens with 0x78
  // 0xDA, the same header Fill demands from the client.
  explicit Conn(int f) : fd(f) {
    deflateInit2(&out, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    inflateInit2(&in, 15);
  }
  // For notification connections the Conn is shared, so the socket closes only when both the
  // worker and notify_ have let go of it.
  ~Conn() {
    deflateEnd(&out);
    inflateEnd(&in);
    if (fd >= 0) ::close(fd);
  }
  int fd;
  // Each direction is one stream for the connection's whole life, so messages must be deflated in
  // the order they are sent; write_lock keeps that order.
  z_stream out{}, in{};
  std::mutex write_lock;
  std::string compressed;  // everything received, compressed
  std::string plain;       // everything inflated
  // plain is never trimmed, so plain.size() - taken is the count of unconsumed bytes and plain
  // remains a full record of the session.
  std::size_t taken = 0;   // plain bytes consumed
  bool eof = false, broken = false;
  // Answers the client still owes: raised when the server sends 0x01 or a 0x02 frame, lowered by
  // each answer byte that comes back.
  int heartbeats = 0, pushes = 0;
  std::string answers;
  bool closed_by_client = false;

  // Holding the lock across Pack and SendRaw keeps two threads from interleaving deflate output or
  // bytes on the socket.
  bool Send(const std::string& plain_bytes) {
    std::lock_guard lock(write_lock);
    return SendRaw(Pack(plain_bytes));
  }
  // The bytes compressed, ending with a sync flush (under write_lock).
  std::string Pack(const std::string& plain_bytes) {
    std::string packed;
    out.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain_bytes.data()));
    out.avail_in = static_cast<uInt>(plain_bytes.size());
    char buf[16384];
    do {
      out.next_out = reinterpret_cast<Bytef*>(buf);
      out.avail_out = sizeof buf;
      // A sync flush ends the output with an empty stored block, so the client can inflate the
      // whole message at once. A completely filled buffer means more output may be pending, so the
      // loop runs again.
      deflate(&out, Z_SYNC_FLUSH);
      packed.append(buf, sizeof buf - out.avail_out);
    } while (out.avail_out == 0);
    return packed;
  }
  // Reads and inflates until `want` unconsumed plain bytes are there. False
  // on time-out, end of connection, a broken stream or a stop. A stream
  // that does not open with the header of level 9 is reported.
  bool Fill(std::size_t want, Clock::time_point deadline, int stop_fd,
            const std::function<void(const std::string&)>& violation) {
    // Loops until enough bytes are unconsumed. When they already are, it returns true without
    // touching the socket.
    while (plain.size() - taken < want) {
      if (eof || broken) return false;
      const auto left = std::chrono::duration_cast<ms>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      // The stop pipe is polled alongside the socket so the destructor can wake a worker blocked
      // here.
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      // A timeout or an interrupted poll loops back, and the deadline check above then decides
      // whether to give up.
      if (poll(p, 2, static_cast<int>(left)) <= 0) continue;
      // The stop byte is never read, so the pipe stays readable and ends the wait of every worker,
      // not just one.
      if (p[1].revents) return false;
      char buf[16384];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      // A return of 0 is an orderly close, and an error is treated the same way. Both make every
      // later Fill fail at once.
      if (n <= 0) {
        eof = true;
        return false;
      }
      const bool first = compressed.empty();
      compressed.append(buf, static_cast<std::size_t>(n));
      // 0x78 0xDA is the zlib header for a 32 KiB window at compression level 9.
      if (first || compressed.size() == 1) {
        if (compressed.size() >= 2 &&
            (static_cast<std::uint8_t>(compressed[0]) != 0x78 || static_cast<std::uint8_t>(compressed[1]) != 0xDA))
          violation("the client's stream does not open with the zlib header of level 9");
      }
      // Inflate reads from the chunk just received. compressed only keeps an archive for the
      // header and flush checks.
      in.next_in = reinterpret_cast<Bytef*>(buf);
      in.avail_in = static_cast<uInt>(n);
      char obuf[16384];
      do {
        in.next_out = reinterpret_cast<Bytef*>(obuf);
        in.avail_out = sizeof obuf;
        // Z_BUF_ERROR only means no progress was possible with the input given, which is normal
        // once a chunk is used up. Z_STREAM_END counts as a breach because the protocol expects
        // the stream never to end.
        const int rc = inflate(&in, Z_SYNC_FLUSH);
        plain.append(obuf, sizeof obuf - in.avail_out);
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          violation(rc == Z_STREAM_END ? "the client finished its compressed stream" : "the client's stream is broken");
          broken = true;
          return false;
        }
      } while (in.avail_out == 0);
    }
    return true;
  }
  // A whole message of the client must end its compressed bytes with a sync flush.
  void CheckFlushed(const std::function<void(const std::string&)>& violation) {
    // The check reads only the tail of all compressed bytes so far, so it is meaningful right
    // after the message it concerns has been filled.
    static const std::string marker("\x00\x00\xFF\xFF", 4);
    if (compressed.size() < 4 || compressed.compare(compressed.size() - 4, 4, marker) != 0)
      violation("a message of the client does not end with a sync flush");
  }
  // The caller must Fill n bytes first. Otherwise substr returns fewer than n while taken still
  // advances by n.
  std::string Take(std::size_t n) {
    std::string out = plain.substr(taken, n);
    taken += n;
    return out;
  }

  // Repeats send until every byte has gone out, since send may be partial. MSG_NOSIGNAL turns a
  // vanished peer into a false return instead of a SIGPIPE.
  bool SendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
};

// If the notification port cannot be bound, the main socket is closed before rethrowing so it is
// not leaked. The accept thread starts last, once every descriptor it polls exists.
FiscalServer::FiscalServer(FiscalServerOptions options) : options_(std::move(options)) {
  main_fd_ = Listen(options_.address, options_.main_port);
  try {
    notify_fd_ = Listen(options_.address, options_.notify_port);
  } catch (...) {
    ::close(main_fd_);
    throw;
  }
  main_port_ = BoundPort(main_fd_);
  notify_port_ = BoundPort(notify_fd_);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// stopping_ is set under the mutex before the wake-ups: the pipe byte ends blocking polls and
// notify_all ends SlowReply waits. The accept thread is joined first so workers_ stops growing
// before its threads are joined.
FiscalServer::~FiscalServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  [[maybe_unused]] ssize_t n = ::write(stop_pipe_[1], "x", 1);
  cv_.notify_all();
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  ::close(main_fd_);
  ::close(notify_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

// The request fault, greeting and handler are copied once per request connection after its point
// id arrives. Only a stall rereads fault_ while it waits.
void FiscalServer::SetHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}
void FiscalServer::SetGreeting(std::optional<nlohmann::json> greeting) {
  std::lock_guard lock(mutex_);
  greeting_ = std::move(greeting);
}
void FiscalServer::SetFault(FiscalFault fault, ms delay) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
  fault_delay_ = delay;
}
void FiscalServer::SetNotifyHandshakeExtra(const std::string& extra) {
  std::lock_guard lock(mutex_);
  handshake_extra_ = extra;
}
void FiscalServer::SetDropNotify(bool drop) {
  std::lock_guard lock(mutex_);
  drop_notify_ = drop;
}
// The size is read once, at each notification handshake.
void FiscalServer::SetNotifyFlood(std::size_t plain_bytes) {
  std::lock_guard lock(mutex_);
  flood_bytes_ = plain_bytes;
  flood_stop_ = false;
}
void FiscalServer::StopFlood() { flood_stop_ = true; }
std::size_t FiscalServer::Flooded() const { return flooded_; }
void FiscalServer::SetBeatFlood(std::optional<NotifyBeat> beat) {
  std::lock_guard lock(mutex_);
  beat_flood_ = beat;
  flood_stop_ = false;
}
std::size_t FiscalServer::BeatsSent() const { return beats_sent_; }

void FiscalServer::Violation(const std::string& text) {
  std::lock_guard lock(mutex_);
  violations_.push_back(text);
  cv_.notify_all();
}

// Slots 0 and 1 of the poll array are the main and notification listeners, and slot 2 is the stop
// pipe. Any poll error other than EINTR ends the loop.
void FiscalServer::AcceptLoop() {
  for (;;) {
    pollfd p[3] = {{main_fd_, POLLIN, 0}, {notify_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      const int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      if (i == 0) {
        // Worker threads stay in workers_ until the destructor joins them, so the list grows with
        // every connection.
        workers_.emplace_back([this, fd] { ServeRequest(fd); });
      } else {
        // Shared ownership lets notify_ keep the connection for Push and the waits after its
        // worker returns.
        auto conn = std::make_shared<Conn>(fd);
        workers_.emplace_back([this, conn] { ServeNotify(conn); });
      }
    }
  }
}

// The Conn lives on this stack, so every return closes the socket. That is how each fault path
// drops the link.
void FiscalServer::ServeRequest(int fd) {
  Conn c(fd);
  auto violation = [this](const std::string& t) { Violation("request connection: " + t); };
  const int stop = stop_pipe_[0];
  // Used on the early exits. The normal path stores plain together with the request, under the
  // lock.
  auto record_plain = [&] {
    std::lock_guard lock(mutex_);
    plaintexts_.push_back(c.plain);
  };
  // Point id.
  if (!c.Fill(4, Clock::now() + ms(10000), stop, violation)) {
    // A broken stream has already been reported by Fill.
    if (!c.broken) violation("no point id within 10 s");
    record_plain();
    return;
  }
  c.CheckFlushed(violation);
  const std::int32_t point = FromBE(c.Take(4), 0);
  FiscalFault fault;
  ms delay;
  std::optional<nlohmann::json> greeting;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    point_ids_.push_back(point);
    fault = fault_;
    delay = fault_delay_;
    greeting = greeting_;
    handler = handler_;
  }
  // A point_id of 0 in the options accepts any positive id.
  if (point < 1 || (options_.point_id != 0 && point != options_.point_id))
    violation("point id " + std::to_string(point) + " is not the point's");
  auto wait_close = [&](ms limit) {
    // Asks for one byte more than is unconsumed, so it returns on the first extra byte, on end of
    // stream or when the limit runs out.
    c.Fill(c.plain.size() - c.taken + 1, Clock::now() + limit, stop, violation);
  };
  // Silent until the client gives up or the stall is lifted; then the
  // connection closes, as a server's restart would close it.
  auto stall_until_lifted = [&](FiscalFault stall) {
    // Waits in 20 ms slices so that a change of fault_ or a stop is noticed quickly. It stops
    // after 120 s, when the client sends or closes, or when the stream breaks.
    const auto end = Clock::now() + ms(120000);
    const std::size_t want = c.plain.size() - c.taken + 1;
    while (Clock::now() < end) {
      if (c.Fill(want, std::min(end, Clock::now() + ms(20)), stop, violation) || c.eof || c.broken) return;
      std::lock_guard lock(mutex_);
      if (stopping_ || fault_ != stall) return;
    }
  };
  if (fault == FiscalFault::StallGreeting) {
    stall_until_lifted(fault);
    record_plain();
    return;
  }
  // The greeting frame is 0x02, a 4-byte length and compact JSON; with no greeting it is the
  // length 0 and no body.
  c.Send(greeting ? std::string(1, '\x02') + Int32BE(static_cast<std::int32_t>(greeting->dump().size())) + greeting->dump()
                  : std::string(1, '\x02') + Int32BE(0));
  // The request frame.
  const auto deadline = Clock::now() + ms(10000);
  if (!c.Fill(5, deadline, stop, violation)) {
    if (!c.eof && !c.broken) violation("no request within 10 s");
    record_plain();
    return;
  }
  const std::string head = c.Take(5);
  // The length follows the 0x02 tag in bytes 1 to 4.
  const std::int32_t length = FromBE(head, 1);
  if (head[0] != '\x02') violation("the request does not start with 0x02");
  // A non-positive length skips the Fill. A client that goes silent after the header is reported
  // here too.
  if (length <= 0 || !c.Fill(static_cast<std::size_t>(length), deadline, stop, violation)) {
    violation("the request's JSON is missing or shorter than its length");
    record_plain();
    return;
  }
  c.CheckFlushed(violation);
  const std::string text = c.Take(static_cast<std::size_t>(length));
  nlohmann::json request;
  // A non-ASCII byte is only reported; parsing still goes ahead.
  for (unsigned char ch : text)
    if (ch >= 0x80) {
      violation("the request's JSON is not plain ASCII");
      break;
    }
  try {
    request = nlohmann::json::parse(text);
    if (!request.is_object() || !request.contains("type") || !request["type"].is_string())
      violation("the request is not an object with a \"type\"");
    else if (request.dump(-1, ' ', true) != text)
      violation("the request is not compact JSON with escaped non-ASCII characters: " + text);
  } catch (const std::exception&) {
    violation("the request is not JSON");
  }
  {
    std::lock_guard lock(mutex_);
    // The request is stored even when invalid; after a parse failure it stays a null json.
    requests_.push_back(request);
    request_times_.push_back(std::chrono::steady_clock::now());
    plaintexts_.push_back(c.plain);
    cv_.notify_all();
  }
  // Each fault that returns drops the connection by destroying c. SlowReply and None fall through
  // to a normal answer.
  switch (fault) {
    case FiscalFault::Drop:
      return;
    case FiscalFault::HandleThenDrop:
      // The work is done; the link goes before the answer.
      if (handler) handler(request);
      return;
    case FiscalFault::StallReply:
      stall_until_lifted(fault);
      return;
    case FiscalFault::Corrupt:
      // Raw bytes that were never deflated break the client's inflate. No lock is needed, since
      // only this thread uses c.
      c.SendRaw(std::string("\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8", 8));
      wait_close(ms(10000));
      return;
    case FiscalFault::WrongFirstByte:
      // The byte is properly deflated, so the stream stays valid while the frame tag is wrong.
      c.Send(std::string(1, '\x07'));
      wait_close(ms(10000));
      return;
    case FiscalFault::SlowReply: {
      std::unique_lock lock(mutex_);
      // Waits the full delay; only the destructor cuts it short.
      cv_.wait_for(lock, delay, [this] { return stopping_; });
      break;
    }
    default:
      break;
  }
  // Without a handler every request is answered with {"rc":1}.
  const nlohmann::json reply = handler ? handler(request) : nlohmann::json{{"rc", 1}};
  const std::string body = reply.dump(-1, ' ', true);
  c.Send(std::string(1, '\x02') + Int32BE(static_cast<std::int32_t>(body.size())) + body);
  // The client closes; anything more it sends breaks the protocol.
  const std::size_t before = c.plain.size();
  wait_close(ms(10000));
  if (c.plain.size() > before) violation("the client sent more after the reply");
}

// The handshake reply is a 4-byte zero followed by handshake_extra_, sent in place of a greeting.
void FiscalServer::ServeNotify(std::shared_ptr<Conn> conn) {
  Conn& c = *conn;
  auto violation = [this](const std::string& t) { Violation("notification connection: " + t); };
  const int stop = stop_pipe_[0];
  if (!c.Fill(4, Clock::now() + ms(10000), stop, violation)) return;
  c.CheckFlushed(violation);
  const std::int32_t point = FromBE(c.Take(4), 0);
  if (point < 1 || (options_.point_id != 0 && point != options_.point_id))
    violation("point id " + std::to_string(point) + " is not the point's");
  std::string extra;
  bool drop = false;
  std::size_t flood = 0;
  {
    std::lock_guard lock(mutex_);
    point_ids_.push_back(point);
    extra = handshake_extra_;
    drop = drop_notify_;
    flood = flood_bytes_;
  }
  // Heartbeats and messages among the extra bytes are owed their answers.
  for (std::size_t at = 0; at < extra.size();) {
    if (extra[at] == '\x01') {
      ++c.heartbeats;
      ++at;
    } else if (extra[at] == '\x02' && at + 5 <= extra.size()) {
      const std::int32_t length = FromBE(extra, at + 1);
      if (length < 0 || at + 5 + static_cast<std::size_t>(length) > extra.size()) break;
      ++c.pushes;
      at += 5 + static_cast<std::size_t>(length);
    } else {
      ++at;
    }
  }
  // Packed once the window holds only zeros, a MiB of zeros reads back as
  // a MiB of zeros wherever it is sent again: repeating it costs nothing.
  const std::string zeros(flood > 0 ? std::size_t(1) << 20 : 0, '\0');
  std::string chunk;
  if (flood > 0) {
    // The write lock is held while packing, so nothing else can be deflated between the handshake
    // reply and the flood.
    std::lock_guard write(c.write_lock);
    // The flood follows the handshake's answer in the same write.
    std::string head = c.Pack(Int32BE(0) + extra);
    head += c.Pack(zeros);
    chunk = c.Pack(zeros);
    for (int i = 0; i < 16; ++i) head += chunk;
    flooded_ = 18 * zeros.size();
    c.SendRaw(head);
  } else {
    c.Send(Int32BE(0) + extra);
  }
  {
    // notify_ always points to the latest notification connection; an older one survives only in
    // its own worker.
    std::lock_guard lock(mutex_);
    notify_ = conn;
    ++notify_count_;
    cv_.notify_all();
  }
  // The connection stays registered in notify_ after this shutdown.
  if (drop) {
    shutdown(c.fd, SHUT_RDWR);
    return;
  }
  // Sends one packed MiB at a time while the total stays within the limit. Starting at 18 MiB with
  // a limit of 20 MiB, it sends twice and stops. It also ends on StopFlood, a failed send or a
  // stop.
  for (bool sent = flood > 0; sent && !flood_stop_ && flooded_ + zeros.size() <= flood;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    std::lock_guard write(c.write_lock);
    sent = c.SendRaw(chunk);
    if (sent) flooded_ += zeros.size();
  }
  for (;;) {
    // The beat flood: the next frame once the one before was answered.
    std::string beat;
    {
      std::lock_guard lock(mutex_);
      // The next beat goes out only when nothing is owed, that is, after the previous one was
      // answered.
      if (beat_flood_ && !flood_stop_ && c.heartbeats <= 0 && c.pushes <= 0) {
        if (*beat_flood_ == NotifyBeat::Heartbeat) {
          ++c.heartbeats;
          beat = std::string(1, '\x01');
        } else if (*beat_flood_ == NotifyBeat::EmptyMessage) {
          ++c.pushes;
          beat = std::string(1, '\x02') + Int32BE(0);
        } else {
          ++c.pushes;
          const std::string body = *beat_flood_ == NotifyBeat::WorksMessage
                                       ? R"({"rc":1,"type":"processed_receipts","works":[0]})"
                                       : R"({"rc":1,"type":"processed_receipts","works":[]})";
          beat = std::string(1, '\x02') + Int32BE(static_cast<std::int32_t>(body.size())) + body;
        }
        ++beats_sent_;
      }
    }
    // A failed send means the peer is gone, so the loop ends.
    if (!beat.empty() && !c.Send(beat)) break;
    // Waits at most 500 ms for any byte, so the beat flood and the stop flag are rechecked at
    // least that often.
    if (!c.Fill(c.plain.size() - c.taken + 1, Clock::now() + ms(500), stop, violation)) {
      if (c.eof || c.broken) break;
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      continue;
    }
    c.CheckFlushed(violation);
    // Takes everything unconsumed; each byte is one answer.
    const std::string got = c.Take(c.plain.size() - c.taken);
    std::lock_guard lock(mutex_);
    for (char ch : got) {
      if (ch == '\x01') {
        // The count is compared before it is decremented, so an answer nobody asked for is
        // reported and drives the count negative.
        if (c.heartbeats-- <= 0) violations_.push_back("notification connection: 0x01 without a heartbeat");
      } else if (ch == '\x02') {
        if (c.pushes-- <= 0) violations_.push_back("notification connection: 0x02 without a pushed message");
      } else {
        violations_.push_back("notification connection: unexpected byte from the client");
      }
      // Every byte is recorded, valid or not, for NotifyAnswers.
      c.answers.push_back(ch);
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mutex_);
  // The flag is true only when the socket reached end of stream, not when the stream broke or the
  // server stopped.
  c.closed_by_client = c.eof;
  cv_.notify_all();
}

// Becomes true once the latest notification connection is registered and not closed by its client.
bool FiscalServer::WaitNotifyClient(ms timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return notify_ && !notify_->closed_by_client; });
}

int FiscalServer::NotifyConnections() const {
  std::lock_guard lock(mutex_);
  return notify_count_;
}

// The count is raised before sending, so an answer that races back is already owed when the worker
// checks it.
bool FiscalServer::SendHeartbeats(int count) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mutex_);
    c = notify_;
    if (!c) return false;
    c->heartbeats += count;
  }
  return c->Send(std::string(static_cast<std::size_t>(count), '\x01'));
}

bool FiscalServer::Push(const nlohmann::json& message) {
  const std::string body = message.dump(-1, ' ', true);
  return PushRaw(std::string(1, '\x02') + Int32BE(static_cast<std::int32_t>(body.size())) + body);
}

bool FiscalServer::PushRaw(const std::string& plain) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mutex_);
    c = notify_;
    if (!c) return false;
    // Only frames that start with 0x02 owe an answer; other raw bytes do not.
    if (!plain.empty() && plain[0] == '\x02') ++c->pushes;
  }
  return c->Send(plain);
}

bool FiscalServer::PushCorrupt() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mutex_);
    c = notify_;
    if (!c) return false;
  }
  // The write lock keeps these raw bytes from landing inside another message's deflate output.
  std::lock_guard write(c->write_lock);
  return c->SendRaw(std::string("\xFF\xFE\xFD\xFC\xFB\xFA\xF9\xF8", 8));
}

// shutdown rather than close: the descriptor stays owned by the Conn, while the worker's pending
// poll and recv see the connection end.
void FiscalServer::DropNotifyClient() {
  std::lock_guard lock(mutex_);
  if (notify_) shutdown(notify_->fd, SHUT_RDWR);
}

std::string FiscalServer::NotifyAnswers() const {
  std::lock_guard lock(mutex_);
  return notify_ ? notify_->answers : std::string();
}

bool FiscalServer::WaitNotifyAnswers(std::size_t count, ms timeout) const {
  std::unique_lock lock(mutex_);
  // Counts the answers of the latest notification connection only.
  return cv_.wait_for(lock, timeout, [&] { return notify_ && notify_->answers.size() >= count; });
}

bool FiscalServer::NotifyClosedByClient(ms timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return notify_ && notify_->closed_by_client; });
}

// Each accessor returns a copy taken under the mutex, so callers never share vectors with the
// workers.
std::vector<nlohmann::json> FiscalServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::chrono::steady_clock::time_point> FiscalServer::RequestTimes() const {
  std::lock_guard lock(mutex_);
  return request_times_;
}

bool FiscalServer::WaitRequests(std::size_t count, ms timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::vector<std::string> FiscalServer::RequestPlaintexts() const {
  std::lock_guard lock(mutex_);
  return plaintexts_;
}

std::vector<std::int32_t> FiscalServer::PointIds() const {
  std::lock_guard lock(mutex_);
  return point_ids_;
}

std::vector<std::string> FiscalServer::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

}  // namespace tp::sim
