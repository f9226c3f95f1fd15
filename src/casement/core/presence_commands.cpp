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

// Absent, null and non-string fields all read as an empty string, so an optional field never
// causes a rejection.
std::string optional_text(const Invocation& invocation, const char* name) {
  auto it = invocation.args.find(name);
  return it != invocation.args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The name is also the key under which an answer is stored, so changing a string here orphans the
// answers saved under the old one. `camera+microphone` is a key of its own: an answer to `camera`
// alone does not settle a request for both.
std::string_view permission_name(PagePermission permission) {
  switch (permission) {
    case PagePermission::Camera:
      return "camera";
    case PagePermission::Microphone:
      return "microphone";
    case PagePermission::CameraAndMicrophone:
      return "camera+microphone";
    case PagePermission::Screen:
      return "screen";
    case PagePermission::Geolocation:
      return "geolocation";
    case PagePermission::Clipboard:
      return "clipboard-read";
  }
  return "unknown";
}

// Completes the dialog sentence "<origin> wants to ... .", so each text is a bare verb phrase
// without a full stop.
std::string_view permission_purpose(PagePermission permission) {
  switch (permission) {
    case PagePermission::Camera:
      return "use your camera";
    case PagePermission::Microphone:
      return "use your microphone";
    case PagePermission::CameraAndMicrophone:
      return "use your camera and microphone";
    case PagePermission::Screen:
      return "see your screen";
    case PagePermission::Geolocation:
      return "know your location";
    case PagePermission::Clipboard:
      return "read your clipboard";
  }
  return "";
}

// Maps to the kinds permissions_announce accepts, and the two must stay in step. Camera,
// microphone, both together and screen share the `media` count, so one `media` announcement admits
// one request of any of them.
std::string_view permission_announcement(PagePermission permission) {
  switch (permission) {
    case PagePermission::Geolocation:
      return "geolocation";
    case PagePermission::Clipboard:
      return "clipboard";
    default:
      return "media";
  }
}

// Counts belong to a window label, not to a document, so without this call unspent ones would
// carry over to whatever the window loads next.
void BackendBase::forget_announcements(const std::string& window_label) {
  m_announced.erase(window_label);
}

// Spends an announcement, refuses what is not the app page's, then uses a remembered answer, and
// only then asks. `done` is called before the return on a refusal or a remembered answer,
// otherwise from the dialog's callback.
void BackendBase::decide_page_permission(const std::string& window_label,
                                         const std::string& page_url, PagePermission permission,
                                         std::function<void(bool)> done) {
  const std::string name(permission_name(permission));
  // WebKit does not say which frame asks. The app page's script announces each of its requests
  // first (a frame cannot: it has no invoke key), so a request nobody announced is a frame's.
  bool announced = false;
  // The announcement is spent before the other checks and even if a remembered answer settles the
  // request, so each one admits a single request: after two announcements a third request is
  // refused. A count that reaches zero is erased.
  if (auto window = m_announced.find(window_label); window != m_announced.end()) {
    auto it = window->second.find(std::string(permission_announcement(permission)));
    if (it != window->second.end() && it->second > 0) {
      announced = true;
      if (--it->second == 0)
        window->second.erase(it);
    }
  }
  // A refusal here is not stored, so a later announced request can still reach the dialog.
  if (!access_rules_cover(window_label) || !has_app_origin(page_url) || !announced) {
    zorvi::log::line("[casement] ", name, " refused without asking in window `",
                     zorvi::log::escaped(window_label), "`: not a request of the app page");
    done(false);
    return;
  }
  // Answers are kept under the configured app origin, not the window, so an answer remembered in
  // one window holds in the others.
  const std::string origin = m_spec.config.app_origin.origin();
  if (auto known = permissions().answer(origin, name)) {
    done(*known == PermissionAnswer::Granted);
    return;
  }
  MessageDialog dialog{
      .title = "Permission request",
      .message = origin + " wants to " + std::string(permission_purpose(permission)) + ".",
      .kind = DialogKind::Info,
      .buttons = DialogButtons::OkCancel,
      .accept_label = "Allow",
      .reject_label = "Deny",
  };
  // The callback may run after this function has returned, so it owns copies of `origin` and
  // `name` and takes over `done`. It also uses `this`, so the backend must still exist when the
  // person answers.
  present_permission_dialog(
      std::move(dialog), "Remember",
      [this, origin, name, done = std::move(done)](bool allowed, bool remember) {
        const auto answer = allowed ? PermissionAnswer::Granted : PermissionAnswer::Denied;
        zorvi::log::line("[casement] ", name, " ", answer_text(answer), " for ", origin,
                         remember ? ", remembered" : ", this time");
        // Without "Remember" nothing is stored and the next request asks again. A failed write is
        // only logged: the page still gets the person's choice.
        if (remember) {
          if (auto saved = permissions().remember(origin, name, answer); !saved)
            zorvi::log::line("[casement] the answer is not remembered: ", saved.error().message);
        }
        done(allowed);
      });
}

// For window `main`, document `d1` and id 7 this gives `main#d1-7`; with the tag `mail` it gives
// `main/mail`. The tagged form leaves out document and id, so a later notification with the same
// tag gets the same desktop id.
std::string PageNotification::desktop_id() const {
  return window_label + (tag.empty() ? "#" + document + "-" + std::to_string(id) : "/" + tag);
}

// A count of 3 turns "Inbox" into "(3) Inbox", a flag puts a bullet in the brackets, and no badge
// leaves the title as it is.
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

// Works on its own copy of the state and changes only the tooltip. With an empty tooltip, the
// title "Mail" and a count of 3, the tooltip becomes "(3) Mail"; if the title is empty too, the
// product name is used.
TrayState with_badge(TrayState state, const Badge& badge, std::string_view product_name) {
  if (badge.kind == Badge::Kind::None)
    return state;
  const std::string& named = !state.tooltip.empty() ? state.tooltip : state.title;
  // Badge::title builds a new string before the assignment, so `named` may refer to the very
  // tooltip being replaced.
  state.tooltip = badge.title(named.empty() ? product_name : std::string_view(named));
  return state;
}

TrayState BackendBase::shown_tray_state(std::string_view window_label,
                                        const TrayState& state) const {
  auto badge = m_badges.find(window_label);
  return badge == m_badges.end() ? state
                                 : with_badge(state, badge->second, m_spec.config.product_name);
}

void BackendBase::set_badge(const std::string& window_label, Badge badge) {
  // No badge is stored as no entry, which shown_tray_state takes as "leave the state unchanged".
  if (badge.kind == Badge::Kind::None) {
    m_badges.erase(window_label);
  } else {
    m_badges[window_label] = badge;
  }
  // Must follow the change to m_badges, which shown_tray_state reads. The handle's own state stays
  // without the badge, so going from 3 to 5 shows "(5) Mail" and not "(5) (3) Mail".
  if (HandleTable* table = m_handles.find_table(window_label)) {
    for (auto& [id, handle] : table->handles) {
      auto* tray = std::get_if<TrayHandle>(&handle);
      if (tray && tray->icon)
        tray->icon->update(shown_tray_state(window_label, tray->state));
    }
  }
  show_badge(window_label, badge);
}

// The store is created at first use, which is when the file is read. Without a data folder it gets
// an empty path and starts with no answers.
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

// Each branch answers, or hands its responder to a dialog, and returns. Whatever matches no branch
// is handled as badge_set, so a new command needs its branch above that tail.
void BackendBase::run_presence_command(Invocation& invocation) {
  namespace rc = runtime_command;
  const std::string& command = invocation.command;
  auto responder = invocation.responder;
  const std::string origin = m_spec.config.app_origin.origin();

  if (command == rc::notification_request_permission) {
    // A stored denial resolves as "denied" without a dialog, so the page cannot prompt again until
    // the answer is forgotten.
    if (auto known = permissions().answer(origin, notifications_permission)) {
      responder->resolve(std::string(answer_text(*known)));
      return;
    }
    // Asked once: further requests while the dialog is open wait for its answer.
    auto& waiting = m_asking[origin];
    // Added before the size is tested: the first request makes it 1 and opens the dialog, a second
    // and third make it 2 and 3 and only wait.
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
      // The entry must go once answered. If it stayed, a request after a reset would find the list
      // non-empty and wait for a dialog that nobody opens.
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
    // Accepts 0 and 7, rejects -1, 1.5 and "7".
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
    // Closing comes before the permission check, so a notification can still be withdrawn after
    // the answer was reset.
    if (command == rc::notification_close) {
      withdraw_notification(notification);
      responder->resolve(nullptr);
      return;
    }
    // No stored answer also compares unequal to Granted, so showing is rejected until the page has
    // asked; it never opens the dialog itself.
    if (permissions().answer(origin, notifications_permission) != PermissionAnswer::Granted) {
      responder->reject("notifications are not allowed for " + origin);
      return;
    }
    show_notification(notification);
    responder->resolve(nullptr);
    return;
  }

  if (command == rc::permissions_announce) {
    auto kind = string_argument(invocation, "permission");
    if (!kind) {
      responder->reject(kind.error().message);
      return;
    }
    // Only kinds that permission_announcement returns are let in; a count under another name would
    // never be spent.
    if (*kind != "media" && *kind != "geolocation" && *kind != "clipboard") {
      responder->reject(argument_error(command, "permission", "not a permission the page asks"));
      return;
    }
    auto withdraw = invocation.args.find("withdraw");
    auto& count = m_announced[invocation.window_label][*kind];
    // Only a literal `true` withdraws. The count stops at zero because a request may already have
    // spent the announcement, and a zero left in the map counts as unannounced.
    if (withdraw != invocation.args.end() && *withdraw == true)
      count = count > 0 ? count - 1 : 0;
    else
      ++count;
    responder->resolve(nullptr);
    return;
  }
  if (command == rc::permissions_list) {
    // Starts as an array so that an empty store resolves to [] and not null. Each origin and
    // permission pair becomes one flat row.
    Json answers = Json::array();
    for (const auto& [answered, permissions_of] : permissions().all()) {
      for (const auto& [permission, answer] : permissions_of)
        answers.push_back(
            {{"origin", answered}, {"permission", permission}, {"answer", answer_text(answer)}});
    }
    responder->resolve(std::move(answers));
    return;
  }
  if (command == rc::permissions_reset) {
    // The app page resets its own origin's answers: one permission, or all of them.
    auto forgotten = permissions().forget(origin, optional_text(invocation, "permission"));
    notification_answers_changed();
    if (forgotten) {
      responder->resolve(nullptr);
    } else {
      responder->reject("the answers could not be forgotten: " + forgotten.error().message);
    }
    return;
  }

  // rc::badge_set: {"count": n} shows n (0 clears it), {"count": null} a mark, {} nothing.
  Badge badge;
  // A count of -1, 2.5 or "3" is rejected before set_badge runs, so the badge shown before stays.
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
  set_badge(invocation.window_label, badge);
  responder->resolve(nullptr);
}

}  // namespace casement
