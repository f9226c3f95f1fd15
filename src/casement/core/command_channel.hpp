#pragma once

// The runtime's end of one webview's command channel. It reads the invoke messages the page
// posts, refuses those without the webview's invoke key, hands the rest to the application, and
// keeps large answers and bodies for the page to fetch through the channel scheme. A backend only
// carries bytes: it passes on what the page sent, with the page's URL at that moment, and sends
// back what the channel answers. Members are for the UI thread; replies are made on it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "casement/core/body_stream.hpp"
#include "casement/core/responder.hpp"

namespace casement {

class BackendBase;
class Responder;

class CommandChannel : public std::enable_shared_from_this<CommandChannel> {
 public:
  // Sends the answer envelope back as the reply of one message.
  using MessageReply = std::function<void(std::string envelope)>;
  // The body of one channel-scheme response: whole, or still arriving.
  using SchemeBody = std::variant<std::string, std::shared_ptr<BodyStream>>;
  // Sends the status, body and content type of one channel-scheme response.
  using SchemeReply =
      std::function<void(int status, SchemeBody body, std::string_view content_type)>;
  // Reads the next piece of at most `most` bytes of a channel-scheme request's body: empty at
  // the end, nullopt when it cannot be read. The first read is made on the UI thread; later
  // ones on any thread, one call at a time.
  using BodyReader = std::function<std::optional<std::string>(std::size_t most)>;

  static std::shared_ptr<CommandChannel> create(BackendBase& app, std::string window_label);
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // The fresh random key the webview's host IPC object puts into every message.
  const std::string& invoke_key() const { return m_invoke_key; }

  // A message the page posted through the message handler. An answer of large_message_size
  // bytes or more is kept, and the reply is {"pending": id} for the page to fetch it. A page
  // that cannot use the scheme posts {"answer": id, "key": key} instead and gets the kept
  // envelope as the reply, once.
  void receive_message(std::string text, std::string page_url, MessageReply reply);
  // A request of the channel scheme: POST <scheme>://<host>/invoke/<key> carries a large message
  // and is answered with its envelope (without the webview's key, unread, as an unknown command);
  // GET <scheme>://<host>/answer/<id> hands over a kept answer once; GET
  // <scheme>://<host>/body/<id> hands over a kept body, as bytes, once. POST
  // <scheme>://<host>/upload/<key>/<id> carries a request body of a call, which names the id;
  // the bytes go on to it as they are read (204; 403 without the webview's key). Anything else
  // is answered 404.
  void receive_request(std::string_view method, std::string_view uri, BodyReader read_body,
                       std::string page_url, SchemeReply reply);

  // The webview committed a new document: nobody is left to fetch the kept answers.
  void page_committed();
  // The webview is gone: later messages, and messages still being read, are refused.
  void close();

 private:
  CommandChannel(BackendBase& app, std::string window_label);

  // Reads and checks a message, off the UI thread when it is large, then hands the invocation
  // to the application on the UI thread.
  void dispatch(std::string text, std::string page_url, std::shared_ptr<Responder> responder);
  std::string keep_answer(std::string envelope);
  // Any thread: keeps a body that an answer names, and returns the URL it is fetched from.
  std::optional<std::string> keep_body(std::shared_ptr<BodyStream> body);
  std::shared_ptr<BodyStream> take_body(std::string_view id);
  // Any thread: the stream of the upload under `id`, made by whichever of its call and its
  // body comes first and handed to the other; null once bodies are refused.
  std::shared_ptr<BodyStream> meet_upload(std::string_view id);
  SinkResponder::Claim upload_claim();
  // Reads an upload's bytes off the UI thread.
  void receive_upload(std::string id, BodyReader read_body, SchemeReply reply);
  SinkResponder::Offer body_offer();
  // Drops the kept bodies; with stay_open false, later offers are refused too.
  void drop_bodies(bool stay_open);
  // The kept envelope an answer request names, when it carries this webview's key; else an
  // error envelope.
  std::string take_answer(std::string_view request_text);

  BackendBase& m_app;
  const std::string m_window_label;
  const std::string m_invoke_key;
  bool m_open = true;
  std::map<std::string, std::string, std::less<>> m_kept_answers;
  // Bodies are offered from the threads that produce them, so they have their own lock.
  std::mutex m_bodies_mutex;
  bool m_bodies_open = true;
  std::map<std::string, std::shared_ptr<BodyStream>, std::less<>> m_kept_bodies;
  // Uploads whose call or body has come, but not both yet.
  std::map<std::string, std::shared_ptr<BodyStream>, std::less<>> m_uploads;
  // Turns true when the current document goes; each document gets a new one.
  std::shared_ptr<std::atomic<bool>> m_document_gone = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace casement
