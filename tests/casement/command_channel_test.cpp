// The command channel's checks, the same on every backend: what a frame posts without the
// webview's invoke key is refused like an unknown command, large messages are read off the UI
// thread, and large answers are kept once for the page to fetch through the channel scheme.

#include <gtest/gtest.h>

#include <string>

#include "casement/core/page_scripts.hpp"
#include "casement/headless/headless_app.hpp"

namespace {

using casement::AppConfig;
using casement::Builder;
using casement::Json;
using casement::headless::HeadlessApp;

constexpr const char* app_url = "https://127.0.0.1:47801/home";
const std::string channel =
    std::string(casement::page::channel_scheme) + "://" + std::string(casement::page::channel_host);
const std::size_t large = casement::page::large_message_size;

std::vector<std::shared_ptr<casement::BodyStream>>& open_bodies() {
  static std::vector<std::shared_ptr<casement::BodyStream>> bodies;
  return bodies;
}

std::vector<std::shared_ptr<casement::Responder>>& held_calls() {
  static std::vector<std::shared_ptr<casement::Responder>> calls;
  return calls;
}

std::shared_ptr<HeadlessApp> make_app() {
  Builder builder;
  builder.set_dispatcher([](casement::AppHandle&, casement::Invocation& call) {
    if (call.command == "hold") {
      // Not answered yet: work still running for the page.
      held_calls().push_back(call.responder);
      return true;
    }
    if (call.command == "echo") {
      auto text = casement::string_argument(call, "text");
      text ? call.responder->resolve(*text) : call.responder->reject(text.error().message);
      return true;
    }
    if (call.command == "offer-open") {
      // A body still arriving, which the test holds on to.
      auto body = std::make_shared<casement::BodyStream>();
      body->push("first");
      open_bodies().push_back(body);
      auto url = call.responder->offer_body(body);
      url ? call.responder->resolve(*url) : call.responder->resolve(nullptr);
      return true;
    }
    if (call.command == "offer") {
      auto url = call.responder->offer_body(casement::BodyStream::whole(
          std::string(call.args.value("size", std::size_t{0}), '\x01')));
      url ? call.responder->resolve(*url) : call.responder->resolve(nullptr);
      return true;
    }
    if (call.command == "upload") {
      // What the page sent beside the call under its id, once it has all come; a body that
      // never came answers null instead of waiting.
      auto body = call.responder->request_body(call.args.value("id", std::string()));
      if (!body || !body->readable()) {
        call.responder->resolve(nullptr);
        return true;
      }
      auto bytes = body->read_all();
      bytes ? call.responder->resolve(*bytes) : call.responder->reject(bytes.error().message);
      return true;
    }
    if (call.command == "sized") {
      call.responder->resolve(std::string(call.args.value("size", std::size_t{0}), 'x'));
      return true;
    }
    return false;
  });
  AppConfig config;
  config.identifier = "test.casement.channel";
  config.app_origin = *zorvi::url::Url::parse("https://127.0.0.1:47801");
  auto app = HeadlessApp::build(std::move(builder), std::move(config));
  EXPECT_TRUE(app.has_value()) << app.error().message;
  (*app)->add_window("main", app_url);
  (*app)->add_window("other", app_url);
  return *app;
}

// The text the host IPC object posts.
std::string message(std::string_view command, const Json& args, std::string_view key) {
  return R"({"args":)" + args.dump() + R"(,"cmd":)" + Json(command).dump() + R"(,"key":)" +
         Json(key).dump() + "}";
}

TEST(CommandChannel, MessagesWithoutTheWindowsKeyAreRefused) {
  struct Case {
    std::string name;
    // Builds the posted text from the app; the window is "main".
    std::function<std::string(HeadlessApp&)> text;
    bool ok;
    std::string answer;  // JSON text of the value, or the rejection message
  };
  const std::string padding(large, 'p');
  const std::vector<Case> cases = {
      {"the window's own key",
       [](HeadlessApp& app) {
         return message("echo", {{"text", "hi"}}, app.invoke_key("main"));
       },
       true, R"("hi")"},
      {"a guessed key",
       [](HeadlessApp&) {
         return message("echo", {{"text", "hi"}}, std::string(64, '0'));
       },
       false, "unknown command `echo`"},
      {"another window's key",
       [](HeadlessApp& app) {
         return message("echo", {{"text", "hi"}}, app.invoke_key("other"));
       },
       false, "unknown command `echo`"},
      {"no key", [](HeadlessApp&) { return std::string(R"({"args":{},"cmd":"echo"})"); }, false,
       "unknown command ``"},
      {"not JSON", [](HeadlessApp&) { return std::string("echo hi"); }, false,
       "unknown command ``"},
      {"a large message with the key, read on the task pool",
       [&](HeadlessApp& app) {
         return message("echo", {{"text", padding}}, app.invoke_key("main"));
       },
       true, Json(padding).dump()},
      {"a large message with a guessed key",
       [&](HeadlessApp&) {
         return message("echo", {{"text", padding}}, std::string(64, '0'));
       },
       false, "unknown command `echo`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make_app();
    auto result = app->post_message("main", app_url, c.text(*app));
    ASSERT_TRUE(result.answered);
    EXPECT_EQ(result.ok, c.ok) << result.text.substr(0, 200);
    EXPECT_EQ(result.text, c.answer);
  }
}

TEST(CommandChannel, ClosedWindowsRefuseEveryMessage) {
  auto app = make_app();
  auto key = app->invoke_key("main");
  ASSERT_TRUE(app->window("main")->close().has_value());
  app->drain();
  auto result = app->post_message("main", app_url, message("echo", {{"text", "hi"}}, key));
  ASSERT_TRUE(result.answered);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.text, "unknown command ``");
}

TEST(CommandChannel, SchemeRequests) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    // The body from the app; empty optional for an unreadable body.
    std::function<std::optional<std::string>(HeadlessApp&)> body;
    int status;
    std::string response;
  };
  const std::vector<Case> cases = {
      {"a message with the key", "POST", "/invoke/{key}",
       [](HeadlessApp& app) {
         return message("echo", {{"text", "hi"}}, app.invoke_key("main"));
       },
       200, R"({"ok":true,"value":"hi"})"},
      {"a message with a guessed key", "POST", "/invoke/{key}",
       [](HeadlessApp&) {
         return message("echo", {{"text", "hi"}}, std::string(64, '0'));
       },
       200, R"({"error":"unknown command `echo`","ok":false})"},
      {"an unreadable body", "POST", "/invoke/{key}",
       [](HeadlessApp&) { return std::optional<std::string>(); }, 400,
       R"({"error":"unreadable message","ok":false})"},
      {"an answer never kept", "GET", "/answer/0123", [](HeadlessApp&) { return std::string(); },
       404, R"({"error":"not found","ok":false})"},
      {"invoke by GET", "GET", "/invoke/{key}",
       [](HeadlessApp& app) {
         return message("echo", {{"text", "hi"}}, app.invoke_key("main"));
       },
       404, R"({"error":"not found","ok":false})"},
      {"another path", "POST", "/other",
       [](HeadlessApp& app) {
         return message("echo", {{"text", "hi"}}, app.invoke_key("main"));
       },
       404, R"({"error":"not found","ok":false})"},
      // A frame holds no key: its message is answered as an unknown command and never read.
      {"a message under a guessed key", "POST", "/invoke/" + std::string(64, '0'),
       [](HeadlessApp&) { return std::optional<std::string>(); }, 200,
       R"({"error":"unknown command ``","ok":false})"},
      {"a message without a key", "POST", "/invoke",
       [](HeadlessApp& app) {
         return message("echo", {{"text", "hi"}}, app.invoke_key("main"));
       },
       404, R"({"error":"not found","ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make_app();
    std::string path = c.path;
    if (auto at = path.find("{key}"); at != std::string::npos)
      path.replace(at, 5, app->invoke_key("main"));
    auto response = app->channel_request("main", app_url, c.method, channel + path, c.body(*app));
    ASSERT_TRUE(response.answered);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.response);
  }
}

