/*
 * Works out the labels a message dialog's buttons carry, matches a label back to its button, and
 * hands out scripted answers from the front of a queue. Matching goes through button_labels too,
 * so a custom label is compared exactly as it is shown.
 */
#include "casement/core/dialog_answers.hpp"

namespace casement {

DialogButtonLabels button_labels(const MessageDialog& dialog) {
  auto label = [](const std::string& custom, const char* fallback) {
    return custom.empty() ? std::string(fallback) : custom;
  };
  const bool yes_no = dialog.buttons == DialogButtons::YesNo;
  DialogButtonLabels labels{label(dialog.accept_label, yes_no ? "Yes" : "OK"), std::nullopt};
  if (dialog.buttons != DialogButtons::Ok)
    labels.reject = label(dialog.reject_label, yes_no ? "No" : "Cancel");
  return labels;
}

std::optional<DialogAnswer> answer_for_label(const MessageDialog& dialog, std::string_view label) {
  const auto labels = button_labels(dialog);
  // Accept is tested first, so it wins when both buttons carry the same label.
  if (label == labels.accept)
    return DialogAnswer::Accept;
  if (labels.reject && label == *labels.reject)
    return DialogAnswer::Reject;
  return std::nullopt;
}

DevelopmentAnswers::DevelopmentAnswers(const std::vector<std::string>& labels)
    : m_labels(labels.begin(), labels.end()) {}

std::optional<DevelopmentAnswers::Choice> DevelopmentAnswers::take(const MessageDialog& dialog) {
  if (m_labels.empty())
    return std::nullopt;
  Choice choice{std::move(m_labels.front()), std::nullopt};
  m_labels.pop_front();
  // A label that fits no button is used up all the same; the caller gets it back with an empty
  // answer.
  choice.answer = answer_for_label(dialog, choice.label);
  return choice;
}

std::optional<std::string> DevelopmentAnswers::take_for_file_dialog() {
  if (m_labels.empty())
    return std::nullopt;
  std::string label = std::move(m_labels.front());
  m_labels.pop_front();
  return label;
}

}  // namespace casement
