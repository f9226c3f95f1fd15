#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "casement/core/app_handle.hpp"

namespace casement {

// The answer to one invocation as it travels back to the page: either JSON text of the value or
// the rejection message.
struct Answer {
  bool ok = false;
  std::string text;
};

// The one page-facing envelope text for an answer: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}.
std::string answer_envelope(const Answer& answer);

// Delivers the first answer to its sink and drops the rest. A responder released without an
// answer rejects, so a page promise never hangs on a command that forgot to answer.
class SinkResponder final : public Responder {
 public:
  using Sink = std::function<void(Answer)>;
  // Keeps a body for the page to fetch and returns its URL; may be called on any thread.
  using Offer = std::function<std::optional<std::string>(std::shared_ptr<BodyStream> body)>;
  // Takes the body the page sends beside its call under an id; may be called on any thread.
  using Claim = std::function<std::shared_ptr<BodyStream>(std::string_view id)>;
  // `gone` turns true once the calling document is gone.
  explicit SinkResponder(Sink sink, Offer offer = nullptr,
                         std::shared_ptr<const std::atomic<bool>> gone = nullptr,
                         Claim claim = nullptr)
      : m_sink(std::move(sink)),
        m_offer(std::move(offer)),
        m_claim(std::move(claim)),
        m_gone(std::move(gone)) {}
  ~SinkResponder() override;

  void resolve(Json value) override;
  void resolve_json_text(std::string json_text) override;
  void reject(std::string message) override;
  std::optional<std::string> offer_body(std::shared_ptr<BodyStream> body) override;
  std::shared_ptr<BodyStream> request_body(std::string_view id) override;
  bool page_gone() const override { return m_gone && m_gone->load(); }
  bool answered() const { return m_answered.load(); }

 private:
  void deliver(Answer answer);

  Sink m_sink;
  const Offer m_offer;
  const Claim m_claim;
  const std::shared_ptr<const std::atomic<bool>> m_gone;
  std::atomic<bool> m_answered{false};
};

}  // namespace casement