TEST(CommandChannel, LargeAnswersAreKeptOnceForTheirPage) {
  auto app = make_app();
  // A small answer comes in the reply itself.
  auto small = app->invoke("main", app_url, "sized", {{"size", 10}});
  ASSERT_TRUE(small.ok) << small.text;
  EXPECT_FALSE(small.fetched);

  // A large one is named in the reply and fetched; the page's fetch takes it.
  auto big = app->invoke("main", app_url, "sized", {{"size", large}});
  ASSERT_TRUE(big.ok) << big.text.substr(0, 200);
  EXPECT_TRUE(big.fetched);
  EXPECT_EQ(big.value, std::string(large, 'x'));

  // What a reply names is handed over once, and a new document drops what is left.
  auto& window = *app->headless_window("main");
  std::vector<std::string> pending;
  for (int i = 0; i < 2; ++i) {
    window.channel().receive_message(
        message("sized", {{"size", large}}, app->invoke_key("main")), app_url,
        [&](std::string envelope) { pending.push_back(Json::parse(envelope).at("pending")); });
  }
  app->drain();
  ASSERT_EQ(pending.size(), 2u);
  auto fetch = [&](const std::string& id) {
    return app->channel_request("main", app_url, "GET", channel + "/answer/" + id).status;
  };
  EXPECT_EQ(fetch(pending[0]), 200);
  EXPECT_EQ(fetch(pending[0]), 404);
  app->load_page("main", "https://127.0.0.1:47801/next", casement::LoadEvent::Started);
  EXPECT_EQ(fetch(pending[1]), 404);
}

