#pragma once

// Hands a response body to the page's web process while it arrives, in large pieces: each is a
// sealed memory file passed with one message, which the web-process module
// (web_process/body_sink.cpp) gives to the page as a typed array. WebKit's own URI-scheme reads
// take 8 KiB per message, which made large bodies many times slower than the page's own fetch.

#include <webkit/webkit.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "casement/core/app_handle.hpp"
#include "casement/core/body_stream.hpp"
#include "casement/gtk/glib_ref.hpp"

namespace casement::gtk {

class BodyPush : public std::enable_shared_from_this<BodyPush> {
 public:
  // The most one message carries.
  static constexpr std::size_t piece_size = 1 << 20;
  // The most sent that the page has not read yet; beyond it sending waits, the body stream
  // fills and holds its producer, so a page that stops reading stops the transfer.
  static constexpr std::size_t unread_limit = 2 << 20;

  // UI thread. Sends what is there and the rest as it comes. `key` is the invoke key of the
  // document the body is for; `url` names the body there.
  static std::shared_ptr<BodyPush> start(AppHandle& ui, WebKitWebView* view, std::string key,
                                         std::string url, std::shared_ptr<BodyStream> body);
  BodyPush(AppHandle& ui, WebKitWebView* view, std::string key, std::string url,
           std::shared_ptr<BodyStream> body);

  // UI thread. Stops sending; the rest of the body is dropped and its transfer stopped.
  void stop();
  // UI thread. Whether the whole body (or its failure) has been sent, or sending stopped.
  bool ended() const { return m_ended; }
  const std::string& url() const { return m_url; }
  // UI thread. Sends what has arrived: at most one full piece, then it asks for another turn.
  void drain();
  // UI thread. The page has read `read` bytes of the body in all; sending goes on.
  void acknowledge(std::uint64_t read);

 private:
  void send_piece();
  void send_state(const char* state);
  void end();

  AppHandle& m_ui;
  GRef<WebKitWebView> m_view;
  std::string m_key;
  std::string m_url;
  std::shared_ptr<BodyStream> m_body;
  std::vector<char> m_buffer;
  int m_piece = -1;  // the memory file being filled
  std::size_t m_piece_length = 0;
  std::uint64_t m_sent = 0;                        // bytes in the pieces sent
  std::uint64_t m_read = 0;                        // bytes the page says it has read
  std::shared_ptr<std::atomic<bool>> m_scheduled;  // a drain is on its way
  bool m_ended = false;
};

}  // namespace casement::gtk
