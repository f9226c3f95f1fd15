// The engine against a server that answers badly or without end: every case ends with a clear
// error (or, for odd but valid answers, the answer), and a second request to the same server,
// sent while the bad one runs, is answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "foundation/http/client.hpp"
#include "gzip.hpp"
#include "raw_tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using zorvi::http::Client;
using zorvi::http::ClientOptions;
using zorvi::http::Error;
using zorvi::http::Request;
using zorvi::test::RawTlsServer;
using Connection = RawTlsServer::Connection;

// Base unit for the sizes and caps below: 1 << 20 is 1048576 bytes, so 64 * mib is the 64 MiB that
// the expected messages name.
constexpr std::size_t mib = 1 << 20;

// Trusts the test CA in addition, so that handshakes with the local TLS server can verify. A
// failed create is recorded as a test failure and gives a null pointer, so callers must assert on
// the result before using it.
std::shared_ptr<Client> make_client(std::chrono::milliseconds connect_timeout) {
  ClientOptions options;
  options.user_agent = "ZorviDesktopWrapper/9.9.9";
  options.extra_ca_file = ZORVI_TEST_CA;
  options.connect_timeout = connect_timeout;
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message);
  return client ? *client : nullptr;
}

// Writes the pattern until the client goes away or the server stops.
void endless(Connection& connection, std::string_view head) {
  // A failed write is how a handler learns that its peer is gone; if even the head cannot be sent,
  // there is no point in starting the loop.
  if (!connection.write(head))
    return;
  const std::string piece(64 * 1024, 'x');
  while (connection.write(piece)) {
  }
}

// The head has neither a Content-Length nor chunked encoding, so the body would end only with the
// connection. A client cannot refuse it from the head; it has to count what arrives or run into
// its time limit.
void endless_body(Connection& connection) {
  endless(connection, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
}

// A listening socket nobody accepts on: the kernel completes TCP, nobody ever answers TLS.
struct SilentListener {
  int fd = -1;
  // Stays 0 unless each step of the constructor succeeds, so a test can check this one field to
  // know that the listener is usable.
  int port = 0;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which makes the kernel choose a free one at bind;
    // getsockname then reads the chosen port back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~SilentListener() {
    if (fd >= 0)
      close(fd);
  }
};

// The most memory this process has held at once (VmHWM).
std::size_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is given in kB: for "VmHWM:   20480 kB", substr(6) drops the label, stoull skips
    // the blanks and stops before the unit, and the result is 20480 * 1024 = 20971520 bytes.
    if (line.starts_with("VmHWM:"))
      return std::stoull(line.substr(6)) * 1024;
  }
  // Zero means that no such line was found.
  return 0;
}

