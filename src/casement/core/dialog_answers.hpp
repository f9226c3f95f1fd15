#pragma once

// The buttons of a message dialog, and the development answers that press them (or choose a
// file) in tests of the real application (AppConfig::dev_dialog_answers).

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casement/core/services.hpp"

namespace casement {

enum class DialogAnswer { Accept, Reject };

struct DialogButtonLabels {
  std::string accept;
  std::optional<std::string> reject;  // none for DialogButtons::Ok
};

// The labels the dialog's buttons show: the custom ones, else "OK"/"Cancel" or "Yes"/"No".
DialogButtonLabels button_labels(const MessageDialog& dialog);

// The button of `dialog` labelled `label`, if it has one.
std::optional<DialogAnswer> answer_for_label(const MessageDialog& dialog, std::string_view label);

// The development answers still to give, in turn. UI thread.
class DevelopmentAnswers {
 public:
  explicit DevelopmentAnswers(const std::vector<std::string>& labels);

  struct Choice {
    std::string label;
    // The button to press; none when the dialog has no button with that label, which leaves the
    // dialog to a person.
    std::optional<DialogAnswer> answer;
  };
  // Takes the next answer for a dialog being shown; none when no answer is left.
  std::optional<Choice> take(const MessageDialog& dialog);
  // Takes the next answer for a file dialog being shown: an absolute path is chosen as a person
  // would choose it; any other label (such as "Cancel") cancels. None when no answer is left.
  std::optional<std::string> take_for_file_dialog();

 private:
  std::deque<std::string> m_labels;
};

}  // namespace casement
