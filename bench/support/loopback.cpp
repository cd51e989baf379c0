/*
 * Sets up pairs of loopback sockets on given addresses and measures traffic between them.
 * BoundSocket parses the address text into a SocketAddress, then opens and binds a socket;
 * LocalAddress reads back the port the kernel picked so the other end can connect to it.
 * TcpStream, UdpFlood and UdpLockstep each bind two sockets this way, connect them, run the sender
 * and receiver on their threads, and gather counts and elapsed time into a result whose rate
 * methods divide by nanoseconds. Errors on worker threads are stored in captured variables and
 * thrown as std::system_error only after join, so no exception leaves a thread.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane::bench {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

SocketAddress socketAddress(const std::string& address, uint16_t port) {
  SocketAddress sa;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa.storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    sa.length = sizeof(*v4);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    sa.length = sizeof(*v6);
  } else {
    throw std::system_error(EINVAL, std::generic_category(), "address " + address);
  }
  return sa;
}

void connectTo(int fd, const SocketAddress& peer) {
  if (::connect(fd, peer.Get(), peer.length) != 0) throwErrno("connect");
}

}  // namespace

Fd BoundSocket(int type, const std::string& address, uint16_t port) {
  const SocketAddress sa = socketAddress(address, port);
  // The parsed family picks the socket's domain, and SOCK_CLOEXEC keeps the descriptor out of
  // child processes.
  Fd fd(::socket(sa.storage.ss_family, type | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) throwErrno("socket");
  // The SO_REUSEADDR result is not checked, so a failure here would only show up at bind.
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(fd.Get(), sa.Get(), sa.length) != 0) throwErrno("bind " + address);
  return fd;
}

SocketAddress LocalAddress(int fd) {
  SocketAddress sa;
  // On input the length must hold the buffer size; getsockname then replaces it with the real
  // address length.
  sa.length = sizeof(sa.storage);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa.storage), &sa.length) != 0) {
    throwErrno("getsockname");
  }
  return sa;
}

void PinThisThread(int cpu) {
  // CPU numbers outside 0 to hardware_concurrency()-1 are skipped, and if hardware_concurrency()
  // returns 0, every CPU is skipped.
  if (cpu < 0 || static_cast<unsigned>(cpu) >= std::thread::hardware_concurrency()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Best effort: an unpinned run is still a valid, only noisier, measurement.
  (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

double StreamResult::BytesPerSecond() const {
  // Elapsed time is in nanoseconds, hence the 1e9: 1,000,000 bytes over 500,000,000 ns gives 2e6
  // bytes/s. A zero elapsed time gives 0 instead of a division by zero.
  return elapsed.count() > 0 ? static_cast<double>(bytes) * 1e9 / elapsed.count() : 0.0;
}

double DatagramResult::SentPerSecond() const {
  return elapsed.count() > 0 ? static_cast<double>(sent) * 1e9 / elapsed.count() : 0.0;
}

double DatagramResult::ReceivedPerSecond() const {
  return elapsed.count() > 0 ? static_cast<double>(received) * 1e9 / elapsed.count() : 0.0;
}

StreamResult TcpStream(const std::string& from, const std::string& to,
                       std::chrono::nanoseconds duration, size_t chunk, bool pin) {
  Fd listener = BoundSocket(SOCK_STREAM, to);
  if (::listen(listener.Get(), 1) != 0) throwErrno("listen");
  Fd client = BoundSocket(SOCK_STREAM, from);
  // Connects to the port the kernel picked for the listener, which is already listening, so the
  // accept below finds the connection waiting in the backlog.
  connectTo(client.Get(), LocalAddress(listener.Get()));
  Fd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (server.Get() < 0) throwErrno("accept");

  StreamResult result;
  std::atomic<int> readError{0};
  Clock::time_point end;
  // Start is taken before the reader exists, and end when the reader sees end of stream, so the
  // span covers every byte written.
  const Clock::time_point start = Clock::now();
  std::thread reader([&] {
    if (pin) PinThisThread(1);
    std::vector<char> buffer(chunk);
    for (;;) {
      const ssize_t n = ::read(server.Get(), buffer.data(), buffer.size());
      if (n > 0) {
        result.bytes += static_cast<uint64_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        readError = errno;
        break;
      }
    }
    end = Clock::now();
  });

  int writeError = 0;
  {
    if (pin) PinThisThread(0);
    const std::vector<char> data(chunk, 'x');
    const Clock::time_point stopAt = start + duration;
    // Each chunk is sent in full, with the inner loop taking up partial sends, before the clock is
    // read again, so the last chunk can run past stopAt.
    while (Clock::now() < stopAt) {
      size_t done = 0;
      while (done < data.size()) {
        const ssize_t n = ::send(client.Get(), data.data() + done, data.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          writeError = errno;
          break;
        }
        done += static_cast<size_t>(n);
      }
      if (writeError != 0) break;
    }
    ::shutdown(client.Get(), SHUT_WR);
  }
  // The write-side shutdown above is what makes the reader's read return 0; without it this join
  // would wait forever.
  reader.join();
  if (writeError != 0) throw std::system_error(writeError, std::generic_category(), "send");
  if (readError != 0) throw std::system_error(readError, std::generic_category(), "read");
  result.elapsed = end - start;
  return result;
}

DatagramResult UdpFlood(const std::string& from, const std::string& to,
                        std::chrono::nanoseconds duration, size_t payload, bool pin) {
  Fd tx = BoundSocket(SOCK_DGRAM, from);
  Fd rx = BoundSocket(SOCK_DGRAM, to);
  // Connecting both ways sends tx's datagrams to rx, and makes rx accept datagrams only from tx.
  connectTo(tx.Get(), LocalAddress(rx.Get()));
  connectTo(rx.Get(), LocalAddress(tx.Get()));
  // Wakes the receiver now and then to see whether the sender has finished.
  const timeval wake{0, 100 * 1000};
  if (::setsockopt(rx.Get(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof(wake)) != 0) {
    throwErrno("SO_RCVTIMEO");
  }

  DatagramResult result;
  std::atomic<bool> senderDone{false};
  std::atomic<int> readError{0};
  std::thread receiver([&] {
    if (pin) PinThisThread(1);
    std::vector<char> buffer(payload + 1);
    for (;;) {
      // Once senderDone is set, recv stops blocking and the loop leaves at the first empty queue.
      // Before that, the 100 ms receive timeout returns EAGAIN so the flag is checked again.
      const int flags = senderDone ? MSG_DONTWAIT : 0;
      const ssize_t n = ::recv(rx.Get(), buffer.data(), buffer.size(), flags);
      if (n >= 0) {
        ++result.received;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (senderDone) break;  // drained what was queued when the sender stopped
      } else if (errno != EINTR) {
        readError = errno;
        break;
      }
    }
  });

  int sendError = 0;
  const Clock::time_point start = Clock::now();
  {
    if (pin) PinThisThread(0);
    const std::vector<char> data(payload, 'u');
    const Clock::time_point stopAt = start + duration;
    // The clock is read once per batch: at tens of thousands of datagrams a
    // second, reading it per datagram would be a noticeable part of the loop.
    constexpr int kBatch = 64;
    while (sendError == 0 && Clock::now() < stopAt) {
      for (int i = 0; i < kBatch; ++i) {
        const ssize_t n = ::send(tx.Get(), data.data(), data.size(), 0);
        // Short sends and EINTR, ENOBUFS or EAGAIN count as not sent but keep the flood going; any
        // other error ends it.
        if (n == static_cast<ssize_t>(data.size())) {
          ++result.sent;
        } else if (n < 0 && errno != EINTR && errno != ENOBUFS && errno != EAGAIN) {
          sendError = errno;
          break;
        }
      }
    }
  }
  // Elapsed covers only the sending and is read before the receiver is told to drain, so both
  // rates divide by the same span.
  result.elapsed = Clock::now() - start;
  senderDone = true;
  receiver.join();
  if (sendError != 0) throw std::system_error(sendError, std::generic_category(), "send");
  if (readError != 0) throw std::system_error(readError, std::generic_category(), "recv");
  return result;
}

DatagramResult UdpLockstep(const std::string& from, const std::string& to,
                           std::chrono::nanoseconds duration, size_t payload, bool pin) {
  Fd tx = BoundSocket(SOCK_DGRAM, from);
  Fd rx = BoundSocket(SOCK_DGRAM, to);
  connectTo(tx.Get(), LocalAddress(rx.Get()));
  connectTo(rx.Get(), LocalAddress(tx.Get()));

  DatagramResult result;
  int error = 0;
  // Points only at string literals, so it stays valid after the worker ends.
  const char* failed = "";
  // Running the loop on its own thread means PinThisThread changes only that thread's affinity,
  // not the caller's.
  std::thread worker([&] {
    if (pin) PinThisThread(0);
    const std::vector<char> data(payload, 'u');
    std::vector<char> buffer(payload + 1);
    const Clock::time_point start = Clock::now();
    const Clock::time_point stopAt = start + duration;
    // The clock is read once per batch, as in UdpFlood.
    constexpr int kBatch = 64;
    while (error == 0 && Clock::now() < stopAt) {
      for (int i = 0; i < kBatch; ++i) {
        if (::send(tx.Get(), data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
          error = errno;
          failed = "send";
          break;
        }
        ++result.sent;
        // recv blocks with no timeout, which works because every recv follows its own send. On a
        // normal return sent equals received.
        if (::recv(rx.Get(), buffer.data(), buffer.size(), 0) < 0) {
          error = errno;
          failed = "recv";
          break;
        }
        ++result.received;
      }
    }
    result.elapsed = Clock::now() - start;
  });
  worker.join();
  // error, failed and result are read only after join, so plain variables are enough.
  if (error != 0) throw std::system_error(error, std::generic_category(), failed);
  return result;
}

}  // namespace corvane::bench