// A body offered beside an answer is fetched once, as bytes, by the page of the webview whose
// command offered it; a new document drops what is left.
TEST(CommandChannel, OfferedBodiesAreFetchedOnceByTheirWebview) {
  auto app = make_app();
  auto offer = [&] {
    auto answer = app->invoke("main", app_url, "offer", {{"size", 3}});
    EXPECT_TRUE(answer.ok && answer.value.is_string()) << answer.text;
    return answer.value.is_string() ? answer.value.get<std::string>() : std::string();
  };
  auto get = [&](std::string_view window, const std::string& url) {
    return app->channel_request(window, app_url, "GET", url);
  };
  const std::string first = offer();
  ASSERT_TRUE(first.starts_with(channel + "/body/")) << first;
  EXPECT_EQ(get("other", first).status, 404);
  auto fetched = get("main", first);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, std::string(3, '\x01'));
  EXPECT_EQ(get("main", first).status, 404);

  // A body that still arrives is read as it comes; one nobody fetched before a new document
  // came is abandoned, so its producer stops.
  auto streamed = app->invoke("main", app_url, "offer-open", Json::object());
  app->invoke("main", app_url, "offer-open", Json::object());
  ASSERT_EQ(open_bodies().size(), 2u);
  open_bodies()[0]->push(" second");
  open_bodies()[0]->finish();
  EXPECT_EQ(get("main", streamed.value.get<std::string>()).body, "first second");

  const std::string second = offer();
  app->load_page("main", "https://127.0.0.1:47801/next", casement::LoadEvent::Started);
  EXPECT_EQ(get("main", second).status, 404);
  EXPECT_TRUE(open_bodies()[1]->abandoned());
  EXPECT_FALSE(open_bodies()[0]->abandoned());
  open_bodies().clear();
}

