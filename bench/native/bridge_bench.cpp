// The native hot paths of a proxied request in isolation: reading the request record the page
// sends, writing the response record it gets back, Base64 against a plain copy of the same
// bytes, and the whole native cost of a 1 MiB exchange against libcurl's own transfer time on
// a warm loopback TLS connection.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bridge/http_records.hpp"
#include "bridge/native_http.hpp"
#include "casement/core/page_scripts.hpp"
#include "casement/core/responder.hpp"
#include "foundation/base64.hpp"
#include "foundation/http/client.hpp"

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * 1024;

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i * 31) & 255);
  return bytes;
}

// The invoke message as the page's script hands it over, with a bytes body of `size` bytes.
std::string invoke_message(std::size_t size) {
  std::string body = size == 0 ? R"({"kind":"empty"})"
                               : R"({"kind":"bytes","base64":")" +
                                     zorvi::base64::encode(pattern_bytes(size)) + "\"}";
  return R"({"args":{"request":{"method":"POST","url":"https://127.0.0.1:47802/api/v1/notes",)"
         R"("headers":[{"name":"content-type","value":"application/octet-stream"},)"
         R"({"name":"accept","value":"*/*"}],"body":)" +
         body +
         R"(,"pageOrigin":"https://127.0.0.1:47801","pageUrl":"https://127.0.0.1:47801/notes"}},)"
         R"("cmd":"bridge_native_http_request","key":"0123456789abcdef0123456789abcdef"})";
}

// The native side's reading of a request: the message, then the record, then the body bytes.
std::string read_request(const std::string& text) {
  auto message = casement::page::parse_invoke_message(text);
  if (!message)
    throw std::runtime_error(message.error().message);
  auto request = zorvi::read_native_http_request(message->args.at("request"));
  if (!request)
    throw std::runtime_error(request.error());
  zorvi::http::Request out;
  if (auto applied = zorvi::apply_request_body(out, request->body); !applied)
    throw std::runtime_error(applied.error().message());
  auto* bytes = std::get_if<zorvi::http::BytesBody>(&out.body);
  return bytes ? std::move(bytes->bytes) : std::string();
}

// The native side's answer to a response of `bytes`: body record, response record, envelope,
// and one copy standing in for the hand-over to the page's JavaScript string.
std::string write_response(std::string_view bytes) {
  zorvi::NativeHttpResponse response;
  response.url = "https://127.0.0.1:47802/api/v1/attachments/1";
  response.status = 200;
  response.status_text = "OK";
  response.headers = {{"content-type", "application/octet-stream"},
                      {"date", "Wed, 16 Dec 2026 12:00:00 GMT"}};
  response.body = zorvi::build_response_body(bytes, std::string("application/octet-stream"));
  std::string envelope =
      casement::answer_envelope({true, zorvi::write_native_http_response(response)});
  std::string handed(envelope.size(), '\0');
  std::memcpy(handed.data(), envelope.data(), envelope.size());
  return handed;
}

void BM_ReadRequestRecord(benchmark::State& state) {
  const std::string text = invoke_message(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(read_request(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadRequestRecord)->Arg(KiB)->Arg(MiB)->Arg(10 * MiB)->Unit(benchmark::kMicrosecond);

void BM_WriteResponseRecord(benchmark::State& state) {
  const std::string bytes = pattern_bytes(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(write_response(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_WriteResponseRecord)->Arg(KiB)->Arg(MiB)->Arg(10 * MiB)->Unit(benchmark::kMicrosecond);

void BM_Base64Encode(benchmark::State& state) {
  const std::string bytes = pattern_bytes(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(zorvi::base64::encode(bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(KiB)->Arg(MiB)->Arg(10 * MiB)->Unit(benchmark::kMicrosecond);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = zorvi::base64::encode(pattern_bytes(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(zorvi::base64::decode(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(state.range(0)));
}
BENCHMARK(BM_Base64Decode)->Arg(KiB)->Arg(MiB)->Arg(10 * MiB)->Unit(benchmark::kMicrosecond);

// The floor for both: a fresh buffer holding a copy of the same bytes.
void BM_MemoryCopy(benchmark::State& state) {
  const std::string bytes = pattern_bytes(state.range(0));
  for (auto _ : state) {
    std::string copy(bytes.size(), '\0');
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_MemoryCopy)->Arg(KiB)->Arg(MiB)->Arg(10 * MiB)->Unit(benchmark::kMicrosecond);

// ---- the 1 MiB exchange: native bridge cost against libcurl's transfer time ----

// A loopback TLS server with the build's test certificate, for the transfer-time baseline.
class LoopbackServer {
 public:
  LoopbackServer()
      : m_server(ZORVI_TEST_PKI_DIR "/server.pem", ZORVI_TEST_PKI_DIR "/server.key"),
        m_body(pattern_bytes(MiB)) {
    m_server.Get("/bytes", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(m_body, "application/octet-stream");
    });
    m_server.Post("/sink", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(std::to_string(request.body.size()), "text/plain");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    for (int i = 0; i < 500 && !m_server.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~LoopbackServer() {
    m_server.stop();
    m_thread.join();
  }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path);
  }

 private:
  httplib::SSLServer m_server;
  std::string m_body;
  int m_port = 0;
  std::thread m_thread;
};

LoopbackServer& loopback_server() {
  static LoopbackServer server;
  return server;
}

std::shared_ptr<zorvi::http::Client> loopback_client() {
  static auto client = [] {
    zorvi::http::ClientOptions options;
    options.user_agent = "bench";
    options.extra_ca_file = ZORVI_TEST_PKI_DIR "/ca.pem";
    auto created = zorvi::http::Client::create(std::move(options));
    if (!created)
      throw std::runtime_error(created.error().message);
    return *created;
  }();
  return client;
}

void run_transfer(benchmark::State& state, zorvi::http::Request prototype) {
  auto client = loopback_client();
  for (auto _ : state) {
    auto result = client->perform(prototype);
    if (!result || result->status != 200) {
      state.SkipWithError("the loopback transfer failed");
      return;
    }
    benchmark::DoNotOptimize(result->body);
  }
}

zorvi::http::Request transfer_request(std::string method, std::string url, zorvi::http::Body body) {
  zorvi::http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

void BM_CurlTransfer_Download1MiB(benchmark::State& state) {
  run_transfer(state,
               transfer_request("GET", loopback_server().url("/bytes"), zorvi::http::NoBody{}));
}
BENCHMARK(BM_CurlTransfer_Download1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CurlTransfer_Upload1MiB(benchmark::State& state) {
  run_transfer(state, transfer_request("POST", loopback_server().url("/sink"),
                                       zorvi::http::BytesBody{pattern_bytes(MiB)}));
}
BENCHMARK(BM_CurlTransfer_Upload1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A small request record in, a 1 MiB binary answer out.
void BM_BridgeCost_Download1MiB(benchmark::State& state) {
  const std::string request = invoke_message(0);
  const std::string bytes = pattern_bytes(MiB);
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_request(request));
    benchmark::DoNotOptimize(write_response(bytes));
  }
}
BENCHMARK(BM_BridgeCost_Download1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 1 MiB request record in, a small answer out.
void BM_BridgeCost_Upload1MiB(benchmark::State& state) {
  const std::string request = invoke_message(MiB);
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_request(request));
    benchmark::DoNotOptimize(write_response(std::string_view()));
  }
}
BENCHMARK(BM_BridgeCost_Upload1MiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