// 1 GiB of zeros in about 1 MiB of gzip, announced with its encoded length.
void compression_bomb(Connection& connection) {
  // Static, so the costly compression runs on the first call and the second case that uses it gets
  // the same bytes.
  static const std::string bomb = zorvi::test::gzip_repeated(std::string(1, '\0'), 1024 * mib);
  // Content-Length counts the compressed bytes, about 1 MiB, and so passes a 64 MiB cap. Only
  // counting the output during decoding can reveal the excess.
  connection.write(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
      "Content-Length: " +
      std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
}

// One row of the table below. Rows use designated initializers, so they must name fields in the
// declared order, and a field left out keeps its default: an ordinary request that is expected to
// succeed with status 200.
struct Case {
  std::string name;
  std::function<void(Connection&)> answer;  // to the request for /case
  std::function<void(Request&)> shape = [](Request&) {};
  std::string error;  // a part of the expected message; empty: an answer is expected
  // Compared only when an error is expected. The default fits failures in the handshake or the
  // response head; rows that fail after the head name Body.
  Error::Stage stage = Error::Stage::Send;
  std::uint16_t status = 200;
  bool silent_tls = false;  // /case goes to a server that never completes the handshake
};

// Bytes a reader took, and whether the reader has stopped taking them.
struct Reader {
  // Atomic because the body callbacks may add to it on another thread than the one that checks it.
  std::atomic<std::size_t> taken = 0;
  // SIZE_MAX stands for a reader that never stops; the test also uses it to tell whether a case
  // set a limit.
  std::size_t stop_after = SIZE_MAX;
};

// Each case gets its own server and client. The bad request is submitted without waiting, an
// ordinary one is performed while it is outstanding, and only then is the bad result awaited and
// compared with the row.
TEST(HostileServerTest, EveryCaseEndsClearlyAndOtherRequestsGoOn) {
  auto reader = std::make_shared<Reader>();
  // Turns a request into a streaming one. The callbacks hold the reader by shared pointer, so it
  // lives as long as any request that still refers to it.
  auto read_all = [reader](Request& request) {
    request.on_body_chunk = [reader](const zorvi::http::BodyHead&, std::string_view chunk) {
      reader->taken += chunk.size();
      return true;
    };
    // Asks the engine to pause once enough was taken. With the default limit the condition stays
    // false in practice.
    request.hold_body = [reader] { return reader->taken >= reader->stop_after; };
  };
  const std::vector<Case> cases = {
      {.name = "a header line of 1 MiB",
       .answer =
           [](Connection& c) {
             c.write("HTTP/1.1 200 OK\r\nX-Long: " + std::string(mib, 'a') +
                     "\r\nContent-Length: 0\r\n\r\n");
           },
       .error = "a response header line is longer than the 100 KiB allowed"},
      {.name = "10,000 header lines",
       .answer =
           [](Connection& c) {
             std::string head = "HTTP/1.1 200 OK\r\n";
             // Each line has at most 17 bytes, about 169 kB together, so the limit on the length
             // of one line is not touched and the number of fields is what gets refused.
             for (int i = 0; i < 10'000; ++i)
               head += "X-Field-" + std::to_string(i) + ": v\r\n";
             c.write(head + "Content-Length: 0\r\n\r\n");
           },
       .error = "the response has more than 1000 header fields"},
      {.name = "Content-Length of 1 TiB with a short body",
       .answer =
           [](Connection& c) {
             // 1099511627776 is 2^40. Five bytes follow and the handler returns, so the error is
             // about the early end and not about the announced size.
             c.write("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nshort");
           },
       .error = "transfer closed",
       .stage = Error::Stage::Body},
      {.name = "Content-Length of 1 TiB, read whole",
       .answer =
           [](Connection& c) {
             // The same bytes as in the case before; only max_body differs, and with it the
             // announced length alone is enough to refuse the response.
             c.write("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nshort");
           },
       .shape = [](Request& r) { r.max_body = 64 * mib; },
       .error = "the response body announces 1099511627776 bytes, more than the 64 MiB read "
                "whole at most",
       .stage = Error::Stage::Body},
      {.name = "an endless body to a reader, until the time limit",
       .answer = endless_body,
       .shape =
           [&](Request& r) {
             read_all(r);
             r.timeout = 1500ms;
           },
       .error = "Timeout was reached",
       .stage = Error::Stage::Body},
      {.name = "an endless body to a reader that stops reading",
       .answer = endless_body,
       .shape =
           [&](Request& r) {
             // Set here and not in the table's setup, because the loop resets the limit before it
             // calls shape. The timeout must still fire while the transfer is held.
             reader->stop_after = 2 * mib;
             read_all(r);
             r.timeout = 1500ms;
           },
       .error = "Timeout was reached",
       .stage = Error::Stage::Body},
      {.name = "an endless body read whole",
       .answer = endless_body,
       .shape = [](Request& r) { r.max_body = 64 * mib; },
       .error = "the response body is longer than the 64 MiB read whole at most",
       .stage = Error::Stage::Body},
      {.name = "a compressed body that inflates beyond the cap, read whole",
       .answer = compression_bomb,
       .shape = [](Request& r) { r.max_body = 64 * mib; },
       .error = "the response body decodes to more than the 64 MiB allowed",
       .stage = Error::Stage::Body},
      {.name = "a compressed body that inflates beyond the cap, to a reader",
       .answer = compression_bomb,
       .shape = read_all,
       .error = "the response body decodes to more than the 64 MiB allowed",
       .stage = Error::Stage::Body},
      {.name = "one byte per second",
       .answer =
           [](Connection& c) {
             // The response has 40 bytes and would take about 40 seconds. At 1.5 seconds only
             // about two have been sent, so the time limit strikes within the status line and the
             // stage is still Send.
             for (char byte : std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) {
               if (!c.write(std::string_view(&byte, 1)))
                 return;
               std::this_thread::sleep_for(1s);
             }
           },
       .shape = [](Request& r) { r.timeout = 1500ms; },
       .error = "Timeout was reached"},
      {.name = "a TLS handshake that never completes: the connect limit holds",
       .answer = [](Connection&) {},
       .error = "Timeout was reached",
       .silent_tls = true},
      {.name = "malformed chunked encoding",
       .answer =
           [](Connection& c) {
             // "zz" is not a hexadecimal chunk size. The head before it is valid, so the failure
             // belongs to the body.
             c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
           },
       .error = "chunk",
       .stage = Error::Stage::Body},
      {.name = "a close in the middle of a chunk",
       .answer =
           [](Connection& c) {
             // The chunk size is hexadecimal: 10 announces 16 bytes, of which three arrive.
             c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc");
           },
       .error = "transfer closed",
       .stage = Error::Stage::Body},
      {.name = "a stream of 1xx responses",
       .answer =
           [](Connection& c) {
             // A 1xx response is interim, so the client keeps waiting for a final one. Each block
             // is small and valid by itself; the limit on header bytes added up over them ends the
             // exchange.
             while (c.write("HTTP/1.1 102 Processing\r\nX-Step: 1\r\n\r\n")) {
             }
           },
       .error = "Too large response headers"},
      {.name = "status 000",
       .answer =
           [](Connection& c) { c.write("HTTP/1.1 000 Nothing\r\nContent-Length: 2\r\n\r\nok"); },
       .error = "Unsupported response code in HTTP response"},
      {.name = "status 999 is an answer",
       .answer = [](Connection& c) { c.write("HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok"); },
       .status = 999},
      {.name = "a control byte in a header value",
       .answer =
           [](Connection& c) {
             // The escape ends after 01 because z is not a hexadecimal digit, so the value is a,
             // the byte 1, and z.
             c.write("HTTP/1.1 200 OK\r\nX-Bad: a\x01z\r\nContent-Length: 2\r\n\r\nok");
           },
       .error = "the response has a header field outside the HTTP grammar"},
      {.name = "a header name that is not a token",
       .answer =
           [](Connection& c) {
             c.write("HTTP/1.1 200 OK\r\nX Bad(): v\r\nContent-Length: 2\r\n\r\nok");
           },
       .error = "the response has a header field outside the HTTP grammar"},
  };

  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One reader serves the whole table, so the count and limit of the case before must be
    // cleared, and that before shape runs.
    reader->taken = 0;
    reader->stop_after = SIZE_MAX;
    RawTlsServer server([&c](Connection& connection) {
      // Ordinary requests are answered in a loop, so a connection can be used again; /case gets
      // its answer once and then the handler returns.
      while (auto request = connection.read_request()) {
        // The space after the path makes it match as a whole, not as a prefix of a longer one.
        if (request->request_line.starts_with("GET /case ")) {
          c.answer(connection);
          return;
        }
        if (!connection.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine"))
          return;
      }
    });
    ASSERT_TRUE(server.start());
    // The connect limit is shortened only where it is what the case is about; the request
    // beside it then goes on a connection made before, so that no handshake of its own meets
    // that limit on a busy machine.
    auto client = make_client(c.silent_tls ? 2000ms : 15'000ms);
    ASSERT_TRUE(client);
    if (c.silent_tls) {
      auto warm = client->perform(Request{.method = "GET", .url = server.origin() + "/warm"});
      ASSERT_TRUE(warm.has_value()) << warm.error().message;
    }

    Request bad{.method = "GET",
                .url = (c.silent_tls ? "https://127.0.0.1:" + std::to_string(silent.port)
                                     : server.origin()) +
                       "/case"};
    // Set before shape, which may shorten it. It is below the 30 seconds waited for the result, so
    // a case that hangs should end as a timeout error with a message to compare.
    bad.timeout = 20s;
    c.shape(bad);
    std::promise<zorvi::http::Result> promise;
    auto bad_result = promise.get_future();
    client->submit(std::move(bad), [&promise](zorvi::http::Result result) {
      promise.set_value(std::move(result));
    });

    // Beside it, on a connection of its own, an ordinary request is answered.
    auto fine = client->perform(Request{.method = "GET", .url = server.origin() + "/fine"});
    ASSERT_TRUE(fine.has_value()) << fine.error().message;
    EXPECT_EQ(fine->body, "fine");

    ASSERT_EQ(bad_result.wait_for(30s), std::future_status::ready);
    auto result = bad_result.get();
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->status, c.status);
    } else {
      ASSERT_FALSE(result.has_value()) << "status " << result->status;
      // Only a part is compared, so the row need not repeat the full text of the message.
      EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
      EXPECT_EQ(result.error().stage, c.stage) << result.error().message;
    }
    // A reader that stopped reading holds the transfer: what reached it stays near its limit.
    if (reader->stop_after != SIZE_MAX) {
      // Data already on its way may still arrive after the pause, hence the allowance of 1 MiB: a
      // reader that stops at 2 MiB must have taken less than 3 MiB.
      EXPECT_LT(reader->taken.load(), reader->stop_after + mib);
    }
    // Picks the two compression cases by their expected message. When the body is read whole, no
    // chunk callback is set and the count stays 0.
    if (c.error.find("decodes to more") != std::string::npos) {
      // Nothing beyond the decoded cap reaches a reader, and memory never holds the inflated
      // gigabyte.
      EXPECT_LE(reader->taken.load(), 64 * mib);
      // The bound lies between the 64 MiB cap and the inflated 1024 MiB. The peak never falls, so
      // memory used by earlier cases counts too.
      EXPECT_LT(peak_rss(), 512 * mib);
    }
    client.reset();
    server.stop();
  }
}

// A transfer whose keep_going turns false stops when asked, held or not, and its connection is
// closed: the server's next write fails.
TEST(HostileServerTest, AStoppedTransferClosesItsConnection) {
  // Held, the client stops taking data while the server pushes large pieces; slow, it keeps
  // reading a byte about each 100 ms. The stop has to work in both states.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "slow");
    std::promise<void> closed;
    auto closed_seen = closed.get_future();
    RawTlsServer server([&](Connection& connection) {
      if (!connection.read_request())
        return;
      // The announced length is far beyond what either variant delivers during the test, so the
      // transfer cannot complete by itself.
      connection.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
      const std::string piece(held ? 256 * 1024 : 1, 'x');
      while (connection.write(piece)) {
        if (!held)
          std::this_thread::sleep_for(100ms);
      }
      // Reached only after a write has failed. A promise can be set just once, so this relies on a
      // single connection sending a request.
      closed.set_value();
    });
    ASSERT_TRUE(server.start());
    auto client = make_client(15'000ms);
    ASSERT_TRUE(client);
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    auto taken = std::make_shared<std::atomic<std::size_t>>(0);
    Request request{.method = "GET", .url = server.origin() + "/slow"};
    // Longer than the 30 seconds waited below, so the request's own time limit cannot be what ends
    // it.
    request.timeout = 60s;
    request.on_body_chunk = [taken](const zorvi::http::BodyHead&, std::string_view chunk) {
      *taken += chunk.size();
      return true;
    };
    request.hold_body = [taken, held] { return held && *taken > 0; };
    request.keep_going = [wanted] { return wanted->load(); };
    std::promise<zorvi::http::Result> promise;
    auto result = promise.get_future();
    client->submit(std::move(request),
                   [&promise](zorvi::http::Result r) { promise.set_value(std::move(r)); });
    // Waits for the first body bytes, so that the stop meets a transfer already under way and, in
    // the held variant, one whose hold condition is true.
    while (*taken == 0)
      std::this_thread::sleep_for(10ms);
    *wanted = false;
    // The flag has to be cleared first, because keep_going reads it when the client checks.
    client->check_keep_going();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    auto stopped = result.get();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message, "the request was stopped");
    // Checked while the client still exists, so the closed connection comes from the stopped
    // transfer and not from the client's destruction.
    EXPECT_EQ(closed_seen.wait_for(30s), std::future_status::ready);
    client.reset();
    server.stop();
  }
}

}  // namespace
