// The page's notifications and badge. Only pages that pass the command channel's checks get
// here: the top frame of an app-origin page in a window an access rule names. Notification
// requests of any other frame or page go to WebKit's own API, which the backends refuse.
#include <limits>

#include "casement/core/backend_base.hpp"
#include "casement/core/runtime_commands.hpp"
#include "foundation/log.hpp"

namespace casement {

namespace {

std::string_view answer_text(PermissionAnswer answer) {
  return answer == PermissionAnswer::Granted ? "granted" : "denied";
}

std::string optional_text(const Invocation& invocation, const char* name) {
  auto it = invocation.args.find(name);
  return it != invocation.args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string PageNotification::desktop_id() const {
  return window_label + (tag.empty() ? "#" + document + "-" + std::to_string(id) : "/" + tag);
}

std::string Badge::title(std::string_view title) const {
  switch (kind) {
    case Kind::Count:
      return "(" + std::to_string(count) + ") " + std::string(title);
    case Kind::Flag:
      return "(\u2022) " + std::string(title);
    case Kind::None:
      break;
  }
  return std::string(title);
}

PermissionStore& BackendBase::permissions() {
  if (!m_permissions) {
    auto dir = app_local_data_dir();
    m_permissions = std::make_unique<PermissionStore>(dir ? *dir / permissions_file_name
                                                          : std::filesystem::path());
  }
  return *m_permissions;
}

std::map<std::string, PermissionAnswer> BackendBase::notification_answers() {
  return permissions().answers_for(notifications_permission);
}

void BackendBase::run_presence_command(Invocation& invocation) {
  namespace rc = runtime_command;
  const std::string& command = invocation.command;
  auto responder = invocation.responder;
  const std::string origin = m_spec.config.app_origin.origin();

  if (command == rc::notification_request_permission) {
    if (auto known = permissions().answer(origin, notifications_permission)) {
      responder->resolve(std::string(answer_text(*known)));
      return;
    }
    // Asked once: further requests while the dialog is open wait for its answer.
    auto& waiting = m_asking[origin];
    waiting.push_back(responder);
    if (waiting.size() > 1)
      return;
    MessageDialog dialog{
        .title = "Notifications",
        .message = origin + " wants to show notifications on your desktop.",
        .kind = DialogKind::Info,
        .buttons = DialogButtons::OkCancel,
        .accept_label = "Allow",
        .reject_label = "Deny",
    };
    present_message_dialog(std::move(dialog), [this, origin](bool allowed) {
      const auto answer = allowed ? PermissionAnswer::Granted : PermissionAnswer::Denied;
      if (auto saved = permissions().remember(origin, notifications_permission, answer); !saved)
        zorvi::log::line("[casement] the notification answer is not remembered: ",
                         saved.error().message);
      zorvi::log::line("[casement] notifications ", answer_text(answer), " for ", origin);
      notification_answers_changed();
      auto waiting = std::move(m_asking[origin]);
      m_asking.erase(origin);
      for (auto& asked : waiting)
        asked->resolve(std::string(answer_text(answer)));
    });
    return;
  }

  if (command == rc::notification_show || command == rc::notification_close) {
    auto document = string_argument(invocation, "document");
    if (!document) {
      responder->reject(document.error().message);
      return;
    }
    auto id = invocation.args.find("id");
    if (id == invocation.args.end() || !id->is_number_unsigned()) {
      responder->reject(argument_error(command, "id", "not a whole number"));
      return;
    }
    PageNotification notification{
        .window_label = invocation.window_label,
        .document = *document,
        .id = id->get<std::uint64_t>(),
        .title = optional_text(invocation, "title"),
        .body = optional_text(invocation, "body"),
        .tag = optional_text(invocation, "tag"),
    };
    if (command == rc::notification_close) {
      withdraw_notification(notification);
      responder->resolve(nullptr);
      return;
    }
    if (permissions().answer(origin, notifications_permission) != PermissionAnswer::Granted) {
      responder->reject("notifications are not allowed for " + origin);
      return;
    }
    show_notification(notification);
    responder->resolve(nullptr);
    return;
  }

  // rc::badge_set: {"count": n} shows n (0 clears it), {"count": null} a mark, {} nothing.
  Badge badge;
  if (auto count = invocation.args.find("count"); count != invocation.args.end()) {
    if (count->is_null()) {
      badge.kind = Badge::Kind::Flag;
    } else if (count->is_number_unsigned()) {
      badge.count = count->get<std::uint64_t>();
      badge.kind = badge.count == 0 ? Badge::Kind::None : Badge::Kind::Count;
    } else {
      responder->reject(argument_error(command, "count", "not a whole number"));
      return;
    }
  }
  show_badge(invocation.window_label, badge);
  responder->resolve(nullptr);
}

}  // namespace casement