// Work still running for a call learns when the document that made it is gone, so that it can
// stop; a call of the new document, or of another window, is still wanted.
TEST(CommandChannel, CallsOfAGoneDocumentAreMarked) {
  auto app = make_app();
  EXPECT_FALSE(app->invoke("main", app_url, "hold").answered);
  EXPECT_FALSE(app->invoke("other", app_url, "hold").answered);
  ASSERT_EQ(held_calls().size(), 2u);
  EXPECT_FALSE(held_calls()[0]->page_gone());
  app->load_page("main", "https://127.0.0.1:47801/next", casement::LoadEvent::Started);
  EXPECT_TRUE(held_calls()[0]->page_gone());
  EXPECT_FALSE(held_calls()[1]->page_gone());
  app->invoke("main", "https://127.0.0.1:47801/next", "hold");
  ASSERT_EQ(held_calls().size(), 3u);
  EXPECT_FALSE(held_calls()[2]->page_gone());
  ASSERT_TRUE(app->window("other")->close().has_value());
  app->drain();
  EXPECT_TRUE(held_calls()[1]->page_gone());
  held_calls().clear();
}

// A page whose Content-Security-Policy refuses the scheme asks for kept answers by message.
TEST(CommandChannel, KeptAnswersCanBeAskedForByMessage) {
  auto app = make_app();
  auto& window = *app->headless_window("main");
  std::string id;
  window.channel().receive_message(
      message("sized", {{"size", large}}, app->invoke_key("main")), app_url,
      [&](std::string envelope) { id = Json::parse(envelope).at("pending"); });
  app->drain();
  ASSERT_FALSE(id.empty());
  auto ask = [&](const std::string& answer_id, const std::string& key) {
    std::string reply;
    window.channel().receive_message(
        R"({"answer":)" + Json(answer_id).dump() + R"(,"key":)" + Json(key).dump() + "}", app_url,
        [&](std::string envelope) { reply = std::move(envelope); });
    app->drain();
    return Json::parse(reply);
  };
  const Json not_found = {{"error", "not found"}, {"ok", false}};
  EXPECT_EQ(ask(id, std::string(64, '0')), not_found) << "a guessed key";
  EXPECT_EQ(ask(id, app->invoke_key("other")), not_found) << "another window's key";
  auto answer = ask(id, app->invoke_key("main"));
  EXPECT_EQ(answer.value("ok", false), true);
  EXPECT_EQ(answer.value("value", std::string()), std::string(large, 'x'));
  EXPECT_EQ(ask(id, app->invoke_key("main")), not_found) << "handed over once";
}

}  // namespace

// A request body sent beside a call on the channel scheme reaches that call only when it was
// sent with the webview's key; a frame or another page that lacks it is refused unread.
TEST(CommandChannel, UploadsReachOnlyTheirWebviewsCalls) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::function<std::string(HeadlessApp&)> key;
    std::string id;
    int status;
    bool received;  // whether the call then gets the bytes
  };
  const std::vector<Case> cases = {
      {"the webview's key", [](HeadlessApp& app) { return app.invoke_key("main"); }, id, 204, true},
      {"a guessed key", [](HeadlessApp&) { return std::string(64, '0'); }, id, 403, false},
      {"another webview's key", [](HeadlessApp& app) { return app.invoke_key("other"); }, id, 403,
       false},
      {"no key", [](HeadlessApp&) { return std::string(); }, id, 403, false},
      {"an id the page did not make", [](HeadlessApp& app) { return app.invoke_key("main"); },
       "../answer/x", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = make_app();
    const std::string bytes = "raw upload bytes";
    auto sent = app->channel_request("main", app_url, "POST",
                                     channel + "/upload/" + c.key(*app) + "/" + c.id, bytes);
    ASSERT_TRUE(sent.answered);
    EXPECT_EQ(sent.status, c.status);
    auto call = app->invoke("main", app_url, "upload", {{"id", id}});
    ASSERT_TRUE(call.ok) << call.text;
    if (c.received)
      EXPECT_EQ(call.value, Json(bytes));
    else
      EXPECT_TRUE(call.value.is_null()) << call.value.dump();
  }
}
