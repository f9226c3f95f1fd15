/*
 * Carries one command's answer to its sink as JSON text or an error message, and wraps it for the
 * page. Resolving, rejecting and destruction all end in deliver, where m_answered lets only the
 * first through; bodies are exchanged only before that.
 */
#include "casement/core/responder.hpp"

namespace casement {

std::string answer_envelope(const Answer& answer) {
  if (answer.ok)
    return R"({"ok":true,"value":)" + answer.text + "}";
  // The message is plain text and needs quoting, while a value is already JSON.
  return R"({"error":)" + Json(answer.text).dump(-1, ' ', false, Json::error_handler_t::replace) +
         R"(,"ok":false})";
}

SinkResponder::~SinkResponder() {
  if (!m_answered.load())
    deliver({false, "command ended without an answer"});
}

void SinkResponder::resolve(Json value) {
  deliver({true, value.dump(-1, ' ', false, Json::error_handler_t::replace)});
}

void SinkResponder::resolve_json_text(std::string json_text) {
  deliver({true, std::move(json_text)});
}

void SinkResponder::reject(std::string message) {
  deliver({false, std::move(message)});
}

std::optional<std::string> SinkResponder::offer_body(std::shared_ptr<BodyStream> body) {
  if (!m_offer || m_answered.load())
    return std::nullopt;
  return m_offer(std::move(body));
}

std::shared_ptr<BodyStream> SinkResponder::request_body(std::string_view id) {
  return m_claim && !m_answered.load() ? m_claim(id) : nullptr;
}

void SinkResponder::deliver(Answer answer) {
  // Test and set are one atomic step, so two threads answering together cannot both reach the
  // sink.
  if (m_answered.exchange(true))
    return;
  if (m_sink)
    m_sink(std::move(answer));
  m_sink = nullptr;
}

}  // namespace casement
