/*
 * Carries a page's calls to the application and the answers back. Messages enter through
 * receive_message or receive_request, get a SinkResponder that wraps the reply, and pass through
 * dispatch, which checks the key and hands an Invocation to the application on the UI thread.
 * Large answers, response bodies and uploads wait in maps under an id until the other side asks
 * for them. The body maps are guarded by m_bodies_mutex; m_open and m_kept_answers have no lock
 * and belong to the UI thread. Callbacks hold the channel weakly but the BackendBase by reference,
 * so the latter must outlive them.
 */
#include "casement/core/command_channel.hpp"

#include <algorithm>
#include <random>

#include "casement/core/backend_base.hpp"
#include "casement/core/page_scripts.hpp"
#include "casement/core/responder.hpp"

namespace casement {

namespace {

// 256 random bits as hex.
std::string random_key() {
  std::random_device device;
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  // Eight words of eight hex digits make 64 characters, the lowest four bits of a word first:
  // 0x1234abcd becomes "dcba4321". The ids of kept answers and bodies are made here too, not just
  // the invoke key.
  for (int i = 0; i < 8; ++i) {
    auto word = device();
    for (int j = 0; j < 8; ++j)
      key.push_back(hex[(word >> (j * 4)) & 0xF]);
  }
  return key;
}

// Compares without an early exit, so the time taken says nothing about a guessed key.
bool keys_equal(std::string_view a, std::string_view b) {
  // This early return depends on the length alone, which is 64 for every key random_key makes.
  if (a.size() != b.size())
    return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

constexpr std::string_view json_type = "application/json; charset=utf-8";

// Reads a whole body; nullopt when it cannot be read.
std::optional<std::string> read_whole(const CommandChannel::BodyReader& read_body) {
  std::string text;
  for (;;) {
    // An empty piece means the end, so an empty body gives an empty string rather than nullopt. A
    // failure part of the way through throws away what was read before it.
    auto piece = read_body(1 << 20);
    if (!piece)
      return std::nullopt;
    if (piece->empty())
      return text;
    text += *piece;
  }
}

// The page makes an upload's id: 32 lower-case hex digits.
bool is_upload_id(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An upload's bytes move on in pieces of this size.
constexpr std::size_t upload_piece_size = 1 << 20;

std::string channel_base() {
  return std::string(page::channel_scheme) + "://" + std::string(page::channel_host);
}

}  // namespace

std::shared_ptr<CommandChannel> CommandChannel::create(BackendBase& app, std::string window_label) {
  // The constructor is private, so make_shared cannot call it. The object has to be owned by a
  // shared_ptr from the start, because weak_from_this gives an empty pointer otherwise and every
  // callback would find the channel gone.
  return std::shared_ptr<CommandChannel>(new CommandChannel(app, std::move(window_label)));
}

CommandChannel::CommandChannel(BackendBase& app, std::string window_label)
    : m_app(app), m_window_label(std::move(window_label)), m_invoke_key(random_key()) {}

void CommandChannel::receive_message(std::string text, std::string page_url, MessageReply reply) {
  // Fetching a kept answer is settled on the spot and never reaches dispatch or the application.
  if (page::is_answer_request(text)) {
    reply(take_answer(text));
    return;
  }
  auto responder = std::make_shared<SinkResponder>(
      [&app = m_app, weak = weak_from_this(), reply = std::move(reply)](Answer answer) {
        // The envelope is built on whichever thread answers; keep_answer runs inside the function
        // handed to the UI thread, because m_kept_answers has no lock.
        app.run_on_ui_now_or_post([weak, reply, envelope = answer_envelope(answer)]() mutable {
          auto self = weak.lock();
          // When the channel is gone there is no map to keep a large envelope in, so it is sent
          // whole.
          if (self && envelope.size() >= page::large_message_size) {
            envelope =
                R"({"pending":)" + page::js_string(self->keep_answer(std::move(envelope))) + "}";
          }
          reply(std::move(envelope));
        });
      },
      body_offer(), m_document_gone, upload_claim());
  dispatch(std::move(text), std::move(page_url), std::move(responder));
}

void CommandChannel::receive_request(std::string_view method, std::string_view uri,
                                     BodyReader read_body, std::string page_url,
                                     SchemeReply reply) {
  const std::string base = channel_base();
  const std::string upload_prefix = base + "/upload/";
  if (method == "POST" && uri.starts_with(upload_prefix) && m_open) {
    // <key>/<id>: without the key (a frame, another page) the body is refused unread, as a
    // message is.
    std::string_view rest = uri.substr(upload_prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || !keys_equal(rest.substr(0, slash), m_invoke_key))
      return reply(403, R"({"error":"not allowed","ok":false})", json_type);
    // The right key with a malformed id is not refused here: it falls through the prefixes below
    // to the 404 at the end.
    if (std::string_view id = rest.substr(slash + 1); is_upload_id(id)) {
      receive_upload(std::string(id), std::move(read_body), std::move(reply));
      return;
    }
  }
  const std::string invoke_prefix = base + "/invoke/";
  if (method == "POST" && uri.starts_with(invoke_prefix)) {
    // /invoke/<key>: without the key the body is never read. WebKit can fail on reading some
    // request bodies (a Blob's), so only the document that holds the key gets that far; the
    // key inside the message is checked again.
    if (!keys_equal(uri.substr(invoke_prefix.size()), m_invoke_key))
      return reply(200, answer_envelope(Answer{false, unknown_command_message(std::string())}),
                   json_type);
    auto text = read_whole(read_body);
    if (!text)
      return reply(400, R"({"error":"unreadable message","ok":false})", json_type);
    // Unlike in receive_message, the envelope goes out whole whatever its size, since a scheme
    // response can carry it. Nothing is kept, so this callback does not need the channel.
    auto responder = std::make_shared<SinkResponder>(
        [&app = m_app, reply = std::move(reply)](Answer answer) {
          app.run_on_ui_now_or_post([reply, envelope = answer_envelope(answer)]() mutable {
            reply(200, std::move(envelope), json_type);
          });
        },
        body_offer(), m_document_gone, upload_claim());
    dispatch(std::move(*text), std::move(page_url), std::move(responder));
    return;
  }
  const std::string answer_prefix = base + "/answer/";
  if (method == "GET" && uri.starts_with(answer_prefix)) {
    // The key is not asked for here; the id, itself made by random_key, is what the page must
    // know. The entry is erased before the reply, so a second fetch of the same id ends in the
    // 404.
    auto it = m_kept_answers.find(uri.substr(answer_prefix.size()));
    if (it != m_kept_answers.end()) {
      std::string envelope = std::move(it->second);
      m_kept_answers.erase(it);
      return reply(200, std::move(envelope), json_type);
    }
  }
  const std::string body_prefix = base + "/body/";
  if (method == "GET" && uri.starts_with(body_prefix)) {
    if (auto body = take_body(uri.substr(body_prefix.size())))
      return reply(200, std::move(body), "application/octet-stream");
  }
  reply(404, R"({"error":"not found","ok":false})", json_type);
}

void CommandChannel::page_committed() {
  // Responders of the old document share this flag, so it is set before the pointer is replaced:
  // they go on seeing true, while calls of the new document start with a false one of their own.
  // Resetting the same flag would make the old calls look current again.
  m_document_gone->store(true);
  m_app.end_document(m_window_label);
  m_document_gone = std::make_shared<std::atomic<bool>>(false);
  m_kept_answers.clear();
  drop_bodies(true);
}

void CommandChannel::close() {
  // No new flag follows as in page_committed: it stays true, and m_open turns away both new
  // messages and those dispatch is still parsing.
  m_document_gone->store(true);
  m_app.end_document(m_window_label);
  m_open = false;
  m_kept_answers.clear();
  drop_bodies(false);
}

void CommandChannel::drop_bodies(bool stay_open) {
  // The maps are emptied under the lock, but the streams are ended after it is released, so that
  // nothing abandon() or fail() sets off can meet this mutex while it is held.
  std::map<std::string, std::shared_ptr<BodyStream>, std::less<>> dropped;
  std::map<std::string, std::shared_ptr<BodyStream>, std::less<>> uploads;
  {
    std::lock_guard lock(m_bodies_mutex);
    // Once false this stays false, so a page_committed after close does not let bodies in again.
    m_bodies_open = m_bodies_open && stay_open;
    dropped.swap(m_kept_bodies);
    uploads.swap(m_uploads);
  }
  // Nobody will read them: their transfers can stop.
  for (auto& [id, body] : dropped)
    body->abandon();
  // A call still waiting for its body gets none; a body without its call goes unread.
  for (auto& [id, body] : uploads) {
    // m_uploads does not record which side came first, so each stream is ended for both its reader
    // and its writer.
    body->fail("the page went away before its request body was sent");
    body->abandon();
  }
}

// The call and the body both come here with the same id, in either order. The first finds nothing,
// leaves a new stream in the map and keeps a pointer to it; the second takes that stream out, and
// both then share it. A third arrival with that id would start a new stream and wait for a
// partner.
std::shared_ptr<BodyStream> CommandChannel::meet_upload(std::string_view id) {
  std::lock_guard lock(m_bodies_mutex);
  if (!m_bodies_open)
    return nullptr;
  if (auto it = m_uploads.find(id); it != m_uploads.end()) {
    auto body = std::move(it->second);
    m_uploads.erase(it);
    return body;
  }
  auto body = std::make_shared<BodyStream>();
  m_uploads.emplace(std::string(id), body);
  return body;
}

SinkResponder::Claim CommandChannel::upload_claim() {
  return [weak = weak_from_this()](std::string_view id) -> std::shared_ptr<BodyStream> {
    auto self = weak.lock();
    return self && is_upload_id(id) ? self->meet_upload(id) : nullptr;
  };
}

void CommandChannel::receive_upload(std::string id, BodyReader read_body, SchemeReply reply) {
  // The reads below may end on a pool thread, and replies must be made on the UI thread.
  auto answer = [&app = m_app, reply = std::move(reply)](int status) {
    app.run_on_ui_now_or_post([reply, status] { reply(status, std::string(), "text/plain"); });
  };
  auto body = meet_upload(id);
  if (!body)
    return answer(404);
  // The first piece here, where the backend opens the body; the rest on the pool, so that a
  // large body never holds up the UI thread.
  auto first = read_body(upload_piece_size);
  // An empty body and an unreadable one both answer 204. The page is not told the difference; the
  // call learns of it from the stream, through finish() or fail().
  if (!first || first->empty()) {
    first ? body->finish() : body->fail("the page's request body could not be read");
    return answer(204);
  }
  // Pushed before the task starts, so that the first piece stays ahead of those the task reads.
  // From then on the task alone pushes, which keeps the bytes in order.
  body->push(std::move(*first));
  m_app.spawn(
      [body = std::move(body), read_body = std::move(read_body), answer = std::move(answer)] {
        for (;;) {
          // Asked before each read, so at most one more piece is read after the stream has been
          // abandoned.
          if (body->abandoned())
            return answer(204);
          auto piece = read_body(upload_piece_size);
          if (!piece) {
            body->fail("the page's request body could not be read");
            return answer(204);
          }
          if (piece->empty()) {
            body->finish();
            return answer(204);
          }
          body->push(std::move(*piece));
        }
      });
}

SinkResponder::Offer CommandChannel::body_offer() {
  return [weak = weak_from_this()](std::shared_ptr<BodyStream> body) -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? self->keep_body(std::move(body)) : std::nullopt;
  };
}

std::optional<std::string> CommandChannel::keep_body(std::shared_ptr<BodyStream> body) {
  // Made before the lock is taken, so that other threads do not wait on the random device.
  std::string id = random_key();
  std::lock_guard lock(m_bodies_mutex);
  if (!m_bodies_open || !body)
    return std::nullopt;
  m_kept_bodies[id] = std::move(body);
  return channel_base() + "/body/" + id;
}

std::shared_ptr<BodyStream> CommandChannel::take_body(std::string_view id) {
  std::lock_guard lock(m_bodies_mutex);
  auto it = m_kept_bodies.find(id);
  if (it == m_kept_bodies.end())
    return nullptr;
  auto body = std::move(it->second);
  m_kept_bodies.erase(it);
  return body;
}

std::string CommandChannel::take_answer(std::string_view request_text) {
  auto request = page::parse_answer_request(request_text);
  // Only the webview's own page may take its answers; anyone else learns nothing.
  if (request && m_open && keys_equal(request->key, m_invoke_key)) {
    if (auto it = m_kept_answers.find(request->id); it != m_kept_answers.end()) {
      std::string envelope = std::move(it->second);
      m_kept_answers.erase(it);
      return envelope;
    }
  }
  return R"({"error":"not found","ok":false})";
}

std::string CommandChannel::keep_answer(std::string envelope) {
  std::string id = random_key();
  // Stays until it is fetched, or until page_committed or close clears the map.
  m_kept_answers[id] = std::move(envelope);
  return id;
}

void CommandChannel::dispatch(std::string text, std::string page_url,
                              std::shared_ptr<Responder> responder) {
  if (!m_open) {
    responder->reject(unknown_command_message(std::string()));
    return;
  }
  // This may run on another thread after the channel has gone, so it takes copies of the key and
  // the label and touches the channel only through `weak`, back on the UI thread.
  auto check_and_run = [&app = m_app, weak = weak_from_this(), key = m_invoke_key,
                        label = m_window_label, page_url = std::move(page_url),
                        responder](std::string text) mutable {
    auto message = page::parse_invoke_message(text);
    // Frames that never received the top-frame script do not hold the key; they are refused
    // exactly like an unknown command, with no other effect.
    if (!message || !keys_equal(message->key, key)) {
      responder->reject(unknown_command_message(message ? message->command : std::string()));
      return;
    }
    app.run_on_ui_now_or_post([&app, weak, label = std::move(label), page_url = std::move(page_url),
                               responder, message = std::move(*message)]() mutable {
      auto self = weak.lock();
      // m_open is tested a second time because close may have run while the message was being
      // parsed or was waiting for the UI thread.
      if (!self || !self->m_open) {
        responder->reject(unknown_command_message(message.command));
        return;
      }
      // page_url is the one that came with the message, not the page's URL at this moment, so a
      // navigation in between does not change where the call is taken to come from.
      app.handle_invocation(Invocation{std::move(message.command), std::move(message.args),
                                       std::move(label), std::move(page_url),
                                       std::move(responder)});
    });
  };
  // Reading a large message would hold up the UI thread for its whole length.
  if (text.size() < page::large_message_size) {
    check_and_run(std::move(text));
  } else {
    // Calls may therefore reach the application out of order: a small message posted after a large
    // one can overtake it.
    m_app.spawn([check_and_run = std::move(check_and_run), text = std::move(text)]() mutable {
      check_and_run(std::move(text));
    });
  }
}

}  // namespace casement
